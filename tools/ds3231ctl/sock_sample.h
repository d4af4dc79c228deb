// chrony's SOCK reference-clock sample: the datagram that `refclock SOCK
// PATH` reads from its Unix socket, one per measurement. chrony reads it as
// its C structure
//
//     struct sock_sample {
//         struct timeval tv;  // the system time of the measurement
//         double offset;      // true time minus that system time, seconds
//         int pulse;          // 0: the sample carries the seconds too
//         int leap;           // 0 normal, 1 insert, 2 delete a leap second
//         int _pad;
//         int magic;          // 0x534f434b ("SOCK")
//     };
//
// in the layout and byte order of the machine chrony runs on, and drops a
// datagram of any other length or magic. The layout is written out here
// field by field instead of being taken from this program's own
// `struct timeval`: the armhf build uses a 64-bit time_t, while Debian 12's
// armhf chrony was built with the C library's default 32-bit one. What
// chrony's timeval holds is a `long` seconds and a `long` microseconds on
// every Debian 12 architecture, so the layout follows `long`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ds3231ctl {

inline constexpr std::int32_t kSockMagic = 0x534f434b;

enum class Leap { none = 0, insert = 1, remove = 2 };

struct SockSample {
    std::int64_t tv_sec = 0;
    std::int64_t tv_usec = 0; // 0 to 999999
    double offset = 0;        // seconds
    bool pulse = false;
    Leap leap = Leap::none;
};

// Where the fields lie: the width of the timeval's two fields (4 or 8
// bytes), the rest follows C's alignment rules.
struct SockLayout {
    std::size_t time_field = 8;
    bool little_endian = true;

    constexpr std::size_t offset_at() const { return 2 * time_field; } // 8-aligned either way
    constexpr std::size_t pulse_at() const { return offset_at() + 8; }
    constexpr std::size_t leap_at() const { return pulse_at() + 4; }
    constexpr std::size_t pad_at() const { return leap_at() + 4; }
    constexpr std::size_t magic_at() const { return pad_at() + 4; }
    constexpr std::size_t size() const { return magic_at() + 4; } // a multiple of 8 either way
};

inline constexpr std::size_t kSockMaxSize = SockLayout{8, true}.size();
using SockBytes = std::array<unsigned char, kSockMaxSize>;

// This machine's layout, as chrony on it reads the sample.
constexpr SockLayout native_sock_layout() {
    return SockLayout{sizeof(long), __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__};
}
static_assert(native_sock_layout().size() == 32 || native_sock_layout().size() == 40);

// The sample in `layout`'s bytes; returns the datagram's length
// (layout.size()). Seconds that do not fit a 4-byte field are cut to it.
std::size_t encode_sock_sample(const SockSample &sample, const SockLayout &layout, SockBytes &out);

// The sample for a measurement: the system clock read `realtime_ns` when
// the true time (the chip's) was `true_seconds` whole. The offset is taken
// from the timestamp as sent, cut to microseconds, so nothing of the
// nanoseconds is lost between the two.
SockSample sock_sample_at(std::int64_t true_seconds, std::int64_t realtime_ns, Leap leap);

} // namespace ds3231ctl
