// A chip set a known number of whole seconds off the system clock, for
// the tests that check what a program made of its offset.
#pragma once

#include "ctl_fixture.h"

#include <cmath>
#include <thread>

namespace ds3231ctl_e2e {

inline double realtime_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class ChipAhead : public Ctl {
protected:
    // Sets the chip `ahead` whole seconds ahead of the system clock, right
    // after a system second begins, and gives the offset the chip was
    // given as bounds: the write fell between the two readings around it.
    void set_ahead(std::int64_t ahead) {
        const double now = realtime_s();
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 - (now - std::floor(now))));
        const double before = realtime_s();
        const auto target = static_cast<std::int64_t>(std::floor(before)) + ahead;
        set_chip("@" + std::to_string(target));
        const double after = realtime_s();
        lowest_ = static_cast<double>(target) - after;
        highest_ = static_cast<double>(target) - before;
    }

    // The chip's offset given, in seconds: [lowest_, highest_].
    double lowest_ = 0;
    double highest_ = 0;
};

} // namespace ds3231ctl_e2e
