/*
 * Numbers events from 0 and tests each number: skip 2, count 3 hits 2 to 4.
 */
#include "fault_window.h"

namespace emuboard {

bool FaultWindow::hit(long long skip, long long count) {
    const long long i = seen_.fetch_add(1, std::memory_order_relaxed);
    return i >= skip && (count < 0 || i < skip + count);
}

} // namespace emuboard
