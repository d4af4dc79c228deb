// DS3231 real-time clock driver: decimal and packed-BCD access to the
// timekeeping and temperature registers, one register per transfer.
#include "DS3231.h"

#include "DEV_Config.h"

#include <cstdio>

namespace {

// ---- Register map ----------------------------------------------------------

constexpr uint8_t DS3231_REG_SECONDS = 0x00;
constexpr uint8_t DS3231_SECONDS_MASK = 0x7F;

constexpr uint8_t DS3231_REG_MINUTES = 0x01;
constexpr uint8_t DS3231_MINUTES_MASK = 0x7F;

constexpr uint8_t DS3231_REG_HOURS = 0x02;
constexpr uint8_t DS3231_HOURS_12H = 0x40;      // 1 = 12-hour mode
constexpr uint8_t DS3231_HOURS_PM = 0x20;       // 12-hour: PM; 24-hour: the 20-hours digit
constexpr uint8_t DS3231_HOURS_24H_MASK = 0x3F; // BCD 00-23; also clears both mode bits
constexpr uint8_t DS3231_HOURS_12H_MASK = 0x1F; // BCD 01-12 on the dial

constexpr uint8_t DS3231_REG_DAY = 0x03;
constexpr uint8_t DS3231_DAY_MASK = 0x07;

constexpr uint8_t DS3231_REG_DATE = 0x04;
constexpr uint8_t DS3231_DATE_MASK = 0x3F;

constexpr uint8_t DS3231_REG_MONTH = 0x05;
constexpr uint8_t DS3231_MONTH_CENTURY = 0x80; // 1 = years 2100-2199
constexpr uint8_t DS3231_MONTH_MASK = 0x1F;

constexpr uint8_t DS3231_REG_YEAR = 0x06;

constexpr uint8_t DS3231_REG_CONTROL = 0x0E;
constexpr uint8_t DS3231_CONTROL_CONV = 0x20; // starts a temperature conversion

constexpr uint8_t DS3231_REG_TEMP_MSB = 0x11; // whole degrees, two's complement
constexpr uint8_t DS3231_REG_TEMP_LSB = 0x12;
constexpr unsigned DS3231_TEMP_LSB_SHIFT = 6; // bits 7-6: quarter degrees

constexpr uint8_t DS3231_TIME_REG_COUNT = 7; // seconds (0x00) .. year (0x06)

// ---- Values ----------------------------------------------------------------

constexpr uint16_t kLastYearOf20xx = 0x20FF; // packed years above it set the century bit
constexpr uint16_t kYearBase20xx = 0x2000;
constexpr uint16_t kYearBase21xx = 0x2100;
constexpr uint8_t kHourMode24 = 24; // as DS3231_Read_Hour_Mode reports the modes
constexpr uint8_t kHourModeAm = 0;
constexpr uint8_t kHourModePm = 1;
constexpr uint16_t kModeArg12 = 12; // as DS3231_SET_Hour_Mode takes them
constexpr uint16_t kModeArg24 = 24;
constexpr uint8_t kDialOffset = 0x12; // 12-hour reads above 0x12 lose 0x12
constexpr uint16_t kHoursPerHalfDay = 12;
constexpr unsigned kSettleDelayMs = 100; // temperature conversion wait
constexpr double kDegreesPerQuarter = 0.25;

constexpr uint8_t low_byte(uint16_t v) { return static_cast<uint8_t>(v & 0xFFU); }

// ---- Packed BCD ------------------------------------------------------------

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
    return static_cast<uint8_t>(DS3231_HOURS_12H | (pm ? DS3231_HOURS_PM : 0U) |
                                (low_byte(dec_to_bcd(dial)) & DS3231_HOURS_12H_MASK));
}

static_assert(hours_register_12h(0x00) == 0x52); // 12 AM
static_assert(hours_register_12h(0x01) == 0x41);
static_assert(hours_register_12h(0x11) == 0x51);
static_assert(hours_register_12h(0x12) == 0x72); // 12 PM
static_assert(hours_register_12h(0x13) == 0x61);
static_assert(hours_register_12h(0x23) == 0x71);

} // namespace

