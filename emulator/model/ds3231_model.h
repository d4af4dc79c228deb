// A DS3231 real-time clock as the bus sees it: registers 0x00-0x12, the
// register pointer, the running clock and the temperature converter.
//
// The clock counts in real time (monotonic clock times a speed factor) from
// the moment its time registers were written. Each write() or read() call is
// one bus transaction opened by a START, at which the chip latches its
// running time into the user buffers: one multi-byte read is a coherent
// snapshot, separate reads are not.
//
// Values that software writes outside a field's range (seconds 0x60, month
// 0x13, weekday 0, a BCD digit above 9) are kept as written until that field
// next counts. A field that counts from such a value behaves as if it held
// its last valid value: the next tick wraps it to its first value and carries
// (seconds 0x60 -> 0x00 and the minute advances; month 0x13 counts a 31-day
// month, then 0x01 of the next year; weekday 0 -> 1). A tens:units digit
// pair reads as tens * 10 + units, so 0x0A is ten. The chip's own behaviour
// there is undefined; this keeps the model bounded and predictable.
//
// Register addresses 0x13-0xFF hold nothing: writes there are ignored, reads
// deliver 0x00, and the pointer counts on through them to 0xFF and then 0x00.
//
// Alarms: at every tick of the seconds the alarm registers are compared
// with the new time, field by field wherever the field's mask bit is 0
// (alarm 2 has no seconds register and compares second 00); a match sets
// A1F or A2F, whether or not its interrupt is enabled, and the flag stays
// until software writes it 0. The INT/SQW output is low while INTCN is set
// and a flag is set together with its enable bit (interrupt_active).
//
// Conversions: besides the ones CONV starts (which last conversion_ms of
// real time, as CONV and BSY show), the chip converts by itself every 64
// seconds it counts: BSY is set for the last conversion_ms of chip time of
// each 64-second period (CONV stays 0). At the end of every conversion the
// temperature registers take the temperature of that instant (the
// settings', or the temperature source's) and the aging register's value
// takes effect on the oscillator's rate.
//
// Rate: the chip counts speed * (1 + ppm / 10^6) seconds per real second,
// with ppm = drift_ppm + residual(T) + tcxo - aging_ppm_per_step(T) * aging,
// where aging and T (the temperature registers) are the last conversion's,
// positive aging values slow it, residual(T) is what the compensation
// leaves of the crystal's error at T (the settings' tcxo_residual, 0
// without one), and tcxo is the compensation's step of the current
// 64-second period: a value in [-tcxo_step_ppm, +tcxo_step_ppm] drawn (by
// a fixed hash of the period's number) at each automatic conversion. The
// rate changes only at the end of a conversion, and the clock counts each
// stretch between two conversions at its own rate.
//
// INT/SQW: with INTCN set, low while an alarm interrupts; with INTCN clear,
// the square wave of RS2/RS1 (1 Hz, 1.024, 4.096 or 8.192 kHz), divided
// from the 32768 Hz crystal as the chip counts it: low for the first half of
// every period, a period starting with every second of the chip (so at 1 Hz
// it falls as a second begins and rises 500 ms later), and a write of the
// seconds register starts a second. The model runs on supply: the square
// wave never stops for the battery (BBSQW has no effect), and it stands
// still with the oscillator (speed 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace emuboard {

