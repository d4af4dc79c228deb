/*
 * DS3231 real-time clock driver.
 *
 * Every operation is a fixed sequence of single-register transfers through
 * I2C_Write_Byte / I2C_Read_Byte on the bus that DEV_I2C_Init opened. The
 * driver keeps no state: date, time and hour mode live in the chip. No
 * operation reports a failure or checks a range; values are cut and masked
 * into their register fields.
 */
#ifndef DS3231_H
#define DS3231_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t year;  /* 2000-2199 */
    uint16_t month; /* 1-12 */
    uint16_t date;  /* 1-31 */
} DS3231_Calendar;

typedef struct {
    uint8_t hour; /* 0-23, or the dial hour 1-12 in 12-hour mode */
    uint8_t minute;
    uint8_t second;
} DS3231_Time;

/* ---- Register access ----------------------------------------------------- */

/* One I2C_Write_Byte of Reg, value. */
void Write_Reg(uint8_t Reg, uint8_t value);
/* One I2C_Read_Byte of Reg; the byte it delivers. */
uint8_t Read_Reg(uint8_t Reg);

/* ---- Packed BCD (four digits, thousands in bits 15-12) ------------------- */

/* 1000*d3 + 100*d2 + 10*d1 + d0; nibbles are not validated (0xFFFF -> 16665). */
uint16_t BCD_Convert_DEC(uint16_t bcd);
/* The low four decimal digits as packed BCD (12345 -> 0x2345). */
uint16_t DEC_Convert_BCD(uint16_t dec);

/* ---- Field operations in packed BCD -------------------------------------- */

/* W 0x06 (low byte), R 0x05, W 0x05 with the century bit set for years
 * above 0x20FF, cleared otherwise. */
void SET_Year_BCD(uint16_t year);
/* R 0x05, R 0x06: 0x2100 + year byte with the century bit, else 0x2000 + it. */
uint16_t Read_Year_BCD(void);
/* R 0x05, W 0x05 = (read & century bit) | low byte of month. */
void SET_Month_BCD(uint16_t month);
/* R 0x05, & 0x1F. */
uint16_t Read_Month_BCD(void);
/* W 0x04 = low byte & 0x3F. */
void SET_Date_BCD(uint16_t date);
/* R 0x04, & 0x3F. */
uint16_t Read_Date_BCD(void);
/* R 0x02 (hour mode), W 0x02. 24-hour mode: hour & 0x3F. 12-hour mode:
 * 0x13-0x23 PM with twelve hours off, 0x12 12 PM, 0x00 12 AM, 0x01-0x11 AM. */
void SET_Time_Hour_BCD(uint16_t hour);
/* R 0x02 (hour mode), R 0x02: & 0x3F in 24-hour mode; the dial hour
 * (& 0x1F, less 0x12 above 0x12) in 12-hour mode. */
uint8_t Read_Time_Hour_BCD(void);
/* W 0x01 = minute & 0x7F. */
void SET_Time_Min_BCD(uint8_t minute);
/* R 0x01, & 0x7F. */
uint8_t Read_Time_Min_BCD(void);
/* W 0x00 = second & 0x7F. */
void SET_Time_Sec_BCD(uint8_t second);
/* R 0x00, & 0x7F. */
uint8_t Read_Time_Sec_BCD(void);
/* W 0x00 .. W 0x06 with the seven bytes unchanged, in ascending order. */
void Set_Time_BCD(const uint8_t *value);

/* ---- Decimal operations -------------------------------------------------- */

/* Year (W 0x06, R 0x05, W 0x05), month (R 0x05, W 0x05), date (W 0x04). */
void DS3231_SET_Calendar(uint16_t year, uint16_t month, uint16_t date);
/* Fills year (R 0x05, R 0x06), month (R 0x05), date (R 0x04), in order. */
void DS3231_Read_Calendar(DS3231_Calendar *calendar);
/* W 0x03 = day & 0x07 (a plain number, not BCD). */
void DS3231_SET_Day(uint16_t day);
/* R 0x03, & 0x07. */
uint16_t DS3231_Read_Day(void);
/* R 0x02, W 0x02: 12 sets bit 6; 24 clears bits 7-6; any other mode prints
 * "Only supp||ts 12 and 24 /r/n" (no line end) and acts as 24. */
void DS3231_SET_Hour_Mode(uint16_t mode);
/* R 0x02: 24 in 24-hour mode; in 12-hour mode 1 for PM, 0 for AM. */
uint8_t DS3231_Read_Hour_Mode(void);
/* W 0x00 (second), W 0x01 (minute), R 0x02 + W 0x02 (hour). */
void DS3231_SET_Time(uint8_t hour, uint8_t minute, uint8_t second);
/* Fills hour (R 0x02, R 0x02), minute (R 0x01), second (R 0x00), in order. */
void DS3231_Read_Time(DS3231_Time *time);
/* R 0x0E, W 0x0E with CONV set, DEV_Delay_ms(100), R 0x11, R 0x12:
 * whole degrees (signed) + 0.25 * quarters, -128.00 to +127.75. */
float DS3231_Read_Temperature(void);

#ifdef __cplusplus
}
#endif

#endif