extern "C" {

// ---- Register access -------------------------------------------------------

void Write_Reg(uint8_t Reg, uint8_t value) { I2C_Write_Byte(Reg, value); }

uint8_t Read_Reg(uint8_t Reg) { return I2C_Read_Byte(Reg); }

// ---- Packed BCD ------------------------------------------------------------

uint16_t BCD_Convert_DEC(uint16_t bcd) { return bcd_to_dec(bcd); }

uint16_t DEC_Convert_BCD(uint16_t dec) { return dec_to_bcd(dec); }

// ---- Field operations in packed BCD ----------------------------------------

void SET_Year_BCD(uint16_t year) {
    Write_Reg(DS3231_REG_YEAR, low_byte(year));
    const uint8_t month = Read_Reg(DS3231_REG_MONTH);
    if (year > kLastYearOf20xx)
        Write_Reg(DS3231_REG_MONTH, static_cast<uint8_t>(month | DS3231_MONTH_CENTURY));
    else
        Write_Reg(DS3231_REG_MONTH, static_cast<uint8_t>(month & ~DS3231_MONTH_CENTURY));
}

uint16_t Read_Year_BCD(void) {
    const bool century = (Read_Reg(DS3231_REG_MONTH) & DS3231_MONTH_CENTURY) != 0;
    const uint8_t year = Read_Reg(DS3231_REG_YEAR);
    return static_cast<uint16_t>((century ? kYearBase21xx : kYearBase20xx) + year);
}

void SET_Month_BCD(uint16_t month) {
    const uint8_t reg = Read_Reg(DS3231_REG_MONTH);
    Write_Reg(DS3231_REG_MONTH,
              static_cast<uint8_t>((reg & DS3231_MONTH_CENTURY) | low_byte(month)));
}

uint16_t Read_Month_BCD(void) { return Read_Reg(DS3231_REG_MONTH) & DS3231_MONTH_MASK; }

void SET_Date_BCD(uint16_t date) {
    Write_Reg(DS3231_REG_DATE, static_cast<uint8_t>(low_byte(date) & DS3231_DATE_MASK));
}

uint16_t Read_Date_BCD(void) { return Read_Reg(DS3231_REG_DATE) & DS3231_DATE_MASK; }

void SET_Time_Hour_BCD(uint16_t hour) {
    if (DS3231_Read_Hour_Mode() == kHourMode24)
        Write_Reg(DS3231_REG_HOURS, static_cast<uint8_t>(low_byte(hour) & DS3231_HOURS_24H_MASK));
    else
        Write_Reg(DS3231_REG_HOURS, hours_register_12h(hour & DS3231_HOURS_24H_MASK));
}

uint8_t Read_Time_Hour_BCD(void) {
    if (DS3231_Read_Hour_Mode() == kHourMode24)
        return Read_Reg(DS3231_REG_HOURS) & DS3231_HOURS_24H_MASK;
    uint8_t dial = Read_Reg(DS3231_REG_HOURS) & DS3231_HOURS_12H_MASK;
    if (dial > kDialOffset)
        dial = static_cast<uint8_t>(dial - kDialOffset);
    return dial;
}

void SET_Time_Min_BCD(uint8_t minute) {
    Write_Reg(DS3231_REG_MINUTES, minute & DS3231_MINUTES_MASK);
}

uint8_t Read_Time_Min_BCD(void) { return Read_Reg(DS3231_REG_MINUTES) & DS3231_MINUTES_MASK; }

void SET_Time_Sec_BCD(uint8_t second) {
    Write_Reg(DS3231_REG_SECONDS, second & DS3231_SECONDS_MASK);
}

uint8_t Read_Time_Sec_BCD(void) { return Read_Reg(DS3231_REG_SECONDS) & DS3231_SECONDS_MASK; }

void Set_Time_BCD(const uint8_t *value) {
    for (uint8_t reg = 0; reg < DS3231_TIME_REG_COUNT; ++reg)
        Write_Reg(static_cast<uint8_t>(DS3231_REG_SECONDS + reg), value[reg]);
}

// ---- Decimal operations ----------------------------------------------------

void DS3231_SET_Calendar(uint16_t year, uint16_t month, uint16_t date) {
    SET_Year_BCD(DEC_Convert_BCD(year));
    SET_Month_BCD(DEC_Convert_BCD(month));
    SET_Date_BCD(DEC_Convert_BCD(date));
}

void DS3231_Read_Calendar(DS3231_Calendar *calendar) {
    calendar->year = BCD_Convert_DEC(Read_Year_BCD());
    calendar->month = BCD_Convert_DEC(Read_Month_BCD());
    calendar->date = BCD_Convert_DEC(Read_Date_BCD());
}

void DS3231_SET_Day(uint16_t day) {
    Write_Reg(DS3231_REG_DAY, static_cast<uint8_t>(low_byte(day) & DS3231_DAY_MASK));
}

uint16_t DS3231_Read_Day(void) { return Read_Reg(DS3231_REG_DAY) & DS3231_DAY_MASK; }

void DS3231_SET_Hour_Mode(uint16_t mode) {
    const uint8_t reg = Read_Reg(DS3231_REG_HOURS);
    if (mode == kModeArg12) {
        Write_Reg(DS3231_REG_HOURS, static_cast<uint8_t>(reg | DS3231_HOURS_12H));
        return;
    }
    if (mode != kModeArg24)
        std::printf("Only supp||ts 12 and 24 /r/n");
    // The hour digits and bit 5 stay as they are: the chip's hour is not
    // converted between the modes.
    Write_Reg(DS3231_REG_HOURS, reg & DS3231_HOURS_24H_MASK);
}

uint8_t DS3231_Read_Hour_Mode(void) {
    const uint8_t reg = Read_Reg(DS3231_REG_HOURS);
    if ((reg & DS3231_HOURS_12H) == 0)
        return kHourMode24;
    return (reg & DS3231_HOURS_PM) != 0 ? kHourModePm : kHourModeAm;
}

void DS3231_SET_Time(uint8_t hour, uint8_t minute, uint8_t second) {
    const uint8_t bcd_hour = low_byte(DEC_Convert_BCD(hour));
    const uint8_t bcd_minute = low_byte(DEC_Convert_BCD(minute));
    const uint8_t bcd_second = low_byte(DEC_Convert_BCD(second));
    // Seconds first: writing them restarts the chip's second, and the other
    // registers follow within it.
    SET_Time_Sec_BCD(bcd_second & DS3231_SECONDS_MASK);
    SET_Time_Min_BCD(bcd_minute & DS3231_MINUTES_MASK);
    SET_Time_Hour_BCD(bcd_hour & DS3231_HOURS_24H_MASK);
}

void DS3231_Read_Time(DS3231_Time *time) {
    time->hour = low_byte(BCD_Convert_DEC(Read_Time_Hour_BCD()));
    time->minute = low_byte(BCD_Convert_DEC(Read_Time_Min_BCD()));
    time->second = low_byte(BCD_Convert_DEC(Read_Time_Sec_BCD()));
}

float DS3231_Read_Temperature(void) {
    const uint8_t control = Read_Reg(DS3231_REG_CONTROL);
    Write_Reg(DS3231_REG_CONTROL, static_cast<uint8_t>(control | DS3231_CONTROL_CONV));
    // No polling for the end of the conversion: a fixed wait.
    DEV_Delay_ms(kSettleDelayMs);
    const auto whole = static_cast<int8_t>(Read_Reg(DS3231_REG_TEMP_MSB));
    const unsigned quarters =
        static_cast<unsigned>(Read_Reg(DS3231_REG_TEMP_LSB)) >> DS3231_TEMP_LSB_SHIFT;
    return static_cast<float>(whole + kDegreesPerQuarter * quarters);
}

} // extern "C"
