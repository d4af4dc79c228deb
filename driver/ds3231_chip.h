/*
 * The DS3231 real-time clock as a handle on an I2C bus handle: coherent
 * date and time, status and control, both alarms, the aging offset and the
 * temperature.
 *
 * This is the chip interface for a new program (link libds3231, or
 * ClockDemo::ds3231 in CMake): every call checks its arguments, reports
 * errors, reads the time in one coherent transaction and needs nothing
 * but an open bus handle. DS3231.h, whose name differs only by case, is the
 * older register-at-a-time DS3231_* interface over the device access
 * layer's global bus; it stays for the demonstration program and the
 * programs written against it, and reports no errors.
 *
 * The handle is the caller's (no heap, no state in the library); it refers
 * to an open i2c_bus, which must stay open while the chip handle is used.
 * Several chip handles may share one bus; each transfer selects its chip's
 * address first when the bus has another one selected.
 *
 * Every call returns 0 or a negative errno value; the library never prints
 * and never ends the process. Failures from the bus come up as they are
 * (-ENXIO: no chip answered, -EIO: a short transfer, -EBUSY: a kernel
 * driver holds the address, ...). Bad arguments give -EINVAL before any
 * transfer, so nothing is written. Register contents that are not what the
 * chip can hold (not BCD, out of range, such as the 0xFF of a floating
 * bus) give -EBADMSG and fill nothing.
 *
 * Register changes are read-modify-write of one register and touch only
 * the bits they name. The alarm flags A1F and A2F, and OSF, are cleared
 * only when named: the chip ignores a 1 written to them, so an alarm that
 * fires during a change is never lost.
 */
#ifndef DS3231_CHIP_H
#define DS3231_CHIP_H

#include <stdint.h>

#include "ds3231_calendar.h"
#include "i2c_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The chip's bus address (it has no other). */
#define DS3231_DEFAULT_ADDRESS 0x68u

/* ---- Registers and their bits -------------------------------------------- */

#define DS3231_REG_SECONDS 0x00u /* time: 0x00-0x06, seconds .. year */
#define DS3231_REG_ALARM1 0x07u  /* alarm 1: 0x07-0x0A, seconds .. day/date */
#define DS3231_REG_ALARM2 0x0Bu  /* alarm 2: 0x0B-0x0D, minutes .. day/date */
#define DS3231_REG_CONTROL 0x0Eu
#define DS3231_REG_STATUS 0x0Fu
#define DS3231_REG_AGING 0x10u
#define DS3231_REG_TEMP_MSB 0x11u /* and 0x12, the quarters */
#define DS3231_REG_COUNT 0x13u

/* Control register (0x0E). */
#define DS3231_CONTROL_EOSC 0x80u  /* 1: the oscillator stops on battery */
#define DS3231_CONTROL_BBSQW 0x40u /* 1: square wave on battery too */
#define DS3231_CONTROL_CONV 0x20u  /* 1: a temperature conversion runs */
#define DS3231_CONTROL_RS2 0x10u
#define DS3231_CONTROL_RS1 0x08u
#define DS3231_CONTROL_INTCN 0x04u /* 1: INT/SQW is the alarm interrupt */
#define DS3231_CONTROL_A2IE 0x02u
#define DS3231_CONTROL_A1IE 0x01u
/* The square-wave rates, the RS2/RS1 field (with INTCN = 0). */
#define DS3231_RATE_1HZ 0x00u
#define DS3231_RATE_1024HZ DS3231_CONTROL_RS1
#define DS3231_RATE_4096HZ DS3231_CONTROL_RS2
#define DS3231_RATE_8192HZ (DS3231_CONTROL_RS2 | DS3231_CONTROL_RS1)
#define DS3231_RATE_MASK (DS3231_CONTROL_RS2 | DS3231_CONTROL_RS1)

