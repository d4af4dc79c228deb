/*
 * Opens the clock and remembers what a message about it needs. open tries the chip's registers on
 * the I2C bus first and falls back to the kernel driver's RTC device only when the address is busy
 * and the request allows it. backend_ is set only on success, and context works from members
 * filled in before that, so it also serves after a failed open.
 */
#include "clock_device.h"

#include "chip_backend.h"
#include "rtc_backend.h"
#include "sysfs_attribute.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace ds3231ctl {

FailureContext ClockDevice::context(const char *doing, Written written) const {
    FailureContext c;
    c.device = backend_ ? backend_->path() : device_.data();
    c.address = address_;
    c.bus = bus_number_;
    c.driver = driver_.data();
    c.doing = doing;
    c.written = written;
    c.device_source = device_source_;
    return c;
}

bool ClockDevice::open(const OpenRequest &r, Failure &failure) {
    std::snprintf(device_.data(), device_.size(), "%s", r.device);
    address_ = r.address;
    bus_number_ = bus_number_of(r.device);
    device_source_ = r.device_source;

    auto chip = std::make_unique<ChipBackend>();
    Stage stage = Stage::open;
    const int err = chip->open(r.device, r.address, r.force, stage);
    if (err == 0) {
        backend_ = std::move(chip);
        return true;
    }
    // Backends return negative errno values, while Failure holds positive ones. This stays filled
    // in even when the fallback below succeeds, so failure counts only after false.
    failure = {stage, -err, nullptr};
    if (stage != Stage::select || err != -EBUSY || bus_number_ < 0)
        return false;

    // Who holds it: the DRIVER= line of the client's uevent.
    std::array<char, 128> path{};
    std::array<char, 512> uevent{};
    // Bus 1 and address 0x68 give /sys/bus/i2c/devices/1-0068/uevent.
    std::snprintf(path.data(), path.size(), "/sys/bus/i2c/devices/%d-%04x/uevent", bus_number_,
                  r.address);
    // Comes before the rtc_allowed test so that the driver's name is known even when its device
    // may not be used.
    if (devlayer::read_attribute(path.data(), uevent.data(), uevent.size()) >= 0) {
        const std::string_view text = uevent.data();
        const std::size_t at = text.find("DRIVER=");
        if (at != std::string_view::npos) {
            const std::string_view rest = text.substr(at + 7);
            const std::string_view name = rest.substr(0, rest.find('\n'));
            std::snprintf(driver_.data(), driver_.size(), "%.*s", static_cast<int>(name.size()),
                          name.data());
        }
    }
    if (!r.rtc_allowed)
        return false;
    chip.reset(); // the bus is not needed beside the driver's device
    auto rtc = std::make_unique<RtcBackend>();
    if (const int e = rtc->open(bus_number_, r.address); e < 0) {
        if (e != -ENOENT) // no RTC device: the EBUSY failure stands
            failure = {Stage::rtc, -e, "cannot open the kernel's RTC device"};
        return false;
    }
    backend_ = std::move(rtc);
    through_driver_ = true;
    return true;
}

} // namespace ds3231ctl
