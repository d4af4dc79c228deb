// The DS3231 model against a fake monotonic clock that the tests move: no
// sleeping, every time step exact.
#include "ds3231_model.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using emuboard::ChipSettings;
using emuboard::ChipState;
using emuboard::Ds3231Model;
using namespace emuboard::ds3231;

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000 * MS;
constexpr std::int64_t DAY = 86'400 * S;

std::int64_t g_now = 0;  // what the chip's clock reads
std::int64_t g_step = 0; // added after every reading, to catch code that reads it per byte

std::int64_t fake_now() {
    const std::int64_t t = g_now;
    g_now += g_step;
    return t;
}

// seconds, minutes, hours, weekday, date, month (+century), year
using Time = std::array<std::uint8_t, 7>;

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    for (std::uint8_t b : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x ", b);
        s += buf;
    }
    if (!s.empty()) {
        s.pop_back();
    }
    return s;
}

class Ds3231ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 7 * S;
        g_step = 0;
    }

    static Ds3231Model make(const ChipSettings &s = {}) { return Ds3231Model(s, &fake_now); }
    static void elapse(std::int64_t ns) { g_now += ns; }

    static void put(Ds3231Model &chip, std::uint8_t reg, std::vector<std::uint8_t> values) {
        values.insert(values.begin(), reg);
        chip.write(values);
    }
    static std::uint8_t get(Ds3231Model &chip, std::uint8_t reg) {
        const std::array<std::uint8_t, 1> p{reg};
        chip.write(p);
        std::array<std::uint8_t, 1> v{};
        chip.read(v);
        return v[0];
    }
    static void set_time(Ds3231Model &chip, const Time &t) {
        put(chip, REG_SECONDS, std::vector<std::uint8_t>(t.begin(), t.end()));
    }
    static std::string time_of(Ds3231Model &chip) {
        const std::array<std::uint8_t, 1> p{REG_SECONDS};
        chip.write(p);
        Time t{};
        chip.read(t);
        return hex(t);
    }
};

TEST_F(Ds3231ModelTest, PowerUpContents) {
    Ds3231Model chip = make();
    std::array<std::uint8_t, REG_COUNT> regs{};
    chip.read(regs); // the pointer starts at 0x00
    EXPECT_EQ(hex(regs), "00 00 00 01 01 01 00 00 00 00 00 00 00 00 1c 80 00 17 40");
    // and the clock runs from power-up
    elapse(61 * S);
    EXPECT_EQ(time_of(chip), "01 01 00 01 01 01 00");
}

