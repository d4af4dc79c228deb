// The DS3231 driver's register transactions, one operation at a time, on a
// fake register file. Every test states what an operation changes (its
// writes, with their values and in order, and its waits) and the values it
// returns; which registers it reads shows in those values, since each test
// gives the registers distinct contents. The fixture fails a test that
// leaves transfers it did not look at.
#include "DS3231.h"
#include "fake_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using fakebus::D;
using fakebus::Op;
using fakebus::R;
using fakebus::W;
using Ops = std::vector<Op>;

constexpr uint8_t kSec = 0x00, kMin = 0x01, kHour = 0x02, kDay = 0x03, kDate = 0x04, kMonth = 0x05,
                  kYear = 0x06, kControl = 0x0E, kTempMsb = 0x11, kTempLsb = 0x12;

class Driver : public ::testing::Test {
protected:
    // Registers a test does not set hold a decoy that reads as none of the
    // values the tests expect (12-hour mode and PM as an hours register, not
    // BCD as a field), so a read of the wrong register shows in the result.
    static constexpr uint8_t kDecoy = 0x6A;
    void SetUp() override {
        fakebus::reset();
        regs().fill(kDecoy);
    }
    void TearDown() override { EXPECT_EQ(fakebus::take(), Ops{}) << "transfers left unchecked"; }
    static std::array<uint8_t, 0x13> &regs() { return fakebus::bus().regs; }
    static Ops take() { return fakebus::take(); }
    // The writes and delays of ops in order, and any read of a register the
    // chip does not have (which would read as 0 and pass unnoticed).
    static Ops changes_of(const Ops &ops) {
        Ops out;
        for (const Op &op : ops)
            if (op.kind != fakebus::Kind::Read || op.arg >= regs().size())
                out.push_back(op);
        return out;
    }
    // The changes since the last look.
    static Ops changes() { return changes_of(take()); }
};

// ---- Packed BCD through the public wrappers --------------------------------

TEST(Bcd, ConvertersCutAndDoNotValidate) {
    struct Case {
        uint16_t dec;
        uint16_t bcd;
    };
    for (const Case c :
         {Case{2099, 0x2099}, Case{59, 0x59}, Case{0, 0}, Case{12345, 0x2345}, Case{65535, 0x5535}})
        EXPECT_EQ(DEC_Convert_BCD(c.dec), c.bcd) << c.dec;
    for (const Case c : {Case{2099, 0x2099}, Case{20, 0x001A}, Case{16665, 0xFFFF}, Case{0, 0}})
        EXPECT_EQ(BCD_Convert_DEC(c.bcd), c.dec) << std::hex << c.bcd;
}

// ---- Calendar and century --------------------------------------------------

TEST_F(Driver, SetCalendarClearsTheCenturyAndReadsBack) {
    regs()[kMonth] = 0x85; // century set, some month
    DS3231_SET_Calendar(2099, 12, 31);
    EXPECT_EQ(changes(), (Ops{W(kYear, 0x99), W(kMonth, 0x05), W(kMonth, 0x12), W(kDate, 0x31)}));
    EXPECT_EQ(regs()[kYear], 0x99);
    EXPECT_EQ(regs()[kMonth], 0x12);
    EXPECT_EQ(regs()[kDate], 0x31);

    DS3231_Calendar cal{0, 0, 0};
    DS3231_Read_Calendar(&cal);
    EXPECT_EQ(changes(), Ops{});
    EXPECT_EQ(cal.year, 2099);
    EXPECT_EQ(cal.month, 12);
    EXPECT_EQ(cal.date, 31);
}

TEST_F(Driver, YearsKeepTwoDigitsAndTheCenturyBit) {
    struct Case {
        uint16_t year;
        uint8_t year_reg;
        uint8_t month_reg; // month register after SET_Year_BCD, from 0x07 / 0x87
        uint16_t read_back;
    };
    const Case cases[] = {
        {1999, 0x99, 0x07, 2099}, {2000, 0x00, 0x07, 2000},  {2099, 0x99, 0x07, 2099},
        {2100, 0x00, 0x87, 2100}, {2199, 0x99, 0x87, 2199},  {2200, 0x00, 0x87, 2100},
        {9999, 0x99, 0x87, 2199}, {12100, 0x00, 0x87, 2100},
    };
    for (const Case &c : cases) {
        for (const uint8_t before : {uint8_t{0x07}, uint8_t{0x87}}) {
            SCOPED_TRACE(testing::Message()
                         << c.year << " from month register 0x" << std::hex << unsigned{before});
            regs()[kMonth] = before;
            SET_Year_BCD(DEC_Convert_BCD(c.year));
            EXPECT_EQ(changes(), (Ops{W(kYear, c.year_reg), W(kMonth, c.month_reg)}));
            EXPECT_EQ(BCD_Convert_DEC(Read_Year_BCD()), c.read_back);
            EXPECT_EQ(changes(), Ops{});
        }
    }
}

