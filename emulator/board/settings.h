// The board's settings: one table (settings.cpp) names each one's launcher
// option, environment variable, kind of value, range, default and help
// text. The launcher validates its command line and prints its usage from
// the table; the preload reads the environment through it.
#pragma once

#include "../model/ds3231_model.h"
#include "system_clock.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emuboard {

enum class Fault {
    none,
    open_enoent, // opening the bus device fails with ENOENT
    open_eacces, // opening the bus device fails with EACCES
    slave_ebusy, // I2C_SLAVE is refused with EBUSY
    xfer_eio,    // transfers fail with EIO
    short_read,  // reads deliver no bytes
};

// A write of another program on the chip (--foreign-write): at `at_ns` of
// the board's time since the run's start, the time registers (`value` is
// seconds added to what the chip shows then), the aging register or the
// control register (`value` is the byte).
struct ForeignWrite {
    enum class Target { time, aging, control };
    Target target = Target::time;
    std::int64_t at_ns = 0;
    double value = 0;
    bool operator==(const ForeignWrite &) const = default;
};

struct Settings {
    int bus = 0;                      // the chip's bus: /dev/i2c-<bus>
    int buses = 1;                    // adapters: bus, bus+1, ...; only the first holds a device
    std::optional<std::string> issue; // content of /etc/issue when set
    bool issue_missing = false;
    std::string gpio_dir; // empty: /sys/class/gpio is not redirected
    long long gpio_pins = 0;
    long long gpio_base = 0;       // sysfs number of the chip's line 0
    std::string gpio_label;        // the label of /dev/gpiochip0
    std::string state_path;        // empty: the chip lives in the process
    std::string transcript_path;   // empty: no transcript
    bool transcript_times = false; // each transaction's line starts with the host's time
    bool allow_settime = false;    // requests to set the clock reach the system
    system_clock::Sync clock_sync = system_clock::Sync::host; // the schedule's first state
    // The board's own time: its clocks run time_scale times the host's; the
    // system clock's rate error while it runs free, the sync state's changes
    // (after the first) and the error of a synchronized clock.
    double time_scale = 1.0;
    double system_drift_ppm = 0.0;
    std::vector<system_clock::SyncChange> sync_changes;
    std::int64_t sync_error_ns = 0;
    std::vector<ForeignWrite> foreign_writes; // in rising time
    std::string epoch;                        // the run's start, set by the launcher (board_time.h)
    std::string temperature_profile;          // a file of time and degrees C pairs; empty: none
    std::string tcxo_residual; // cubic:A0,A1,A2,A3 or a file of degrees C and ppm; empty: none
    Fault fault = Fault::none;
    long long fault_skip = 0;
    long long fault_count = -1; // -1: the fault never clears
    ChipSettings chip;
    bool no_chip = false;       // nothing acknowledges 0x68
    bool kernel_driver = false; // I2C_SLAVE to 0x68 is refused with EBUSY
    bool smbus_only = false;    // the adapter has no plain I2C transfers, only SMBus
    std::int32_t int_gpio = -1; // the pin whose value follows INT/SQW; -1: none
    int sqw_jitter_us = 0;      // the most an INT/SQW edge event is stamped late
    int sqw_latency_us = 0;     // every INT/SQW edge event stamped this late, before the jitter
    int bus_khz = 0;            // the bus's clock: each transfer takes its bits; 0: instantaneous
    std::string rundir;         // per-run directory made by the launcher
    pid_t rundir_owner = 0;     // the process that removes it at exit

    std::vector<std::string> problems; // settings that were ignored, and why
};

// What a setting's text must be.
enum class Kind {
    flag,        // no value on the command line; the variable is "1" when set
    text,        // any text
    path,        // a file or directory, made absolute by the launcher
    integer,     // a whole number from `low` to `high`
    real,        // a decimal number from `real_low` to `real_high`
    temperature, // degrees C in 0.25 steps, stored as quarters from `low` to `high`
    choice,      // one of `choices`, stored as its index
    schedule,    // STATE[,STATE@TIME...]: a choice, then changes at times (s, m, h or d)
    writes,      // KIND@TIME=VALUE[,...]: writes of another program (parse_foreign_writes)
    residual, // cubic:A0,A1,A2,A3, or a file the launcher makes absolute and reads (tcxo_residual.h)
};

// What the launcher checks of a path before it runs the command.
enum class PathRule {
    none,
    new_file,     // a file it may create: its directory exists, it is no directory
    state_file,   // a new file as above, or one the board may write: empty or a state file
    existing,     // a file that exists
    gpio_backing, // a directory holding the files export and unexport
};

// A parsed value, as its kind gives it.
struct Value {
    long long integer = 0; // integer, temperature (quarters), choice (index), flag (1)
    double real = 0;
    std::string_view text; // text, path
};

struct Setting {
    std::string_view option{};   // on the launcher's command line; empty: environment only
    std::string_view metavar{};  // the value's name in the usage; empty for a flag
    std::string_view variable{}; // environment variable; empty: the launcher's own
    Kind kind = Kind::text;
    long long low = 0, high = 0;
    double real_low = 0, real_high = 0;
    std::span<const std::string_view> choices{};
    std::string_view fallback{}; // default as text, applied before the environment; empty: none
    std::string_view help{};     // one line of the launcher's usage
    PathRule path_rule = PathRule::none;
    std::string_view clears{}; // a variable the option unsets (the opposite setting)
    // Stores the value; nullptr for settings only the launcher acts on.
    void (*store)(Settings &, const Value &) = nullptr;
};

// A --clock-sync schedule: its first state and its changes, times rising
// (nanoseconds of the board's time since the run's start); nothing when it
// does not parse. `host` may only stand alone.
struct SyncSchedule {
    system_clock::Sync first = system_clock::Sync::host;
    std::vector<system_clock::SyncChange> changes;
};
std::optional<SyncSchedule> parse_sync_schedule(std::string_view text);

// A --foreign-write list, `time@600=+1.5,aging@300=5,control@120=0x1c`:
// the writes in rising time (a list's order kept for equal times);
// nothing when an entry does not parse (aging -128 to 127, control 0 to
// 255, decimal or 0x hex; time seconds from -1e9 to 1e9).
std::optional<std::vector<ForeignWrite>> parse_foreign_writes(std::string_view text);

// A time of the board since the run's start: seconds, or minutes, hours or
// days with m, h or d ("90", "1.5m", "6h"), in nanoseconds.
std::optional<std::int64_t> parse_board_time(std::string_view text);

// Every setting, in the order of the usage text.
std::span<const Setting> setting_table();

// The row of a launcher option ("--speed"), or nullptr.
const Setting *find_option(std::string_view option);

// The value of `text` for the setting, or nothing when it is out of range
// or does not parse.
std::optional<Value> parse_value(const Setting &setting, std::string_view text);

// What a value must be, for messages: "a whole number from 0 to 3600000".
std::string expectation(const Setting &setting);

// The --int-gpio row with the range that the other settings leave it: the
// sysfs numbers of the chip's lines, --gpio-base to --gpio-base +
// --gpio-pins - 1.
Setting int_gpio_row(const Settings &settings);

// The launcher's usage text.
std::string usage_text();

// Reads the EMUBOARD_* variables over the table's defaults. A value that
// does not parse, or an --int-gpio pin that is no line of the chip, is
// ignored (the default stays) and noted in `problems`.
Settings settings_from_environment();

} // namespace emuboard