namespace ds3231 {
// Register addresses, each followed by its fields.
inline constexpr std::uint8_t REG_SECONDS = 0x00;
inline constexpr std::uint8_t SECONDS_MASK = 0x7F; // BCD 00-59

inline constexpr std::uint8_t REG_MINUTES = 0x01;
inline constexpr std::uint8_t MINUTES_MASK = 0x7F; // BCD 00-59

inline constexpr std::uint8_t REG_HOURS = 0x02;
inline constexpr std::uint8_t HOURS_12H = 0x40;      // 1 = 12-hour mode
inline constexpr std::uint8_t HOURS_PM = 0x20;       // 12-hour mode: 1 = PM
inline constexpr std::uint8_t HOURS_24H_MASK = 0x3F; // 24-hour mode: BCD 00-23
inline constexpr std::uint8_t HOURS_12H_MASK = 0x1F; // 12-hour mode: BCD 01-12

inline constexpr std::uint8_t REG_DAY = 0x03;
inline constexpr std::uint8_t DAY_MASK = 0x07; // weekday 1-7

inline constexpr std::uint8_t REG_DATE = 0x04;
inline constexpr std::uint8_t DATE_MASK = 0x3F; // BCD 01-31

inline constexpr std::uint8_t REG_MONTH = 0x05;
inline constexpr std::uint8_t MONTH_CENTURY = 0x80; // toggles when the year wraps 99 -> 00
inline constexpr std::uint8_t MONTH_MASK = 0x1F;    // BCD 01-12

inline constexpr std::uint8_t REG_YEAR = 0x06;
inline constexpr std::uint8_t YEAR_MASK = 0xFF; // BCD 00-99

inline constexpr std::uint8_t REG_ALARM1_SECONDS = 0x07;
inline constexpr std::uint8_t REG_ALARM1_MINUTES = 0x08;
inline constexpr std::uint8_t REG_ALARM1_HOURS = 0x09;
inline constexpr std::uint8_t REG_ALARM1_DAY_DATE = 0x0A;
inline constexpr std::uint8_t REG_ALARM2_MINUTES = 0x0B;
inline constexpr std::uint8_t REG_ALARM2_HOURS = 0x0C;
inline constexpr std::uint8_t REG_ALARM2_DAY_DATE = 0x0D;
inline constexpr std::uint8_t ALARM_MASK_BIT = 0x80; // AxMn: 1 = the field is not compared
inline constexpr std::uint8_t ALARM_DY_DT = 0x40;    // day/date register: 1 = weekday

inline constexpr std::uint8_t REG_CONTROL = 0x0E;
inline constexpr std::uint8_t CONTROL_EOSC = 0x80; // 1 = oscillator stops on battery
inline constexpr std::uint8_t CONTROL_BBSQW = 0x40;
inline constexpr std::uint8_t CONTROL_CONV = 0x20; // start a temperature conversion
inline constexpr std::uint8_t CONTROL_RS2 = 0x10;
inline constexpr std::uint8_t CONTROL_RS1 = 0x08;
inline constexpr std::uint8_t CONTROL_INTCN = 0x04;
inline constexpr std::uint8_t CONTROL_A2IE = 0x02;
inline constexpr std::uint8_t CONTROL_A1IE = 0x01;
inline constexpr std::uint8_t CONTROL_POWER_UP = CONTROL_RS2 | CONTROL_RS1 | CONTROL_INTCN;

inline constexpr std::uint8_t REG_STATUS = 0x0F;
inline constexpr std::uint8_t STATUS_OSF = 0x80; // oscillator stopped; cleared by writing 0
inline constexpr std::uint8_t STATUS_EN32KHZ = 0x08;
inline constexpr std::uint8_t STATUS_BSY = 0x04; // conversion running (read-only)
inline constexpr std::uint8_t STATUS_A2F = 0x02; // cleared by writing 0
inline constexpr std::uint8_t STATUS_A1F = 0x01; // cleared by writing 0
inline constexpr std::uint8_t STATUS_POWER_UP = STATUS_OSF | STATUS_EN32KHZ; // 32 kHz output on

inline constexpr std::uint8_t REG_AGING = 0x10; // signed offset

inline constexpr std::uint8_t REG_TEMP_MSB = 0x11; // whole degrees, two's complement (read-only)
inline constexpr std::uint8_t REG_TEMP_LSB = 0x12; // quarters in bits 7-6 (read-only)
inline constexpr std::uint8_t TEMP_LSB_QUARTERS_MASK = 0xC0;
inline constexpr unsigned TEMP_LSB_QUARTERS_SHIFT = 6;
inline constexpr int TEMP_MIN_QUARTERS = -512; // the converter's 10-bit range
inline constexpr int TEMP_MAX_QUARTERS = 511;

inline constexpr std::size_t REG_COUNT = 0x13;

inline constexpr std::uint8_t BUS_ADDRESS = 0x68;

// Two decimal digits <-> one packed BCD byte. from_bcd reads tens * 10 +
// units without validating the digits.
constexpr std::uint8_t to_bcd(unsigned value) {
    return static_cast<std::uint8_t>(((value / 10U % 10U) << 4U) | (value % 10U));
}
constexpr unsigned from_bcd(std::uint8_t bcd) {
    return (static_cast<unsigned>(bcd) >> 4U) * 10U + (bcd & 0x0FU);
}
} // namespace ds3231

