// Sleeps towards absolute CLOCK_MONOTONIC instants: a late wake-up or a
// slow transfer never stretches a wait, and a signal does not shorten it.
#include "ds3231_wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

namespace ds3231_wait {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

timespec to_timespec(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

} // namespace

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int sleep_until(std::int64_t until_ns, int cancel_fd) {
    if (cancel_fd < 0) {
        const timespec until = to_timespec(until_ns);
        int err = 0;
        do
            err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
        while (err == EINTR);
        return -err;
    }
    for (;;) {
        // ppoll takes a relative timeout: it is recomputed from the instant
        // after every wake-up, so the sleep still ends at until_ns.
        const std::int64_t left = until_ns - now_ns();
        const timespec timeout = to_timespec(left > 0 ? left : 0);
        pollfd fd{cancel_fd, POLLIN, 0};
        const int n = ppoll(&fd, 1, &timeout, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return 0;
        if ((fd.revents & POLLNVAL) != 0)
            return -EBADF;
        return -EINTR; // readable, hung up or in error: the caller cancels
    }
}

} // namespace ds3231_wait
