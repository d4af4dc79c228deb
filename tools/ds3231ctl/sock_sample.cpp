// chrony's SOCK sample as bytes.
#include "sock_sample.h"

namespace ds3231ctl {

namespace {

// Writes the low `width` bytes of value: 0x0102 in four bytes is 02 01 00 00 little-endian and 00
// 00 01 02 big-endian.
void put(SockBytes &out, std::size_t at, std::uint64_t value, std::size_t width,
         bool little_endian) {
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t byte = little_endian ? i : width - 1 - i;
        out.at(at + byte) = static_cast<unsigned char>(value >> (8 * i));
    }
}

// As an integer the double goes through put() and gets the same byte order as the other fields.
std::uint64_t bits_of(double d) {
    static_assert(sizeof(double) == sizeof(std::uint64_t));
    return __builtin_bit_cast(std::uint64_t, d);
}

} // namespace

std::size_t encode_sock_sample(const SockSample &s, const SockLayout &l, SockBytes &out) {
    // The padding field is never written below, and a 32-byte layout leaves the array's tail
    // unused; both stay zero.
    out.fill(0);
    const bool le = l.little_endian;
    put(out, 0, static_cast<std::uint64_t>(s.tv_sec), l.time_field, le);
    put(out, l.time_field, static_cast<std::uint64_t>(s.tv_usec), l.time_field, le);
    put(out, l.offset_at(), bits_of(s.offset), 8, le);
    put(out, l.pulse_at(), s.pulse ? 1U : 0U, 4, le);
    put(out, l.leap_at(), static_cast<std::uint64_t>(s.leap), 4, le);
    put(out, l.magic_at(), static_cast<std::uint32_t>(kSockMagic), 4, le);
    return l.size();
}

SockSample sock_sample_at(std::int64_t true_seconds, std::int64_t realtime_ns, Leap leap) {
    constexpr std::int64_t ns_per_us = 1000;
    constexpr std::int64_t us_per_s = 1000000;
    // Floor division, so that a time before the epoch keeps 0 <= usec.
    std::int64_t us = realtime_ns / ns_per_us;
    // Division truncates toward zero: -1 ns gives 0 with a negative remainder, so it becomes -1
    // us, then second -1 and 999999 us below.
    if (realtime_ns % ns_per_us < 0)
        --us;
    SockSample s;
    s.tv_sec = us / us_per_s;
    s.tv_usec = us % us_per_s;
    if (s.tv_usec < 0) {
        s.tv_usec += us_per_s;
        --s.tv_sec;
    }
    // Whole seconds are subtracted as integers first, keeping the double small and precise: true
    // second 100 at 99.999750 s gives 1 - 0.99975 = 0.00025.
    s.offset = static_cast<double>(true_seconds - s.tv_sec) -
               static_cast<double>(s.tv_usec) / static_cast<double>(us_per_s);
    s.leap = leap;
    return s;
}

} // namespace ds3231ctl
