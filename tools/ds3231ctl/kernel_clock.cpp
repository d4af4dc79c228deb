// The kernel's view of the system clock.
#include "kernel_clock.h"

#include <sys/timex.h>

#include <cerrno>

namespace ds3231ctl {

int read_kernel_clock(KernelClock &clock) {
    clock = KernelClock{};
    timex tx{};
    const int state = ::adjtimex(&tx);
    if (state < 0)
        return -errno;
    clock.synchronized = state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    return 0;
}

} // namespace ds3231ctl
