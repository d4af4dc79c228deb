#include "time_backend.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
// The seconds are read coarsely until they change, which places that edge
// within a step; the next edge, a second later, is then watched finely
// from shortly before the earliest moment it can come: about 1000 / 16 +
// (16 + 2 * 1.5) / 0.25 = 139 reads at most, against 4000 for fine reads
// throughout, for the same error.
constexpr std::int64_t kCoarseStepNs = 16000000;
constexpr std::int64_t kFinePollNs = 250000;
constexpr std::int64_t kFineMarginNs = 1500000;
constexpr std::int64_t kEdgeBudgetNs = 1050000000;
// How long an edge found predicts the next ones (5 ms off at 500 ppm).
constexpr std::int64_t kRememberNs = 10 * kNsPerS;
static_assert(kNsPerS / kCoarseStepNs + (kCoarseStepNs + 2 * kFineMarginNs) / kFinePollNs < 145,
              "the register path stays within its bus budget");

std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    (void)clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

} // namespace

bool pause_or_cancel(std::int64_t ns, int cancel_fd) {
    const timespec ts{static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)};
    pollfd p{cancel_fd, POLLIN, 0};
    const int n = ::ppoll(cancel_fd >= 0 ? &p : nullptr, cancel_fd >= 0 ? 1 : 0, &ts, nullptr);
    return n > 0;
}

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::int64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }

std::int64_t realtime_minus_monotonic_ns() {
    constexpr int kPairs = 3;
    std::int64_t best = 0;
    std::int64_t narrowest = -1;
    for (int i = 0; i < kPairs; ++i) {
        const std::int64_t r0 = realtime_ns();
        const std::int64_t m = monotonic_ns();
        const std::int64_t r1 = realtime_ns();
        if (narrowest < 0 || r1 - r0 < narrowest) {
            narrowest = r1 - r0;
            best = r0 + (r1 - r0) / 2 - m;
        }
    }
    return best;
}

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

// Reads the seconds `step` apart until they differ from `seconds`, for
// about kEdgeBudgetNs from `before` (the start of the read that gave
// them; ETIME after). 0 with `seconds` the new value, `before` the start
// of the last read that still showed the old one, `at` the start and
// `after` the end of the read that showed the change.
int TimeBackend::until_change(std::int64_t step, std::int64_t &seconds, std::int64_t &before,
                              std::int64_t &at, std::int64_t &after, int cancel_fd) {
    const std::int64_t give_up = before + kEdgeBudgetNs;
    for (;;) {
        if (pause_or_cancel(step, cancel_fd))
            return -EINTR;
        at = monotonic_ns();
        std::int64_t now = 0;
        if (const int err = read_time(now); err < 0)
            return err;
        if (now != seconds) {
            after = monotonic_ns();
            seconds = now;
            return 0;
        }
        if (at > give_up)
            return -ETIME;
        before = at;
    }
}

// Reads the seconds finely from watch_from (monotonic) until they change.
// 1 when the first read does not show `expect` (the change came before
// watch_from) and `expect` is not kAnySecond; else 0 or a negative errno.
int TimeBackend::fine_edge(std::int64_t watch_from, std::int64_t expect, SecondEdge &edge,
                           int cancel_fd) {
    if (const std::int64_t rest = watch_from - monotonic_ns();
        rest > 0 && pause_or_cancel(rest, cancel_fd))
        return -EINTR;
    std::int64_t before = monotonic_ns();
    std::int64_t seconds = 0;
    if (const int err = read_time(seconds); err < 0)
        return err;
    if (expect != kAnySecond && seconds != expect)
        return 1;
    std::int64_t at = 0;
    std::int64_t after = 0;
    if (const int err = until_change(kFinePollNs, seconds, before, at, after, cancel_fd); err < 0)
        return err;
    edge.seconds = seconds;
    edge.monotonic_ns = before + (at - before) / 2;
    edge.realtime_ns = edge.monotonic_ns + realtime_minus_monotonic_ns();
    edge.bracket_ns = after - before;
    last_edge_ = edge;
    return 0;
}

int TimeBackend::second_edge(SecondEdge &edge, int cancel_fd) {
    // A recent edge tells when the next ones come: only the fine reads.
    if (last_edge_.monotonic_ns > 0) {
        const std::int64_t since = monotonic_ns() - last_edge_.monotonic_ns;
        if (since >= 0 && since < kRememberNs) {
            const std::int64_t n = since / kNsPerS + 1;
            const int r = fine_edge(last_edge_.monotonic_ns + n * kNsPerS - kFineMarginNs,
                                    last_edge_.seconds + n - 1, edge, cancel_fd);
            if (r <= 0)
                return r;
        }
        last_edge_ = SecondEdge{};
    }
    // Coarsely: the change lies between the read before it and the first
    // read that shows it.
    std::int64_t seconds = 0;
    std::int64_t before = monotonic_ns();
    if (const int err = read_time(seconds); err < 0)
        return err;
    std::int64_t at = 0;
    std::int64_t after = 0;
    if (const int err = until_change(kCoarseStepNs, seconds, before, at, after, cancel_fd); err < 0)
        return err;
    // Finely, from shortly before the next change can come. A chip whose
    // second is far from a real one may have changed already: then the
    // fine reads wait for the change after it.
    const int r = fine_edge(before + kNsPerS - kFineMarginNs, seconds, edge, cancel_fd);
    return r <= 0 ? r : fine_edge(0, kAnySecond, edge, cancel_fd);
}

} // namespace ds3231ctl
