// The chip handle's transfers on a scripted bus: every operation states the
// exact calls it makes; failures of the bus come back unchanged with the
// caller's data untouched, and bad arguments or bad register contents make
// no write at all (a write that is not in the script fails the test).
#include "ds3231_chip.h"
#include "scripted_bus.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

// Found by argument-dependent lookup: the type is in the global namespace.
static bool operator==(const ds3231_datetime &a, const ds3231_datetime &b) {
    // Weekday takes part in the comparison, so a decode that gets the date and time right but
    // loses the weekday register still fails.
    return a.year == b.year && a.month == b.month && a.day == b.day && a.weekday == b.weekday &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// GoogleTest prints failing values through this operator. The fields after the year are uint8_t,
// which a stream would print as characters, so each is widened to unsigned first; the year is wide
// enough to print as a number.
static std::ostream &operator<<(std::ostream &os, const ds3231_datetime &t) {
    return os << t.year << '-' << unsigned{t.month} << '-' << unsigned{t.day} << " w"
              << unsigned{t.weekday} << ' ' << unsigned{t.hour} << ':' << unsigned{t.minute} << ':'
              << unsigned{t.second};
}

namespace {

using scripted::Call;
using Bytes = std::vector<uint8_t>;
using scripted::read;
using scripted::select;
using scripted::sleep;
using scripted::write;

// Status register. The bits the scripts below use are 0x80 OSF, 0x08 EN32kHz, 0x04 BSY, 0x02 A2F
// and 0x01 A1F.
constexpr uint8_t kStatus = 0x0F;
// Control register. The bits the scripts below use are 0x80 EOSC, 0x40 BBSQW, 0x20 CONV, 0x18 the
// square wave's rate, 0x04 INTCN, and 0x02 and 0x01 the enables of alarms 2 and 1.
constexpr uint8_t kControl = 0x0E;

// Gives each test a handle that is already open on the scripted bus. A test states its calls with
// scripted::expect, runs the operation, then calls check before it states the next script; the
// last script of a test may be left to TearDown.
class Chip : public ::testing::Test {
protected:
    // The script and the cancel setting live outside the fixture, so both are set again here
    // before the handle is opened; otherwise a test could inherit them from the one before.
    void SetUp() override {
        scripted::cancel_at_sleep(-1);
        scripted::expect({select(0x68)});
        // Address 0 stands for the chip's default: the script above demands a select of 0x68. A
        // fatal assertion here keeps the test's body from running on a handle that never opened.
        ASSERT_EQ(ds3231_open(&chip, &bus, 0, 0), 0);
        check();
    }
    void TearDown() override { check(); }
    // Runs the script's leftovers and mismatches through the test's result.
    static void check() {
        // Problems are reported as non-fatal failures, so one run shows all of them. The empty
        // script set afterwards means that a transfer made before the next expect has nothing to
        // match.
        for (const std::string &p : scripted::problems())
            ADD_FAILURE() << p;
        scripted::expect({});
    }
    i2c_bus bus = I2C_BUS_CLOSED;
    ds3231_chip chip{};
};

// Month, day, hour and the rest are out of range and the year is below 2000, so no successful
// decode can produce this value. A single field filled in before an error was found would
// therefore show in the comparison.
constexpr ds3231_datetime kUntouched{1, 99, 99, 99, 99, 99, 99};

// ---- The handle -------------------------------------------------------------

TEST(ChipOpen, SelectsTheAddressAndPassesRefusalsUp) {
    // This test does without the fixture because opening is what it examines: the handle starts
    // zeroed, and the selects are scripted by the test itself.
    i2c_bus bus = I2C_BUS_CLOSED;
    ds3231_chip chip{};
    scripted::expect({select(0x57, I2C_BUS_FORCE)});
    // The handle's own force flag has to arrive at the bus as I2C_BUS_FORCE, which the scripted
    // select checks together with the address.
    EXPECT_EQ(ds3231_open(&chip, &bus, 0x57, DS3231_OPEN_FORCE), 0);
    EXPECT_EQ(chip.address, 0x57);
    scripted::expect({select(0x68).fails(EBUSY)});
    EXPECT_EQ(ds3231_open(&chip, &bus, 0, 0), -EBUSY);
    EXPECT_EQ(chip.address, 0x57) << "a failed open leaves the handle";
    // The three refusals come before any bus call, since the one scripted select is already used
    // up: 0x80 does not fit a 7-bit address, 0x2 is not an accepted flag, and a null bus cannot be
    // selected on.
    EXPECT_EQ(ds3231_open(&chip, &bus, 0x80, 0), -EINVAL);
    EXPECT_EQ(ds3231_open(&chip, &bus, 0x68, 0x2), -EINVAL);
    EXPECT_EQ(ds3231_open(&chip, nullptr, 0x68, 0), -EINVAL);
    for (const std::string &p : scripted::problems())
        ADD_FAILURE() << p;
}

TEST_F(Chip, ReselectsItsAddressWhenTheBusHasAnother) {
    // The select is skipped while the bus still has the handle's address, which is why the other
    // tests script bare reads. Changing the bus's address by hand forces the comparison to fail
    // and the select to come back.
    bus.address = 0x50; // another chip's handle used the bus meanwhile
    scripted::expect({select(0x68), read(kStatus, {0x00})});
    uint8_t status = 0xFF;
    EXPECT_EQ(ds3231_read_status(&chip, &status), 0);
    EXPECT_EQ(status, 0x00);
    check();
    bus.address = 0x50;
    scripted::expect({select(0x68).fails(EBUSY)});
    // The script holds no read after the refused select: a transfer made anyway would go to
    // whichever chip the bus had selected before.
    EXPECT_EQ(ds3231_read_status(&chip, &status), -EBUSY);
}

// ---- Date and time, read ------------------------------------------------------

TEST_F(Chip, ReadTimeDecodesOneSevenRegisterTransaction) {
    struct Case {
        Bytes regs;
        ds3231_datetime want;
    };
    // In the hours register bit 6 means 12-hour mode and bit 5 PM. 0x52 is 12 AM and gives 0, 0x72
    // is 12 PM and gives 12, 0x71 is 11 PM and gives 11 + 12 = 23. Month 0x81 is January with the
    // century bit, so year 0x00 becomes 2100. The weekday is passed on as the register holds it:
    // 2024-02-29 comes back as 2 although that day was a Thursday.
    const Case cases[] = {
        {{0x59, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99}, {2099, 12, 31, 7, 23, 59, 59}},
        {{0x00, 0x00, 0x00, 0x01, 0x01, 0x81, 0x00}, {2100, 1, 1, 1, 0, 0, 0}},    // century bit
        {{0x30, 0x15, 0x52, 0x02, 0x29, 0x02, 0x24}, {2024, 2, 29, 2, 0, 15, 30}}, // 12 AM
        {{0x01, 0x02, 0x72, 0x03, 0x15, 0x06, 0x26}, {2026, 6, 15, 3, 12, 2, 1}},  // 12 PM
        {{0x01, 0x02, 0x71, 0x03, 0x15, 0x06, 0x26}, {2026, 6, 15, 3, 23, 2, 1}},  // 11 PM
        {{0x01, 0x02, 0x41, 0x03, 0x15, 0x06, 0x26}, {2026, 6, 15, 3, 1, 2, 1}},   // 1 AM
    };
    for (const Case &c : cases) {
        scripted::expect({read(0x00, c.regs)});
        ds3231_datetime t = kUntouched;
        EXPECT_EQ(ds3231_read_time(&chip, &t), 0);
        EXPECT_EQ(t, c.want);
        check();
    }
}

TEST_F(Chip, ReadTimeRejectsWhatTheChipCannotHoldAndFillsNothing) {
    const Bytes good{0x59, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99};
    struct Case {
        unsigned reg;
        uint8_t value;
        const char *why;
    };
    // Each row spoils one register of a good reading, so the error can come from that register
    // alone. The month rows 0x72 and 0x32 would both give a valid 12 if the extra bits were masked
    // away; they must be refused instead.
    const Case cases[] = {
        {0, 0x60, "second 60"},   {0, 0x5A, "seconds digit A"}, {0, 0x80, "seconds bit 7"},
        {1, 0x7F, "minute 7F"},   {2, 0x24, "hour 24"},         {2, 0x53, "12-hour 13"},
        {2, 0x40, "12-hour 0"},   {2, 0x80, "hours bit 7"},     {3, 0x00, "weekday 0"},
        {3, 0x08, "weekday 8"},   {4, 0x00, "date 0"},          {4, 0x32, "date 32"},
        {5, 0x00, "month 0"},     {5, 0x13, "month 13"},        {5, 0x72, "month bits 6-5"},
        {5, 0x32, "month bit 5"}, {6, 0x9A, "year digit A"},    {4, 0x30, "30 February"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Bytes regs = good;
        regs[c.reg] = c.value;
        // Date 30 is valid in the December of the good reading, so this row needs a second change,
        // to February, before the day exceeds its month.
        if (std::string(c.why) == "30 February")
            regs[5] = 0x02;
        scripted::expect({read(0x00, regs)});
        ds3231_datetime t = kUntouched;
        EXPECT_EQ(ds3231_read_time(&chip, &t), -EBADMSG);
        EXPECT_EQ(t, kUntouched);
        check();
    }
    // A floating bus reads 0xFF everywhere.
    scripted::expect({read(0x00, Bytes(7, 0xFF))});
    ds3231_datetime t = kUntouched;
    EXPECT_EQ(ds3231_read_time(&chip, &t), -EBADMSG);
    EXPECT_EQ(t, kUntouched);
}

// The chip counts every year divisible by 4 as leap, 2100 too: its
// 2100-02-29 does not exist. Reading it and setting it fail alike; the leap
// days that exist go both ways.
TEST_F(Chip, LeapDaysRoundTripAndTheChipsFebruary29Of2100FailsBothWays) {
    struct Case {
        ds3231_datetime t;
        Bytes regs; // as set_time writes them, 24-hour mode
        bool exists;
    };
    // Year register 0x00 serves both 2000 and 2100, and only the century bit in the month (0x82
    // against 0x02) tells them apart. The row for 2100-02-28 shows that the refusal is for the
    // 29th alone and not for that February.
    const Case cases[] = {
        {{2000, 2, 29, 2, 1, 2, 3}, {0x03, 0x02, 0x01, 0x02, 0x29, 0x02, 0x00}, true},
        {{2096, 2, 29, 3, 4, 5, 6}, {0x06, 0x05, 0x04, 0x03, 0x29, 0x02, 0x96}, true},
        {{2104, 2, 29, 5, 7, 8, 9}, {0x09, 0x08, 0x07, 0x05, 0x29, 0x82, 0x04}, true},
        {{2100, 2, 29, 1, 12, 0, 0}, {0x00, 0x00, 0x12, 0x01, 0x29, 0x82, 0x00}, false},
        {{2100, 2, 28, 7, 12, 0, 0}, {0x00, 0x00, 0x12, 0x07, 0x28, 0x82, 0x00}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t);
        scripted::expect({read(0x00, c.regs)});
        ds3231_datetime t = kUntouched;
        EXPECT_EQ(ds3231_read_time(&chip, &t), c.exists ? 0 : -EBADMSG);
        EXPECT_EQ(t, c.exists ? c.t : kUntouched);
        check();
        Bytes sent{0x00};
        sent.insert(sent.end(), c.regs.begin(), c.regs.end());
        // For the date that does not exist no script is set, so the empty one left by check stays
        // in force and any write would be reported. For the others the status reads 0x00, OSF
        // clear, so the time write has no status write after it.
        if (c.exists)
            scripted::expect({write(sent), read(kStatus, {0x00})});
        EXPECT_EQ(ds3231_set_time(&chip, &c.t), c.exists ? 0 : -EINVAL);
        EXPECT_EQ(ds3231_wrote(&chip), c.exists ? 1 : 0);
        check();
    }
}

TEST_F(Chip, BusFailuresComeBackUnchangedAndFillNothing) {
    struct Case {
        Call call;
        int err;
    };
    // The third argument of read is the length asked for. Two rows fail with a bus error, which
    // must come back as the same number negated; in the last the bus reports no error but delivers
    // too few bytes, and the handle itself turns that into -EIO.
    const Case cases[] = {
        {read(0x00, {}, 7).fails(ENXIO), -ENXIO},
        {read(0x00, {}, 7).fails(EIO), -EIO},
        {read(0x00, {0x59, 0x59, 0x23}, 7), -EIO}, // short: three bytes of seven
    };
    for (const Case &c : cases) {
        scripted::expect({c.call});
        ds3231_datetime t = kUntouched;
        EXPECT_EQ(ds3231_read_time(&chip, &t), c.err);
        EXPECT_EQ(t, kUntouched);
        check();
    }
    // One byte of two arrives. 0x19 alone would look like a plausible 25 degrees, so the caller's
    // 1234 has to survive to prove that half a reading is not handed out.
    scripted::expect({read(0x11, {0x19}, 2)});
    int16_t q = 1234;
    EXPECT_EQ(ds3231_read_temperature(&chip, &q), -EIO);
    EXPECT_EQ(q, 1234);
    check();
    scripted::expect({read(kStatus, {}, 1).fails(ENXIO)});
    int lost = 7;
    EXPECT_EQ(ds3231_lost_power(&chip, &lost), -ENXIO);
    EXPECT_EQ(lost, 7);
}

// ---- Date and time, write -----------------------------------------------------

TEST_F(Chip, SetTimeWritesSevenRegistersFromTheSecondsThenClearsOsf) {
    struct Case {
        ds3231_datetime t;
        Bytes regs;
    };
    // Values go out as BCD, so 58 seconds is the byte 0x58. Weekday 0 asks for the weekday to be
    // worked out from the date, while a given one is written as it is: the last row keeps its 5
    // though 2024-02-29 was a Thursday. From 2100 on the month carries the century bit, so
    // December 2199 is 0x12 | 0x80 = 0x92 with year 0x99.
    const Case cases[] = {
        {{2026, 12, 21, 0, 23, 59, 58}, {0x58, 0x59, 0x23, 0x01, 0x21, 0x12, 0x26}}, // Monday
        {{2000, 1, 1, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x06, 0x01, 0x01, 0x00}},      // Saturday
        {{2100, 3, 1, 0, 12, 0, 0}, {0x00, 0x00, 0x12, 0x01, 0x01, 0x83, 0x00}},     // century
        {{2199, 12, 31, 0, 1, 2, 3}, {0x03, 0x02, 0x01, 0x02, 0x31, 0x92, 0x99}},
        {{2024, 2, 29, 5, 8, 9, 10}, {0x10, 0x09, 0x08, 0x05, 0x29, 0x02, 0x24}}, // weekday given
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t);
        Bytes sent{0x00};
        sent.insert(sent.end(), c.regs.begin(), c.regs.end());
        // OSF, EN32kHz and A2F set: OSF goes, the rest is written so as to
        // stay (a 1 leaves an alarm flag as it is).
        scripted::expect({write(sent), read(kStatus, {0x8A}), write({kStatus, 0x0B})});
        // Status 0x8A without OSF is 0x0A, and with both alarm flags written as 1 it becomes 0x0B.
        // The order matters too: OSF says the time is not to be relied on, so it is cleared only
        // once the new time is in the chip.
        EXPECT_EQ(ds3231_set_time(&chip, &c.t), 0);
        check();
    }
    const ds3231_datetime t{2026, 1, 2, 0, 3, 4, 5};
    scripted::expect(
        {write({0x00, 0x05, 0x04, 0x03, 0x05, 0x02, 0x01, 0x26}), read(kStatus, {0x00})});
    EXPECT_EQ(ds3231_set_time(&chip, &t), 0) << "no status write when OSF is clear";
    check();
    scripted::expect({write({0x00, 0x05, 0x04, 0x03, 0x05, 0x02, 0x01, 0x26}).fails(ENXIO)});
    // The script ends with the failed write. Had the status been read and OSF cleared after it,
    // the chip would claim a valid time that was never set.
    EXPECT_EQ(ds3231_set_time(&chip, &t), -ENXIO);
}

TEST_F(Chip, SetTimeRefusesInvalidFieldsAndWritesNothing) {
    // Each row breaks one field. The years 1999 and 2200 lie just outside what two digits and a
    // century bit can hold, which is 2000 to 2199, and weekday 8 is one past Sunday, while 0 is
    // allowed and means computed.
    const ds3231_datetime cases[] = {
        {1999, 12, 31, 0, 0, 0, 0}, {2200, 1, 1, 0, 0, 0, 0},  {2026, 0, 1, 0, 0, 0, 0},
        {2026, 13, 1, 0, 0, 0, 0},  {2026, 1, 0, 0, 0, 0, 0},  {2026, 4, 31, 0, 0, 0, 0},
        {2026, 2, 29, 0, 0, 0, 0},  {2100, 2, 29, 0, 0, 0, 0}, {2026, 1, 1, 8, 0, 0, 0},
        {2026, 1, 1, 0, 24, 0, 0},  {2026, 1, 1, 0, 0, 60, 0}, {2026, 1, 1, 0, 0, 0, 60},
    };
    for (const ds3231_datetime &t : cases) {
        scripted::expect({});
        EXPECT_EQ(ds3231_set_time(&chip, &t), -EINVAL) << t;
        check();
    }
    EXPECT_EQ(ds3231_set_time(&chip, nullptr), -EINVAL);
}

TEST(ChipWeekday, IsoWeekdaysAndInvalidDates) {
    EXPECT_EQ(ds3231_weekday(2026, 12, 21), 1); // Monday
    EXPECT_EQ(ds3231_weekday(2026, 12, 27), 7); // Sunday
    EXPECT_EQ(ds3231_weekday(2000, 2, 29), 2);  // Tuesday
    // 2100-02-28 is a Sunday and 2100-03-01 a Monday, the weekday that set_time writes for it
    // above. The day the chip would count between them gets 0, the answer for a date that does not
    // exist.
    EXPECT_EQ(ds3231_weekday(2100, 2, 28), 7);
    EXPECT_EQ(ds3231_weekday(2100, 2, 29), 0);
    EXPECT_EQ(ds3231_weekday(1999, 12, 31), 0);
    EXPECT_EQ(ds3231_weekday(2026, 13, 1), 0);
}

// ---- Status and control -------------------------------------------------------

// An operation that reads one register and writes it back changed.
struct RmwCase {
    const char *what;
    // A plain function pointer, so the lambdas in the tables must not capture anything; library
    // functions that take just the handle can be named directly.
    int (*op)(ds3231_chip *);
    // The register's value as the scripted read delivers it; the field after it is the exact byte
    // that must be written back.
    uint8_t before;
    uint8_t written;
};

// N is deduced from the table, so a row can be added without a count to keep up. As a free
// function it cannot reach the fixture's protected check and so reports and resets the script
// itself, once per row, which keeps a failure under the right trace.
template <std::size_t N> void check_rmw(ds3231_chip &chip, uint8_t reg, const RmwCase (&cases)[N]) {
    for (const RmwCase &c : cases) {
        SCOPED_TRACE(c.what);
        scripted::expect({read(reg, {c.before}), write({reg, c.written})});
        EXPECT_EQ(c.op(&chip), 0);
        for (const std::string &p : scripted::problems())
            ADD_FAILURE() << p;
        scripted::expect({});
    }
}

TEST_F(Chip, StatusChangesTouchOnlyTheNamedBitsAndNeverAnUnnamedAlarmFlag) {
    // The byte written is the old one with the masked bits replaced and then each alarm flag
    // outside the mask set to 1. Clearing alarm 1 in 0x83 gives 0x82, and in 0x01 it gives 0x02
    // although A2F was clear. EN32kHz off in 0x88 leaves 0x80, then 0x83 with both flags. With
    // both flags named, 0x83 becomes 0x80.
    const RmwCase cases[] = {
        // A flag not named is written 1 whether it was set or not: one that
        // fires between the read and the write stays.
        {"clear alarm 1", [](ds3231_chip *c) { return ds3231_clear_alarm(c, 1); }, 0x83, 0x82},
        {"clear alarm 1, A2F clear", [](ds3231_chip *c) { return ds3231_clear_alarm(c, 1); }, 0x01,
         0x02},
        {"clear alarm 2", [](ds3231_chip *c) { return ds3231_clear_alarm(c, 2); }, 0x0B, 0x09},
        {"clear OSF", ds3231_clear_lost_power, 0x88, 0x0B},
        {"EN32kHz off", [](ds3231_chip *c) { return ds3231_update_status(c, 0x08, 0x00); }, 0x88,
         0x83},
        {"EN32kHz on", [](ds3231_chip *c) { return ds3231_update_status(c, 0x08, 0x08); }, 0x00,
         0x0B},
        {"clear both", [](ds3231_chip *c) { return ds3231_update_status(c, 0x03, 0x00); }, 0x83,
         0x80},
    };
    check_rmw(chip, kStatus, cases);
    // BSY is the chip's; OSF and the alarm flags cannot be set.
    for (const auto &[mask, value] : {std::pair{0x04, 0x00}, std::pair{0x80, 0x80},
                                      std::pair{0x01, 0x01}, std::pair{0x40, 0x00}}) {
        // Mask 0x40 names a bit that is none of the status register's writable ones. The refusal
        // comes before the read, as no script is set for these calls.
        EXPECT_EQ(
            ds3231_update_status(&chip, static_cast<uint8_t>(mask), static_cast<uint8_t>(value)),
            -EINVAL);
        check();
    }
}

TEST_F(Chip, StatusReadsReportTheirFlags) {
    struct Case {
        uint8_t status;
        int lost, a1, a2;
    };
    // 0x7C has every bit set except the three that are asked for, so a wrong mask in any of the
    // three queries would show as a 1.
    for (const Case c : {Case{0x80, 1, 0, 0}, Case{0x01, 0, 1, 0}, Case{0x02, 0, 0, 1},
                         Case{0x7C, 0, 0, 0}, Case{0x83, 1, 1, 1}}) {
        // Three reads, because each query makes its own transaction and none reuses a status read
        // earlier.
        scripted::expect(
            {read(kStatus, {c.status}), read(kStatus, {c.status}), read(kStatus, {c.status})});
        int lost = -1, a1 = -1, a2 = -1;
        EXPECT_EQ(ds3231_lost_power(&chip, &lost), 0);
        EXPECT_EQ(ds3231_alarm_fired(&chip, 1, &a1), 0);
        EXPECT_EQ(ds3231_alarm_fired(&chip, 2, &a2), 0);
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(a1, c.a1);
        EXPECT_EQ(a2, c.a2);
        check();
    }
    int fired = 0;
    // A wrong alarm number is refused before the bus is used; both 3 and 0 lie outside the two
    // alarms.
    EXPECT_EQ(ds3231_alarm_fired(&chip, 3, &fired), -EINVAL);
    EXPECT_EQ(ds3231_clear_alarm(&chip, 0), -EINVAL);
}

TEST_F(Chip, ControlChangesTouchOnlyTheNamedBits) {
    // Enabling alarm 1 adds A1IE and INTCN: 0x18 | 0x05 = 0x1D. Disabling takes away the enable
    // alone, as the other alarm may still need the pin. In 0x3E the CONV bit is dropped along with
    // A2IE, giving 0x1C, since writing it back would ask for a conversion. For 4096 Hz, 0xDF loses
    // INTCN and both rate bits, leaving 0xC3, and gains 0x10: 0xD3.
    const RmwCase cases[] = {
        {"enable alarm 1 sets INTCN", [](ds3231_chip *c) { return ds3231_enable_alarm(c, 1, 1); },
         0x18, 0x1D},
        {"enable alarm 2", [](ds3231_chip *c) { return ds3231_enable_alarm(c, 2, 1); }, 0x1D, 0x1F},
        {"disable alarm 1 keeps INTCN", [](ds3231_chip *c) { return ds3231_enable_alarm(c, 1, 0); },
         0x1F, 0x1E},
        {"a running conversion's CONV is not written back",
         [](ds3231_chip *c) { return ds3231_enable_alarm(c, 2, 0); }, 0x3E, 0x1C},
        {"square wave 4096 Hz clears INTCN",
         [](ds3231_chip *c) { return ds3231_set_square_wave(c, DS3231_RATE_4096HZ); }, 0xDF, 0xD3},
        {"square wave 1 Hz", [](ds3231_chip *c) { return ds3231_set_square_wave(c, 0); }, 0x1C,
         0x00},
        {"EOSC and BBSQW", [](ds3231_chip *c) { return ds3231_update_control(c, 0xC0, 0x40); },
         0x9C, 0x5C},
    };
    check_rmw(chip, kControl, cases);
    // 0x04 is INTCN and not a rate bit, so taking it as a rate would turn off the very output
    // being asked for.
    EXPECT_EQ(ds3231_set_square_wave(&chip, 0x04), -EINVAL);
    EXPECT_EQ(ds3231_enable_alarm(&chip, 3, 1), -EINVAL);
    scripted::expect({read(kControl, {}, 1).fails(EIO)});
    EXPECT_EQ(ds3231_enable_alarm(&chip, 1, 1), -EIO) << "no write after a failed read";
}

// ---- Alarms -------------------------------------------------------------------

TEST_F(Chip, EveryAlarmModeWritesItsMaskBitsAndReadsBack) {
    struct Case {
        int alarm;
        ds3231_alarm a;
        Bytes regs; // from the alarm's first register
    };
    // The top bit of an alarm register means that the field is not compared, and bit 6 of the day
    // register chooses weekday over date, so weekday 7 is 0x47. Fields that are not compared go
    // out as 0x80, the day as 0x81 because 0 is no valid day. Alarm 2 has no seconds register and
    // therefore three bytes instead of four.
    const Case cases[] = {
        {1, {DS3231_ALARM_EVERY_SECOND, 0, 0, 0, 0}, {0x80, 0x80, 0x80, 0x81}},
        {1, {DS3231_ALARM_MATCH_SECONDS, 0, 0, 0, 45}, {0x45, 0x80, 0x80, 0x81}},
        {1, {DS3231_ALARM_MATCH_MINUTES, 0, 0, 30, 45}, {0x45, 0x30, 0x80, 0x81}},
        {1, {DS3231_ALARM_MATCH_HOURS, 0, 23, 30, 45}, {0x45, 0x30, 0x23, 0x81}},
        {1, {DS3231_ALARM_MATCH_DATE, 31, 23, 30, 45}, {0x45, 0x30, 0x23, 0x31}},
        {1, {DS3231_ALARM_MATCH_WEEKDAY, 7, 0, 0, 0}, {0x00, 0x00, 0x00, 0x47}},
        {2, {DS3231_ALARM_EVERY_MINUTE, 0, 0, 0, 0}, {0x80, 0x80, 0x81}},
        {2, {DS3231_ALARM_MATCH_MINUTES, 0, 0, 59, 0}, {0x59, 0x80, 0x81}},
        {2, {DS3231_ALARM_MATCH_HOURS, 0, 12, 0, 0}, {0x00, 0x12, 0x81}},
        {2, {DS3231_ALARM_MATCH_DATE, 1, 6, 7, 0}, {0x07, 0x06, 0x01}},
        {2, {DS3231_ALARM_MATCH_WEEKDAY, 3, 6, 7, 0}, {0x07, 0x06, 0x43}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "alarm " << c.alarm << " mode " << unsigned{c.a.mode});
        // Alarm 1 has registers 0x07 to 0x0A, and alarm 2 follows at 0x0B.
        const uint8_t first = c.alarm == 1 ? 0x07 : 0x0B;
        Bytes sent{first};
        sent.insert(sent.end(), c.regs.begin(), c.regs.end());
        scripted::expect({write(sent), read(first, c.regs)});
        EXPECT_EQ(ds3231_set_alarm(&chip, c.alarm, &c.a), 0);
        // Starts out as 99 throughout, so a field that the mode does not compare must actually be
        // set to 0 by the read. The day's filler 0x81 also has to come back as 0 and not as 1.
        ds3231_alarm back{99, 99, 99, 99, 99};
        EXPECT_EQ(ds3231_read_alarm(&chip, c.alarm, &back), 0);
        EXPECT_EQ(back.mode, c.a.mode);
        EXPECT_EQ(back.day, c.a.day);
        EXPECT_EQ(back.hour, c.a.hour);
        EXPECT_EQ(back.minute, c.a.minute);
        EXPECT_EQ(back.second, c.a.second);
        check();
    }
    // A 12-hour alarm hour (11 PM) written by someone else decodes to 23.
    scripted::expect({read(0x07, {0x00, 0x00, 0x71, 0x81})});
    ds3231_alarm back{};
    EXPECT_EQ(ds3231_read_alarm(&chip, 1, &back), 0);
    EXPECT_EQ(back.mode, DS3231_ALARM_MATCH_HOURS);
    EXPECT_EQ(back.hour, 23);
}

TEST_F(Chip, InvalidAlarmsWriteNothing) {
    struct Case {
        int alarm;
        ds3231_alarm a;
        const char *why;
    };
    // Fields that a mode does not compare must be 0. A caller who gives an hour with a seconds
    // match probably means another mode, and dropping the hour silently would make the alarm fire
    // every minute.
    const Case cases[] = {
        {2, {DS3231_ALARM_EVERY_SECOND, 0, 0, 0, 0}, "alarm 2 has no seconds"},
        {2, {DS3231_ALARM_MATCH_SECONDS, 0, 0, 0, 5}, "alarm 2 has no seconds match"},
        {1, {DS3231_ALARM_EVERY_MINUTE, 0, 0, 0, 0}, "alarm 1 has no every-minute mode"},
        {2, {DS3231_ALARM_MATCH_MINUTES, 0, 0, 5, 30}, "alarm 2 with a second"},
        {1, {DS3231_ALARM_MATCH_SECONDS, 0, 0, 0, 60}, "second 60"},
        {1, {DS3231_ALARM_MATCH_MINUTES, 0, 0, 60, 0}, "minute 60"},
        {1, {DS3231_ALARM_MATCH_HOURS, 0, 24, 0, 0}, "hour 24"},
        {1, {DS3231_ALARM_MATCH_DATE, 0, 0, 0, 0}, "date 0"},
        {1, {DS3231_ALARM_MATCH_DATE, 32, 0, 0, 0}, "date 32"},
        {2, {DS3231_ALARM_MATCH_WEEKDAY, 8, 0, 0, 0}, "weekday 8"},
        {1, {DS3231_ALARM_MATCH_SECONDS, 0, 5, 0, 0}, "an hour the mode does not compare"},
        {1, {DS3231_ALARM_MATCH_HOURS, 3, 0, 0, 0}, "a day the mode does not compare"},
        {1, {7, 0, 0, 0, 0}, "no such mode"},
        {3, {DS3231_ALARM_MATCH_HOURS, 0, 0, 0, 0}, "no alarm 3"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ds3231_set_alarm(&chip, c.alarm, &c.a), -EINVAL) << c.why;
        check();
    }
}

TEST_F(Chip, AlarmRegistersThatAreNoAlarmGiveEbadmsg) {
    struct Case {
        int alarm;
        Bytes regs;
        const char *why;
    };
    // The mask bits are valid only as a run that ends at the day: once a field is not compared, no
    // larger one may be. 0x80, 0x00, 0x80, 0x81 would compare minutes but not seconds, which is
    // none of the modes. The remaining rows have a valid mask but a value out of range.
    const Case cases[] = {
        {1, {0x80, 0x00, 0x80, 0x81}, "minutes compared under masked seconds"},
        {1, {0x00, 0x80, 0x80, 0x01}, "day compared under masked hours"},
        {1, {0x60, 0x80, 0x80, 0x81}, "second 60"},
        {1, {0x00, 0x00, 0x24, 0x81}, "hour 24"},
        {1, {0x00, 0x00, 0x00, 0x48}, "weekday 8"},
        {2, {0x80, 0x00, 0x81}, "hours compared under masked minutes"},
        {2, {0x00, 0x00, 0x00}, "date 0"},
        {2, {0x00, 0x80, 0x01}, "day compared under masked hours"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        scripted::expect({read(c.alarm == 1 ? 0x07 : 0x0B, c.regs)});
        ds3231_alarm a{9, 9, 9, 9, 9};
        EXPECT_EQ(ds3231_read_alarm(&chip, c.alarm, &a), -EBADMSG);
        // The mode keeps its 9, which is no mode, so the caller's alarm was not filled in before
        // the error was found.
        EXPECT_EQ(a.mode, 9);
        check();
    }
}

// ---- Temperature, conversion and aging ------------------------------------------

TEST_F(Chip, TemperatureIsSignedQuarters) {
    struct Case {
        uint8_t msb, lsb;
        int16_t quarters;
    };
    // The first byte is whole degrees in two's complement and the top two bits of the second are
    // quarters, always added. 0x19 0x40 is 25 * 4 + 1 = 101; 0xE7 0x80 is -25 * 4 + 2 = -98, or
    // -24.5 degrees. The low six bits do not count, so 0x3F gives 0.
    for (const Case c : {Case{0x19, 0x40, 101}, Case{0xFF, 0xC0, -1}, Case{0x80, 0x00, -512},
                         Case{0x7F, 0xC0, 511}, Case{0x00, 0x3F, 0}, Case{0xE7, 0x80, -98}}) {
        scripted::expect({read(0x11, {c.msb, c.lsb})});
        int16_t q = 0;
        EXPECT_EQ(ds3231_read_temperature(&chip, &q), 0);
        EXPECT_EQ(q, c.quarters);
        check();
    }
}

// n reads of reg showing `busy`, each followed by a 5 ms sleep.
std::vector<Call> busy_reads(uint8_t reg, uint8_t busy, int n) {
    std::vector<Call> calls;
    for (int i = 0; i < n; ++i) {
        calls.push_back(read(reg, {busy}));
        calls.push_back(sleep(5));
    }
    return calls;
}

// A status or control read with its bit set n times, then clear.
std::vector<Call> poll(uint8_t reg, uint8_t bit, uint8_t rest, int n) {
    // n busy polls and a final clear one with no sleep after it. For control with bit 0x20, rest
    // 0x1C and n = 3 that is three reads of 0x3C, each with its 5 ms sleep, and then a read of
    // 0x1C, 15 ms in all.
    std::vector<Call> calls = busy_reads(reg, static_cast<uint8_t>(rest | bit), n);
    calls.push_back(read(reg, {rest}));
    return calls;
}

// Lets a script be put together from phases in the order they happen. The left side is taken by
// value and extended, so the sums can be chained without changing a list that is used again.
std::vector<Call> operator+(std::vector<Call> a, const std::vector<Call> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Chip, ConversionWaitsForBsySetsConvAndWaitsForItToClear) {
    scripted::expect(poll(kStatus, 0x04, 0x00, 2) +
                     std::vector<Call>{read(kControl, {0x1C}), write({kControl, 0x3C})} +
                     poll(kControl, 0x20, 0x1C, 3));
    // Three phases: BSY clears after two polls, CONV is added to the control value just read (0x1C
    // | 0x20 = 0x3C), and CONV clears after three polls. Waiting for BSY first keeps the request
    // from landing in a conversion that is already running.
    EXPECT_EQ(ds3231_convert_temperature(&chip), 0);
}

TEST_F(Chip, ConversionGivesUpAfterItsLimits) {
    // BSY never clears: 40 sleeps of 5 ms (200 ms), then no control write.
    scripted::expect(busy_reads(kStatus, 0x04, 40) + std::vector<Call>{read(kStatus, {0x04})});
    EXPECT_EQ(ds3231_convert_temperature(&chip), -ETIMEDOUT);
    check();
    // CONV never clears: two conversions' time (400 ms), then the timeout.
    scripted::expect(
        std::vector<Call>{read(kStatus, {0x00}), read(kControl, {0x1C}), write({kControl, 0x3C})} +
        busy_reads(kControl, 0x3C, 80) + std::vector<Call>{read(kControl, {0x3C})});
    // 80 sleeps of 5 ms make the 400 ms, and the 81st read falls at the limit itself. CONV has
    // been written by then, so unlike the first timeout this one leaves a conversion requested.
    EXPECT_EQ(ds3231_convert_temperature(&chip), -ETIMEDOUT);
}

TEST_F(Chip, AConversionAnotherProgramStartsAsOursEndsDoesNotFailOurs) {
    // Ours runs 125 ms; the moment it ends (CONV and BSY clear) another
    // program, whose wait for BSY just saw it clear, sets CONV: its
    // conversion runs the next 125 ms, and no poll of ours falls in the
    // gap. CONV reads 1 for 250 ms, and ours has ended all the same. So
    // too for the longest conversions, 200 ms each.
    for (const int busy_polls : {50, 80}) {
        // 50 polls are the 250 ms of the example and 80 polls are 400 ms. In the second case the
        // clear bit is seen in the read at the very limit, which still has to count as success.
        SCOPED_TRACE(busy_polls);
        scripted::expect(std::vector<Call>{read(kStatus, {0x00}), read(kControl, {0x1C}),
                                           write({kControl, 0x3C})} +
                         poll(kControl, 0x20, 0x1C, busy_polls));
        EXPECT_EQ(ds3231_convert_temperature(&chip), 0);
        EXPECT_EQ(ds3231_wrote(&chip), 1);
        check();
    }
}

// An eventfd that closes with the test.
class EventFd {
public:
    // The count starts at 0, so the descriptor is not readable until something writes to it.
    // Non-blocking mode makes a read of an empty count fail at once, so a test that goes wrong
    // does not hang.
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (fd_ >= 0)
            close(fd_);
    }
    // Not copyable, as two owners would each close the same number, and the second close could hit
    // a descriptor opened in between.
    EventFd(const EventFd &) = delete;
    EventFd &operator=(const EventFd &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST_F(Chip, ConversionEndsWhenTheCancelDescriptorBecomesReadable) {
    EventFd cancel;
    ASSERT_GE(cancel.fd(), 0);
    ASSERT_EQ(ds3231_set_cancel_fd(&chip, cancel.fd()), 0);
    // The second sleep of the wait for BSY sees the descriptor readable.
    scripted::cancel_at_sleep(2, cancel.fd());
    scripted::expect(
        std::vector<Call>{read(kStatus, {0x04}), sleep(5), read(kStatus, {0x04}), sleep(5)});
    EXPECT_EQ(ds3231_convert_temperature(&chip), -EINTR);
    EXPECT_EQ(ds3231_wrote(&chip), 0) << "cancelled before CONV was written";
    check();
    // Cancelled in the wait for our own conversion: CONV was written.
    eventfd_t drained = 0;
    // Reading takes the count back to 0. Without it the descriptor would still be readable, and
    // the next conversion would be cancelled before the point this part is about.
    ASSERT_EQ(eventfd_read(cancel.fd(), &drained), 0);
    scripted::cancel_at_sleep(1, cancel.fd());
    // BSY is clear at the first read, so the first sleep falls in the wait for CONV, after the
    // control write. That is why wrote must now be 1.
    scripted::expect(std::vector<Call>{read(kStatus, {0x00}), read(kControl, {0x1C}),
                                       write({kControl, 0x3C}), read(kControl, {0x3C}), sleep(5)});
    EXPECT_EQ(ds3231_convert_temperature(&chip), -EINTR);
    EXPECT_EQ(ds3231_wrote(&chip), 1);
    check();
    // The library only polled it: the count written is still there.
    ASSERT_EQ(eventfd_read(cancel.fd(), &drained), 0);
    EXPECT_EQ(drained, 1U);
    // No descriptor again: the same readable state no longer cancels.
    scripted::cancel_at_sleep(1, cancel.fd());
    ASSERT_EQ(ds3231_set_cancel_fd(&chip, -1), 0);
    scripted::expect(poll(kStatus, 0x04, 0x00, 1) +
                     std::vector<Call>{read(kControl, {0x1C}), write({kControl, 0x3C})} +
                     poll(kControl, 0x20, 0x1C, 1));
    EXPECT_EQ(ds3231_convert_temperature(&chip), 0);
}

TEST_F(Chip, CancelDescriptorMustBeOpen) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    // The descriptor is open when it is given, so it is accepted and stays in the handle after
    // both ends are closed. Nothing may open a descriptor between the close and the conversion at
    // the end, or the number could become valid again.
    ASSERT_EQ(ds3231_set_cancel_fd(&chip, fds[0]), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(ds3231_set_cancel_fd(&chip, fds[0]), -EBADF);
    // Only -1 means no descriptor; other negative numbers are errors. These refused calls leave
    // the earlier setting in place, which is what the conversion below runs into.
    EXPECT_EQ(ds3231_set_cancel_fd(&chip, -2), -EINVAL);
    EXPECT_EQ(ds3231_set_cancel_fd(nullptr, -1), -EINVAL);
    // Closed behind the library's back: the wait says so rather than
    // sleeping on a descriptor that is no longer there.
    scripted::expect(std::vector<Call>{read(kStatus, {0x04}), sleep(5)});
    EXPECT_EQ(ds3231_convert_temperature(&chip), -EBADF);
}

TEST_F(Chip, AnotherProgramsConversionAndOursEachHaveTheirOwnLimit) {
    // BSY clears only at 195 ms (another program's conversion), then ours
    // takes 195 ms too: 390 ms in all, no timeout.
    scripted::expect(poll(kStatus, 0x04, 0x00, 39) +
                     std::vector<Call>{read(kControl, {0x3C}), write({kControl, 0x3C})} +
                     poll(kControl, 0x20, 0x1C, 39));
    // 39 polls of 5 ms are 195 ms for each wait. The control register is read as 0x3C, CONV
    // already set, and is written all the same, so the wait that follows is for a conversion this
    // call has asked for.
    EXPECT_EQ(ds3231_convert_temperature(&chip), 0);
    check();
    // And after a late BSY, our own conversion still gets its full time.
    scripted::expect(poll(kStatus, 0x04, 0x00, 39) +
                     std::vector<Call>{read(kControl, {0x1C}), write({kControl, 0x3C})} +
                     busy_reads(kControl, 0x3C, 80) + std::vector<Call>{read(kControl, {0x3C})});
    EXPECT_EQ(ds3231_convert_temperature(&chip), -ETIMEDOUT);
}

TEST_F(Chip, PollsKeepTheirInstantsWhenATransferIsSlow) {
    // Polls fall every 5 ms from the start of the wait. A read that takes
    // 12 ms makes the next sleep end at the 15 ms instant (3 ms); a read
    // that ends past the limit ends the wait at once.
    scripted::expect({read(kStatus, {0x04}).takes(12), sleep(3), read(kStatus, {0x04}).takes(1),
                      sleep(4), read(kStatus, {0x04}).takes(200)});
    // The clock runs 12, then 15 after the sleep, 16 after the second read and 20 after its sleep.
    // The third read ends at 220 ms, past the 200 ms limit, so no sleep and no further read
    // follow.
    EXPECT_EQ(ds3231_convert_temperature(&chip), -ETIMEDOUT);
    check();
    // A read that ends 1 ms before the limit: one more poll, at the limit.
    scripted::expect({read(kStatus, {0x04}).takes(199), sleep(1), read(kStatus, {0x04})});
    // 199 + 1 = 200 ms is exactly the limit: the sleep is cut to the time that is left, and the
    // poll made there decides. Here it still shows BSY, so the wait has failed.
    EXPECT_EQ(ds3231_convert_temperature(&chip), -ETIMEDOUT);
    check();
    scripted::expect({read(kStatus, {0x04}).takes(199), sleep(1), read(kStatus, {0x00}),
                      read(kControl, {0x1C}), write({kControl, 0x3C}), read(kControl, {0x1C})});
    // The same timing with BSY clear at the limit goes on to write CONV. A wait that checked the
    // clock before looking at the bit would give up here for nothing.
    EXPECT_EQ(ds3231_convert_temperature(&chip), 0);
}

TEST_F(Chip, AgingIsWrittenThenAConversionMakesItCount) {
    for (const auto &[offset, reg] :
         {std::pair{-128, 0x80}, std::pair{-1, 0xFF}, std::pair{0, 0x00}, std::pair{127, 0x7F}}) {
        // One script for two calls: the last read belongs to ds3231_read_aging, everything before
        // it to ds3231_set_aging. The offset is stored in two's complement, so -1 is 0xFF and -128
        // is 0x80.
        scripted::expect({write({0x10, static_cast<uint8_t>(reg)}), read(kStatus, {0x00}),
                          read(kControl, {0x1C}), write({kControl, 0x3C}), read(kControl, {0x1C}),
                          read(0x10, {static_cast<uint8_t>(reg)})});
        EXPECT_EQ(ds3231_set_aging(&chip, offset), 0);
        int8_t back = 42;
        EXPECT_EQ(ds3231_read_aging(&chip, &back), 0);
        EXPECT_EQ(back, offset);
        check();
    }
    // 128 and -129 are the first values that do not fit the signed byte. Cut down to eight bits,
    // 128 would become -128 and push the rate the other way.
    EXPECT_EQ(ds3231_set_aging(&chip, 128), -EINVAL);
    EXPECT_EQ(ds3231_set_aging(&chip, -129), -EINVAL);
    scripted::expect({write({0x10, 0x05}).fails(ENXIO)});
    EXPECT_EQ(ds3231_set_aging(&chip, 5), -ENXIO) << "no conversion after a failed write";
}

// A caller tells "nothing changed" from "written, then the next step
// failed" by ds3231_wrote after the error.
constexpr ds3231_datetime kSetTime{2026, 1, 2, 0, 3, 4, 5};

TEST_F(Chip, WroteTellsAWriteWhoseFollowUpFailedFromNoWriteAtAll) {
    const ds3231_datetime &t = kSetTime;
    // Weekday 0 in the time given is worked out: 2026-01-02 is a Friday, hence the 0x05 after the
    // hours.
    const Call time_write = write({0x00, 0x05, 0x04, 0x03, 0x05, 0x02, 0x01, 0x26});
    const Call aging_write = write({0x10, 0x05});
    // Captures nothing, which it can do because the time it sets is a constant at namespace scope.
    // The unary plus in the table then turns it into the function pointer that the row needs.
    const auto set_time = [](ds3231_chip *c) { return ds3231_set_time(c, &kSetTime); };
    const auto set_aging = [](ds3231_chip *c) { return ds3231_set_aging(c, 5); };
    struct Case {
        const char *what;
        int (*op)(ds3231_chip *);
        std::vector<Call> calls;
        int result;
        // 1 when bytes may have reached the chip. A write that fails with EIO may have been cut
        // short after some registers were changed, so it counts as written; ENXIO means that no
        // chip answered the address, so nothing changed.
        int wrote;
    };
    const Case cases[] = {
        {"time written, the status read fails",
         +set_time,
         {time_write, read(kStatus, {0x80}).fails(EIO)},
         -EIO,
         1},
        {"time written, clearing OSF fails",
         +set_time,
         {time_write, read(kStatus, {0x80}), write({kStatus, 0x03}).fails(EREMOTEIO)},
         -EREMOTEIO,
         1},
        {"the time write cut short", +set_time, {time_write.fails(EIO)}, -EIO, 1},
        {"no chip acknowledges the time write", +set_time, {time_write.fails(ENXIO)}, -ENXIO, 0},
        {"aging written, the conversion's first read fails",
         +set_aging,
         {aging_write, read(kStatus, {0x00}).fails(EIO)},
         -EIO,
         1},
        {"aging written, the chip stays busy", +set_aging,
         std::vector<Call>{aging_write} + busy_reads(kStatus, 0x04, 40) +
             std::vector<Call>{read(kStatus, {0x04})},
         -ETIMEDOUT, 1},
        {"no chip acknowledges the aging write", +set_aging, {aging_write.fails(ENXIO)}, -ENXIO, 0},
        {"aging out of range",
         [](ds3231_chip *c) { return ds3231_set_aging(c, 128); },
         {},
         -EINVAL,
         0},
        {"a status change whose read fails",
         [](ds3231_chip *c) { return ds3231_clear_alarm(c, 1); },
         {read(kStatus, {0x01}).fails(EIO)},
         -EIO,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous call wrote: each call starts afresh.
        scripted::expect({write({0x12, 0x00})});
        // Sets wrote to 1 before every row. In the rows that expect 0, a value left standing from
        // this write would be caught.
        const uint8_t zero = 0;
        ASSERT_EQ(ds3231_write_registers(&chip, 0x12, &zero, 1), 0);
        ASSERT_EQ(ds3231_wrote(&chip), 1);
        scripted::expect(c.calls);
        EXPECT_EQ(c.op(&chip), c.result);
        EXPECT_EQ(ds3231_wrote(&chip), c.wrote);
        check();
    }
    // A read after a write: the last call changed nothing.
    scripted::expect({time_write, read(kStatus, {0x00}), read(kStatus, {0x00})});
    ASSERT_EQ(ds3231_set_time(&chip, &t), 0);
    EXPECT_EQ(ds3231_wrote(&chip), 1);
    uint8_t status = 0xFF;
    ASSERT_EQ(ds3231_read_status(&chip, &status), 0);
    EXPECT_EQ(ds3231_wrote(&chip), 0);
    EXPECT_EQ(ds3231_wrote(nullptr), 0);
}

TEST_F(Chip, RawRegistersStayInsideTheMap) {
    // The map is 0x13 registers, 0x00 to 0x12. The read takes all of them in one transaction and
    // the write uses the last one, so both ends of the range are shown to be allowed.
    scripted::expect({read(0x00, Bytes(0x13, 0x11)), write({0x12, 0xAB})});
    std::vector<uint8_t> buf(0x13);
    EXPECT_EQ(ds3231_read_registers(&chip, 0x00, buf.data(), 0x13), 0);
    EXPECT_EQ(buf, Bytes(0x13, 0x11));
    const uint8_t v = 0xAB;
    EXPECT_EQ(ds3231_write_registers(&chip, 0x12, &v, 1), 0);
    check();
    // Register 0x12 is inside the map but the second byte would be past its end, so start and
    // length have to be checked together. A length of 0 and a null buffer are refused as well, all
    // without a bus call.
    EXPECT_EQ(ds3231_read_registers(&chip, 0x12, buf.data(), 2), -EINVAL);
    EXPECT_EQ(ds3231_read_registers(&chip, 0x13, buf.data(), 1), -EINVAL);
    EXPECT_EQ(ds3231_write_registers(&chip, 0x00, buf.data(), 0), -EINVAL);
    EXPECT_EQ(ds3231_write_registers(&chip, 0x00, nullptr, 1), -EINVAL);
}

} // namespace
