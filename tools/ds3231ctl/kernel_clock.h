// What the kernel says of the system clock (adjtimex): whether an NTP
// client keeps it synchronized.
#pragma once

namespace ds3231ctl {

struct KernelClock {
    bool synchronized = false; // not TIME_ERROR, STA_UNSYNC clear
};

// 0, or -errno of adjtimex (the result then says unsynchronized).
int read_kernel_clock(KernelClock &clock);

} // namespace ds3231ctl
