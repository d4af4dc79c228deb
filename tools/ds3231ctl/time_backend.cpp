#include "time_backend.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kEdgePollNs = 250000;
constexpr std::int64_t kEdgeBudgetNs = 1050000000;

std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    (void)clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

// Sleeps `ns`; true when cancel_fd became readable meanwhile.
bool pause_or_cancel(std::int64_t ns, int cancel_fd) {
    const timespec ts{0, static_cast<long>(ns)};
    pollfd p{cancel_fd, POLLIN, 0};
    const int n = ::ppoll(cancel_fd >= 0 ? &p : nullptr, cancel_fd >= 0 ? 1 : 0, &ts, nullptr);
    return n > 0;
}

} // namespace

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::int64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }

CivilTime civil_from_chip(const ds3231_datetime &dt) {
    CivilTime c;
    c.year = dt.year;
    c.month = dt.month;
    c.day = dt.day;
    c.weekday = dt.weekday;
    c.hour = dt.hour;
    c.minute = dt.minute;
    c.second = dt.second;
    return c;
}

ds3231_datetime chip_from_seconds(std::int64_t seconds) {
    const CivilTime c = civil_from_seconds(seconds);
    ds3231_datetime dt{};
    dt.year = static_cast<uint16_t>(c.year);
    dt.month = static_cast<uint8_t>(c.month);
    dt.day = static_cast<uint8_t>(c.day);
    dt.weekday = static_cast<uint8_t>(c.weekday);
    dt.hour = static_cast<uint8_t>(c.hour);
    dt.minute = static_cast<uint8_t>(c.minute);
    dt.second = static_cast<uint8_t>(c.second);
    return dt;
}

int TimeBackend::second_edge(SecondEdge &edge, int cancel_fd) {
    std::int64_t first = 0;
    std::int64_t before = monotonic_ns();
    if (const int err = read_time(first); err < 0)
        return err;
    const std::int64_t give_up = before + kEdgeBudgetNs;
    for (;;) {
        if (pause_or_cancel(kEdgePollNs, cancel_fd))
            return -EINTR;
        const std::int64_t at = monotonic_ns();
        std::int64_t now = 0;
        if (const int err = read_time(now); err < 0)
            return err;
        if (now != first) {
            edge.seconds = now;
            edge.monotonic_ns = before + (at - before) / 2;
            const std::int64_t mono = monotonic_ns();
            edge.realtime_ns = edge.monotonic_ns + (realtime_ns() - mono);
            return 0;
        }
        if (at > give_up)
            return -ETIME;
        before = at;
    }
}

} // namespace ds3231ctl
