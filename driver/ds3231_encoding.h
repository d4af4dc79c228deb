// The DS3231's register encoding, pure and constexpr: the register map, BCD,
// the hours register in both modes, the century bit and the alarm fields,
// over the library's calendar (ds3231_calendar.h). Shared by the DS3231_* operations and the chip handle;
// internal to the drivers, not installed.
#pragma once

#include "ds3231_calendar.h"

#include <array>
#include <cstdint>

namespace ds3231_encoding {

// ---- Register map ----------------------------------------------------------

inline constexpr uint8_t REG_SECONDS = 0x00;
inline constexpr uint8_t SECONDS_MASK = 0x7F;

inline constexpr uint8_t REG_MINUTES = 0x01;
inline constexpr uint8_t MINUTES_MASK = 0x7F;

inline constexpr uint8_t REG_HOURS = 0x02;
inline constexpr uint8_t HOURS_12H = 0x40;      // 1 = 12-hour mode
inline constexpr uint8_t HOURS_PM = 0x20;       // 12-hour: PM; 24-hour: the 20-hours digit
inline constexpr uint8_t HOURS_24H_MASK = 0x3F; // BCD 00-23; also clears both mode bits
inline constexpr uint8_t HOURS_12H_MASK = 0x1F; // BCD 01-12 on the dial

inline constexpr uint8_t REG_DAY = 0x03;
inline constexpr uint8_t DAY_MASK = 0x07;

inline constexpr uint8_t REG_DATE = 0x04;
inline constexpr uint8_t DATE_MASK = 0x3F;

inline constexpr uint8_t REG_MONTH = 0x05;
inline constexpr uint8_t MONTH_CENTURY = 0x80; // 1 = years 2100-2199
inline constexpr uint8_t MONTH_MASK = 0x1F;

inline constexpr uint8_t REG_YEAR = 0x06;

inline constexpr uint8_t TIME_REG_COUNT = 7; // seconds (0x00) .. year (0x06)

inline constexpr uint8_t REG_ALARM1 = 0x07; // seconds, minutes, hours, day/date
inline constexpr uint8_t ALARM1_REG_COUNT = 4;
inline constexpr uint8_t REG_ALARM2 = 0x0B; // minutes, hours, day/date
inline constexpr uint8_t ALARM2_REG_COUNT = 3;
inline constexpr uint8_t ALARM_MASK_BIT = 0x80; // AxMn: 1 = the field is not compared
inline constexpr uint8_t ALARM_DY_DT = 0x40;    // day/date register: 1 = weekday
inline constexpr uint8_t ALARM_DATE_MASK = 0x3F;
inline constexpr uint8_t ALARM_DAY_MASK = 0x0F;

inline constexpr uint8_t REG_CONTROL = 0x0E;
inline constexpr uint8_t CONTROL_EOSC = 0x80;
inline constexpr uint8_t CONTROL_BBSQW = 0x40;
inline constexpr uint8_t CONTROL_CONV = 0x20; // starts a temperature conversion
inline constexpr uint8_t CONTROL_RS2 = 0x10;
inline constexpr uint8_t CONTROL_RS1 = 0x08;
inline constexpr uint8_t CONTROL_INTCN = 0x04;
inline constexpr uint8_t CONTROL_A2IE = 0x02;
inline constexpr uint8_t CONTROL_A1IE = 0x01;

inline constexpr uint8_t REG_STATUS = 0x0F;
inline constexpr uint8_t STATUS_OSF = 0x80;
inline constexpr uint8_t STATUS_EN32KHZ = 0x08;
inline constexpr uint8_t STATUS_BSY = 0x04;
inline constexpr uint8_t STATUS_A2F = 0x02;
inline constexpr uint8_t STATUS_A1F = 0x01;
// Cleared by writing 0; a 1 written to them leaves them as they are.
inline constexpr uint8_t STATUS_CLEAR_ONLY = STATUS_OSF | STATUS_A2F | STATUS_A1F;

inline constexpr uint8_t REG_AGING = 0x10;

inline constexpr uint8_t REG_TEMP_MSB = 0x11; // whole degrees, two's complement
inline constexpr uint8_t REG_TEMP_LSB = 0x12;
inline constexpr unsigned TEMP_LSB_SHIFT = 6; // bits 7-6: quarter degrees

inline constexpr uint8_t REG_COUNT = 0x13;

// ---- Packed BCD, four digits (not validated) -------------------------------

constexpr uint8_t low_byte(uint16_t v) { return static_cast<uint8_t>(v & 0xFFU); }

constexpr uint16_t bcd_to_dec(uint16_t bcd) {
    return static_cast<uint16_t>(1000U * ((bcd >> 12) & 0xFU) + 100U * ((bcd >> 8) & 0xFU) +
                                 10U * ((bcd >> 4) & 0xFU) + (bcd & 0xFU));
}

constexpr uint16_t dec_to_bcd(uint16_t dec) {
    const unsigned d = dec;
    return static_cast<uint16_t>((((d / 1000U) % 10U) << 12) | (((d / 100U) % 10U) << 8) |
                                 (((d / 10U) % 10U) << 4) | (d % 10U));
}

static_assert(bcd_to_dec(0x0000) == 0);
static_assert(bcd_to_dec(0x2099) == 2099);
static_assert(bcd_to_dec(0x001A) == 20);    // nibbles are not validated
static_assert(bcd_to_dec(0xFFFF) == 16665); // the largest result
static_assert(dec_to_bcd(0) == 0x0000);
static_assert(dec_to_bcd(59) == 0x0059);
static_assert(dec_to_bcd(2099) == 0x2099);
static_assert(dec_to_bcd(9999) == 0x9999);
static_assert(dec_to_bcd(12345) == 0x2345); // the ten-thousands digit is dropped
static_assert(dec_to_bcd(65535) == 0x5535);
static_assert(bcd_to_dec(dec_to_bcd(2199)) == 2199);

// ---- One checked BCD byte ---------------------------------------------------

inline constexpr int kInvalid = -1;

// Two digits of a register byte; kInvalid when a digit is above 9.
constexpr int bcd2_checked(uint8_t bcd) {
    const unsigned tens = bcd >> 4U;
    const unsigned units = bcd & 0x0FU;
    return tens > 9U || units > 9U ? kInvalid : static_cast<int>(tens * 10U + units);
}

// The register byte of 0-99.
constexpr uint8_t bcd2(unsigned value) {
    return static_cast<uint8_t>(((value / 10U % 10U) << 4U) | (value % 10U));
}

// A field of `value` under `mask` that must lie in lo..hi, with the bits
// outside the mask 0; kInvalid otherwise.
constexpr int field_checked(uint8_t value, uint8_t mask, int lo, int hi) {
    if ((value & static_cast<uint8_t>(~mask)) != 0)
        return kInvalid;
    const int v = bcd2_checked(value);
    return v < lo || v > hi ? kInvalid : v;
}

static_assert(bcd2_checked(0x59) == 59);
static_assert(bcd2_checked(0x5A) == kInvalid);
static_assert(bcd2_checked(0xFF) == kInvalid);
static_assert(bcd2(7) == 0x07 && bcd2(42) == 0x42);
static_assert(field_checked(0x12, MONTH_MASK, 1, 12) == 12);
static_assert(field_checked(0x32, MONTH_MASK, 1, 12) == kInvalid); // bit 5 set
static_assert(field_checked(0x00, MONTH_MASK, 1, 12) == kInvalid);

// ---- Hours ------------------------------------------------------------------

inline constexpr unsigned kHoursPerHalfDay = 12;

// 12-hour layout of the hours register for an hour of the 24-hour day (BCD):
// 13-23 are PM with twelve hours off, 12 is 12 PM, 0 is 12 AM, 1-11 are AM.
// Hours beyond the day are cut like any other value: above 12 they are PM
// less twelve, masked into the dial field.
constexpr uint8_t hours_register_12h(uint16_t bcd_hour) {
    const uint16_t hour = bcd_to_dec(bcd_hour);
    bool pm = false;
    uint16_t dial = hour;
    if (hour == 0) {
        dial = kHoursPerHalfDay;
    } else if (hour == kHoursPerHalfDay) {
        pm = true;
    } else if (hour > kHoursPerHalfDay) {
        pm = true;
        dial = static_cast<uint16_t>(hour - kHoursPerHalfDay);
    }
    return static_cast<uint8_t>(HOURS_12H | (pm ? HOURS_PM : 0U) |
                                (low_byte(dec_to_bcd(dial)) & HOURS_12H_MASK));
}

static_assert(hours_register_12h(0x00) == 0x52); // 12 AM
static_assert(hours_register_12h(0x01) == 0x41);
static_assert(hours_register_12h(0x11) == 0x51);
static_assert(hours_register_12h(0x12) == 0x72); // 12 PM
static_assert(hours_register_12h(0x13) == 0x61);
static_assert(hours_register_12h(0x23) == 0x71);

// The hour 0-23 of an hours register in either mode (a time or an alarm
// register: bit 7 is ignored, the caller looks at it); kInvalid when it
// holds no hour.
constexpr int hours_decode(uint8_t reg) {
    if ((reg & HOURS_12H) == 0)
        return field_checked(static_cast<uint8_t>(reg & HOURS_24H_MASK), HOURS_24H_MASK, 0, 23);
    const int dial = field_checked(static_cast<uint8_t>(reg & HOURS_12H_MASK), HOURS_12H_MASK, 1,
                                   static_cast<int>(kHoursPerHalfDay));
    if (dial == kInvalid)
        return kInvalid;
    const int half = (reg & HOURS_PM) != 0 ? static_cast<int>(kHoursPerHalfDay) : 0;
    return dial % static_cast<int>(kHoursPerHalfDay) + half;
}

static_assert(hours_decode(0x23) == 23);
static_assert(hours_decode(0x24) == kInvalid);
static_assert(hours_decode(0x52) == 0);  // 12 AM
static_assert(hours_decode(0x41) == 1);  // 1 AM
static_assert(hours_decode(0x72) == 12); // 12 PM
static_assert(hours_decode(0x71) == 23); // 11 PM
static_assert(hours_decode(0x40) == kInvalid);
static_assert(hours_decode(0x53) == kInvalid);
static_assert(hours_decode(hours_register_12h(0x17)) == 17);

// ---- Calendar ---------------------------------------------------------------

inline constexpr unsigned kFirstYear = 2000;
inline constexpr unsigned kLastYear = 2199;
inline constexpr unsigned kCenturyYear = 2100;

static_assert(ds3231_iso_weekday(2000, 1, 1) == 6);   // a Saturday
static_assert(ds3231_iso_weekday(2024, 2, 29) == 4);  // a Thursday
static_assert(ds3231_iso_weekday(2026, 12, 21) == 1); // a Monday
static_assert(ds3231_iso_weekday(2100, 3, 1) == 1);   // a Monday, after a 28-day February
static_assert(ds3231_iso_weekday(2199, 12, 31) == 2); // a Tuesday
static_assert(ds3231_days_in_month(2100, 2) == 28 && ds3231_days_in_month(2000, 2) == 29);

struct DateTime {
    unsigned year = kFirstYear; // 2000-2199
    unsigned month = 1;
    unsigned day = 1;
    unsigned weekday = 1; // 1-7
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Whether every field is in range: a real date of 2000-2199 and a weekday
// 1-7 (the chip's weekday is the caller's; it is not checked against the
// date).
constexpr bool valid(const DateTime &t) {
    return t.year >= kFirstYear && t.year <= kLastYear && t.day >= 1 &&
           ds3231_date_valid(t.year, static_cast<int>(t.month), static_cast<int>(t.day)) != 0 &&
           t.weekday >= 1 && t.weekday <= 7 && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

using TimeRegs = std::array<uint8_t, TIME_REG_COUNT>;

// The seven time registers of a valid date and time, 24-hour mode.
constexpr TimeRegs encode_time(const DateTime &t) {
    const bool century = t.year >= kCenturyYear;
    return TimeRegs{
        bcd2(t.second),     bcd2(t.minute),
        bcd2(t.hour),       static_cast<uint8_t>(t.weekday),
        bcd2(t.day),        static_cast<uint8_t>(bcd2(t.month) | (century ? MONTH_CENTURY : 0U)),
        bcd2(t.year % 100U)};
}

// The date and time the seven registers hold, or false when a field is not
// BCD, out of its range, has a bit set the chip keeps 0, or the day is past
// the month's end. The month's end is the calendar's: the chip counts every
// year divisible by 4 as leap, so its 2100-02-29, a date that does not
// exist, is refused here as it is by encoding.
constexpr bool decode_time(const TimeRegs &r, DateTime &out) {
    const int second = field_checked(r[REG_SECONDS], SECONDS_MASK, 0, 59);
    const int minute = field_checked(r[REG_MINUTES], MINUTES_MASK, 0, 59);
    const int hour = (r[REG_HOURS] & 0x80U) != 0 ? kInvalid : hours_decode(r[REG_HOURS]);
    const int weekday = (r[REG_DAY] & ~DAY_MASK) != 0 ? kInvalid : r[REG_DAY];
    const int day = field_checked(r[REG_DATE], DATE_MASK, 1, 31);
    const int month =
        field_checked(static_cast<uint8_t>(r[REG_MONTH] & ~MONTH_CENTURY), MONTH_MASK, 1, 12);
    const int yy = bcd2_checked(r[REG_YEAR]);
    if (second < 0 || minute < 0 || hour < 0 || weekday < 1 || weekday > 7 || day < 0 ||
        month < 0 || yy < 0)
        return false;
    const unsigned year = ((r[REG_MONTH] & MONTH_CENTURY) != 0 ? kCenturyYear : kFirstYear) +
                          static_cast<unsigned>(yy);
    if (ds3231_date_valid(year, month, day) == 0)
        return false;
    out.year = year;
    out.month = static_cast<unsigned>(month);
    out.day = static_cast<unsigned>(day);
    out.weekday = static_cast<unsigned>(weekday);
    out.hour = static_cast<unsigned>(hour);
    out.minute = static_cast<unsigned>(minute);
    out.second = static_cast<unsigned>(second);
    return true;
}

// The chip's leap day of 2100 is no date; its leap days of 2000-2099 are.
constexpr bool decodes(const TimeRegs &r) {
    DateTime t{};
    return decode_time(r, t);
}
static_assert(!decodes({0x00, 0x00, 0x00, 0x01, 0x29, 0x82, 0x00})); // 2100-02-29
static_assert(decodes({0x00, 0x00, 0x00, 0x02, 0x28, 0x82, 0x00}));  // 2100-02-28
static_assert(decodes({0x00, 0x00, 0x00, 0x02, 0x29, 0x02, 0x00}));  // 2000-02-29
static_assert(decodes({0x00, 0x00, 0x00, 0x03, 0x29, 0x82, 0x04}));  // 2104-02-29
static_assert(!decodes({0x00, 0x00, 0x00, 0x01, 0x29, 0x02, 0x01})); // 2001-02-29
static_assert(encode_time({2199, 12, 31, 2, 23, 59, 58}) ==
              TimeRegs{0x58, 0x59, 0x23, 0x02, 0x31, 0x92, 0x99});
static_assert(encode_time({2026, 2, 28, 6, 7, 8, 9}) ==
              TimeRegs{0x09, 0x08, 0x07, 0x06, 0x28, 0x02, 0x26});

// ---- Alarms -----------------------------------------------------------------

// What an alarm compares, in the order of the public interface's modes.
enum class AlarmMode : uint8_t {
    every_second,
    every_minute,
    match_seconds,
    match_minutes,
    match_hours,
    match_date,
    match_weekday,
};
inline constexpr uint8_t kAlarmModeCount = 7;

struct Alarm {
    AlarmMode mode = AlarmMode::every_second;
    unsigned day = 0; // 1-31 (date) or 1-7 (weekday); 0 when not compared
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// Alarm 1: seconds, minutes, hours, day/date; alarm 2: minutes, hours,
// day/date (it has no seconds register).
using AlarmRegs = std::array<uint8_t, ALARM1_REG_COUNT>;

// How many of seconds, minutes, hours, day are compared (from the seconds
// up) for a mode; alarm 2's count leaves the seconds out.
constexpr int compared_fields(AlarmMode m) {
    switch (m) {
    case AlarmMode::every_second:
    case AlarmMode::every_minute:
        return 0;
    case AlarmMode::match_seconds:
        return 1;
    case AlarmMode::match_minutes:
        return 2;
    case AlarmMode::match_hours:
        return 3;
    case AlarmMode::match_date:
    case AlarmMode::match_weekday:
        return 4;
    }
    return 0;
}

constexpr bool alarm_has_mode(int alarm, AlarmMode m) {
    if (alarm == 1)
        return m != AlarmMode::every_minute;
    return alarm == 2 && m != AlarmMode::every_second && m != AlarmMode::match_seconds;
}

// Whether an alarm's fields are in range for its mode; fields the mode does
// not compare must be 0 (alarm 2's seconds always).
constexpr bool alarm_valid(int alarm, const Alarm &a) {
    if (!alarm_has_mode(alarm, a.mode))
        return false;
    const int n = compared_fields(a.mode);
    const unsigned day_max = a.mode == AlarmMode::match_weekday ? 7U : 31U;
    return (alarm == 1 && n >= 1 ? a.second <= 59 : a.second == 0) &&
           (n >= 2 ? a.minute <= 59 : a.minute == 0) && (n >= 3 ? a.hour <= 23 : a.hour == 0) &&
           (n >= 4 ? a.day >= 1 && a.day <= day_max : a.day == 0);
}

// The registers of a valid alarm, 24-hour hours; a field the mode does not
// compare carries its mask bit (and 0, the day 1). Alarm 2's registers are
// the first three entries (from its minutes register).
constexpr AlarmRegs encode_alarm(int alarm, const Alarm &a) {
    const int n = compared_fields(a.mode);
    const auto field = [n](int index, uint8_t value) {
        return static_cast<uint8_t>(index < n ? value : (ALARM_MASK_BIT | value));
    };
    const bool weekday = a.mode == AlarmMode::match_weekday;
    const auto day_value =
        static_cast<uint8_t>((weekday ? ALARM_DY_DT : 0U) | bcd2(a.day == 0 ? 1U : a.day));
    const AlarmRegs all{field(0, bcd2(a.second)), field(1, bcd2(a.minute)), field(2, bcd2(a.hour)),
                        field(3, day_value)};
    if (alarm == 1)
        return all;
    return AlarmRegs{all[1], all[2], all[3], 0};
}

// The alarm alarm 1 or 2's registers hold (alarm 2: the first three
// entries), or false when the mask bits are no mode of the chip's (a
// compared field above a masked one) or a compared field is out of range.
// Fields not compared decode as 0.
constexpr bool decode_alarm(int alarm, const AlarmRegs &regs, Alarm &out) {
    // The four logical fields seconds, minutes, hours, day; alarm 2 has no
    // seconds register and compares second 00 when its minutes are compared.
    const std::array<uint8_t, 4> f =
        alarm == 1 ? regs : std::array<uint8_t, 4>{0, regs[0], regs[1], regs[2]};
    const int first = alarm == 1 ? 0 : 1;
    int n = first;
    while (n < 4 && (f[static_cast<unsigned>(n)] & ALARM_MASK_BIT) == 0)
        ++n;
    for (int i = n; i < 4; ++i)
        if ((f[static_cast<unsigned>(i)] & ALARM_MASK_BIT) == 0)
            return false;
    // Alarm 2 with its minutes compared matches second 00 as well: the same
    // count as alarm 1's; with nothing compared it fires every minute.
    const int compared = alarm == 2 && n == first ? 0 : n;
    Alarm a{};
    switch (compared) {
    case 0:
        a.mode = alarm == 1 ? AlarmMode::every_second : AlarmMode::every_minute;
        break;
    case 1:
        a.mode = AlarmMode::match_seconds;
        break;
    case 2:
        a.mode = AlarmMode::match_minutes;
        break;
    case 3:
        a.mode = AlarmMode::match_hours;
        break;
    default:
        a.mode = (f[3] & ALARM_DY_DT) != 0 ? AlarmMode::match_weekday : AlarmMode::match_date;
        break;
    }
    const auto strip = [](uint8_t v) { return static_cast<uint8_t>(v & ~ALARM_MASK_BIT); };
    if (alarm == 1 && compared >= 1) {
        const int v = field_checked(strip(f[0]), SECONDS_MASK, 0, 59);
        if (v < 0)
            return false;
        a.second = static_cast<unsigned>(v);
    }
    if (compared >= 2) {
        const int v = field_checked(strip(f[1]), MINUTES_MASK, 0, 59);
        if (v < 0)
            return false;
        a.minute = static_cast<unsigned>(v);
    }
    if (compared >= 3) {
        const int v = hours_decode(strip(f[2]));
        if (v < 0)
            return false;
        a.hour = static_cast<unsigned>(v);
    }
    if (compared >= 4) {
        const uint8_t d = static_cast<uint8_t>(f[3] & ~(ALARM_MASK_BIT | ALARM_DY_DT));
        const int v = a.mode == AlarmMode::match_weekday ? field_checked(d, ALARM_DAY_MASK, 1, 7)
                                                         : field_checked(d, ALARM_DATE_MASK, 1, 31);
        if (v < 0)
            return false;
        a.day = static_cast<unsigned>(v);
    }
    out = a;
    return true;
}

// Round trips and the data sheet's mask patterns.
constexpr bool alarm_round_trip(int alarm, const Alarm &a) {
    Alarm back{};
    return decode_alarm(alarm, encode_alarm(alarm, a), back) && back.mode == a.mode &&
           back.day == a.day && back.hour == a.hour && back.minute == a.minute &&
           back.second == a.second;
}
static_assert(encode_alarm(1, {AlarmMode::every_second, 0, 0, 0, 0}) ==
              AlarmRegs{0x80, 0x80, 0x80, 0x81});
static_assert(encode_alarm(1, {AlarmMode::match_seconds, 0, 0, 0, 30}) ==
              AlarmRegs{0x30, 0x80, 0x80, 0x81});
static_assert(encode_alarm(1, {AlarmMode::match_weekday, 7, 23, 59, 58}) ==
              AlarmRegs{0x58, 0x59, 0x23, 0x47});
static_assert(encode_alarm(2, {AlarmMode::every_minute, 0, 0, 0, 0}) ==
              AlarmRegs{0x80, 0x80, 0x81, 0});
static_assert(encode_alarm(2, {AlarmMode::match_minutes, 0, 0, 15, 0}) ==
              AlarmRegs{0x15, 0x80, 0x81, 0});
static_assert(encode_alarm(2, {AlarmMode::match_date, 31, 12, 0, 0}) ==
              AlarmRegs{0x00, 0x12, 0x31, 0});
static_assert(alarm_round_trip(1, {AlarmMode::match_hours, 0, 7, 6, 5}));
static_assert(alarm_round_trip(1, {AlarmMode::match_date, 29, 0, 0, 1}));
static_assert(alarm_round_trip(2, {AlarmMode::every_minute, 0, 0, 0, 0}));
static_assert(alarm_round_trip(2, {AlarmMode::match_hours, 0, 23, 59, 0}));
static_assert(alarm_round_trip(2, {AlarmMode::match_weekday, 1, 0, 0, 0}));

} // namespace ds3231_encoding
