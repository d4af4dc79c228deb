// The bus's own time in a set of the chip's time: the chip's second starts
// when the seconds byte has arrived (DS3231_SET_SECONDS_BITS after the
// START), so a write meant to start the second at a boundary starts that
// early. The bus's clock comes from --bus-khz or DS3231CTL_BUS_KHZ, else
// from the adapter's device tree node as sysfs shows it, else 100 kHz, the
// clock of an adapter whose node names none.
#pragma once

#include <cstdint>

namespace ds3231ctl {

inline constexpr int kDefaultBusKhz = 100;
inline constexpr int kMaxBusKhz = 5000;

// Where the bus's clock came from, as the JSON's "bus_khz_from" says it.
enum class BusClockFrom { option, setting, sysfs, fallback, kernel };
const char *bus_clock_from_name(BusClockFrom from); // "option", "DS3231CTL_BUS_KHZ", ...

struct BusLead {
    std::uint32_t hz = 0; // the bus's clock; 0: no lead
    BusClockFrom from = BusClockFrom::fallback;
    std::int64_t lead_ns = 0; // how early the write starts
};

// The adapter's clock in Hz for bus device `device` (/dev/i2c-N) from
// of_node/clock-frequency (a big-endian 32-bit number) under
// /sys/class/i2c-adapter/i2c-N, else /sys/bus/i2c/devices/i2c-N; 0 where
// neither shows one.
std::uint32_t adapter_clock_hz(const char *device);

// The lead of a set through the bus device `device`: from `given_khz`
// (>= 0; `from` says whose it is), else the adapter's clock, else 100 kHz.
// Through the kernel's RTC device (`via_kernel`) none: the kernel times
// its own transfers.
BusLead bus_lead(int given_khz, BusClockFrom from, const char *device, bool via_kernel);

// The bus time of `bits` at `hz` (0: none), in nanoseconds.
constexpr std::int64_t bus_time_ns(std::int64_t bits, std::uint32_t hz) {
    return hz > 0 ? bits * 1'000'000'000 / hz : 0;
}
static_assert(bus_time_ns(27, 100'000) == 270'000 && bus_time_ns(27, 400'000) == 67'500);

} // namespace ds3231ctl
