// Whether a time read from the chip can be the system's time: not before a
// floor, the later of this build's date and the last time the calibration
// record knows to have been right, and not more than 30 years after it. A
// chip never set, one that wrapped from 2199 to 2000, or one a demo left at
// 2099 fails it; hctosys refuses such a time unless told otherwise.
#pragma once

#include "calibration_record.h"

#include <cstdint>
#include <string>

namespace ds3231ctl {

// This build's time, seconds since the epoch: SOURCE_DATE_EPOCH at
// configure time when set, else the last commit's, else the configure's.
std::int64_t build_time();

// 30 years of 365.25 days.
inline constexpr std::int64_t kPlausibleSpanS = std::int64_t{30} * 36525 * 86400 / 100;

struct TimeFloor {
    std::int64_t time = 0;
    bool from_record = false; // the record's last good time, not the build's
};

// The floor for the system at `build` with `record` (null: none read).
TimeFloor time_floor(std::int64_t build, const CalibrationRecord *record);

enum class Plausibility { plausible, before_floor, beyond_span };

// Where `t` (seconds since the epoch) stands against `floor`.
constexpr Plausibility plausibility(std::int64_t t, const TimeFloor &floor) {
    if (t < floor.time)
        return Plausibility::before_floor;
    if (t - floor.time > kPlausibleSpanS)
        return Plausibility::beyond_span;
    return Plausibility::plausible;
}

// Why `t` fails against `floor` ("" when it is plausible), to follow "the
// chip reads ": "2099-12-31T23:59:50Z, more than 30 years after
// 2026-12-25T19:31:40Z (this program's build)".
std::string implausible_text(std::int64_t t, const TimeFloor &floor);

} // namespace ds3231ctl
