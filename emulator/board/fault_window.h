// A fault applies to a window of its own events (opens, I2C_SLAVE requests
// or transfers): after `skip` of them, for `count` of them (or for ever).
#pragma once

#include <atomic>

namespace emuboard {

class FaultWindow {
public:
    // Counts one event; true when it falls inside the window.
    bool hit(long long skip, long long count);

private:
    std::atomic<long long> seen_{0};
};

} // namespace emuboard
