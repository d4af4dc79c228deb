// keep's settings that may change while it runs: the bound of the chip's
// offset, the metrics file and its interval, chrony's socket. Each comes
// from the command line, else from a variable of the defaults file the
// units read (the environment at the start; the file itself again at
// SIGHUP), else its default:
//
//     --max-offset-ms      DS3231CTL_KEEP_MAX_OFFSET_MS    5
//     --metrics-output     DS3231CTL_METRICS_DIR/ds3231.prom (none)
//     --metrics-interval   DS3231CTL_KEEP_METRICS_INTERVAL 60
//     --socket             DS3231CTL_KEEP_SOCKET           (none)
//
// A variable set but empty is as one not set (a commented-out default).
#pragma once

#include "command_line.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ds3231ctl {

// The defaults file keep reads at SIGHUP without --config.
inline constexpr const char *kDefaultsFilePath = DS3231CTL_DEFAULTS_FILE;

// The keeper's metrics file in the metrics folder `dir`
// (DS3231CTL_METRICS_DIR), where keep writes it and metrics finds it.
inline std::string metrics_file_in(std::string_view dir) {
    return std::string(dir) + "/ds3231.prom";
}

struct KeepSettings {
    std::int64_t max_offset_ms = 5;
    std::string metrics_output; // "": none
    std::int64_t metrics_interval_ms = 60000;
    std::string socket; // "": none

    bool operator==(const KeepSettings &) const = default;
};

// A variable's value; nullopt when it is not set.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings from `o`'s command line over `lookup`'s variables: true, or
// false and `problem` the first bad value (`s` then as it was).
bool read_keep_settings(const Options &o, const VariableLookup &lookup, KeepSettings &s,
                        std::string &problem);

// The same with the defaults file's text (shell assignments) as the
// variables.
bool read_keep_settings(const Options &o, std::string_view file_text, KeepSettings &s,
                        std::string &problem);

// What changed from `before` to `after`, as "max offset 5 -> 20 ms,
// socket /run/a -> (none)"; "" when nothing did.
std::string keep_settings_change(const KeepSettings &before, const KeepSettings &after);

} // namespace ds3231ctl
