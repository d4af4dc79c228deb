// ds3231ctl doctor: a checklist of what defeats a DS3231 on a board (the
// bus, the kernel's driver, the chip, who sets and who writes the clock,
// the INT/SQW line, the state folder), each check a small function over a
// view of a root directory (the system's, or an image's with --root) and
// the facts the devices gave, so that every check runs on a scratch tree.
// The safe repairs are planned here as well, as steps that say how to undo
// them; doctor_fix.cpp carries them out.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ds3231ctl {

enum class Verdict { ok, note, warning, fault };
std::string_view verdict_name(Verdict v); // "ok", "note", "warning", "fault"

// One line of the checklist.
struct Finding {
    std::string check; // the check's name ("chip", "boot-clock", ...)
    Verdict status = Verdict::ok;
    std::string seen;     // what was looked at: the file, the value, the device
    std::string advice;   // what to do ("" when nothing)
    bool fixable = false; // --fix mends it
};

// The files of a root directory: "/" or an image's (--root DIR). Paths are
// given relative to the root ("etc/adjtime"). Reads only.
class RootView {
public:
    explicit RootView(std::string root);
    const std::string &root() const { return root_; }
    // The path as the program opens it: ROOT/relative.
    std::string path(std::string_view relative) const;
    // The path as a message shows it: /relative inside the root.
    static std::string shown(std::string_view relative);
    // The file's bytes; nullopt when it cannot be read.
    std::optional<std::string> read(std::string_view relative) const;
    bool exists(std::string_view relative) const;
    // The names in a folder (not "." and ".."), sorted; empty when unreadable.
    std::vector<std::string> list(std::string_view relative) const;
    // The file's age in seconds against `now` (seconds since the epoch);
    // nullopt when it does not exist.
    std::optional<double> age(std::string_view relative, double now) const;

private:
    std::string root_;
};

// A unit is enabled when a symbolic link of its name stands in one of
// etc/systemd/system's *.wants or *.requires folders (as `systemctl
// enable` leaves it); the links found, relative to the root.
std::vector<std::string> unit_links(const RootView &root, std::string_view unit);
// The units ds3231-keep.service replaces (the hourly set, the weekly trim,
// the refclock) that are enabled beside it; none while it is not enabled.
std::vector<std::string> units_beside_keeper(const RootView &root);
// A unit file under etc/, lib/ or usr/lib/systemd/system; "" when none.
std::string unit_file(const RootView &root, std::string_view unit);

// One bus the devices showed, and what answered at the chip's address.
struct BusFacts {
    int number = -1;
    std::string name; // the adapter's name ("" when unknown)
    // 0 the chip answered; -EBUSY a kernel driver holds the address (i2cdetect's
    // UU); -ENXIO nothing answered; another -errno: the bus failed.
    int chip = -ENXIO;
};

// What the devices said. Gathered by doctor_devices.cpp (or made by a test).
struct DeviceFacts {
    bool examined = false; // false: skipped (--root), `skipped_why` says so
    std::string skipped_why;
    bool i2c_dev = false; // /sys/class/i2c-dev listed the buses
    std::vector<BusFacts> buses;
    int chip_bus = -1; // the bus the chip is on (answered or held), -1: none
    // The kernel's driver on the chip's bus.
    std::string driver;         // DRIVER= of the client's uevent, "" when none
    std::string rtc_device;     // "/dev/rtcN" the driver serves, "" when none
    bool rtc_interrupt = false; // the RTC has its wakealarm (an interrupt)
    int rtc_read = 0;           // RTC_RD_TIME: 0 or -errno (EINVAL: refused)
    // The chip's registers (directly, or beside the driver, read only).
    std::optional<std::uint8_t> status;
    std::optional<std::int64_t> chip_time; // seconds since the epoch
    int time_read = 0;                     // 0 or -errno of the time read
    double system_time = 0;                // the system clock at the chip's read
    bool synchronized = false;             // adjtimex: the system clock is synced
    // The INT/SQW line (DS3231CTL_SQW_LINE), when one is named.
    std::string sqw_line;
    int sqw_request = 0;              // 0 or -errno of requesting it
    std::optional<bool> sqw_1hz;      // the chip gives 1 Hz on the pin (control register)
    std::optional<double> sqw_edge_s; // seconds to the first falling edge, nullopt: none
};

// What the checks need besides the files and the devices.
struct DoctorContext {
    const RootView *root = nullptr;
    const DeviceFacts *devices = nullptr;
    std::string state_dir; // relative to the root ("var/lib/ds3231ctl")
    double now = 0;        // seconds since the epoch
};

// The configured bus device: DS3231CTL_DEVICE in etc/default/ds3231ctl (a
// path, or a number N for /dev/i2c-N), else the program's default.
struct ConfiguredDevice {
    std::string path = "/dev/i2c-0";
    int bus = 0;          // -1 when the path is not /dev/i2c-N
    bool in_file = false; // the line is in the file (uncommented)
};
ConfiguredDevice configured_device(const RootView &root);

// Every check, in order, each adding its findings.
std::vector<Finding> run_checks(const DoctorContext &c);

// ---- Repairs ---------------------------------------------------------------

enum class FixKind {
    device_line,    // DS3231CTL_DEVICE in etc/default/ds3231ctl
    disable_unit,   // remove the unit's enablement links
    adjtime_utc,    // etc/adjtime to UTC, drift factor 0
    make_state_dir, // the state folder
};

struct FixStep {
    FixKind kind;
    std::string target; // the file, the unit or the folder (relative to the root)
    std::string value;  // device_line: the new value
    std::string plan;   // what the step does, for the plan
    std::string undo;   // how to undo it
};

// The safe repairs for what the checks found, in order.
std::vector<FixStep> plan_fixes(const DoctorContext &c, const std::vector<Finding> &findings);

// Carries out one step under the root. 0 or -errno; on failure nothing
// changed. An edited file's old version is kept as NAME.ds3231ctl-old.
int apply_fix(const RootView &root, const FixStep &step);

// The suffix an edited file's old version is kept under.
inline constexpr std::string_view kKeptSuffix = ".ds3231ctl-old";

// The new contents of etc/adjtime: UTC on the third line, the drift factor
// (first field) zero, the rest kept. nullopt when `text` is no adjtime.
std::optional<std::string> adjtime_fixed(std::string_view text);
// etc/default/ds3231ctl with DS3231CTL_DEVICE=value (the line replaced, or
// added at the end).
std::string device_line_fixed(std::string_view text, std::string_view value);

} // namespace ds3231ctl
