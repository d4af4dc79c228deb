/* Seconds since the epoch of the DS3231's seven time registers (24-hour
 * mode): one reading for the benchmark's C and C++ sides alike. */
#ifndef BENCH_TIME_REGISTERS_H
#define BENCH_TIME_REGISTERS_H

#include <string.h>
#include <time.h>

static inline int time_registers_bcd(unsigned v) { return (v >> 4) * 10 + (v & 0x0F); }

/* 1 and *seconds set when the registers hold a 24-hour date and time, 0
 * otherwise. */
static inline int time_registers_seconds(const unsigned r[7], long long *seconds) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_sec = time_registers_bcd(r[0] & 0x7F);
    tm.tm_min = time_registers_bcd(r[1] & 0x7F);
    tm.tm_hour = time_registers_bcd(r[2] & 0x3F);
    tm.tm_mday = time_registers_bcd(r[4] & 0x3F);
    tm.tm_mon = time_registers_bcd(r[5] & 0x1F) - 1;
    tm.tm_year = 100 + time_registers_bcd(r[6]) + ((r[5] & 0x80) != 0 ? 100 : 0);
    if ((r[2] & 0x40) != 0 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1)
        return 0;
    *seconds = timegm(&tm);
    return 1;
}

#endif
