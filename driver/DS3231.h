/*
 * DS3231 real-time clock driver: the demonstration's register-at-a-time
 * DS3231_* operations over the device access layer (DEV_Config.h).
 *
 * A new program uses ds3231_chip.h instead (same library, a name that
 * differs only by case): a caller-owned handle on any bus, coherent reads,
 * checked values and an error from every call. This interface stays, with
 * its names and its transfers, for the demonstration program clock_demo
 * and the programs written against it.
 *
 * Every operation is a fixed sequence of single-register transfers through
 * I2C_Write_Byte / I2C_Read_Byte on the bus that DEV_I2C_Init opened. The
 * driver keeps no state: date, time and hour mode live in the chip. No
 * operation reports a failure or checks a range; values are cut and masked
 * into their register fields.
 *
 * Each register is one transaction, so reads of several registers are not
 * one snapshot: a carry between them tears the result (23:59:59 can read
 * as 23:00:00). A missing chip reads as whatever the bus delivers.
 *
 * Registers by address: 0x00 seconds, 0x01 minutes, 0x02 hours (bit 6
 * 12-hour mode, bit 5 PM or the 20-hours digit), 0x03 weekday, 0x04 date,
 * 0x05 month (bit 7 century), 0x06 year, 0x0E control (bit 5 CONV),
 * 0x11-0x12 temperature.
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

/* One I2C_Write_Byte of Reg, value. Returns nothing. */
void Write_Reg(uint8_t Reg, uint8_t value);
/* One I2C_Read_Byte of Reg; the byte it delivers. */
uint8_t Read_Reg(uint8_t Reg);

/* ---- Packed BCD (four digits, thousands in bits 15-12) ------------------- */

/* 1000*d3 + 100*d2 + 10*d1 + d0; nibbles are not validated (0xFFFF -> 16665). */
uint16_t BCD_Convert_DEC(uint16_t bcd);
/* The low four decimal digits as packed BCD (12345 -> 0x2345). */
uint16_t DEC_Convert_BCD(uint16_t dec);

/* ---- Field operations in packed BCD -------------------------------------- */

/* W year 0x06 (low byte), R month 0x05, W month 0x05 with the century bit
 * set for years above 0x20FF, cleared otherwise. */
void SET_Year_BCD(uint16_t year);
/* R month 0x05, R year 0x06: 0x2100 + year byte with the century bit, else
 * 0x2000 + it. */
uint16_t Read_Year_BCD(void);
/* R month 0x05, W month 0x05 = (read & century bit) | low byte of month. */
void SET_Month_BCD(uint16_t month);
/* R month 0x05, & 0x1F (bits 7-5, the century bit among them, dropped). */
uint16_t Read_Month_BCD(void);
/* W date 0x04 = low byte & 0x3F. */
void SET_Date_BCD(uint16_t date);
/* R date 0x04, & 0x3F. */
uint16_t Read_Date_BCD(void);
/* R hours 0x02 (hour mode), W hours 0x02. 24-hour mode: hour & 0x3F. 12-hour mode:
 * 0x13-0x23 PM with twelve hours off, 0x12 12 PM, 0x00 12 AM, 0x01-0x11 AM. */
void SET_Time_Hour_BCD(uint16_t hour);
/* R hours 0x02 (hour mode), R hours 0x02: & 0x3F in 24-hour mode; the dial hour
 * (& 0x1F, less 0x12 above 0x12) in 12-hour mode. */
uint8_t Read_Time_Hour_BCD(void);
/* W minutes 0x01 = minute & 0x7F. */
void SET_Time_Min_BCD(uint8_t minute);
/* R minutes 0x01, & 0x7F. */
uint8_t Read_Time_Min_BCD(void);
/* W seconds 0x00 = second & 0x7F. */
void SET_Time_Sec_BCD(uint8_t second);
/* R seconds 0x00, & 0x7F. */
uint8_t Read_Time_Sec_BCD(void);
/* W seconds 0x00 .. W year 0x06 with the seven bytes unchanged, in
 * ascending order: seven transactions. */
void Set_Time_BCD(const uint8_t *value);

/* ---- Decimal operations -------------------------------------------------- */

/* Year (W year 0x06, R month 0x05, W month 0x05), month (R 0x05, W 0x05),
 * date (W date 0x04); each value as packed BCD of its low decimal digits. */
void DS3231_SET_Calendar(uint16_t year, uint16_t month, uint16_t date);
/* Fills year (R month 0x05, R year 0x06), month (R month 0x05), date
 * (R date 0x04), in order: four transactions. */
void DS3231_Read_Calendar(DS3231_Calendar *calendar);
/* W weekday 0x03 = day & 0x07 (a plain number, not BCD). */
void DS3231_SET_Day(uint16_t day);
/* R weekday 0x03, & 0x07. */
uint16_t DS3231_Read_Day(void);
/* R hours 0x02, W hours 0x02: 12 sets bit 6; 24 clears bits 7-6; any other mode prints
 * "Only supp||ts 12 and 24 /r/n" (no line end) and acts as 24. */
void DS3231_SET_Hour_Mode(uint16_t mode);
/* R hours 0x02: 24 in 24-hour mode; in 12-hour mode 1 for PM, 0 for AM. */
uint8_t DS3231_Read_Hour_Mode(void);
/* W seconds 0x00, W minutes 0x01, R hours 0x02 + W hours 0x02, each value
 * as packed BCD masked into its field (SET_Time_*_BCD). */
void DS3231_SET_Time(uint8_t hour, uint8_t minute, uint8_t second);
/* Fills hour (R hours 0x02 twice), minute (R minutes 0x01), second
 * (R seconds 0x00), in order: four transactions. */
void DS3231_Read_Time(DS3231_Time *time);
/* R control 0x0E, W control 0x0E with CONV set, DEV_Delay_ms(100), R
 * temperature 0x11, R 0x12:
 * whole degrees (signed) + 0.25 * quarters, -128.00 to +127.75. */
float DS3231_Read_Temperature(void);

#ifdef __cplusplus
}
#endif

#endif
