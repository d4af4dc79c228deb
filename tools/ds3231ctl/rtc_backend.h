// The chip's time through the kernel's RTC device (/dev/rtcN) of the I2C
// client that a kernel driver holds (sysfs B-00AA/rtc/rtcN), and its
// temperature through the client's hwmon temp1_input.
#pragma once

#include "time_backend.h"

#include <array>

namespace ds3231ctl {

class RtcBackend final : public TimeBackend {
public:
    RtcBackend() = default;
    ~RtcBackend() override;

    // Finds and opens the RTC device of the client at bus_number and
    // address. 0; -ENOENT when the client has none; or the open's negative
    // errno.
    int open(int bus_number, int address);

    const char *via() const override { return "rtc"; }
    const char *path() const override { return rtc_path_.data(); }
    Stage read_stage() const override { return Stage::rtc; }
    Stage write_stage() const override { return Stage::rtc; }
    Stage temperature_stage() const override { return Stage::hwmon; }

    int read_time(std::int64_t &seconds) override;
    int write_time(std::int64_t seconds) override;
    // The driver refuses (EINVAL) to read a time whose oscillator stopped:
    // that is lost power; any other failure of the read is a failure.
    int lost_power(bool &lost) override;
    // The driver converts by itself: nothing to ask for.
    int convert_temperature() override { return 0; }
    int read_temperature(int &quarters) override;

private:
    int fd_ = -1;
    std::array<char, 32> rtc_path_{};
    std::array<char, 160> hwmon_path_{};
};

} // namespace ds3231ctl