TEST_F(Driver, MonthKeepsTheCenturyBitAndIsNotMasked) {
    struct Case {
        uint8_t before;
        uint16_t month;
        uint8_t after;
        uint16_t read; // Read_Month_BCD
    };
    const Case cases[] = {
        {0x80, 12, 0x92, 0x12}, {0x01, 12, 0x12, 0x12}, {0x85, 13, 0x93, 0x13},
        {0x05, 13, 0x13, 0x13}, {0x1F, 1, 0x01, 0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.month);
        regs()[kMonth] = c.before;
        SET_Month_BCD(DEC_Convert_BCD(c.month));
        EXPECT_EQ(changes(), Ops{W(kMonth, c.after)});
        EXPECT_EQ(Read_Month_BCD(), c.read);
        EXPECT_EQ(changes(), Ops{});
    }
}

TEST_F(Driver, MonthReadsIgnoreBitsSixAndFive) {
    // Bits 6-5 of the month register are no part of the month: a read
    // keeps bits 4-0 only, whatever else the register holds.
    struct Case {
        uint8_t reg;
        uint16_t month;
        uint16_t year;
    };
    for (const Case c :
         {Case{0x69, 9, 2024}, Case{0x32, 12, 2024}, Case{0xF2, 12, 2124}, Case{0x41, 1, 2024}}) {
        SCOPED_TRACE(testing::Message() << "month register 0x" << std::hex << unsigned{c.reg});
        regs()[kMonth] = c.reg;
        regs()[kYear] = 0x24;
        regs()[kDate] = 0x15;
        EXPECT_EQ(Read_Month_BCD(), DEC_Convert_BCD(c.month));
        DS3231_Calendar cal{0, 0, 0};
        DS3231_Read_Calendar(&cal);
        EXPECT_EQ(cal.month, c.month);
        EXPECT_EQ(cal.year, c.year);
        EXPECT_EQ(cal.date, 15);
        EXPECT_EQ(changes(), Ops{});
    }
}

TEST_F(Driver, DateIsMasked) {
    SET_Date_BCD(DEC_Convert_BCD(45));
    EXPECT_EQ(changes(), Ops{W(kDate, 0x05)});
    regs()[kDate] = 0xF1;
    EXPECT_EQ(Read_Date_BCD(), 0x31);
    EXPECT_EQ(changes(), Ops{});
}

TEST_F(Driver, WeekdayIsAPlainNumberInThreeBits) {
    struct Case {
        uint16_t day;
        uint8_t reg;
    };
    for (const Case c : {Case{7, 7}, Case{1, 1}, Case{8, 0}, Case{15, 7}, Case{0x107, 7}}) {
        DS3231_SET_Day(c.day);
        EXPECT_EQ(changes(), Ops{W(kDay, c.reg)}) << c.day;
    }
    regs()[kDay] = 0xFE;
    EXPECT_EQ(DS3231_Read_Day(), 6);
    EXPECT_EQ(changes(), Ops{});
}

// ---- Time of day -----------------------------------------------------------

TEST_F(Driver, SetTimeWritesSecondsFirstAndHoursLast) {
    regs()[kHour] = 0x00; // 24-hour mode
    DS3231_SET_Time(23, 59, 50);
    EXPECT_EQ(changes(), (Ops{W(kSec, 0x50), W(kMin, 0x59), W(kHour, 0x23)}));

    DS3231_Time t{0, 0, 0};
    DS3231_Read_Time(&t);
    EXPECT_EQ(changes(), Ops{});
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 50);
}

TEST_F(Driver, SetTimeCutsOutOfRangeValues) {
    struct Case {
        uint8_t hour, minute, second;
        uint8_t hour_reg, min_reg, sec_reg;
    };
    const Case cases[] = {
        {0, 0, 60, 0x00, 0x00, 0x60},   // no range check
        {0, 0, 200, 0x00, 0x00, 0x00},  // 0x200: the low byte is 0
        {123, 0, 0, 0x23, 0x00, 0x00},  // the hundreds digit goes with the high byte
        {99, 99, 99, 0x19, 0x19, 0x19}, // 0x99 masked by 0x3F / 0x7F
        {9, 5, 7, 0x09, 0x05, 0x07},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << unsigned{c.hour} << ':' << unsigned{c.minute} << ':' << unsigned{c.second});
        regs()[kHour] = 0x00;
        DS3231_SET_Time(c.hour, c.minute, c.second);
        EXPECT_EQ(changes(), (Ops{W(kSec, c.sec_reg), W(kMin, c.min_reg), W(kHour, c.hour_reg)}));
    }
}

TEST_F(Driver, ReadsMaskTheRegisters) {
    regs()[kSec] = 0xD9;
    regs()[kMin] = 0x80;
    regs()[kHour] = 0x23 | 0x80; // bit 7 is no mode bit
    EXPECT_EQ(Read_Time_Sec_BCD(), 0x59);
    EXPECT_EQ(Read_Time_Min_BCD(), 0x00);
    EXPECT_EQ(Read_Time_Hour_BCD(), 0x23);
    EXPECT_EQ(changes(), Ops{});
}

