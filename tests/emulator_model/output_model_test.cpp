// The chip model's INT/SQW output between transactions (the square wave at
// each rate, the alarm interrupt, where a seconds write and the rate put the
// edges) and the rate's changes at conversions (aging by temperature, the
// compensation's steps, a temperature from outside), against a fake clock.
#include "ds3231_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace {

using emuboard::ChipSettings;
using emuboard::Ds3231Model;
using namespace emuboard::ds3231;

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000 * MS;

std::int64_t g_now = 0;
std::int64_t fake_now() { return g_now; }

// The outside temperature the source gives, when `g_given`.
bool g_given = false;
std::int16_t g_quarters = 0;
std::int64_t g_since = 0;
bool fake_source(std::int16_t &quarters, std::int64_t &since_ns) {
    quarters = g_quarters;
    since_ns = g_since;
    return g_given;
}

class OutputModel : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 5 * S;
        g_given = false;
    }
    static Ds3231Model make(ChipSettings s = {}) { return Ds3231Model(s, &fake_now); }
    static void put(Ds3231Model &chip, std::uint8_t reg, std::vector<std::uint8_t> values) {
        values.insert(values.begin(), reg);
        chip.write(values);
    }
    // Control with the square wave of `rs` (0-3) and INTCN clear.
    static void square_wave(Ds3231Model &chip, unsigned rs) {
        put(chip, REG_CONTROL, {static_cast<std::uint8_t>(rs << 3U)});
    }
    // Writes the seconds (a second of the chip starts) at the current time.
    static void write_seconds(Ds3231Model &chip) { put(chip, REG_SECONDS, {0x30}); }
    static std::int64_t next(const Ds3231Model &chip) {
        const auto t = chip.next_output_change();
        EXPECT_TRUE(t.has_value());
        return t.value_or(-1);
    }
};

// The first instant at which a chip counting at the nominal rate from a
// second's start has seen `ticks` of the crystal.
std::int64_t tick_instant(std::int64_t ticks) { return (ticks * S + 32767) / 32768; }

TEST_F(OutputModel, SquareWaveFallsWithTheSecondAndTogglesEveryHalfPeriod) {
    struct Case {
        unsigned rs;
        std::int64_t half_ticks; // half a period of the crystal's 32768 Hz
    };
    for (const Case c : {Case{0, 16384}, Case{1, 16}, Case{2, 4}, Case{3, 2}}) {
        SCOPED_TRACE(testing::Message() << "RS " << c.rs);
        Ds3231Model chip = make();
        square_wave(chip, c.rs);
        write_seconds(chip);
        const std::int64_t start = g_now;
        EXPECT_TRUE(chip.output_low()) << "low as the second begins";
        // The next six edges, each found from the last, alternate.
        bool low = true;
        for (std::int64_t k = 1; k <= 6; ++k) {
            const std::int64_t at = next(chip);
            EXPECT_EQ(at - start, tick_instant(k * c.half_ticks)) << "edge " << k;
            chip.advance_to(at - 1);
            EXPECT_EQ(chip.output_low_as_is(), low) << "edge " << k << " not before its instant";
            chip.advance_to(at);
            low = !low;
            EXPECT_EQ(chip.output_low_as_is(), low) << "edge " << k << " at its instant";
        }
        // Read at any instant, the level is the phase's.
        g_now = start + 3 * S + tick_instant(c.half_ticks * 3) + 1;
        EXPECT_FALSE(chip.output_low()) << "the second half of the fourth period";
    }
}

