/*
 * Derives the earliest believable time from the build time and an optional calibration record, and
 * words why a time falls outside the window that starts there. The verdict comes from
 * plausibility() in the header, so the text follows the same limits as the check.
 */
#include "plausible_time.h"

#include "clock_time.h"

#include <algorithm>
#include <array>
#include <cmath>

#ifndef DS3231CTL_BUILD_TIME
#error "DS3231CTL_BUILD_TIME: this build's time, seconds since the epoch (CMake gives it)"
#endif

namespace ds3231ctl {

namespace {

std::string utc_text(std::int64_t t) {
    std::array<char, kTimeTextSize> text{};
    // A zero length means the time could not be written as a date; the raw seconds after "@" keep
    // the message useful.
    if (format_time(t, Zone::utc, text.data(), text.size()) == 0)
        return "@" + std::to_string(t);
    return text.data();
}

} // namespace

std::int64_t build_time() { return DS3231CTL_BUILD_TIME; }

TimeFloor time_floor(std::int64_t build, const CalibrationRecord *record) {
    TimeFloor f{build, false};
    if (record != nullptr) {
        // Whole seconds: a record's moment within its second is a good one.
        const auto good = static_cast<std::int64_t>(std::floor(record->latest_good_time()));
        // On a tie the build's time stays the floor and from_record stays false, which decides the
        // source that implausible_text() names.
        if (good > f.time)
            f = {good, true};
    }
    return f;
}

std::string implausible_text(std::int64_t t, const TimeFloor &floor) {
    const std::string source =
        floor.from_record ? "the calibration record's last good time" : "this program's build";
    switch (plausibility(t, floor)) {
    case Plausibility::plausible:
        break;
    case Plausibility::before_floor:
        return utc_text(t) + ", before " + utc_text(floor.time) + " (" + source + ")";
    case Plausibility::beyond_span:
        return utc_text(t) + ", more than 30 years after " + utc_text(floor.time) + " (" + source +
               ")";
    }
    return "";
}

} // namespace ds3231ctl
