// DS3231 real-time clock driver: decimal and packed-BCD access to the
// timekeeping and temperature registers, one register per transfer.
#include "DS3231.h"

#include "DEV_Config.h"
#include "ds3231_encoding.h"

#include <cstdio>

namespace {

using namespace ds3231_encoding;

// ---- Values as the operations take and report them -------------------------

constexpr uint16_t kLastYearOf20xx = 0x20FF; // packed years above it set the century bit
constexpr uint16_t kYearBase20xx = 0x2000;
constexpr uint16_t kYearBase21xx = 0x2100;
constexpr uint8_t kHourMode24 = 24; // as DS3231_Read_Hour_Mode reports the modes
constexpr uint8_t kHourModeAm = 0;
constexpr uint8_t kHourModePm = 1;
constexpr uint16_t kModeArg12 = 12; // as DS3231_SET_Hour_Mode takes them
constexpr uint16_t kModeArg24 = 24;
constexpr uint8_t kDialOffset = 0x12;    // 12-hour reads above 0x12 lose 0x12
constexpr unsigned kSettleDelayMs = 100; // temperature conversion wait
constexpr double kDegreesPerQuarter = 0.25;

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
    Write_Reg(REG_YEAR, low_byte(year));
    const uint8_t month = Read_Reg(REG_MONTH);
    if (year > kLastYearOf20xx)
        Write_Reg(REG_MONTH, static_cast<uint8_t>(month | MONTH_CENTURY));
    else
        Write_Reg(REG_MONTH, static_cast<uint8_t>(month & ~MONTH_CENTURY));
}

uint16_t Read_Year_BCD(void) {
    const bool century = (Read_Reg(REG_MONTH) & MONTH_CENTURY) != 0;
    const uint8_t year = Read_Reg(REG_YEAR);
    return static_cast<uint16_t>((century ? kYearBase21xx : kYearBase20xx) + year);
}

void SET_Month_BCD(uint16_t month) {
    const uint8_t reg = Read_Reg(REG_MONTH);
    Write_Reg(REG_MONTH, static_cast<uint8_t>((reg & MONTH_CENTURY) | low_byte(month)));
}

uint16_t Read_Month_BCD(void) { return Read_Reg(REG_MONTH) & MONTH_MASK; }

void SET_Date_BCD(uint16_t date) {
    Write_Reg(REG_DATE, static_cast<uint8_t>(low_byte(date) & DATE_MASK));
}

uint16_t Read_Date_BCD(void) { return Read_Reg(REG_DATE) & DATE_MASK; }

void SET_Time_Hour_BCD(uint16_t hour) {
    if (DS3231_Read_Hour_Mode() == kHourMode24)
        Write_Reg(REG_HOURS, static_cast<uint8_t>(low_byte(hour) & HOURS_24H_MASK));
    else
        Write_Reg(REG_HOURS, hours_register_12h(hour & HOURS_24H_MASK));
}

uint8_t Read_Time_Hour_BCD(void) {
    if (DS3231_Read_Hour_Mode() == kHourMode24)
        return Read_Reg(REG_HOURS) & HOURS_24H_MASK;
    uint8_t dial = Read_Reg(REG_HOURS) & HOURS_12H_MASK;
    if (dial > kDialOffset)
        dial = static_cast<uint8_t>(dial - kDialOffset);
    return dial;
}

void SET_Time_Min_BCD(uint8_t minute) { Write_Reg(REG_MINUTES, minute & MINUTES_MASK); }

uint8_t Read_Time_Min_BCD(void) { return Read_Reg(REG_MINUTES) & MINUTES_MASK; }

void SET_Time_Sec_BCD(uint8_t second) { Write_Reg(REG_SECONDS, second & SECONDS_MASK); }

uint8_t Read_Time_Sec_BCD(void) { return Read_Reg(REG_SECONDS) & SECONDS_MASK; }

void Set_Time_BCD(const uint8_t *value) {
    for (uint8_t reg = 0; reg < TIME_REG_COUNT; ++reg)
        Write_Reg(static_cast<uint8_t>(REG_SECONDS + reg), value[reg]);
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
    Write_Reg(REG_DAY, static_cast<uint8_t>(low_byte(day) & DAY_MASK));
}

uint16_t DS3231_Read_Day(void) { return Read_Reg(REG_DAY) & DAY_MASK; }

void DS3231_SET_Hour_Mode(uint16_t mode) {
    const uint8_t reg = Read_Reg(REG_HOURS);
    if (mode == kModeArg12) {
        Write_Reg(REG_HOURS, static_cast<uint8_t>(reg | HOURS_12H));
        return;
    }
    if (mode != kModeArg24)
        std::printf("Only supp||ts 12 and 24 /r/n");
    // The hour digits and bit 5 stay as they are: the chip's hour is not
    // converted between the modes.
    Write_Reg(REG_HOURS, reg & HOURS_24H_MASK);
}

uint8_t DS3231_Read_Hour_Mode(void) {
    const uint8_t reg = Read_Reg(REG_HOURS);
    if ((reg & HOURS_12H) == 0)
        return kHourMode24;
    return (reg & HOURS_PM) != 0 ? kHourModePm : kHourModeAm;
}

void DS3231_SET_Time(uint8_t hour, uint8_t minute, uint8_t second) {
    const uint8_t bcd_hour = low_byte(DEC_Convert_BCD(hour));
    const uint8_t bcd_minute = low_byte(DEC_Convert_BCD(minute));
    const uint8_t bcd_second = low_byte(DEC_Convert_BCD(second));
    // Seconds first: writing them restarts the chip's second, and the other
    // registers follow within it.
    // Each field operation masks its own value.
    SET_Time_Sec_BCD(bcd_second);
    SET_Time_Min_BCD(bcd_minute);
    SET_Time_Hour_BCD(bcd_hour);
}

void DS3231_Read_Time(DS3231_Time *time) {
    time->hour = low_byte(BCD_Convert_DEC(Read_Time_Hour_BCD()));
    time->minute = low_byte(BCD_Convert_DEC(Read_Time_Min_BCD()));
    time->second = low_byte(BCD_Convert_DEC(Read_Time_Sec_BCD()));
}

float DS3231_Read_Temperature(void) {
    const uint8_t control = Read_Reg(REG_CONTROL);
    Write_Reg(REG_CONTROL, static_cast<uint8_t>(control | CONTROL_CONV));
    // No polling for the end of the conversion: a fixed wait.
    DEV_Delay_ms(kSettleDelayMs);
    const auto whole = static_cast<int8_t>(Read_Reg(REG_TEMP_MSB));
    const unsigned quarters = static_cast<unsigned>(Read_Reg(REG_TEMP_LSB)) >> TEMP_LSB_SHIFT;
    return static_cast<float>(whole + kDegreesPerQuarter * quarters);
}

} // extern "C"