TEST_F(OutputModel, OneHertzEdgesMoveWithTheRateAndRestartWithASecondsWrite) {
    for (const double ppm : {0.0, 100.0, -250.0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        ChipSettings s;
        s.drift_ppm = ppm;
        Ds3231Model chip = make(s);
        square_wave(chip, 0);
        write_seconds(chip);
        const std::int64_t start = g_now;
        const double real_per_chip = 1.0 / (1.0 + ppm * 1e-6);
        // Rises 500 ms of the chip after the write, falls one second after it.
        const std::int64_t rise = next(chip);
        EXPECT_NEAR(static_cast<double>(rise - start), 0.5e9 * real_per_chip, 1.0);
        chip.advance_to(rise);
        const std::int64_t fall = next(chip);
        // (each look at the chip rounds its count down to the nanosecond)
        EXPECT_NEAR(static_cast<double>(fall - start), 1e9 * real_per_chip, 3.0);
        // 300 ms into the next second the seconds are written: low from
        // there, up 500 ms later, not at the old phase's instant.
        g_now = fall + 300 * MS;
        EXPECT_TRUE(chip.output_low());
        write_seconds(chip);
        EXPECT_TRUE(chip.output_low_as_is());
        EXPECT_NEAR(static_cast<double>(next(chip) - g_now), 0.5e9 * real_per_chip, 1.0);
        // Written in the high half: it falls at the write.
        g_now += 700 * MS;
        EXPECT_FALSE(chip.output_low());
        write_seconds(chip);
        EXPECT_TRUE(chip.output_low_as_is());
    }
}

TEST_F(OutputModel, IntcnOffDropsThePinAtOnceInTheLowHalfOnly) {
    Ds3231Model chip = make();
    put(chip, REG_CONTROL, {CONTROL_INTCN});
    write_seconds(chip);
    const std::int64_t start = g_now;
    g_now = start + 200 * MS;
    EXPECT_FALSE(chip.output_low()) << "no alarm: released";
    EXPECT_FALSE(chip.next_output_change().has_value()) << "no alarm enabled: no edge to come";
    square_wave(chip, 0);
    EXPECT_TRUE(chip.output_low_as_is()) << "200 ms into the second: the low half";
    put(chip, REG_CONTROL, {CONTROL_INTCN});
    g_now = start + 700 * MS;
    square_wave(chip, 0);
    EXPECT_FALSE(chip.output_low_as_is()) << "700 ms into the second: the high half";
}

TEST_F(OutputModel, AnAlarmPullsThePinLowAtItsSecondAndOnlyAWriteLetsItGo) {
    Ds3231Model chip = make();
    put(chip, REG_STATUS, {0x00});
    // Alarm 1 at second 05 (the other fields masked), the time 00:00:00.
    put(chip, REG_ALARM1_SECONDS, {0x05, 0x80, 0x80, 0x80});
    put(chip, REG_CONTROL, {CONTROL_INTCN | CONTROL_A1IE});
    put(chip, REG_SECONDS, {0x00, 0x00, 0x00});
    const std::int64_t start = g_now;
    g_now += 250 * MS;
    EXPECT_EQ(next(chip) - start, 5 * S) << "the tick to 05";
    g_now = start + 5 * S - 1;
    EXPECT_FALSE(chip.output_low());
    g_now = start + 5 * S;
    EXPECT_TRUE(chip.output_low());
    EXPECT_FALSE(chip.next_output_change().has_value()) << "it stays low";
    put(chip, REG_STATUS, {0x00});
    EXPECT_FALSE(chip.output_low_as_is());
    EXPECT_EQ(next(chip) - start, 65 * S) << "the next minute's second 05";
}

TEST_F(OutputModel, AStoppedOscillatorMakesNoEdges) {
    ChipSettings s;
    s.speed = 0;
    Ds3231Model chip = make(s);
    square_wave(chip, 3);
    EXPECT_FALSE(chip.next_output_change().has_value());
}

// The rate's change with a new aging value comes with the conversion that
// takes it over, and its step is the temperature's.
TEST_F(OutputModel, AgingStepsByTemperatureFromTheNextConversionOn) {
    struct Case {
        double celsius;
        double ppm_per_step; // 0.1 * (1 + ((T - 25) / 65)^2)
    };
    for (const Case c : {Case{25, 0.1}, Case{-40, 0.2}, Case{90, 0.2}, Case{57.5, 0.125},
                         Case{0, 0.1 * (1 + 25.0 * 25 / 4225)}}) {
        SCOPED_TRACE(testing::Message() << c.celsius << " degrees C");
        ChipSettings s;
        s.temperature_quarters = static_cast<std::int16_t>(c.celsius * 4);
        Ds3231Model chip = make(s);
        for (const int aging : {10, -20}) {
            put(chip, REG_AGING, {static_cast<std::uint8_t>(aging)});
            const double before = chip.rate_ppm();
            g_now += 10 * MS;
            chip.output_low();
            EXPECT_DOUBLE_EQ(chip.rate_ppm(), before) << "not at the write";
            put(chip, REG_CONTROL, {CONTROL_INTCN | CONTROL_CONV});
            g_now += 124 * MS;
            chip.output_low();
            EXPECT_DOUBLE_EQ(chip.rate_ppm(), before) << "not while it converts";
            g_now += 1 * MS;
            chip.output_low();
            // Positive values slow the chip.
            EXPECT_NEAR(chip.rate_ppm(), -aging * c.ppm_per_step, 1e-12);
        }
    }
}

TEST_F(OutputModel, EachStretchBetweenConversionsCountsAtItsOwnRate) {
    // Aging 100 written 10 s into a period at 25 degrees C: the period's
    // remaining 54 s count at the nominal rate, everything after it 10 ppm
    // slow, whether the chip is looked at once or at every second.
    ChipSettings s;
    s.temperature_quarters = 100;
    Ds3231Model once = make(s);
    Ds3231Model often = make(s);
    g_now += 10 * S;
    put(once, REG_AGING, {100});
    put(often, REG_AGING, {100});
    const std::int64_t start = g_now;
    const std::int64_t span = 1000 * S;
    for (std::int64_t t = S; t <= span; t += S) {
        g_now = start + t;
        often.output_low();
    }
    once.output_low();
    const auto counted = [](const Ds3231Model &chip) {
        return chip.as_is().counted_seconds * S + chip.as_is().subsecond_ns;
    };
    const double expected = 64.0 * S + static_cast<double>(span - 54 * S) * (1 - 10e-6);
    EXPECT_NEAR(static_cast<double>(counted(once)), expected, 2.0);
    EXPECT_NEAR(static_cast<double>(counted(often)), expected, 1000.0); // 1 ns a catch-up
}

TEST_F(OutputModel, CompensationStepsTheRateAtEachAutomaticConversion) {
    ChipSettings s;
    s.drift_ppm = 3;
    s.tcxo_step_ppm = 0.5;
    Ds3231Model chip = make(s);
    std::set<double> rates;
    double sum = 0;
    constexpr int kPeriods = 400;
    for (int period = 0; period < kPeriods; ++period) {
        const double rate = chip.rate_ppm();
        EXPECT_GE(rate, 2.5);
        EXPECT_LE(rate, 3.5);
        rates.insert(rate);
        sum += rate;
        // The same all through the period.
        g_now += 63 * S;
        chip.output_low();
        EXPECT_DOUBLE_EQ(chip.rate_ppm(), rate) << "period " << period;
        g_now += S;
        chip.output_low();
    }
    EXPECT_GT(rates.size(), kPeriods * 9U / 10) << "a new step each period";
    EXPECT_NEAR(sum / kPeriods, 3.0, 0.1) << "around the mean";
}

TEST_F(OutputModel, AnOutsideTemperatureIsTakenAtConversionsFromItsInstantOn) {
    ChipSettings s;
    s.temperature_quarters = 100; // 25.00
    s.temperature_source = &fake_source;
    s.conversion_ms = 0;
    Ds3231Model chip = make(s);
    put(chip, REG_AGING, {20});
    put(chip, REG_CONTROL, {CONTROL_INTCN | CONTROL_CONV});
    EXPECT_EQ(chip.peek(REG_TEMP_MSB), 25);
    EXPECT_NEAR(chip.rate_ppm(), -2.0, 1e-12);
    // 40.25 degrees from 10 s on: not before a conversion takes it.
    g_given = true;
    g_quarters = 161;
    g_since = g_now + 10 * S;
    g_now += 20 * S;
    EXPECT_EQ(chip.peek(REG_TEMP_MSB), 25);
    EXPECT_NEAR(chip.rate_ppm(), -2.0, 1e-12);
    // A conversion at its instant.
    put(chip, REG_CONTROL, {CONTROL_INTCN | CONTROL_CONV});
    EXPECT_EQ(chip.peek(REG_TEMP_MSB), 40);
    EXPECT_EQ(chip.peek(REG_TEMP_LSB), 0x40);
    const double step = 0.1 * (1 + (40.25 - 25) * (40.25 - 25) / 4225);
    EXPECT_NEAR(chip.rate_ppm(), -20 * step, 1e-12);
    // A conversion before the temperature's instant keeps the old one.
    g_quarters = -20;
    g_since = g_now + 100 * S;
    g_now += 50 * S; // the automatic conversion of the period comes in between
    EXPECT_EQ(chip.peek(REG_TEMP_MSB), 40);
    g_now += 100 * S; // the next one is after it
    EXPECT_EQ(static_cast<std::int8_t>(chip.peek(REG_TEMP_MSB)), -5);
}

} // namespace
