// chrony's SOCK sample as bytes, for each layout chrony is built with,
// written out independently of the encoder and of chrony's headers.
#include "sock_sample.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace {

using namespace ds3231ctl;

// Two lower-case digits a byte with single spaces between, the form of the expected strings. The
// buffer just holds a space, two digits and the terminating null.
std::string hex(const SockBytes &b, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", b.at(i));
        s += two;
    }
    return s;
}

TEST(SockSample, BytesForEachLayout) {
    struct Case {
        const char *what;
        SockLayout layout;
        SockSample sample;
        const char *bytes;
    };
    // 1797918067 is 0x6b2a0d73, so its bytes start with 73 in the little-endian cases and end with
    // it in the big-endian one. The 3.0 is sent as the double 0x4008000000000000.
    const SockSample ahead{1797918067, 250000, 3.0, false, Leap::insert};
    const Case cases[] = {
        {"64-bit long, little-endian (amd64, arm64)",
         {8, true},
         ahead,
         "73 0d 2a 6b 00 00 00 00 90 d0 03 00 00 00 00 00 00 00 00 00 00 00 08 40 "
         "00 00 00 00 01 00 00 00 00 00 00 00 4b 43 4f 53"},
        {"32-bit long, little-endian (Debian 12 armhf)",
         {4, true},
         ahead,
         "73 0d 2a 6b 90 d0 03 00 00 00 00 00 00 00 08 40 00 00 00 00 01 00 00 00 "
         "00 00 00 00 4b 43 4f 53"},
        {"32-bit, behind, a pulse, a leap second removed",
         {4, true},
         {1797918067, 999999, -0.5, true, Leap::remove},
         "73 0d 2a 6b 3f 42 0f 00 00 00 00 00 00 00 e0 bf 01 00 00 00 02 00 00 00 "
         "00 00 00 00 4b 43 4f 53"},
        {"64-bit, big-endian",
         {8, false},
         ahead,
         "00 00 00 00 6b 2a 0d 73 00 00 00 00 00 03 d0 90 40 08 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 01 00 00 00 00 53 4f 43 4b"},
    };
    for (const Case &c : cases) {
        SockBytes b{};
        // Only the n bytes reported as written are compared, so a wrong length fails as well as a
        // wrong byte.
        const std::size_t n = encode_sock_sample(c.sample, c.layout, b);
        EXPECT_EQ(hex(b, n), c.bytes) << c.what;
    }
}

// The layout this build sends, against the C structure as the compiler of
// this architecture lays it out with a long timeval.
TEST(SockSample, TheNativeLayoutIsTheStructureOfThisArchitecture) {
    // The compiler supplies the offsets and any padding. With 8-byte longs the offset starts at 16
    // and the whole is 40 bytes; with 4-byte longs it starts at 8 and the whole is 32.
    struct Mirror {
        long tv_sec;
        long tv_usec;
        double offset;
        int pulse;
        int leap;
        int pad;
        int magic;
    };
    constexpr SockLayout l = native_sock_layout();
    EXPECT_EQ(l.time_field, sizeof(long));
    EXPECT_EQ(l.offset_at(), offsetof(Mirror, offset));
    EXPECT_EQ(l.pulse_at(), offsetof(Mirror, pulse));
    EXPECT_EQ(l.leap_at(), offsetof(Mirror, leap));
    EXPECT_EQ(l.magic_at(), offsetof(Mirror, magic));
    EXPECT_EQ(l.size(), sizeof(Mirror));
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(l.size(), 40U);
#elif defined(__arm__)
    EXPECT_EQ(l.size(), 32U); // Debian 12's armhf chrony: 32-bit time_t
#endif
    // Offsets and sizes say nothing about byte order, so it is checked by itself.
    EXPECT_TRUE(l.little_endian);
}

TEST(SockSample, TheOffsetIsFromTheTimestampAsSent) {
    struct Case {
        std::int64_t true_seconds;
        std::int64_t realtime_ns;
        std::int64_t tv_sec;
        std::int64_t tv_usec;
        double offset;
    };
    // The time is cut to whole microseconds first and the offset taken from the result: 1797918070
    // - 1797918067.25 is 2.75, the 999 ns left out. Before the epoch the seconds round down, so -1
    // ns becomes -1 s and 999999 µs, and the microseconds stay positive.
    const Case cases[] = {
        {1797918070, 1797918067'250000999, 1797918067, 250000, 2.75}, // chip 3 s ahead
        {1797918067, 1797918067'000000000, 1797918067, 0, 0.0},
        {1797918066, 1797918067'999999500, 1797918067, 999999, -1.999999}, // behind
        {0, -1, -1, 999999, 0.000001},                                     // before the epoch
    };
    for (const Case &c : cases) {
        const SockSample s = sock_sample_at(c.true_seconds, c.realtime_ns, Leap::none);
        EXPECT_EQ(s.tv_sec, c.tv_sec) << c.realtime_ns;
        EXPECT_EQ(s.tv_usec, c.tv_usec) << c.realtime_ns;
        // An offset taken from the uncut time would differ by up to a microsecond, far more than
        // this tolerance allows.
        EXPECT_NEAR(s.offset, c.offset, 1e-9) << c.realtime_ns;
        EXPECT_FALSE(s.pulse);
    }
}

} // namespace