// ---- Hour mode -------------------------------------------------------------

TEST_F(Driver, SwitchingToTwelveHoursKeepsTheHourBits) {
    struct Case {
        uint8_t before;
        uint8_t after;
        uint8_t mode;     // DS3231_Read_Hour_Mode
        uint8_t dial_bcd; // Read_Time_Hour_BCD
    };
    // 0x23: bit 5 was the 20-hours digit and now reads as PM, "03" on the dial.
    for (const Case c : {Case{0x23, 0x63, 1, 0x03}, Case{0x19, 0x59, 0, 0x07}}) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned{c.before});
        regs()[kHour] = c.before;
        testing::internal::CaptureStdout();
        DS3231_SET_Hour_Mode(12);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(changes(), Ops{W(kHour, c.after)});
        EXPECT_EQ(DS3231_Read_Hour_Mode(), c.mode);
        EXPECT_EQ(Read_Time_Hour_BCD(), c.dial_bcd);
        EXPECT_EQ(changes(), Ops{});
    }
}

TEST_F(Driver, OtherModesPrintAndSelectTwentyFourHours) {
    struct Case {
        uint16_t mode;
        std::string message;
    };
    for (const Case &c : {Case{24, ""}, Case{13, "Only supp||ts 12 and 24 /r/n"},
                          Case{0, "Only supp||ts 12 and 24 /r/n"}}) {
        SCOPED_TRACE(c.mode);
        regs()[kHour] = 0xF3; // both mode bits set, PM, 0x13 on the low bits
        testing::internal::CaptureStdout();
        DS3231_SET_Hour_Mode(c.mode);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(changes(), Ops{W(kHour, 0x33)});
        EXPECT_EQ(DS3231_Read_Hour_Mode(), 24);
        EXPECT_EQ(changes(), Ops{});
    }
}

TEST_F(Driver, TwelveHourSetPlacesTheDayOnTheDial) {
    struct Case {
        uint8_t hour; // of the 24-hour day, decimal
        uint8_t reg;  // hours register afterwards
        uint8_t mode; // 1 = PM, 0 = AM
        uint8_t dial; // DS3231_Read_Time hour
    };
    const Case cases[] = {
        {0, 0x52, 0, 12}, {1, 0x41, 0, 1},  {11, 0x51, 0, 11}, {12, 0x72, 1, 12},
        {13, 0x61, 1, 1}, {19, 0x67, 1, 7}, {20, 0x68, 1, 8},  {23, 0x71, 1, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(unsigned{c.hour});
        regs()[kHour] = 0x40; // 12-hour mode, AM
        DS3231_SET_Time(c.hour, 0, 0);
        EXPECT_EQ(changes(), (Ops{W(kSec, 0x00), W(kMin, 0x00), W(kHour, c.reg)}));
        EXPECT_EQ(DS3231_Read_Hour_Mode(), c.mode);
        DS3231_Time t{0, 0, 0};
        DS3231_Read_Time(&t);
        EXPECT_EQ(t.hour, c.dial);
        EXPECT_EQ(changes(), Ops{});
    }
}

// ---- Temperature -----------------------------------------------------------

TEST_F(Driver, TemperatureStartsAConversionWaitsAndDecodes) {
    struct Case {
        uint8_t msb, lsb;
        float celsius;
    };
    const Case cases[] = {
        {0x19, 0x40, 25.25F},  {0xFF, 0xC0, -0.25F},  {0xE7, 0x00, -25.00F},
        {0x80, 0x00, -128.0F}, {0x7F, 0xC0, 127.75F}, {0x19, 0x7F, 25.25F}, // bits 5-0 ignored
        {0x00, 0x80, 0.5F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned{c.msb} << ' ' << unsigned{c.lsb});
        regs()[kControl] = 0x1C;
        regs()[kTempMsb] = c.msb;
        regs()[kTempLsb] = c.lsb;
        EXPECT_EQ(DS3231_Read_Temperature(), c.celsius);
        const Ops ops = take();
        EXPECT_EQ(changes_of(ops), (Ops{W(kControl, 0x3C), D(100)}));
        // The result is the conversion's: both registers are read after the wait.
        const auto wait = std::find(ops.begin(), ops.end(), D(100));
        EXPECT_NE(std::find(wait, ops.end(), R(kTempMsb)), ops.end());
        EXPECT_NE(std::find(wait, ops.end(), R(kTempLsb)), ops.end());
    }
}

// ---- Block write -----------------------------------------------------------

TEST_F(Driver, BlockWriteSendsSevenBytesUnchanged) {
    const std::array<uint8_t, 8> bytes{0x80, 0xFF, 0x7F, 0x08, 0x45, 0x93, 0x99, 0xAA};
    Set_Time_BCD(bytes.data());
    EXPECT_EQ(changes(), (Ops{W(0x00, 0x80), W(0x01, 0xFF), W(0x02, 0x7F), W(0x03, 0x08),
                              W(0x04, 0x45), W(0x05, 0x93), W(0x06, 0x99)}));
}

} // namespace
