// The clock ds3231ctl talks to: the chip on the I2C bus through the chip
// library, or, when a kernel RTC driver holds the chip's address, the
// kernel's RTC device for that bus and address (/dev/rtcN, whose sysfs
// parent is the I2C client B-00AA) and its hwmon temperature.
#pragma once

#include "clock_time.h"
#include "failure_text.h"

#include "ds3231_chip.h"
#include "i2c_bus.h"

#include <array>
#include <cstdint>

namespace ds3231ctl {

// A failed step: where, the errno (positive), and what was being done.
struct Failure {
    Stage stage = Stage::transfer;
    int err = 0;
    const char *doing = nullptr;
};

class ClockDevice {
public:
    ClockDevice() = default;
    ClockDevice(const ClockDevice &) = delete;
    ClockDevice &operator=(const ClockDevice &) = delete;
    ~ClockDevice();

    // Opens the bus and selects the address (with I2C_SLAVE_FORCE when
    // `force`). When a kernel driver holds the address and `rtc_allowed`,
    // opens that driver's RTC device instead (via_rtc() true). False with
    // `failure` set when neither works.
    bool open(const char *device, int address, bool force, bool rtc_allowed, Failure &failure);

    bool via_rtc() const { return rtc_fd_ >= 0; }
    ds3231_chip *chip() { return &chip_; }
    // The kernel driver that holds the address ("" when none was found).
    const char *driver() const { return driver_.data(); }
    const char *rtc_path() const { return rtc_path_.data(); }
    FailureContext context(const char *doing = nullptr) const;

    // The clock's time in seconds since the epoch (UTC). On the RTC path a
    // time the driver calls invalid (the chip lost power) gives EINVAL.
    int read_time(std::int64_t &seconds);
    // Sets the clock's time (the chip restarts its second at the write).
    int write_time(std::int64_t seconds);
    // Whether the chip's oscillator stopped (OSF); on the RTC path, whether
    // the driver refuses to read the time.
    int lost_power(bool &lost);
    // Degrees C in quarters (the chip's registers, or the kernel's hwmon
    // temp1_input).
    int read_temperature(int &quarters);

private:
    bool open_rtc(int bus_number, int address, Failure &failure);

    i2c_bus bus_ = I2C_BUS_CLOSED;
    ds3231_chip chip_{};
    int rtc_fd_ = -1;
    std::array<char, 256> device_{};
    int address_ = 0x68;
    int bus_number_ = -1;
    std::array<char, 64> driver_{};
    std::array<char, 32> rtc_path_{};
    std::array<char, 160> hwmon_path_{};
};

// The moment the clock's seconds changed: the new second and the system
// clocks' readings (nanoseconds) at that moment, estimated as the middle
// between the last read before and the first read after it.
struct SecondEdge {
    std::int64_t seconds = 0;
    std::int64_t monotonic_ns = 0;
    std::int64_t realtime_ns = 0;
};

// Reads the clock until its seconds change, sleeping a quarter millisecond
// between reads; at most about 1.05 s. ETIME when the seconds did not move.
int find_second_edge(ClockDevice &device, SecondEdge &edge);

std::int64_t monotonic_ns();
std::int64_t realtime_ns();

// The chip's date and time registers as a CivilTime, weekday included.
CivilTime civil_from_chip(const ds3231_datetime &dt);

} // namespace ds3231ctl
