// The running keeper's state, for the single reads beside it: while
// ds3231ctl keep holds the chip's lock, its metrics file (ds3231.prom in
// DS3231CTL_METRICS_DIR, as its unit has it) says what it last saw, with
// no bus work. The file counts only while fresh: its keeper up, for this
// device, and replaced within twice its interval and a second.
#pragma once

#include "command_line.h"
#include "ds3231_lock.h"

#include <optional>
#include <string>

namespace ds3231ctl {

struct KeeperState {
    ds3231_lock_holder holder{}; // the keeper, as its lock file names it
    std::string path;            // its metrics file ("" when it has none fresh)
    std::string text;            // the file
    double age_seconds = 0;      // since the file was written
};

// The keeper of `device` when a keeper holds its lock (nullopt when none
// does, or another program); `path` empty when its file is not fresh or
// not known (DS3231CTL_METRICS_DIR unset).
std::optional<KeeperState> running_keeper(const Options &o, const char *device);

} // namespace ds3231ctl
