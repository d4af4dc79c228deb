/*
 * The proleptic Gregorian calendar as the chip library and its programs
 * count it: leap years, the days of a month, the ISO weekday of a date and
 * days since 1970-01-01 (the Unix epoch) in both directions. Pure
 * functions, defined here so that C and C++ programs use the same code
 * (static inline in C, constexpr in C++); no state, no errors to report:
 * out-of-range arguments give 0 where a function says so.
 *
 * The chip itself counts every year divisible by 4 as a leap year, which
 * agrees with this calendar from 2000 to 2099 only; ds3231_chip.h says what
 * the library makes of the chip's 2100-02-29.
 *
 * The emulated board keeps a calendar of its own on purpose: a model that
 * shared this code could not catch its mistakes.
 */
#ifndef DS3231_CALENDAR_H
#define DS3231_CALENDAR_H

#include <stdint.h>

#ifdef __cplusplus
#define DS3231_CALENDAR_FN constexpr inline
#else
#define DS3231_CALENDAR_FN static inline
#endif

/* 1 when year is a leap year (divisible by 4, and not by 100 unless by
 * 400), else 0. */
DS3231_CALENDAR_FN int ds3231_is_leap_year(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

/* Days of month (1-12) in year: 28-31; 0 for a month outside 1-12. */
DS3231_CALENDAR_FN int ds3231_days_in_month(int64_t year, int month) {
    const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && ds3231_is_leap_year(year) != 0 ? 29 : days[month - 1];
}

/* 1 when day is a day of month in year, else 0. */
DS3231_CALENDAR_FN int ds3231_date_valid(int64_t year, int month, int day) {
    return day >= 1 && day <= ds3231_days_in_month(year, month) ? 1 : 0;
}

/* Days from 1970-01-01 to year-month-day (negative before it), for a valid
 * date. */
DS3231_CALENDAR_FN int64_t ds3231_days_from_civil(int64_t year, int month, int day) {
    /* Years counted from March, so that the leap day ends the year. */
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;                          /* 0-399 */
    const int64_t month_from_march = month > 2 ? month - 3 : month + 9; /* 0-11 */
    const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

/* A date of the calendar. */
typedef struct ds3231_civil_date {
    int64_t year;
    int month; /* 1-12 */
    int day;   /* 1-31 */
} ds3231_civil_date;

/* The date days after 1970-01-01 (before it when negative). */
DS3231_CALENDAR_FN ds3231_civil_date ds3231_civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097; /* 0-146096 */
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    ds3231_civil_date date = {0, 1, 1};
    date.year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    date.month = month;                                            /* 1-12: fits */
    date.day = day_of_year - (153 * month_from_march + 2) / 5 + 1; /* 1-31 */
    return date;
}

/* ISO weekday (Monday = 1 .. Sunday = 7) of the day days after 1970-01-01,
 * a Thursday. */
DS3231_CALENDAR_FN int ds3231_weekday_of_days(int64_t days) {
    const int64_t from_monday = ((days % 7) + 7 + 3) % 7;
    return from_monday + 1; /* 1-7 */
}

/* ISO weekday (Monday = 1 .. Sunday = 7) of a date; 0 when the date is not
 * valid. */
DS3231_CALENDAR_FN int ds3231_iso_weekday(int64_t year, int month, int day) {
    if (ds3231_date_valid(year, month, day) == 0)
        return 0;
    return ds3231_weekday_of_days(ds3231_days_from_civil(year, month, day));
}

#undef DS3231_CALENDAR_FN

#endif
