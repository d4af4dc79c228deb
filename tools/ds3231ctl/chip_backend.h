// The chip's time through its registers on the I2C bus (the chip library).
#pragma once

#include "time_backend.h"

#include "i2c_bus.h"

#include <array>

namespace ds3231ctl {

class ChipBackend final : public TimeBackend {
public:
    ChipBackend() = default;
    ~ChipBackend() override;

    // Opens the bus device and selects the address (I2C_SLAVE_FORCE when
    // `force`). 0, or a negative errno with `stage` the step that failed.
    int open(const char *device, int address, bool force, Stage &stage);

    const char *via() const override { return "i2c"; }
    const char *path() const override { return device_.data(); }
    Stage read_stage() const override { return Stage::transfer; }
    Stage write_stage() const override { return Stage::write; }
    bool wrote() const override { return ds3231_wrote(&chip_) != 0; }
    Stage temperature_stage() const override { return Stage::transfer; }

    int read_time(std::int64_t &seconds) override;
    int write_time(std::int64_t seconds) override;
    int lost_power(bool &lost) override;
    int convert_temperature() override;
    int read_temperature(int &quarters) override;
    ds3231_chip *chip() override { return &chip_; }

private:
    i2c_bus bus_ = I2C_BUS_CLOSED;
    ds3231_chip chip_{};
    std::array<char, 256> device_{};
};

} // namespace ds3231ctl
