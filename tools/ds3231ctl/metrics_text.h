// The chip's state in Prometheus' text exposition format (version 0.0.4,
// what node exporter's text-file collector reads): one gauge per value,
// each with its HELP and TYPE lines and the bus device as its `device`
// label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ds3231ctl {

struct DriftFigures {
    double ppm = 0;
    double uncertainty_ppm = 0;
    std::int64_t measured_at = 0; // seconds since the epoch
};

// The calibration record's temperature table at the chip's temperature now:
// the rate it gives in that bin (as at aging 0; rate_at) and its uncertainty.
struct ResidualFigures {
    double ppm = 0;
    double uncertainty_ppm = 0;
};

struct AlarmFlags {
    bool alarm1_fired = false;
    bool alarm2_fired = false;
};

// What the chip gave. Each optional figure is absent where the way to the
// chip does not give it: the kernel's RTC device gives no aging offset and
// no alarm flags, no time while the oscillator is stopped, and no
// temperature without its hwmon file.
struct ChipFigures {
    std::optional<double> offset_seconds; // chip minus system clock
    std::optional<int> temperature_quarters;
    std::optional<int> aging;
    bool oscillator_stopped = false;
    std::optional<AlarmFlags> alarms;
};

// What ds3231ctl keep adds from its own state.
struct KeeperFigures {
    bool up = true; // its loop runs (false: the last file, as it ends)
    std::uint64_t foreign_writes = 0;
    std::optional<double> sample_age_seconds; // since the last good sample
    std::optional<std::uint64_t> unsent;      // with a socket: samples chrony did not get
    std::optional<double> interval_seconds;   // how often it writes its file
};

struct Metrics {
    std::string device;
    std::optional<ChipFigures> chip;         // absent: the chip did not answer (ds3231_up 0)
    std::optional<double> last_success;      // seconds since the epoch
    std::optional<DriftFigures> drift;       // from the calibration record
    std::optional<ResidualFigures> residual; // its temperature table's bin now, when it has one
    std::optional<bool> clock_synchronized;  // the kernel's view of the system clock
    std::optional<KeeperFigures> keeper;     // absent: not written by the keeper
};

// The exposition text, ending in a line feed.
std::string exposition_text(const Metrics &m);

// `device` as a label value: backslash, double quote and line feed escaped.
std::string label_value(std::string_view device);

// The value of the sample `name` for `device` in an exposition text
// (absent when it holds none, or not as a number).
std::optional<double> sample_value(std::string_view text, std::string_view name,
                                   std::string_view device);

// ds3231_last_success_timestamp_seconds for `device` in an exposition text
// written before (absent when it holds none), so that a run that finds no
// chip keeps the time of the last one that did.
std::optional<double> previous_last_success(std::string_view text, std::string_view device);

} // namespace ds3231ctl