inline constexpr std::int64_t AUTO_CONVERSION_PERIOD_S = 64; // the chip's own conversions
inline constexpr double PPM_PER_AGING_STEP = 0.1;            // at 25 degrees C

// The aging register's step in ppm at a temperature (quarters of a degree):
// 0.1 ppm at 25 degrees C, growing as a parabola away from it to 0.2 ppm at
// 25 +- 65 degrees C (-40 and +90): 0.1 * (1 + ((T - 25) / 65)^2).
constexpr double aging_ppm_per_step(int temperature_quarters) {
    const double off = (temperature_quarters / 4.0 - 25.0) / 65.0;
    return PPM_PER_AGING_STEP * (1.0 + off * off);
}
static_assert(aging_ppm_per_step(100) == PPM_PER_AGING_STEP);
static_assert(aging_ppm_per_step(-160) == 2 * PPM_PER_AGING_STEP); // -40 degrees C

// The crystal: the square wave's rates are divided from it.
inline constexpr std::int64_t CRYSTAL_HZ = 32768;
// Half a period of the square wave of RS2/RS1 (0-3), in crystal ticks.
constexpr std::int64_t sqw_half_period_ticks(unsigned rs) {
    constexpr std::array<std::int64_t, 4> half{CRYSTAL_HZ / 2, 16, 4, 2}; // 1, 1024, 4096, 8192 Hz
    return half[rs & 3U];
}
static_assert(CRYSTAL_HZ / (2 * sqw_half_period_ticks(1)) == 1024);
static_assert(CRYSTAL_HZ / (2 * sqw_half_period_ticks(3)) == 8192);

// A temperature from outside the settings (a file the board reads):
// `quarters` holds from monotonic instant `since_ns` on. False: none, the
// settings' temperature holds.
using TemperatureFn = bool (*)(std::int16_t &quarters, std::int64_t &since_ns);
// A temperature that changes over time: quarters at monotonic instant `at_ns`.
using TemperatureProfileFn = std::int16_t (*)(std::int64_t at_ns);
// The compensated rate's residual error in ppm at a temperature (quarters).
using ResidualFn = double (*)(std::int16_t quarters);

struct ChipSettings {
    // The fastest clock the model keeps to the nanosecond: the chip time one
    // second adds stays below 2^53 ns, where a double still counts single
    // nanoseconds.
    static constexpr double kMaxSpeed = 9e6;
    double speed = 1.0;                     // chip seconds per real second (<= 0: stopped)
    std::uint32_t conversion_ms = 125;      // how long CONV and BSY stay set
    std::int16_t temperature_quarters = 93; // 23.25 degrees C, in 0.25 steps
    double drift_ppm = 0.0;                 // the oscillator's own error, + runs fast
    double tcxo_step_ppm = 0.0;             // the compensation's step at each conversion, +-
    // Read at each conversion's end; a conversion before `since_ns` keeps
    // the temperature it had. nullptr: the settings' temperature only.
    TemperatureFn temperature_source = nullptr;
    // The temperature at each conversion where the source gives none
    // (before its `since_ns`, the source's holds over it). nullptr: none.
    TemperatureProfileFn temperature_profile = nullptr;
    // What the compensation leaves at the temperature each conversion
    // measured. nullptr: nothing.
    ResidualFn tcxo_residual = nullptr;
};
static_assert(ChipSettings::kMaxSpeed * 1e9 < 9007199254740992.0); // 2^53

// Everything the chip keeps, for a state file shared between processes.
// Plain data; the board serialises it.
struct ChipState {
    std::array<std::uint8_t, ds3231::REG_COUNT> regs{}; // time as it stood at `at_ns`
    std::int64_t at_ns = 0;                             // monotonic time the registers refer to
    std::int64_t subsecond_ns = 0;      // chip time elapsed into the current second at `at_ns`
    std::int64_t conversion_end_ns = 0; // monotonic end of a running conversion, 0 when idle
    std::uint8_t pointer = 0;
    std::int64_t counted_seconds = 0; // seconds counted since power-up (the 64-second period)
    std::int8_t aging_applied = 0;    // the aging offset as of the last conversion's end
    bool operator==(const ChipState &) const = default;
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
    // The same write at monotonic instant `at`, past or now (one before
    // the chip's last look at the time is taken as that look's instant),
    // for writes found due only later (the board's other writers).
    void write_at(std::int64_t at, std::span<const std::uint8_t> bytes);

