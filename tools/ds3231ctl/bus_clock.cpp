/*
 * Finds the I2C bus's clock and from it how early a write of the time has to start. bus_lead takes
 * the first source that applies: none for the kernel's RTC device, then a given value, then the
 * adapter's device tree node, then the default. The sysfs helpers report an unreadable or odd
 * property as 0, which moves the search on.
 */
#include "bus_clock.h"

#include "ds3231_chip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace ds3231ctl {

namespace {

// N of /dev/i2c-N, or -1.
int bus_number_of(const char *device) {
    constexpr const char *kPrefix = "/dev/i2c-";
    if (device == nullptr || std::strncmp(device, kPrefix, std::strlen(kPrefix)) != 0)
        return -1;
    int n = -1;
    char rest = 0;
    // The %c catches anything after the number: "/dev/i2c-1x" converts two items instead of one
    // and is refused.
    return std::sscanf(device + std::strlen(kPrefix), "%d%c", &n, &rest) == 1 && n >= 0 ? n : -1;
}

// The property's four bytes, big-endian; 0 when the file holds no such.
std::uint32_t read_property_u32(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Larger than the property, so that a longer file reads as more than 4 bytes and is refused.
    // The bytes 00 06 1a 80 give 400000.
    std::array<unsigned char, 8> b{};
    const ssize_t n = ::read(fd, b.data(), b.size());
    (void)::close(fd);
    if (n != 4)
        return 0;
    return static_cast<std::uint32_t>(b[0]) << 24U | static_cast<std::uint32_t>(b[1]) << 16U |
           static_cast<std::uint32_t>(b[2]) << 8U | static_cast<std::uint32_t>(b[3]);
}

} // namespace

const char *bus_clock_from_name(BusClockFrom from) {
    switch (from) {
    case BusClockFrom::option:
        return "option";
    case BusClockFrom::setting:
        return "DS3231CTL_BUS_KHZ";
    case BusClockFrom::sysfs:
        return "sysfs";
    case BusClockFrom::kernel:
        return "kernel";
    case BusClockFrom::fallback:
        break;
    }
    return "default";
}

std::uint32_t adapter_clock_hz(const char *device) {
    const int n = bus_number_of(device);
    if (n < 0)
        return 0;
    for (const char *dir : {"/sys/class/i2c-adapter", "/sys/bus/i2c/devices"}) {
        std::array<char, 96> path{};
        std::snprintf(path.data(), path.size(), "%s/i2c-%d/of_node/clock-frequency", dir, n);
        if (const std::uint32_t hz = read_property_u32(path.data()); hz != 0)
            return hz;
    }
    return 0;
}

BusLead bus_lead(int given_khz, BusClockFrom from, const char *device, bool via_kernel) {
    BusLead l;
    if (via_kernel) {
        l.from = BusClockFrom::kernel;
        return l;
    }
    if (given_khz >= 0) {
        // A given 0 is kept as 0 Hz, for which bus_time_ns returns no lead.
        l.hz = static_cast<std::uint32_t>(given_khz) * 1000U;
        l.from = from;
    } else if (const std::uint32_t hz = adapter_clock_hz(device); hz != 0) {
        // Caps what the node claims at 5 MHz; a tiny lead would follow from a larger number.
        l.hz = std::min<std::uint32_t>(hz, kMaxBusKhz * 1000U);
        l.from = BusClockFrom::sysfs;
    } else {
        l.hz = kDefaultBusKhz * 1000U;
    }
    l.lead_ns = bus_time_ns(DS3231_SET_SECONDS_BITS, l.hz);
    return l;
}

} // namespace ds3231ctl
