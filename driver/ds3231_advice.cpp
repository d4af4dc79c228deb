// The advice for a failure, by errno.
#include "ds3231_advice.h"

#include "ds3231_chip.h"

#include <array>
#include <cerrno>
#include <cstdio>

// Maps an errno to one fixed sentence or two by a single switch in which each case returns the
// result of its own snprintf. The sign, the address and the bus wording are settled before the
// switch, so the cases only choose text and fill in values. It touches neither the bus nor the
// chip and keeps nothing between calls.
extern "C" int ds3231_failure_advice(int err, int bus, unsigned address, const char *driver,
                                     char *buf, size_t size) {
    // NULL with size 0 passes: snprintf then writes nothing and still returns the length, so a
    // caller can measure first.
    if (buf == nullptr && size > 0)
        return -EINVAL;
    const int e = err < 0 ? -err : err;
    const unsigned addr = address == 0 ? DS3231_DEFAULT_ADDRESS : address;
    // The bus's number in the commands; without it, how to find it.
    std::array<char, 16> n{};
    // Holds a whole phrase, not just a number, so that the same sentence reads properly with or
    // without a known bus.
    std::array<char, 96> look{};
    // Bus 0 is a real bus; only negative numbers mean unknown.
    if (bus >= 0) {
        std::snprintf(n.data(), n.size(), "%d", bus);
        std::snprintf(look.data(), look.size(), "i2cdetect -y %d", bus);
    } else {
        std::snprintf(n.data(), n.size(), "B");
        std::snprintf(look.data(), look.size(),
                      "i2cdetect -y and the bus's number (i2cdetect -l lists the buses)");
    }
    // The NULL test must come first, since driver[0] is read next.
    const bool named = driver != nullptr && driver[0] != '\0';
    switch (e) {
    case ENOENT:
    case ENODEV:
        return std::snprintf(buf, size,
                             "Is the i2c-dev module loaded (sudo modprobe i2c-dev), and is this "
                             "the bus? i2cdetect -l lists the buses.");
    case EACCES:
    case EPERM:
        return std::snprintf(buf, size,
                             "Join the i2c group (sudo usermod -aG i2c $USER, then log in again) "
                             "or run as root.");
    case ENXIO:
    case EREMOTEIO:
        return std::snprintf(buf, size,
                             "No chip answers at 0x%02x: check the wiring and the power, and look "
                             "with %s.",
                             addr, look.data());
    case EBUSY:
        // The device's own driver link needs no driver name and reaches the
        // same unbind file as /sys/bus/i2c/drivers/DRIVER/unbind.
        if (bus < 0)
            return std::snprintf(buf, size,
                                 "%s%s holds the address. Unbind it: echo B-%04x | sudo tee "
                                 "/sys/bus/i2c/devices/B-%04x/driver/unbind, B being the bus's "
                                 "number (i2cdetect -l lists the buses; the overlay or module "
                                 "that binds it does so again at the next boot).",
                                 named ? "The kernel driver " : "A kernel driver",
                                 named ? driver : "", addr, addr);
        // %04x pads the address to the four digits sysfs uses in I2C device names: bus 1 and
        // address 0x68 give 1-0068.
        return std::snprintf(buf, size,
                             "%s%s holds the address (i2cdetect -y %s shows UU). Unbind it: echo "
                             "%s-%04x | sudo tee /sys/bus/i2c/devices/%s-%04x/driver/unbind (the "
                             "overlay or module that binds it does so again at the next boot).",
                             named ? "The kernel driver " : "A kernel driver", named ? driver : "",
                             n.data(), n.data(), addr, n.data(), addr);
    // ds3231_read_time returns this when decode_time rejects the registers it read.
    case EBADMSG:
        return std::snprintf(buf, size,
                             "The registers hold no valid time (is this a DS3231?): setting the "
                             "time makes them valid.");
    // wait_clear gives this when BSY is still set after 200 ms, or CONV after 400 ms.
    case ETIMEDOUT:
        return std::snprintf(buf, size, "The chip stayed busy: try again.");
    // Reached when the handle's cancel descriptor becomes readable during such a wait.
    case EINTR:
        return std::snprintf(buf, size, "The wait was cancelled before the chip finished.");
    case EOPNOTSUPP:
        return std::snprintf(buf, size,
                             "This adapter speaks only SMBus; the chip needs plain I2C transfers.");
    // These point to a wrong path rather than a wiring fault, so the advice is about the device
    // file.
    case ENOTTY:
    case EISDIR:
    case ENOTDIR:
        return std::snprintf(buf, size, "Is this an I2C bus device? i2cdetect -l lists the buses.");
    // An err of 0 lands here too.
    default:
        return std::snprintf(
            buf, size, "Check the wiring, the pull-up resistors and the bus with %s.", look.data());
    }
}