/* Status register (0x0F). */
#define DS3231_STATUS_OSF 0x80u     /* the oscillator stopped: the time is not valid */
#define DS3231_STATUS_EN32KHZ 0x08u /* 1: the 32 kHz output runs */
#define DS3231_STATUS_BSY 0x04u     /* a conversion is running (read-only) */
#define DS3231_STATUS_A2F 0x02u     /* alarm 2 matched */
#define DS3231_STATUS_A1F 0x01u     /* alarm 1 matched */

/* ---- The handle ---------------------------------------------------------- */

/* ds3231_open flag: select the address with I2C_BUS_FORCE (see i2c_bus.h). */
#define DS3231_OPEN_FORCE 0x1u

/* The fields are the library's: fill the handle with ds3231_open and
 * change it through the calls below only. */
typedef struct ds3231_chip {
    i2c_bus *bus;
    uint8_t address;
    uint8_t wrote;         /* see ds3231_wrote */
    uint32_t select_flags; /* i2c_bus_select flags of every selection */
    int cancel_fd;         /* see ds3231_set_cancel_fd; -1: none */
} ds3231_chip;

/* Fills the handle for the chip at address (0 means DS3231_DEFAULT_ADDRESS)
 * on an open bus and selects that address, with no cancel descriptor. No
 * transfer: a missing chip shows at the first operation (-ENXIO). -EINVAL
 * for a NULL pointer, an address above 0x7F or an unknown flag; errors of
 * i2c_bus_select (-EBUSY: a kernel driver holds the address; ask with
 * DS3231_OPEN_FORCE). */
int ds3231_open(ds3231_chip *chip, i2c_bus *bus, uint8_t address, uint32_t flags);

/* Names a descriptor that cancels the handle's waits (the conversion waits
 * of ds3231_convert_temperature and ds3231_set_aging): when fd becomes
 * readable (or hangs up) during a wait, the call returns -EINTR. The
 * descriptor stays the caller's: the library only polls it, never reads,
 * writes or closes it, so one that stays readable cancels every later wait
 * until the caller drains it. An eventfd or a pipe written from a signal
 * handler, or a signalfd, fit. -1 (what ds3231_open sets) means none.
 * -EINVAL for a NULL handle or fd below -1, -EBADF when fd is not open;
 * the handle keeps its previous descriptor then. No transfer. */
int ds3231_set_cancel_fd(ds3231_chip *chip, int fd);

/* 1 when the last call on the handle may have changed the chip: it made a
 * write transfer that went through, or that failed after its bytes may
 * have begun to reach the chip (any error but -ENXIO and the bus handle's
 * refusals before a transfer). This is also 1 when that call then failed in
 * a later step (ds3231_set_time clearing OSF, ds3231_set_aging's
 * conversion): the value was written, the follow-up is what failed. 0 when
 * the last call changed nothing, whatever it returned. */
int ds3231_wrote(const ds3231_chip *chip);

/* ---- Date and time ------------------------------------------------------- */

typedef struct ds3231_datetime {
    uint16_t year;   /* 2000-2199 */
    uint8_t month;   /* 1-12 */
    uint8_t day;     /* 1-31, within the month */
    uint8_t weekday; /* 1-7, Monday = 1; to set: 0 computes it from the date */
    uint8_t hour;    /* 0-23 */
    uint8_t minute;  /* 0-59 */
    uint8_t second;  /* 0-59 */
} ds3231_datetime;

/* Reads seconds .. year (0x00-0x06) in one transaction: a coherent
 * snapshot, which no carry can tear. The century bit gives 2100-2199;
 * 12-hour mode is decoded to 0-23. -EBADMSG (nothing filled) when a field
 * is not BCD or out of its range, or the day is past the month's end in
 * the Gregorian calendar (ds3231_calendar.h). The chip counts 2100 as a
 * leap year; its 2100-02-29 is no date and reads as -EBADMSG, as
 * ds3231_set_time refuses it with -EINVAL. */
int ds3231_read_time(ds3231_chip *chip, ds3231_datetime *out);

