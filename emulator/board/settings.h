// The board's settings, as the launcher takes them on its command line and
// the preload reads them from the environment.
#pragma once

#include "../model/ds3231_model.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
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

std::optional<Fault> parse_fault(std::string_view text);
std::optional<long long> parse_integer(std::string_view text, long long lo, long long hi);
std::optional<double> parse_speed(std::string_view text);
// Degrees C in 0.25 steps, -128.00 to 127.75, as quarters of a degree.
std::optional<std::int16_t> parse_temperature(std::string_view text);

inline constexpr long long default_gpio_pins = 2048;

struct Settings {
    int bus = 0;
    std::optional<std::string> issue; // content of /etc/issue when set
    bool issue_missing = false;
    std::string gpio_dir; // empty: /sys/class/gpio is not redirected
    long long gpio_pins = default_gpio_pins;
    std::string state_path;      // empty: the chip lives in the process
    std::string transcript_path; // empty: no transcript
    Fault fault = Fault::none;
    long long fault_skip = 0;
    long long fault_count = -1; // -1: the fault never clears
    ChipSettings chip;
    std::string rundir;     // per-run directory made by the launcher
    pid_t rundir_owner = 0; // the process that removes it at exit

    std::vector<std::string> problems; // settings that were ignored, and why
};

// Reads the EMUBOARD_* variables. A value that does not parse is ignored
// (the default stays) and noted in `problems`.
Settings settings_from_environment();

} // namespace emuboard
