// The kernel's view of the system clock.
#include "kernel_clock.h"

#include <sys/timex.h>
#include <time.h>

#include <cerrno>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;

} // namespace

int read_kernel_clock(KernelClock &clock) {
    clock = KernelClock{};
    timex tx{};
    const int state = ::adjtimex(&tx);
    if (state < 0)
        return -errno;
    clock.synchronized = state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    return 0;
}

int step_realtime_by(std::int64_t offset_ns) {
    timex tx{};
    tx.modes = ADJ_SETOFFSET | ADJ_NANO;
    // The kernel's form: whole seconds rounded down, a fraction of
    // 0 to 999999999 ns added (-1.25 s is -2 s + 750000000 ns).
    std::int64_t sec = offset_ns / kNsPerS;
    std::int64_t frac = offset_ns % kNsPerS;
    if (frac < 0) {
        sec -= 1;
        frac += kNsPerS;
    }
    tx.time.tv_sec = static_cast<time_t>(sec);
    tx.time.tv_usec = static_cast<decltype(tx.time.tv_usec)>(frac);
    return ::clock_adjtime(CLOCK_REALTIME, &tx) < 0 ? -errno : 0;
}

bool step_unsupported(int err) { return err == -ENOSYS || err == -EOPNOTSUPP || err == -EINVAL; }

} // namespace ds3231ctl
