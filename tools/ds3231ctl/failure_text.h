// What ds3231ctl says when the device, the bus or the chip fails: the
// device, the address, what was being done, the system's text for the
// errno, and what the user can do about it.
#pragma once

#include <cstddef>

namespace ds3231ctl {

enum class Stage {
    open,     // opening the bus device
    select,   // selecting the address
    transfer, // a bus transfer
    write,    // a transfer of a write to the chip (its time may be half set)
    rtc,      // the kernel's RTC device
    hwmon,    // the kernel's temperature file
    settime,  // setting the system clock
};

struct FailureContext {
    const char *device = "";     // the bus device (or /dev/rtcN for Stage::rtc)
    int address = 0x68;          // the chip's address
    int bus = -1;                // the bus number, -1 when the path names none
    const char *driver = "";     // the kernel driver holding the address, if known
    const char *doing = nullptr; // what was being done ("reading the time"), optional
};

// "DEVICE address 0xAA: DOING: ERRNO TEXT. HINT" in out (NUL-terminated, cut
// to fit); returns the length.
std::size_t describe_failure(Stage stage, int err, const FailureContext &context, char *out,
                             std::size_t size);

// The bus number in a path /dev/i2c-N, -1 for other paths.
int bus_number_of(const char *device);

} // namespace ds3231ctl
