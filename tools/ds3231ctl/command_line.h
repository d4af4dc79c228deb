// ds3231ctl's command line: `ds3231ctl [OPTIONS] [COMMAND [ARGS]]`, options
// before or after the command, `--name VALUE` or `--name=VALUE`, `--` ending
// the options. Everything is checked here, before any device is opened, so
// that bad usage touches nothing. Not thread-safe (getopt_long's state).
#pragma once

#include "alarm_schedule.h"
#include "calibration_record.h"
#include "clock_time.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds3231ctl {

enum class Command {
    show,
    set,
    systohc,
    hctosys,
    compare,
    status,
    temp,
    alarm_show,
    alarm_set,
    alarm_clear,
    alarm_disable,
    alarm_wait,
    aging,
    sqw,
    output_32khz,
    refclock,
    metrics,
    drift,
    calibrate,
    keep,
    doctor,
    help,
    version,
};

// The INT/SQW pin's square wave: off (the pin serves the alarms) or a rate.
enum class SquareWave { off, hz1, hz1024, hz4096, hz8192 };
std::string_view square_wave_name(SquareWave w); // "off", "1hz", ...

inline constexpr int kDefaultBus = 0;
inline constexpr int kDefaultAddress = 0x68;
inline constexpr int kAgingMin = -128;
inline constexpr int kAgingMax = 127;
inline constexpr std::int64_t kRefclockIntervalMs = 16000;

struct Options {
    Command command = Command::show;
    // The bus: a device path (from --device or DS3231CTL_DEVICE) or a bus
    // number (--bus, or a number in DS3231CTL_DEVICE); neither: bus 0.
    const char *device = nullptr;
    int bus = kDefaultBus;
    bool device_from_environment = false; // DS3231CTL_DEVICE chose the bus
    int address = kDefaultAddress;
    bool json = false; // set from the whole command line, also when it is refused
    Zone zone = Zone::utc;
    bool force = false; // I2C_SLAVE_FORCE
    // The GPIO line wired to INT/SQW (--sqw-line or DS3231CTL_SQW_LINE):
    // CHIP:OFFSET or a line name; null: the time commands read the seconds
    // register for the second edge.
    const char *sqw_line = nullptr;

    bool if_synced = false;           // systohc
    bool convert = false;             // temp
    bool interrupt = false;           // alarm set
    bool battery = false;             // sqw
    int count = 1;                    // compare
    std::int64_t interval_ms = 10000; // compare; refclock: 16 s unless given
    std::int64_t timeout_ms = -1;     // alarm wait; -1: none

    int alarm = 0; // alarm commands: 1 or 2; alarm show: 0 for both
    // alarm set: the SPEC in the chip's time (UTC); with schedule_local
    // (--local, the SPEC's time without an offset) in local wall time, for
    // the command to convert at the chip's present time.
    AlarmSchedule schedule;
    bool schedule_local = false;
    std::int64_t time = 0; // set: seconds since the epoch
    bool aging_given = false;
    int aging = 0;
    SquareWave square_wave = SquareWave::off;
    bool on = false;              // 32khz
    const char *socket = nullptr; // refclock: chrony's SOCK socket
    const char *output = nullptr; // metrics: the file to replace (null: standard output)

    // The calibration record's folder (--state-dir, or DS3231CTL_STATE_DIR).
    const char *state_dir = kDefaultStateDir;
    std::int64_t duration_ms = 600000;        // drift
    bool ignore_sync = false;                 // drift, calibrate
    bool by_temperature = false;              // drift: learn and print the temperature table
    bool show = false;                        // drift --by-temperature: print it, measure nothing
    std::int64_t target_ppb = 100;            // calibrate: |drift| + uncertainty, in ppb
    std::int64_t max_duration_ms = 3600000;   // calibrate
    bool dry_run = false;                     // calibrate; doctor --fix
    bool correct_drift = false;               // hctosys
    std::int64_t max_offset_ms = 5;           // keep: the chip's time rewritten beyond
    const char *metrics_output = nullptr;     // keep: the metrics file it replaces
    std::int64_t metrics_interval_ms = 60000; // keep: how often
    bool trim = true;                         // keep: trims the aging offset
    std::int64_t trim_rest_ms = 3600000;      // keep: measured between two trims
    bool max_offset_given = false;            // keep: on the command line
    bool metrics_interval_given = false;
    const char *config = nullptr; // keep: the defaults file read at SIGHUP (null: the tool's)
    // systohc, keep: the bus's clock in kHz for the lead of the time's write
    // (--bus-khz, or DS3231CTL_BUS_KHZ; 0: none); -1: the adapter's clock
    // as sysfs shows it, else 100 kHz (bus_clock.h).
    int bus_khz = -1;
    bool bus_khz_from_environment = false;

    // The chip's lock (chip_lock.h): how long to wait for another holder,
    // and its folder (--lock-dir, DS3231CTL_LOCK_DIR; null: the library's).
    std::int64_t wait_ms = 5000;
    const char *lock_dir = nullptr;
    bool any_time = false; // hctosys: take an implausible chip time
    // --device or --bus on the command line (doctor: examine the devices
    // even with --root).
    bool device_given = false;
    const char *root = nullptr; // doctor --root: an image's or a scratch tree's files
    bool fix = false;           // doctor --fix
};

struct ParseResult {
    bool ok = false;
    std::array<char, 200> message{}; // the reason, when !ok
};

// Reads argv[1..argc-1] into `options`, which is reset first; on bad usage
// `options.json` still says whether --json was given as an option (not
// after `--`, not as another option's value). env_device and env_address are the values of
// DS3231CTL_DEVICE and DS3231CTL_ADDRESS (null when unset), the defaults of
// --device and --address; env_sqw_line is DS3231CTL_SQW_LINE's, the
// default of --sqw-line; env_state_dir is DS3231CTL_STATE_DIR's, the default
// of --state-dir; env_bus_khz is DS3231CTL_BUS_KHZ's, the default of
// --bus-khz.
ParseResult parse_command_line(int argc, const char *const *argv, const char *env_device,
                               const char *env_address, Options &options,
                               const char *env_sqw_line = nullptr,
                               const char *env_state_dir = nullptr,
                               const char *env_bus_khz = nullptr);

// The bus device to open: `options.device`, else /dev/i2c-N. Returns the
// length, 0 when it did not fit.
std::size_t device_path(const Options &options, char *out, std::size_t size);

// The text of --help.
const char *usage_text();

} // namespace ds3231ctl
