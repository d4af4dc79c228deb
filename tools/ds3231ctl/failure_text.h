// What ds3231ctl says when the device, the bus or the chip fails: the
// device, the address, what was being done, the system's text for the
// errno, and what the user can do about it.
#pragma once

#include <cstddef>

namespace ds3231ctl {

enum class Stage {
    open,     // opening the bus device
    adapter,  // the bus device opened, but its adapter cannot make plain I2C transfers
    select,   // selecting the address
    transfer, // a bus transfer
    write,    // a transfer of a write to the chip (FailureContext::written: what it changed)
    rtc,      // the kernel's RTC device
    hwmon,    // the kernel's temperature file
    settime,  // setting the system clock
};

// What a failed write was changing, for what it may have left behind.
enum class Written {
    time,            // the time registers
    alarm,           // an alarm's registers
    alarm_flag,      // an alarm's flag, being cleared
    alarm_interrupt, // an alarm's interrupt enable
    aging,           // the aging offset
    square_wave,     // the INT/SQW pin's control bits
    output_32khz,    // the 32 kHz output's enable
    aging_pending,   // the aging offset, written; its conversion failed
    nothing,         // no write reached the chip
};

struct FailureContext {
    const char *device = "";         // the bus device (or /dev/rtcN for Stage::rtc)
    int address = 0x68;              // the chip's address
    int bus = -1;                    // the bus number, -1 when the path names none
    const char *driver = "";         // the kernel driver holding the address, if known
    const char *doing = nullptr;     // what was being done ("reading the time"), optional
    Written written = Written::time; // for Stage::write
    // The environment variable that named the device (DS3231CTL_DEVICE),
    // null when the command line or the default did.
    const char *device_source = nullptr;
};

// "DEVICE address 0xAA: DOING: ERRNO TEXT. HINT" in out (NUL-terminated, cut
// to fit), then, for a write, what it may have left, and where the device
// came from when that may be the mistake; returns the length.
std::size_t describe_failure(Stage stage, int err, const FailureContext &context, char *out,
                             std::size_t size);

// The bus number in a path /dev/i2c-N, -1 for other paths.
int bus_number_of(const char *device);

} // namespace ds3231ctl
