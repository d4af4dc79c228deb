/*
 * Reaches the clock chip over I2C by wrapping the C chip library in the TimeBackend interface.
 * open() has to succeed before the other calls, as they work through the chip_ it sets up on bus_;
 * the destructor closes the bus.
 */
#include "chip_backend.h"

#include <cerrno>
#include <cstdio>

namespace ds3231ctl {

ChipBackend::~ChipBackend() { (void)i2c_bus_close(&bus_); }

int ChipBackend::open(const char *device, int address, bool force, Stage &stage) {
    // A copy for path(), cut at 255 characters; the bus is opened with the full name.
    std::snprintf(device_.data(), device_.size(), "%s", device);
    if (const int err = i2c_bus_open_path(&bus_, device); err < 0) {
        // EOPNOTSUPP: the device opened, but its adapter speaks only SMBus.
        stage = err == -EOPNOTSUPP ? Stage::adapter : Stage::open;
        return err;
    }
    const int err =
        ds3231_open(&chip_, &bus_, static_cast<uint8_t>(address), force ? DS3231_OPEN_FORCE : 0U);
    // Set on success too, so `stage` has a meaning only when the result is negative.
    stage = Stage::select;
    return err;
}

int ChipBackend::read_time(std::int64_t &seconds) {
    ds3231_datetime dt{};
    if (const int err = ds3231_read_time(&chip_, &dt); err < 0)
        return err;
    seconds = seconds_from_civil(civil_from_chip(dt));
    return 0;
}

int ChipBackend::write_time(std::int64_t seconds) {
    const ds3231_datetime dt = chip_from_seconds(seconds);
    return ds3231_set_time(&chip_, &dt);
}

int ChipBackend::lost_power(bool &lost) {
    int l = 0;
    const int err = ds3231_lost_power(&chip_, &l);
    // Assigned even when the read failed; callers check the result first.
    lost = l != 0;
    return err;
}

int ChipBackend::convert_temperature() { return ds3231_convert_temperature(&chip_); }

int ChipBackend::read_temperature(int &quarters) {
    int16_t q = 0;
    const int err = ds3231_read_temperature(&chip_, &q);
    // Quarter degrees with their sign: -41 is -10.25 °C.
    quarters = q;
    return err;
}

} // namespace ds3231ctl