/* Writes seconds .. year (0x00-0x06) in one transaction starting at the
 * seconds register (the chip restarts its second there), in 24-hour mode,
 * with the century bit for 2100-2199 and the weekday computed from the date
 * when dt->weekday is 0. Then clears OSF (status 0x0F, read and, when set,
 * written with OSF 0): the time is valid again. -EINVAL (nothing written)
 * for a field out of range or a day past the month's end (2100 is not a
 * leap year). When clearing OSF fails, the time is set but OSF may still
 * say it is not valid: the error comes back with ds3231_wrote 1. */
int ds3231_set_time(ds3231_chip *chip, const ds3231_datetime *dt);

/* The bits of ds3231_set_time's write from its START to the end of the
 * seconds byte, when the chip's second restarts: the address, the register
 * and the seconds, 9 bits each (8 and the acknowledge). At a bus clock of
 * F Hz the second starts 27 / F s after the START (270 us at 100 kHz). */
#define DS3231_SET_SECONDS_BITS 27u

/* ISO weekday (Monday = 1 .. Sunday = 7) of a date of the Gregorian
 * calendar; 0 for a date outside 2000-2199 or not in its month. Pure
 * (ds3231_iso_weekday for any year). */
uint8_t ds3231_weekday(uint16_t year, uint8_t month, uint8_t day);

/* ---- Status and control -------------------------------------------------- */

/* Reads the status register (0x0F) into *status (DS3231_STATUS_* bits). */
int ds3231_read_status(ds3231_chip *chip, uint8_t *status);

/* Reads the status register and writes it back with the bits in mask set
 * as in value: EN32kHz may be set or cleared; OSF, A2F and A1F only cleared
 * (a 1 for them, or BSY in mask, gives -EINVAL and writes nothing). Flags
 * not in mask are left as the chip has them. */
int ds3231_update_status(ds3231_chip *chip, uint8_t mask, uint8_t value);

/* 1 in *lost when OSF is set: the oscillator stopped since the time was
 * last set, so the time is not to be trusted. */
int ds3231_lost_power(ds3231_chip *chip, int *lost);

/* Clears OSF (status 0x0F), leaving the other bits. */
int ds3231_clear_lost_power(ds3231_chip *chip);

/* Reads the control register (0x0E) into *control (DS3231_CONTROL_* bits). */
int ds3231_read_control(ds3231_chip *chip, uint8_t *control);

/* Reads the control register and writes it back with the bits in mask set
 * as in value; the others stay. CONV in mask with value 1 starts a
 * conversion (see ds3231_convert_temperature for the safe way); CONV not in
 * mask is written 0, which does not stop a running conversion. */
int ds3231_update_control(ds3231_chip *chip, uint8_t mask, uint8_t value);

/* Square wave at rate (DS3231_RATE_*) on INT/SQW: RS2/RS1 set, INTCN
 * cleared, in one control write. -EINVAL for another value. */
int ds3231_set_square_wave(ds3231_chip *chip, uint8_t rate);

/* ---- Alarms -------------------------------------------------------------- */

/* What an alarm compares with the time; it fires at every match. Alarm 1
 * (0x07-0x0A) matches down to the second, alarm 2 (0x0B-0x0D) down to the
 * minute, at second 00. */
typedef enum ds3231_alarm_mode {
    DS3231_ALARM_EVERY_SECOND = 0, /* alarm 1 only */
    DS3231_ALARM_EVERY_MINUTE,     /* alarm 2 only: at second 00 */
    DS3231_ALARM_MATCH_SECONDS,    /* alarm 1 only: second */
    DS3231_ALARM_MATCH_MINUTES,    /* minute (and second, alarm 1) */
    DS3231_ALARM_MATCH_HOURS,      /* hour, minute (and second, alarm 1) */
    DS3231_ALARM_MATCH_DATE,       /* day of the month and the time */
    DS3231_ALARM_MATCH_WEEKDAY     /* weekday and the time */
} ds3231_alarm_mode;

typedef struct ds3231_alarm {
    uint8_t mode;   /* a ds3231_alarm_mode */
    uint8_t day;    /* 1-31 (MATCH_DATE) or 1-7 (MATCH_WEEKDAY), else 0 */
    uint8_t hour;   /* 0-23 */
    uint8_t minute; /* 0-59 */
    uint8_t second; /* 0-59; alarm 2: 0 */
} ds3231_alarm;

