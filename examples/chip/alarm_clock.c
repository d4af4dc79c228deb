/*
 * alarm_clock: the DS3231 through its chip handle. Reads the chip's time
 * and its lost-power flag (and sets the time from the system clock when
 * the chip lost power), sets alarm 1 a few seconds ahead and waits for its
 * flag.
 *
 *   alarm_clock [BUS [SECONDS]]   BUS: /dev/i2c-BUS (default 0),
 *                                 SECONDS: 1 to 3600 (default 5)
 *
 * Exits with 0 when the alarm fired, 1 when an operation failed or the
 * flag did not come within SECONDS + 5 s, 2 on a bad argument.
 */
#define _POSIX_C_SOURCE 200809L /* gmtime_r, clock_gettime, nanosleep */

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ds3231_chip.h"
#include "i2c_bus.h"

enum { DEFAULT_SECONDS = 5, MAX_SECONDS = 3600, GRACE_SECONDS = 5, POLL_MS = 100 };

static int number(const char *s, long max, long *out) {
    char *end = NULL;
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > max)
        return -1;
    *out = v;
    return 0;
}

static int fail(const char *what, int rc) {
    fprintf(stderr, "alarm_clock: %s: %s\n", what, strerror(-rc));
    return 1;
}

static void print_time(const char *what, const ds3231_datetime *t) {
    printf("%s %04u-%02u-%02u %02u:%02u:%02u\n", what, (unsigned)t->year, (unsigned)t->month,
           (unsigned)t->day, (unsigned)t->hour, (unsigned)t->minute, (unsigned)t->second);
}

static double monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The chip's time from the system clock (UTC). */
static int set_from_system_clock(ds3231_chip *chip) {
    const time_t now = time(NULL);
    struct tm utc;
    if (gmtime_r(&now, &utc) == NULL)
        return -EOVERFLOW;
    const ds3231_datetime t = {(uint16_t)(utc.tm_year + 1900),
                               (uint8_t)(utc.tm_mon + 1),
                               (uint8_t)utc.tm_mday,
                               0, /* the library computes the weekday */
                               (uint8_t)utc.tm_hour,
                               (uint8_t)utc.tm_min,
                               (uint8_t)utc.tm_sec};
    return ds3231_set_time(chip, &t); /* clears the lost-power flag too */
}

static int wait_for_alarm(ds3231_chip *chip, long seconds) {
    ds3231_datetime now;
    int rc = ds3231_read_time(chip, &now);
    if (rc != 0)
        return fail("read the time", rc);
    print_time("chip time", &now);

    /* Alarm 1 on hour, minute and second: the next time of day that
     * matches is `seconds` ahead (less than a day). */
    const long at = (now.hour * 3600L + now.minute * 60L + now.second + seconds) % 86400L;
    const ds3231_alarm alarm = {DS3231_ALARM_MATCH_HOURS, 0, (uint8_t)(at / 3600),
                                (uint8_t)(at / 60 % 60), (uint8_t)(at % 60)};
    if ((rc = ds3231_set_alarm(chip, 1, &alarm)) != 0)
        return fail("set alarm 1", rc);
    /* A flag left from an earlier match would end the wait at once. */
    if ((rc = ds3231_clear_alarm(chip, 1)) != 0)
        return fail("clear alarm 1", rc);
    /* INT/SQW goes low with the flag, for a program that waits on the pin. */
    if ((rc = ds3231_enable_alarm(chip, 1, 1)) != 0)
        return fail("enable alarm 1", rc);
    printf("alarm 1 at %02u:%02u:%02u\n", (unsigned)alarm.hour, (unsigned)alarm.minute,
           (unsigned)alarm.second);
    fflush(stdout);

    const double deadline = monotonic_seconds() + (double)(seconds + GRACE_SECONDS);
    int fired = 0;
    while ((rc = ds3231_alarm_fired(chip, 1, &fired)) == 0 && !fired &&
           monotonic_seconds() < deadline) {
        const struct timespec pause = {0, POLL_MS * 1000000L};
        nanosleep(&pause, NULL);
    }
    if (rc != 0)
        return fail("read the alarm flag", rc);
    int status = 0;
    if (fired) {
        if ((rc = ds3231_read_time(chip, &now)) != 0)
            return fail("read the time", rc);
        print_time("alarm 1 fired, chip time", &now);
    } else {
        fprintf(stderr, "alarm_clock: alarm 1 did not fire\n");
        status = 1;
    }
    /* Leave the chip as it was found: interrupt off, flag clear. */
    if ((rc = ds3231_enable_alarm(chip, 1, 0)) != 0 || (rc = ds3231_clear_alarm(chip, 1)) != 0)
        return fail("clear alarm 1", rc);
    return status;
}

int main(int argc, char **argv) {
    long bus_number = 0;
    long seconds = DEFAULT_SECONDS;
    if (argc > 3 || (argc > 1 && number(argv[1], INT32_MAX, &bus_number) != 0) ||
        (argc > 2 && (number(argv[2], MAX_SECONDS, &seconds) != 0 || seconds == 0))) {
        fprintf(stderr, "usage: %s [BUS [SECONDS]]   (SECONDS 1 to %d)\n", argv[0], MAX_SECONDS);
        return 2;
    }

    i2c_bus bus = I2C_BUS_CLOSED;
    int rc = i2c_bus_open(&bus, (uint32_t)bus_number);
    if (rc != 0)
        return fail("open the bus", rc);
    ds3231_chip chip;
    int status = 0;
    int lost = 0;
    if ((rc = ds3231_open(&chip, &bus, DS3231_DEFAULT_ADDRESS, 0)) != 0)
        status = fail("open the chip", rc);
    else if ((rc = ds3231_lost_power(&chip, &lost)) != 0)
        status = fail("read the lost-power flag", rc);
    else {
        printf("lost power: %s\n", lost ? "yes" : "no");
        if (lost) {
            printf("setting the chip from the system clock\n");
            if ((rc = set_from_system_clock(&chip)) != 0)
                status = fail("set the time", rc);
        }
        if (status == 0)
            status = wait_for_alarm(&chip, seconds);
    }
    (void)i2c_bus_close(&bus);
    return status;
}
