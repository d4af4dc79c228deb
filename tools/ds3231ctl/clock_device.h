// The clock ds3231ctl talks to: the chip, reached one way (time_backend.h),
// chosen once at open: its registers on the I2C bus, or, when a kernel RTC
// driver holds the chip's address, that driver's RTC device.
#pragma once

#include "failure_text.h"
#include "time_backend.h"

#include <array>
#include <memory>

namespace ds3231ctl {

// A failed step: where, the errno (positive), and what was being done.
struct Failure {
    Stage stage = Stage::transfer;
    int err = 0;
    const char *doing = nullptr;
};

struct OpenRequest {
    const char *device = "/dev/i2c-0";
    int address = 0x68;
    bool force = false;       // I2C_SLAVE_FORCE: the address beside a kernel driver
    bool rtc_allowed = false; // the kernel driver's RTC device may stand in
    // The environment variable that named the device, for the messages.
    const char *device_source = nullptr;
};

class ClockDevice {
public:
    // Opens the bus and selects the address. When a kernel driver holds
    // the address and `rtc_allowed`, opens that driver's RTC device
    // instead. False with `failure` set when neither works.
    bool open(const OpenRequest &request, Failure &failure);

    // The way to the chip; only after a successful open.
    TimeBackend &backend() { return *backend_; }
    const TimeBackend &backend() const { return *backend_; }
    // The chip handle, null when the backend does not reach the registers.
    ds3231_chip *chip() { return backend_ ? backend_->chip() : nullptr; }
    // The kernel driver that holds the address ("" when none was found).
    const char *driver() const { return driver_.data(); }
    // Whether the kernel driver's device stands in for the chip.
    bool through_driver() const { return through_driver_; }
    FailureContext context(const char *doing = nullptr, Written written = Written::time) const;

private:
    std::unique_ptr<TimeBackend> backend_;
    std::array<char, 256> device_{};
    int address_ = 0x68;
    int bus_number_ = -1;
    const char *device_source_ = nullptr;
    bool through_driver_ = false;
    std::array<char, 64> driver_{};
};

} // namespace ds3231ctl