/* Writes alarm 1 or 2's registers in one transaction (24-hour hours, the
 * mask bits and DY/DT of the mode). Fields the mode does not compare are
 * written as 0 (day as 1). -EINVAL (nothing written) for an alarm other
 * than 1 or 2, a mode the alarm does not have or a field out of range,
 * including a field the mode does not compare. Does not touch the flag or
 * the interrupt enable. */
int ds3231_set_alarm(ds3231_chip *chip, int alarm, const ds3231_alarm *a);

/* Reads alarm 1 or 2's registers in one transaction and decodes them
 * (12-hour hours too); fields the mode does not compare read as 0.
 * -EBADMSG when the mask bits or a field are no valid alarm. */
int ds3231_read_alarm(ds3231_chip *chip, int alarm, ds3231_alarm *a);

/* enable 1: sets the alarm's A1IE/A2IE and INTCN in the control register,
 * so INT/SQW goes low while its flag is set; enable 0: clears the enable
 * bit only. */
int ds3231_enable_alarm(ds3231_chip *chip, int alarm, int enable);

/* 1 in *fired when the alarm's flag (A1F/A2F) is set; it stays set until
 * cleared. */
int ds3231_alarm_fired(ds3231_chip *chip, int alarm, int *fired);

/* Clears the alarm's flag (status 0x0F), leaving the other flag and OSF. */
int ds3231_clear_alarm(ds3231_chip *chip, int alarm);

/* ---- Aging offset -------------------------------------------------------- */

/* Reads the aging offset (0x10, signed). */
int ds3231_read_aging(ds3231_chip *chip, int8_t *offset);

/* Writes the aging offset (0x10), -128..127 (about 0.1 ppm a step at
 * 25 degrees C; positive slows the oscillator), then forces a conversion so
 * that it takes effect at once (ds3231_convert_temperature). -EINVAL
 * (nothing written) out of range. When the conversion fails (-ETIMEDOUT,
 * -EINTR, a bus error) the offset is written and takes effect at the chip's
 * next conversion of its own, within 64 s: the error comes back with
 * ds3231_wrote 1. */
int ds3231_set_aging(ds3231_chip *chip, int offset);

/* ---- Temperature --------------------------------------------------------- */

/* Reads the temperature registers (0x11-0x12) as they stand, in one
 * transaction: *quarters in 0.25 degrees C, -512 (-128.00) .. 511
 * (+127.75). The chip updates them every 64 s by itself. */
int ds3231_read_temperature(ds3231_chip *chip, int16_t *quarters);

/* Forces a conversion: waits until BSY (status) clears (a conversion that
 * is already running, another program's or the chip's own), sets CONV
 * (control, other bits kept), waits until CONV clears. The wait for BSY has
 * 200 ms, the chip's longest conversion; the wait for CONV has 400 ms, as
 * another program may start a conversion the moment ours ends, which keeps
 * CONV at 1 for up to 200 ms more. On CLOCK_MONOTONIC, polling every 5 ms
 * and sleeping in between. -ETIMEDOUT when a wait runs out;
 * -EINTR when the cancel descriptor (ds3231_set_cancel_fd) becomes
 * readable during a wait, -EBADF when it was closed. */
int ds3231_convert_temperature(ds3231_chip *chip);

/* ---- Raw registers ------------------------------------------------------- */

/* Reads len registers from reg on in one transaction. -EINVAL when the
 * range goes past 0x12 or len is 0. */
int ds3231_read_registers(ds3231_chip *chip, uint8_t reg, uint8_t *buf, uint8_t len);

/* Writes len registers from reg on in one transaction. -EINVAL when the
 * range goes past 0x12 or len is 0. No checks on the values. */
int ds3231_write_registers(ds3231_chip *chip, uint8_t reg, const uint8_t *buf, uint8_t len);

#ifdef __cplusplus
}
#endif

#endif
