#include "failure_text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ds3231ctl {

namespace {

const char *stage_text(Stage stage) {
    switch (stage) {
    case Stage::open:
        return "cannot open the bus device";
    case Stage::adapter:
        return "the bus adapter cannot make plain I2C transfers";
    case Stage::select:
        return "cannot select the address";
    case Stage::transfer:
        return "the transfer failed";
    case Stage::write:
        return "the write failed";
    case Stage::rtc:
        return "the kernel's RTC device failed";
    case Stage::hwmon:
        return "cannot read the kernel's temperature";
    case Stage::settime:
        return "cannot set the system clock";
    }
    return "failed";
}

// What a failed write may have left, and what to do about it.
const char *aftermath(Written w) {
    switch (w) {
    case Written::time:
        return "The chip's time may be wrong now: set it again (ds3231ctl systohc).";
    case Written::alarm:
        return "The alarm may be half set now: look with ds3231ctl alarm show, and set it again.";
    case Written::alarm_flag:
        return "The alarm's flag may still be set: look with ds3231ctl alarm show.";
    case Written::alarm_interrupt:
        return "The alarm's interrupt may not have changed: look with ds3231ctl alarm show.";
    case Written::aging:
        return "The aging offset is unknown now: look with ds3231ctl aging, and set it again.";
    case Written::square_wave:
        return "The INT/SQW pin's setting is unknown now: look with ds3231ctl status, and set it "
               "again.";
    case Written::output_32khz:
        return "The 32 kHz output's setting is unknown now: look with ds3231ctl status, and set "
               "it again.";
    }
    return "";
}

// Whether a failure may come from naming the wrong device.
bool about_the_device(Stage stage, int err) {
    return stage == Stage::open || stage == Stage::adapter || stage == Stage::select ||
           err == ENXIO || err == EREMOTEIO || err == ENOENT || err == ENODEV || err == ENOTTY;
}

// The advice for an errno at a stage; `bus` is printed where known.
void hint(Stage stage, int err, const FailureContext &c, char *out, std::size_t size) {
    std::array<char, 16> bus{};
    if (c.bus >= 0)
        std::snprintf(bus.data(), bus.size(), "%d", c.bus);
    else
        std::snprintf(bus.data(), bus.size(), "N");
    const char *drv = c.driver != nullptr && c.driver[0] != '\0' ? c.driver : "DRIVER";
    if (stage == Stage::settime) {
        std::snprintf(
            out, size,
            err == EPERM || err == EACCES
                ? "Setting the system clock needs root (or CAP_SYS_TIME): run it with sudo."
                : "The system refused the time.");
        return;
    }
    switch (err) {
    case ENOENT:
    case ENODEV:
        if (stage == Stage::rtc || stage == Stage::hwmon)
            std::snprintf(out, size, "The kernel driver gives no such file: is it bound?");
        else
            std::snprintf(out, size,
                          "Is the i2c-dev module loaded (sudo modprobe i2c-dev), and is this the "
                          "bus? i2cdetect -l lists the buses.");
        return;
    case EACCES:
    case EPERM:
        std::snprintf(out, size,
                      "Join the i2c group (sudo usermod -aG i2c $USER, then log in again) or run "
                      "as root.");
        return;
    case ENXIO:
    case EREMOTEIO:
        std::snprintf(out, size,
                      "No chip answers at 0x%02x: check the wiring and the power, and look with "
                      "i2cdetect -y %s.",
                      c.address, bus.data());
        return;
    case EBUSY:
        std::snprintf(out, size,
                      "The kernel driver %s holds the address (i2cdetect -y %s shows UU). Unbind "
                      "it: echo %s-%04x | sudo tee /sys/bus/i2c/drivers/%s/unbind, or give --force "
                      "to use the chip beside it.",
                      drv, bus.data(), bus.data(), c.address, drv);
        return;
    case EBADMSG:
        std::snprintf(out, size,
                      "The registers hold no valid time (is this a DS3231?). Set it: ds3231ctl "
                      "systohc, or ds3231ctl set TIME.");
        return;
    case ETIMEDOUT:
        std::snprintf(out, size, "The chip stayed busy: try again.");
        return;
    case EOPNOTSUPP:
        std::snprintf(out, size,
                      "This adapter speaks only SMBus; the chip needs plain I2C transfers.");
        return;
    case ENOTTY:
        std::snprintf(out, size, "Is this an I2C bus device? i2cdetect -l lists the buses.");
        return;
    default:
        std::snprintf(out, size,
                      "Check the wiring, the pull-up resistors and the bus with i2cdetect -y %s.",
                      bus.data());
        return;
    }
}

} // namespace

std::size_t describe_failure(Stage stage, int err, const FailureContext &c, char *out,
                             std::size_t size) {
    if (size == 0)
        return 0;
    std::array<char, 400> advice{};
    hint(stage, err, c, advice.data(), advice.size());
    const char *doing = c.doing != nullptr ? c.doing : stage_text(stage);
    int n = 0;
    if (stage == Stage::settime)
        n = std::snprintf(out, size, "%s: %s. %s", doing, std::strerror(err), advice.data());
    else
        n = std::snprintf(out, size, "%s address 0x%02x: %s: %s. %s", c.device, c.address, doing,
                          std::strerror(err), advice.data());
    const auto append = [&](const char *text) { // a sentence after a blank
        if (n >= 0 && static_cast<std::size_t>(n) < size) {
            const int k = std::snprintf(out + n, size - static_cast<std::size_t>(n), " %s", text);
            n = k < 0 ? k : n + k;
        }
    };
    if (stage == Stage::write)
        append(aftermath(c.written));
    if (c.device_source != nullptr && stage != Stage::settime && about_the_device(stage, err)) {
        std::array<char, 200> note{};
        std::snprintf(note.data(), note.size(),
                      "The device %s came from the environment (%s): change or unset it, or give "
                      "--device or --bus.",
                      c.device, c.device_source);
        append(note.data());
    }
    if (n < 0)
        return 0;
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

int bus_number_of(const char *device) {
    if (device == nullptr)
        return -1;
    constexpr std::string_view prefix = "/dev/i2c-";
    const std::string_view d = device;
    if (d.size() <= prefix.size() || d.substr(0, prefix.size()) != prefix ||
        d.size() > prefix.size() + 4)
        return -1;
    int n = 0;
    for (const char c : d.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace ds3231ctl
