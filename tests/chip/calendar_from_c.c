/* The calendar and the failure advice as a C program sees them: the test
 * compares these with the C++ results. */
#include "ds3231_advice.h"
#include "ds3231_calendar.h"

int64_t c_days_from_civil(int64_t year, int month, int day) {
    return ds3231_days_from_civil(year, month, day);
}

int c_iso_weekday(int64_t year, int month, int day) { return ds3231_iso_weekday(year, month, day); }

int c_days_in_month(int64_t year, int month) { return ds3231_days_in_month(year, month); }

ds3231_civil_date c_civil_from_days(int64_t days) { return ds3231_civil_from_days(days); }

int c_failure_advice(int err, char *buf, size_t size) {
    return ds3231_failure_advice(err, 1, 0x68, "rtc-ds1307", buf, size);
}