TEST_F(Ds3231ModelTest, EveryFieldRollsOver) {
    struct Case {
        const char *what;
        Time from;
        Time to; // one second later
    };
    const Case cases[] = {
        {"seconds digit",
         {0x09, 0x00, 0x00, 1, 0x01, 0x01, 0x21},
         {0x10, 0x00, 0x00, 1, 0x01, 0x01, 0x21}},
        {"minute",
         {0x59, 0x00, 0x00, 1, 0x01, 0x01, 0x21},
         {0x00, 0x01, 0x00, 1, 0x01, 0x01, 0x21}},
        {"hour", {0x59, 0x59, 0x00, 1, 0x01, 0x01, 0x21}, {0x00, 0x00, 0x01, 1, 0x01, 0x01, 0x21}},
        {"24h: the 20-hours bit",
         {0x59, 0x59, 0x19, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x20, 1, 0x01, 0x01, 0x21}},
        {"24h: midnight",
         {0x59, 0x59, 0x23, 3, 0x15, 0x06, 0x21},
         {0x00, 0x00, 0x00, 4, 0x16, 0x06, 0x21}},
        {"weekday 7 -> 1",
         {0x59, 0x59, 0x23, 7, 0x15, 0x06, 0x21},
         {0x00, 0x00, 0x00, 1, 0x16, 0x06, 0x21}},
        {"month", {0x59, 0x59, 0x23, 5, 0x30, 0x04, 0x21}, {0x00, 0x00, 0x00, 6, 0x01, 0x05, 0x21}},
        {"year", {0x59, 0x59, 0x23, 5, 0x31, 0x12, 0x21}, {0x00, 0x00, 0x00, 6, 0x01, 0x01, 0x22}},
        {"2099 -> 2100 sets the century",
         {0x59, 0x59, 0x23, 7, 0x31, 0x12, 0x99},
         {0x00, 0x00, 0x00, 1, 0x01, 0x81, 0x00}},
        {"2199 -> 2200 clears the century",
         {0x59, 0x59, 0x23, 2, 0x31, 0x92, 0x99},
         {0x00, 0x00, 0x00, 3, 0x01, 0x01, 0x00}},
        {"the chip's 2100-02-29",
         {0x59, 0x59, 0x23, 1, 0x28, 0x82, 0x00},
         {0x00, 0x00, 0x00, 2, 0x29, 0x82, 0x00}},
        {"after 2100-02-29",
         {0x59, 0x59, 0x23, 2, 0x29, 0x82, 0x00},
         {0x00, 0x00, 0x00, 3, 0x01, 0x83, 0x00}},
        {"2099-02-28 is the month's end",
         {0x59, 0x59, 0x23, 1, 0x28, 0x02, 0x99},
         {0x00, 0x00, 0x00, 2, 0x01, 0x03, 0x99}},
        {"12h: 11:59:59 AM -> 12 PM",
         {0x59, 0x59, 0x51, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x72, 1, 0x01, 0x01, 0x21}},
        {"12h: 11:59:59 PM -> 12 AM next day",
         {0x59, 0x59, 0x71, 7, 0x31, 0x12, 0x99},
         {0x00, 0x00, 0x52, 1, 0x01, 0x81, 0x00}},
        {"12h: 12 AM -> 1 AM",
         {0x59, 0x59, 0x52, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x41, 1, 0x01, 0x01, 0x21}},
        {"12h: 12 PM -> 1 PM",
         {0x59, 0x59, 0x72, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x61, 1, 0x01, 0x01, 0x21}},
        {"12h: 9 PM -> 10 PM",
         {0x59, 0x59, 0x69, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x70, 1, 0x01, 0x01, 0x21}},
        // Values software wrote out of range count as their field's last value.
        {"seconds 0x60",
         {0x60, 0x05, 0x00, 1, 0x01, 0x01, 0x21},
         {0x00, 0x06, 0x00, 1, 0x01, 0x01, 0x21}},
        {"24h hour 0x25",
         {0x59, 0x59, 0x25, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x00, 2, 0x02, 0x01, 0x21}},
        {"12h hour 0 AM",
         {0x59, 0x59, 0x40, 1, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x72, 1, 0x01, 0x01, 0x21}},
        {"weekday 0",
         {0x59, 0x59, 0x23, 0, 0x01, 0x01, 0x21},
         {0x00, 0x00, 0x00, 1, 0x02, 0x01, 0x21}},
        {"date 30 in February",
         {0x59, 0x59, 0x23, 1, 0x30, 0x02, 0x21},
         {0x00, 0x00, 0x00, 2, 0x01, 0x03, 0x21}},
        {"month 0x13",
         {0x59, 0x59, 0x23, 1, 0x31, 0x13, 0x21},
         {0x00, 0x00, 0x00, 2, 0x01, 0x01, 0x22}},
        {"year 0xa5",
         {0x59, 0x59, 0x23, 1, 0x31, 0x12, 0xa5},
         {0x00, 0x00, 0x00, 2, 0x01, 0x81, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ds3231Model chip = make();
        set_time(chip, c.from);
        elapse(999 * MS);
        EXPECT_EQ(time_of(chip), hex(c.from));
        elapse(1 * MS);
        EXPECT_EQ(time_of(chip), hex(c.to));
    }
}

TEST_F(Ds3231ModelTest, MonthLengths) {
    struct Case {
        std::uint8_t month; // with the century bit
        std::uint8_t year;
        std::int64_t days;
    };
    const Case cases[] = {
        {0x01, 0x21, 31}, {0x02, 0x21, 28}, {0x03, 0x21, 31}, {0x04, 0x21, 30}, {0x05, 0x21, 31},
        {0x06, 0x21, 30}, {0x07, 0x21, 31}, {0x08, 0x21, 31}, {0x09, 0x21, 30}, {0x10, 0x21, 31},
        {0x11, 0x21, 30}, {0x12, 0x21, 31}, {0x02, 0x24, 29}, {0x02, 0x00, 29}, {0x82, 0x00, 29},
        {0x82, 0x01, 28}, {0x02, 0x98, 28}, {0x02, 0x96, 29},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(std::array{c.month, c.year}));
        Ds3231Model chip = make();
        set_time(chip, {0x00, 0x00, 0x00, 1, 0x01, c.month, c.year});
        elapse(c.days * DAY - S);
        const auto last = to_bcd(static_cast<unsigned>(c.days));
        EXPECT_EQ(get(chip, REG_DATE), last);
        EXPECT_EQ(get(chip, REG_MONTH), c.month);
        elapse(S);
        EXPECT_EQ(get(chip, REG_DATE), 0x01);
        const unsigned m = from_bcd(c.month & MONTH_MASK);
        const auto next = static_cast<std::uint8_t>((c.month & MONTH_CENTURY) | to_bcd(m % 12 + 1));
        EXPECT_EQ(get(chip, REG_MONTH), next);
    }
}

TEST_F(Ds3231ModelTest, LongAdvancesFollowTheCivilCalendar) {
    // Up to 2099 the chip's leap rule is the civil one.
    using namespace std::chrono;
    constexpr sys_days start = sys_days{year{2000} / January / 1};
    for (std::int64_t n = 0; n <= 36'524; n += 173) {
        SCOPED_TRACE(n);
        g_now = 7 * S;
        Ds3231Model chip = make();
        set_time(chip, {0x00, 0x30, 0x12, static_cast<std::uint8_t>(weekday{start}.iso_encoding()),
                        0x01, 0x01, 0x00});
        elapse(n * DAY); // one catch-up
        const sys_days day = start + days{n};
        const year_month_day ymd{day};
        const Time want{0x00,
                        0x30,
                        0x12,
                        static_cast<std::uint8_t>(weekday{day}.iso_encoding()),
                        to_bcd(static_cast<unsigned>(ymd.day())),
                        to_bcd(static_cast<unsigned>(ymd.month())),
                        to_bcd(static_cast<unsigned>(static_cast<int>(ymd.year()) - 2000))};
        EXPECT_EQ(time_of(chip), hex(want));
    }
}

TEST_F(Ds3231ModelTest, YearsAtHighSpeedLandOnTheRightDateQuickly) {
    ChipSettings fast;
    fast.speed = 1e6;
    const Time start{0x50, 0x59, 0x23, 7, 0x31, 0x12, 0x99};
    // 10 s to 2100-01-01, then 366 + 365 days: 2102-01-01, weekday 1 + 731 % 7.
    const std::string want = "00 00 00 04 01 81 02";
    const auto began = std::chrono::steady_clock::now();

    Ds3231Model stepped = make(fast);
    set_time(stepped, start);
    for (int i = 0; i < 63'158; ++i) { // 1000 chip seconds a step
        elapse(MS);
        stepped.peek(REG_SECONDS);
    }
    elapse(410'000); // the last 410 chip seconds
    EXPECT_EQ(time_of(stepped), want);

    Ds3231Model jumped = make(fast);
    set_time(jumped, start);
    elapse(std::int64_t{63'158'410} * 1'000); // in one catch-up
    EXPECT_EQ(time_of(jumped), want);

    // The registers count 200 years, whose 73050 days bring back every
    // date; the weekday moves by 73050 % 7 = 5.
    Ds3231Model cycle = make(fast);
    set_time(cycle, {0x30, 0x45, 0x13, 4, 0x29, 0x02, 0x24});
    elapse(73'050 * DAY / 1'000'000);
    EXPECT_EQ(time_of(cycle), "30 45 13 02 29 02 24");
    // Four leap cycles (5844 days) across the century: 2090-03-01 -> 2106-03-01.
    set_time(cycle, {0x00, 0x00, 0x00, 1, 0x01, 0x03, 0x90});
    elapse(5'844 * DAY / 1'000'000);
    EXPECT_EQ(time_of(cycle), "00 00 00 07 01 83 06");

    EXPECT_LT(std::chrono::steady_clock::now() - began,
              std::chrono::seconds(30)); // only catches a hang
}

TEST_F(Ds3231ModelTest, SpeedFactorAndSubsecondAccumulation) {
    ChipSettings s;
    s.speed = 2.5;
    Ds3231Model fast = make(s);
    elapse(2 * S);
    EXPECT_EQ(get(fast, REG_SECONDS), 0x05);

    s.speed = 0.5;
    Ds3231Model slow = make(s);
    for (int i = 0; i < 19; ++i) { // the halves of many short catch-ups add up
        elapse(100 * MS);
        EXPECT_EQ(slow.peek(REG_SECONDS), 0x00);
    }
    elapse(100 * MS);
    EXPECT_EQ(slow.peek(REG_SECONDS), 0x01);

    s.speed = 0.0;
    Ds3231Model stopped = make(s);
    elapse(DAY);
    EXPECT_EQ(time_of(stopped), "00 00 00 01 01 01 00");
}

TEST_F(Ds3231ModelTest, WritingTheSecondsRestartsTheCountdown) {
    Ds3231Model chip = make();
    elapse(900 * MS); // 0.9 s into second 00

    put(chip, REG_MINUTES, {0x10}); // other registers leave the countdown alone
    get(chip, REG_SECONDS);         // as does a pointer-only write
    elapse(100 * MS);
    EXPECT_EQ(time_of(chip), "01 10 00 01 01 01 00");

    elapse(900 * MS);
    put(chip, REG_SECONDS, {0x30});
    elapse(999 * MS);
    EXPECT_EQ(get(chip, REG_SECONDS), 0x30);
    elapse(MS);
    EXPECT_EQ(get(chip, REG_SECONDS), 0x31);

    // a block write that reaches 0x00 by wrapping counts too
    elapse(900 * MS);
    put(chip, REG_AGING, {0x05, 0xAA, 0xBB, 0x40});
    elapse(999 * MS);
    EXPECT_EQ(get(chip, REG_SECONDS), 0x40);
    EXPECT_EQ(get(chip, REG_AGING), 0x05);
}

TEST_F(Ds3231ModelTest, PointerAutoIncrementsAndWraps) {
    Ds3231Model chip = make();
    // write 0x10..0x12 and on into 0x00, 0x01; the temperature is read-only
    put(chip, REG_AGING, {0x7F, 0x11, 0x22, 0x15, 0x42});
    std::array<std::uint8_t, 6> got{};
    chip.read(got); // goes on where the write stopped
    EXPECT_EQ(hex(got), "00 01 01 01 00 00");

    const std::array<std::uint8_t, 1> p{REG_AGING};
    chip.write(p);
    std::array<std::uint8_t, 6> wrap{};
    chip.read(wrap);
    EXPECT_EQ(hex(wrap), "7f 17 40 15 42 00");
    chip.read(std::span(wrap).first(1)); // the pointer moved on to 0x03
    EXPECT_EQ(wrap[0], 0x01);

    // addresses past the last register hold nothing and take nothing
    put(chip, 0xFE, {0x99, 0x98, 0x33});
    EXPECT_EQ(get(chip, 0x20), 0x00);
    EXPECT_EQ(chip.peek(0x20), 0x00);
    EXPECT_EQ(get(chip, REG_SECONDS), 0x33); // 0xFF wrapped to 0x00
}

TEST_F(Ds3231ModelTest, OneTransactionIsCoherentSeparateOnesTear) {
    Ds3231Model chip = make();
    set_time(chip, {0x59, 0x59, 0x23, 7, 0x31, 0x12, 0x99});
    g_step = 300 * MS; // every reading of the clock moves it on

    const std::array<std::uint8_t, 1> p{REG_SECONDS};
    chip.write(p); // START at 0.0 s
    Time t{};
    chip.read(t); // START at 0.3 s: all seven bytes from then
    EXPECT_EQ(hex(t), "59 59 23 07 31 12 99");

    // The same bytes a transaction each tear across the carry.
    chip.write(p); // 0.6 s
    std::array<std::uint8_t, 1> seconds{};
    chip.read(seconds); // 0.9 s
    std::array<std::uint8_t, 1> minutes{};
    chip.read(minutes); // 1.2 s: past midnight
    EXPECT_EQ(seconds[0], 0x59);
    EXPECT_EQ(minutes[0], 0x00);
    g_step = 0;
    EXPECT_EQ(time_of(chip), "00 00 00 01 01 81 00");
}

TEST_F(Ds3231ModelTest, TemperatureEncoding) {
    struct Case {
        std::int16_t quarters;
        const char *regs;
    };
    const Case cases[] = {
        {93, "17 40"}, {101, "19 40"}, {-1, "ff c0"},   {-100, "e7 00"}, {0, "00 00"},
        {-3, "ff 40"}, {511, "7f c0"}, {-512, "80 00"}, {2000, "7f c0"}, // beyond the converter's range: clamped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quarters);
        ChipSettings s;
        s.temperature_quarters = c.quarters;
        Ds3231Model chip = make(s);
        const std::array<std::uint8_t, 1> p{REG_TEMP_MSB};
        chip.write(p);
        std::array<std::uint8_t, 2> t{};
        chip.read(t);
        EXPECT_EQ(hex(t), c.regs);
    }
}

TEST_F(Ds3231ModelTest, ConversionHoldsConvAndBsyForTheConversionTime) {
    ChipSettings s;
    s.conversion_ms = 200;
    s.temperature_quarters = -100;
    Ds3231Model chip = make(s);
    put(chip, REG_STATUS, {0x00}); // clear OSF so BSY stands alone

    put(chip, REG_CONTROL, {CONTROL_POWER_UP | CONTROL_CONV});
    EXPECT_EQ(get(chip, REG_CONTROL), CONTROL_POWER_UP | CONTROL_CONV);
    EXPECT_EQ(get(chip, REG_STATUS), STATUS_BSY);

    elapse(150 * MS);
    put(chip, REG_CONTROL, {CONTROL_POWER_UP | CONTROL_CONV}); // does not restart it
    put(chip, REG_CONTROL, {CONTROL_POWER_UP});                // nor can it be cancelled
    EXPECT_EQ(get(chip, REG_CONTROL), CONTROL_POWER_UP | CONTROL_CONV);
    elapse(49 * MS);
    EXPECT_EQ(get(chip, REG_STATUS), STATUS_BSY);

    elapse(1 * MS);
    EXPECT_EQ(get(chip, REG_CONTROL), CONTROL_POWER_UP);
    EXPECT_EQ(get(chip, REG_STATUS), 0x00);
    EXPECT_EQ(get(chip, REG_TEMP_MSB), 0xE7);
    EXPECT_EQ(get(chip, REG_TEMP_LSB), 0x00);

    put(chip, REG_CONTROL, {CONTROL_CONV}); // a new one may start now
    EXPECT_EQ(get(chip, REG_STATUS), STATUS_BSY);
    elapse(200 * MS);
    EXPECT_EQ(get(chip, REG_CONTROL), 0x00);
}

TEST_F(Ds3231ModelTest, StatusAndTemperatureAccessRules) {
    Ds3231Model chip = make();
    put(chip, REG_STATUS, {0xFF & ~STATUS_OSF}); // OSF cleared; BSY and 6-4 not writable
    EXPECT_EQ(get(chip, REG_STATUS), STATUS_EN32KHZ);
    put(chip, REG_STATUS, {STATUS_OSF | STATUS_A1F | STATUS_A2F}); // flags can't be set
    EXPECT_EQ(get(chip, REG_STATUS), 0x00);

    put(chip, REG_TEMP_MSB, {0x55, 0x80});
    EXPECT_EQ(get(chip, REG_TEMP_MSB), 0x17);
    EXPECT_EQ(get(chip, REG_TEMP_LSB), 0x40);
}

// ---- Alarms -------------------------------------------------------------------

// Steps the chip one second at a time (at most `limit`) until the flag
// sets; the time read right then, or "never".
std::string first_match(Ds3231Model &chip, std::uint8_t flag, int limit,
                        std::string (*time_of)(Ds3231Model &)) {
    for (int i = 0; i < limit; ++i) {
        g_now += S;
        if ((chip.peek(REG_STATUS) & flag) != 0)
            return time_of(chip);
    }
    return "never";
}

TEST_F(Ds3231ModelTest, EveryAlarmModeFiresAtTheSecondItMatches) {
    // From Sunday 2026-05-31 23:59:50 (weekday 7), stepping by seconds.
    const Time from{0x50, 0x59, 0x23, 7, 0x31, 0x05, 0x26};
    struct Case {
        const char *what;
        int alarm;
        std::vector<std::uint8_t> regs; // from the alarm's first register
        int limit;                      // seconds to look ahead
        const char *at;                 // the time registers at the first match
    };
    const Case cases[] = {
        {"A1 every second", 1, {0x80, 0x80, 0x80, 0x80}, 5, "51 59 23 07 31 05 26"},
        {"A1 seconds", 1, {0x05, 0x80, 0x80, 0x80}, 100, "05 00 00 01 01 06 26"},
        {"A1 minutes and seconds", 1, {0x30, 0x02, 0x80, 0x80}, 400, "30 02 00 01 01 06 26"},
        {"A1 hours, minutes, seconds", 1, {0x00, 0x00, 0x01, 0x80}, 4000, "00 00 01 01 01 06 26"},
        {"A1 date and time", 1, {0x01, 0x00, 0x00, 0x02}, 90000, "01 00 00 02 02 06 26"},
        {"A1 weekday and time", 1, {0x02, 0x00, 0x00, 0x42}, 90000, "02 00 00 02 02 06 26"},
        {"A1 hours in 12-hour form (12 AM)",
         1,
         {0x03, 0x00, 0x52, 0x80},
         100,
         "03 00 00 01 01 06 26"},
        {"A2 every minute: at second 00", 2, {0x80, 0x80, 0x80}, 100, "00 00 00 01 01 06 26"},
        {"A2 minutes", 2, {0x01, 0x80, 0x80}, 200, "00 01 00 01 01 06 26"},
        {"A2 hours and minutes", 2, {0x59, 0x23, 0x80}, 100000, "00 59 23 01 01 06 26"},
        {"A2 date and time", 2, {0x00, 0x00, 0x01}, 100, "00 00 00 01 01 06 26"},
        {"A2 weekday and time", 2, {0x00, 0x00, 0x47}, 700000, "00 00 00 07 07 06 26"},
        {"A1 date 32 never matches", 1, {0x00, 0x00, 0x00, 0x32}, 100000, "never"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ds3231Model chip = make();
        put(chip, REG_STATUS, {0x00});
        set_time(chip, from);
        put(chip, c.alarm == 1 ? REG_ALARM1_SECONDS : REG_ALARM2_MINUTES, c.regs);
        const std::uint8_t flag = c.alarm == 1 ? STATUS_A1F : STATUS_A2F;
        EXPECT_EQ(first_match(chip, flag, c.limit, time_of), c.at);
        EXPECT_EQ(chip.peek(REG_STATUS) & (STATUS_A1F | STATUS_A2F), c.at[0] == 'n' ? 0 : flag)
            << "only its own flag";
    }
}

TEST_F(Ds3231ModelTest, AlarmFlagsStayUntilClearedAndFireAgain) {
    Ds3231Model chip = make();
    put(chip, REG_STATUS, {0x00});
    set_time(chip, {0x58, 0x00, 0x00, 1, 0x01, 0x01, 0x26});
    put(chip, REG_ALARM1_SECONDS, {0x59, 0x80, 0x80, 0x80}); // second 59 of every minute
    elapse(S);
    EXPECT_EQ(chip.peek(REG_STATUS), STATUS_A1F);
    elapse(30 * S);
    EXPECT_EQ(chip.peek(REG_STATUS), STATUS_A1F) << "no match since, still set";
    put(chip, REG_STATUS, {STATUS_A2F}); // clears A1F; a 1 for A2F sets nothing
    EXPECT_EQ(chip.peek(REG_STATUS), 0x00);
    elapse(29 * S);
    EXPECT_EQ(chip.peek(REG_STATUS), 0x00);
    elapse(S);
    EXPECT_EQ(chip.peek(REG_STATUS), STATUS_A1F) << "the next minute's second 59";
    // A long catch-up (a state file left for days) counts the matches in it.
    put(chip, REG_STATUS, {0x00});
    put(chip, REG_ALARM2_MINUTES, {0x30, 0x12, 0x80}); // 12:30 daily
    elapse(3 * DAY);
    EXPECT_EQ(chip.peek(REG_STATUS), STATUS_A1F | STATUS_A2F);

    // Date 31 from 31 May, just past midnight's match: June has no 31st,
    // so the next match is 31 July, 61 days on.
    put(chip, REG_STATUS, {0x00});
    set_time(chip, {0x01, 0x00, 0x00, 7, 0x31, 0x05, 0x26});
    put(chip, REG_ALARM1_SECONDS, {0x00, 0x00, 0x00, 0x31});
    put(chip, REG_ALARM2_MINUTES, {0x80, 0x80, 0x80}); // every minute, out of the way
    elapse(61 * DAY - 2 * S);
    EXPECT_EQ(chip.peek(REG_STATUS) & STATUS_A1F, 0);
    EXPECT_EQ(time_of(chip), "59 59 23 04 30 07 26");
    elapse(S);
    EXPECT_EQ(chip.peek(REG_STATUS) & STATUS_A1F, STATUS_A1F);
    EXPECT_EQ(time_of(chip), "00 00 00 05 31 07 26");
}

TEST_F(Ds3231ModelTest, InterruptFollowsAFlagWithItsEnableUnderIntcn) {
    struct Case {
        std::uint8_t control;
        std::uint8_t status;
        bool low;
    };
    const Case cases[] = {
        {CONTROL_INTCN | CONTROL_A1IE, STATUS_A1F, true},
        {CONTROL_INTCN | CONTROL_A2IE, STATUS_A2F, true},
        {CONTROL_INTCN | CONTROL_A1IE, STATUS_A2F, false},             // the other alarm's flag
        {CONTROL_A1IE | CONTROL_A2IE, STATUS_A1F | STATUS_A2F, false}, // square wave mode
        {CONTROL_INTCN, STATUS_A1F | STATUS_A2F, false},               // no enable
        {CONTROL_INTCN | CONTROL_A1IE | CONTROL_A2IE, 0x00, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(std::array{c.control, c.status}));
        Ds3231Model chip = make();
        put(chip, REG_STATUS, {0x00});
        set_time(chip, {0x58, 0x59, 0x23, 1, 0x01, 0x01, 0x26});
        // Alarm 1 every second, alarm 2 at every minute.
        put(chip, REG_ALARM1_SECONDS, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, c.control});
        EXPECT_FALSE(chip.interrupt_active());
        elapse(2 * S);
        put(chip, REG_STATUS, {c.status});
        EXPECT_EQ(chip.interrupt_active(), c.low);
    }
}

// ---- Conversions, rate and power loss -----------------------------------------

TEST_F(Ds3231ModelTest, BsyIsSetForTheAutomaticConversionEverySixtyFourSeconds) {
    Ds3231Model chip = make(); // conversions take 125 ms
    put(chip, REG_STATUS, {0x00});
    struct Step {
        std::int64_t to_ns; // since power-up
        bool busy;
    };
    const std::int64_t start = g_now;
    for (const Step st : {Step{63 * S + 874 * MS, false}, Step{63 * S + 875 * MS, true},
                          Step{63 * S + 999 * MS, true}, Step{64 * S, false},
                          Step{127 * S + 900 * MS, true}, Step{128 * S + 1 * MS, false}}) {
        g_now = start + st.to_ns;
        EXPECT_EQ((chip.peek(REG_STATUS) & STATUS_BSY) != 0, st.busy) << st.to_ns / MS << " ms";
        EXPECT_EQ(chip.peek(REG_CONTROL) & CONTROL_CONV, 0) << "CONV is only the software's";
    }
    // Setting the time does not move the chip's own period.
    set_time(chip, {0x00, 0x00, 0x00, 1, 0x01, 0x01, 0x26});
    g_now = start + 191 * S + 900 * MS;
    EXPECT_NE(chip.peek(REG_STATUS) & STATUS_BSY, 0);
}

TEST_F(Ds3231ModelTest, AgingAndDriftSetTheRateOnceAConversionApplies) {
    struct Case {
        double drift_ppm;
        std::uint8_t aging;
        std::int64_t behind_s; // after 10^6 chip seconds at the nominal rate
    };
    const Case cases[] = {
        {0, 0x00, 0},    {0, 0x7F, 13},   // +127: 12.7 ppm slow
        {0, 0x80, -13},  {0, 0x64, 10},   // -128: fast; +100: 10 ppm slow
        {-20, 0x00, 20}, {50, 0x9C, -60}, // -100 aging adds 10 ppm to 50
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.drift_ppm << " ppm, aging " << int{static_cast<std::int8_t>(c.aging)});
        ChipSettings s;
        s.drift_ppm = c.drift_ppm;
        s.conversion_ms = 0;          // conversions end at once
        s.temperature_quarters = 100; // 25 degrees C: 0.1 ppm a step
        Ds3231Model chip = make(s);
        put(chip, REG_AGING, {c.aging});
        EXPECT_DOUBLE_EQ(chip.rate_ppm(), c.drift_ppm) << "not before a conversion";
        put(chip, REG_CONTROL, {CONTROL_INTCN | CONTROL_CONV});
        EXPECT_DOUBLE_EQ(chip.rate_ppm(), c.drift_ppm - 0.1 * static_cast<std::int8_t>(c.aging));
        set_time(chip, {0x00, 0x00, 0x00, 1, 0x01, 0x01, 0x26});
        elapse(1'000'000 * S); // 11 days, 13:46:40 at the nominal rate
        const std::int64_t nominal = 1'000'000;
        const ChipState st = chip.state();
        const std::int64_t counted =
            from_bcd(st.regs[REG_SECONDS]) + 60 * from_bcd(st.regs[REG_MINUTES]) +
            3600 * from_bcd(st.regs[REG_HOURS]) + 86400 * (from_bcd(st.regs[REG_DATE]) - 1);
        EXPECT_NEAR(static_cast<double>(nominal - counted), static_cast<double>(c.behind_s), 1.0);
    }
    // The automatic conversion applies a new aging value too.
    ChipSettings at25;
    at25.temperature_quarters = 100;
    Ds3231Model chip = make(at25);
    put(chip, REG_AGING, {0x0A});
    elapse(63 * S);
    EXPECT_DOUBLE_EQ(chip.rate_ppm(), 0.0);
    elapse(S);
    chip.peek(REG_SECONDS);
    EXPECT_DOUBLE_EQ(chip.rate_ppm(), -1.0);
}

TEST_F(Ds3231ModelTest, PowerLossLeavesTheTimeBehindAndSetsOsf) {
    Ds3231Model chip = make();
    put(chip, REG_STATUS, {0x00});
    set_time(chip, {0x00, 0x00, 0x12, 1, 0x01, 0x01, 0x26});
    elapse(100 * S);
    chip.power_loss(30); // 30 of the 100 seconds were not counted
    EXPECT_EQ(time_of(chip), "10 01 12 01 01 01 26");
    EXPECT_EQ(chip.peek(REG_STATUS), STATUS_OSF);
    elapse(5 * S);
    EXPECT_EQ(time_of(chip), "15 01 12 01 01 01 26") << "and runs on from there";
    struct Case {
        Time before;
        std::int64_t seconds;
        const char *after;
    };
    const Case cases[] = {
        {{0x10, 0x00, 0x00, 5, 0x01, 0x81, 0x00}, 20, "50 59 23 04 31 12 99"},    // century back
        {{0x00, 0x00, 0x00, 1, 0x01, 0x03, 0x24}, 86400, "00 00 00 07 29 02 24"}, // leap day
        {{0x00, 0x00, 0x52, 3, 0x01, 0x01, 0x00}, 1, "59 59 71 02 31 92 99"},     // 12-hour, 2199
        {{0x00, 0x30, 0x12, 2, 0x15, 0x06, 0x26}, 7 * 86400, "00 30 12 02 08 06 26"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.before));
        set_time(chip, c.before);
        chip.power_loss(c.seconds);
        EXPECT_EQ(time_of(chip), c.after);
    }
}

TEST_F(Ds3231ModelTest, StateRestoresIntoAnotherModel) {
    Ds3231Model a = make();
    set_time(a, {0x59, 0x59, 0x71, 7, 0x31, 0x12, 0x99}); // 11:59:59 PM
    put(a, REG_AGING, {0xF0});
    elapse(600 * MS);
    put(a, REG_CONTROL, {CONTROL_CONV});
    const std::array<std::uint8_t, 1> p{REG_MONTH};
    a.write(p);
    const ChipState saved = a.state();

    Ds3231Model b = make();
    b.restore(saved);
    const ChipState again = b.state();
    EXPECT_EQ(hex(again.regs), hex(saved.regs));
    EXPECT_EQ(again.at_ns, saved.at_ns);
    EXPECT_EQ(again.subsecond_ns, saved.subsecond_ns);
    EXPECT_EQ(again.conversion_end_ns, saved.conversion_end_ns);
    EXPECT_EQ(again.pointer, saved.pointer);
    EXPECT_EQ(again.counted_seconds, saved.counted_seconds);
    EXPECT_EQ(again.aging_applied, saved.aging_applied);

    std::array<std::uint8_t, 1> month{};
    b.read(month); // the pointer came along
    EXPECT_EQ(month[0], 0x12);
    elapse(400 * MS); // the sub-second count came along: the second ends now
    EXPECT_EQ(time_of(b), "00 00 52 01 01 81 00");
    EXPECT_EQ(b.peek(REG_CONTROL), 0x00); // and the conversion ended on time
    EXPECT_EQ(b.peek(REG_AGING), 0xF0);

    // the temperature is the restoring board's own
    ChipSettings cold;
    cold.temperature_quarters = -1;
    Ds3231Model c = make(cold);
    c.restore(saved);
    EXPECT_EQ(c.peek(REG_TEMP_MSB), 0xFF);
    EXPECT_EQ(c.peek(REG_TEMP_LSB), 0xC0);
}

TEST_F(Ds3231ModelTest, GarbageStateCountsBackIntoRange) {
    // A damaged state file: every register 0xFF, times far off.
    ChipState junk;
    junk.regs.fill(0xFF);
    junk.at_ns = std::numeric_limits<std::int64_t>::min();
    junk.subsecond_ns = -5;
    junk.conversion_end_ns = -1;
    junk.pointer = 0xFF;
    Ds3231Model chip = make();
    chip.restore(junk);
    std::array<std::uint8_t, 2> past_the_end{};
    chip.read(past_the_end); // from 0xFF, wrapping to 0x00
    EXPECT_EQ(past_the_end[0], 0x00);
    std::array<std::uint8_t, REG_COUNT> r{};
    chip.write(std::array<std::uint8_t, 1>{REG_SECONDS});
    chip.read(r); // at most ~285 years in one catch-up, every field carried

    auto in_range = [](std::uint8_t bcd, unsigned first, unsigned last) {
        return (bcd & 0x0F) <= 9 && from_bcd(bcd) >= first && from_bcd(bcd) <= last;
    };
    EXPECT_TRUE(in_range(r[REG_SECONDS] & SECONDS_MASK, 0, 59)) << hex(r);
    EXPECT_TRUE(in_range(r[REG_MINUTES] & MINUTES_MASK, 0, 59)) << hex(r);
    EXPECT_NE(r[REG_HOURS] & HOURS_12H, 0) << hex(r); // the mode bit stays
    EXPECT_TRUE(in_range(r[REG_HOURS] & HOURS_12H_MASK, 1, 12)) << hex(r);
    EXPECT_TRUE(in_range(r[REG_DAY] & DAY_MASK, 1, 7)) << hex(r);
    EXPECT_TRUE(in_range(r[REG_DATE] & DATE_MASK, 1, 31)) << hex(r);
    EXPECT_TRUE(in_range(r[REG_MONTH] & MONTH_MASK, 1, 12)) << hex(r);
    EXPECT_TRUE(in_range(r[REG_YEAR], 0, 99)) << hex(r);
    EXPECT_EQ(r[REG_CONTROL] & CONTROL_CONV, 0) << hex(r); // no conversion runs
    EXPECT_EQ(r[REG_STATUS] & STATUS_BSY, 0) << hex(r);
    EXPECT_EQ(r[REG_TEMP_MSB], 0x17);
}

} // namespace
