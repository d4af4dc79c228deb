// What the kernel says of the system clock (adjtimex): whether an NTP
// client keeps it synchronized; and its relative step.
#pragma once

#include <cstdint>

namespace ds3231ctl {

struct KernelClock {
    bool synchronized = false; // not TIME_ERROR, STA_UNSYNC clear
};

// 0, or -errno of adjtimex (the result then says unsynchronized).
int read_kernel_clock(KernelClock &clock);

// Steps CLOCK_REALTIME by offset_ns, added by the kernel at once
// (clock_adjtime with ADJ_SETOFFSET), so the time the call takes to come
// is no error. 0, or -errno.
int step_realtime_by(std::int64_t offset_ns);

// Whether a failure of step_realtime_by says the kernel lacks the relative
// step (a kernel before 2.6.39, a filter refusing the call), where an
// absolute set may still work.
bool step_unsupported(int err);

} // namespace ds3231ctl
