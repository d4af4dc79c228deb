// What the kernel says of the system clock (adjtimex): whether an NTP
// client keeps it synchronized, and a leap second it has been told of.
#pragma once

#include "sock_sample.h"

namespace ds3231ctl {

struct KernelClock {
    bool synchronized = false; // not TIME_ERROR, STA_UNSYNC clear
    Leap leap = Leap::none;    // TIME_INS / TIME_DEL
};

// 0, or -errno of adjtimex (the result then says unsynchronized, no leap).
int read_kernel_clock(KernelClock &clock);

} // namespace ds3231ctl