    // One read transaction from the current pointer, with auto-increment and
    // wrap, out of the buffers latched at this transaction's START.
    void read(std::span<std::uint8_t> out);
    // The same read with its START at monotonic instant `at`, past or now
    // (as write_at takes it), for a bus that takes time: the transaction's
    // own moment, not the moment the board got round to it.
    void read_at(std::int64_t at, std::span<std::uint8_t> out);

    // The register's current content (time brought up to date), without
    // moving the pointer; 0 for addresses past 0x12. For tests and tools.
    std::uint8_t peek(std::uint8_t reg);

    ChipState state(); // brought up to date first
    // Takes over a saved state (from this or another process). The
    // temperature registers are refreshed from this model's settings, as the
    // chip's own periodic conversion would; a pointer or sub-second count out
    // of range is brought into range.
    void restore(const ChipState &state);

    const ChipSettings &settings() const { return settings_; }

    // Whether INT/SQW is driven low now: INTCN set and A1F with A1IE or A2F
    // with A2IE (time brought up to date).
    bool interrupt_active();

    // The oscillator stood still for `seconds` (the chip lost its supply
    // that long): the time registers go back by that many seconds, the
    // weekday and the century bit with them, and OSF is set.
    void power_loss(std::int64_t seconds);

    // The oscillator's error in ppm now (drift, the compensation's residual
    // and step, and the applied aging).
    double rate_ppm() const;

    // Whether INT/SQW is driven low now (time brought up to date): the
    // alarm interrupt under INTCN, else the square wave's level.
    bool output_low();

    // For a view of the output that follows the chip between transactions:
    // the chip brought to monotonic instant `now` (a no-op for an earlier
    // one), the output's level there, and the instant of its next change if
    // nothing is written before it (none: it keeps its level).
    void advance_to(std::int64_t now);
    bool output_low_as_is() const;
    std::optional<std::int64_t> next_output_change() const;
    // The state as it stands, not brought up to date.
    const ChipState &as_is() const { return st_; }

private:
    void catch_up() { catch_up_to(now_()); }
    void catch_up_to(std::int64_t now); // advance the time registers to `now`
    double ratio() const;               // chip ns per real ns now
    bool rate_settled() const;          // no conversion can change the rate
    // The real instant at which the chip has counted `chip_ns` more.
    std::optional<std::int64_t> instant_after(std::int64_t chip_ns) const;
    void end_conversion(std::int64_t at_ns); // temperature and aging taken over
    std::int16_t temperature_at(std::int64_t at_ns) const;
    void count(std::int64_t seconds); // alarms, the 64-second period, the time registers
    void match_alarms(std::int64_t seconds);
    void update_auto_conversion();
    void advance_seconds(std::int64_t seconds);
    void advance_days(std::int64_t days);
    void update_conversion();
    void set_temperature(std::int16_t quarters);
    std::int16_t temperature_quarters() const; // as the registers hold it
    double tcxo_ppm() const;                   // the current period's compensation step
    void store(std::uint8_t reg, std::uint8_t value);
    void store_written(std::span<const std::uint8_t> bytes); // a write's bytes, time up to date
    void load_read(std::span<std::uint8_t> out);             // a read's bytes, time up to date

    ChipSettings settings_;
    NowFn now_;
    ChipState st_;
    std::int64_t latched_now_ = 0; // monotonic time of the current transaction's START
    // Chip time counted below a nanosecond, kept for this model's next
    // catch-up (a state taken over starts without it), so that a chip looked
    // at often counts as one looked at once.
    double carry_ = 0.0;
    // The temperature source's answer, asked once per catch-up.
    struct SourceReading {
        bool asked = false, given = false;
        std::int16_t quarters = 0;
        std::int64_t since_ns = 0;
    };
    mutable SourceReading source_{};
    const SourceReading &source() const;
};

} // namespace emuboard
