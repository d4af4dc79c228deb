// A DS3231 real-time clock as the bus sees it: registers 0x00-0x12, the
// register pointer, the running clock and the temperature converter.
//
// The clock counts in real time (monotonic clock times a speed factor) from
// the moment its time registers were written. Each write() or read() call is
// one bus transaction opened by a START, at which the chip latches its
// running time into the user buffers: one multi-byte read is a coherent
// snapshot, separate reads are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace emuboard {

namespace ds3231 {
// Register addresses.
inline constexpr std::uint8_t REG_SECONDS = 0x00;
inline constexpr std::uint8_t REG_MINUTES = 0x01;
inline constexpr std::uint8_t REG_HOURS = 0x02;
inline constexpr std::uint8_t REG_DAY = 0x03;
inline constexpr std::uint8_t REG_DATE = 0x04;
inline constexpr std::uint8_t REG_MONTH = 0x05;
inline constexpr std::uint8_t REG_YEAR = 0x06;
inline constexpr std::uint8_t REG_CONTROL = 0x0E;
inline constexpr std::uint8_t REG_STATUS = 0x0F;
inline constexpr std::uint8_t REG_AGING = 0x10;
inline constexpr std::uint8_t REG_TEMP_MSB = 0x11;
inline constexpr std::uint8_t REG_TEMP_LSB = 0x12;
inline constexpr std::size_t REG_COUNT = 0x13;

inline constexpr std::uint8_t BUS_ADDRESS = 0x68;
} // namespace ds3231

struct ChipSettings {
    double speed = 1.0;                   // chip seconds per real second
    std::uint32_t conversion_ms = 125;    // how long CONV and BSY stay set
    std::int16_t temperature_quarters = 93; // 23.25 degrees C, in 0.25 steps
};

// Everything the chip keeps, for a state file shared between processes.
// Plain data; the board serialises it.
struct ChipState {
    std::array<std::uint8_t, ds3231::REG_COUNT> regs{}; // time as it stood at `at_ns`
    std::int64_t at_ns = 0;         // monotonic time the registers refer to
    std::int64_t subsecond_ns = 0;  // chip time elapsed into the current second at `at_ns`
    std::int64_t conversion_end_ns = 0; // monotonic end of a running conversion, 0 when idle
    std::uint8_t pointer = 0;
};

class Ds3231Model {
public:
    using NowFn = std::int64_t (*)(); // monotonic nanoseconds; tests inject a fake clock

    static std::int64_t monotonic_now();

    // Power-up: time registers 2000-01-01 00:00:00, weekday 1, 24-hour mode;
    // control 0x1C, status OSF set; temperature from the settings.
    explicit Ds3231Model(const ChipSettings &settings = {}, NowFn now = &monotonic_now);

    // One write transaction: the first byte sets the register pointer, the
    // rest are stored from there with auto-increment (wrapping 0x12 -> 0x00).
    // A write that touches the seconds register restarts the sub-second
    // countdown. An empty write does nothing.
    void write(std::span<const std::uint8_t> bytes);

    // One read transaction from the current pointer, with auto-increment and
    // wrap, out of the buffers latched at this transaction's START.
    void read(std::span<std::uint8_t> out);

    // The register's current content (time brought up to date), without
    // moving the pointer. For tests and tools.
    std::uint8_t peek(std::uint8_t reg);

    ChipState state();            // brought up to date first
    void restore(const ChipState &state);

    const ChipSettings &settings() const { return settings_; }

private:
    void catch_up();              // advance the time registers to now
    void advance_seconds(std::int64_t seconds);
    void update_conversion();

    ChipSettings settings_;
    NowFn now_;
    ChipState st_;
};

} // namespace emuboard
