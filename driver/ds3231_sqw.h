/*
 * The chip's second edge from its INT/SQW pin: with INTCN = 0 and the 1 Hz
 * rate the open-drain output falls when a second begins, and a GPIO line
 * requested with falling-edge events on CLOCK_REALTIME has each fall
 * stamped by the kernel. A session pairs such a stamp with the time the
 * chip shows right after it, in a handful of bus transactions.
 *
 * Caller-owned structs, no heap, no state in the library. Every call
 * returns 0 or a negative errno value; nothing is printed.
 */
#ifndef DS3231_SQW_H
#define DS3231_SQW_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "ds3231_chip.h"
#include "gpio_chip.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ds3231_sqw_line_open: a line name that more than one line carries. */
#define DS3231_SQW_AMBIGUOUS ENOTUNIQ
/* ds3231_sqw_start: an alarm interrupt owns INT/SQW (INTCN with A1IE or
 * A2IE); switching the pin to the square wave would silence it. */
#define DS3231_SQW_ALARM_OWNS_PIN EADDRINUSE

/* Edges stamped earlier than this after the session's own write of the
 * control register or the seconds are not second boundaries. A stamp may
 * come later than this after its edge (a GPIO expander on I2C stamps in a
 * threaded interrupt), so this is not what keeps such an edge out: the
 * chip's second is (see ds3231_sqw_wait). */
#define DS3231_SQW_SETTLE_NS 5000000ull
/* The time read after an edge that ends later than this after the edge's
 * stamp may show the next second; the edge is dropped. */
#define DS3231_SQW_LATE_READ_NS 500000000ull

/* Room for the descriptions ds3231_sqw_line_open gives: two lines as
 * CHIP:OFFSET, ", " between them, the terminator. */
#define DS3231_SQW_DESCRIPTION_SIZE (2 * (GPIO_CHIP_NAME_SIZE + 11) + 2)

/* ---- The line ------------------------------------------------------------ */

/* Resolves `line` and requests it as an input with falling-edge events
 * stamped on CLOCK_REALTIME, for `consumer` (may be NULL). `line` is
 * CHIP:OFFSET, split at the last colon (CHIP a chip name such as gpiochip0,
 * a path or a chip label; OFFSET decimal), or else a line name, looked up
 * on every chip. 0 and `lines` filled; -ENOENT for no such chip or line,
 * -EBUSY when another consumer holds the line, DS3231_SQW_AMBIGUOUS
 * (negated) when two lines carry the name, -EINVAL for an empty `line`;
 * lines->fd is -1 on failure.
 * When `description` is not NULL it receives the line taken
 * ("gpiochip0:17"), or on an ambiguity the first two lines with the name
 * ("gpiochip0:17, gpiochip1:3"), cut to description_size. */
int ds3231_sqw_line_open(const char *line, const char *consumer, struct gpio_lines *lines,
                         char *description, size_t description_size);

/* ---- The session --------------------------------------------------------- */

/* ds3231_sqw.before_state: what a second edge's time is compared with. */
#define DS3231_SQW_ANY_SECOND 0  /* nothing: any second read after an edge */
#define DS3231_SQW_NEW_SECOND 1  /* a second other than `before` */
#define DS3231_SQW_READ_SECOND 2 /* `before` is read as the next wait begins */

typedef struct ds3231_sqw {
    ds3231_chip *chip;
    const struct gpio_lines *line; /* one line, falling edges on CLOCK_REALTIME */
    int cancel_fd;                 /* readable: a wait returns -EINTR; -1: none */
    uint8_t found_control;         /* the control register as start read it */
    uint8_t restore;               /* 1: stop writes found_control back */
    uint64_t edges_from_ns;        /* realtime; edges stamped earlier are skipped */
    uint8_t before_state;          /* DS3231_SQW_*_SECOND */
    ds3231_datetime before;        /* the time read after the last write or edge taken */
} ds3231_sqw;

typedef struct ds3231_sqw_edge {
    uint64_t realtime_ns; /* the kernel's stamp of the falling edge */
    ds3231_datetime time; /* the second that began at it */
} ds3231_sqw_edge;

/* Reads the control register; refuses with -DS3231_SQW_ALARM_OWNS_PIN
 * (nothing written) when an alarm interrupt is enabled; else, unless the
 * pin already gives 1 Hz, writes INTCN = 0 and RS2 = RS1 = 0 with the other
 * bits kept (the next wait first reads the second the switch fell in: its
 * fall, when it makes one, begins no second), and skips edges until
 * DS3231_SQW_SETTLE_NS after that write. Edges stamped before the start
 * are skipped too. cancel_fd: a descriptor the caller makes readable to
 * cancel a wait, or -1. After any start, successful or not,
 * ds3231_sqw_stop puts the control register back. */
int ds3231_sqw_start(ds3231_sqw *sqw, ds3231_chip *chip, const struct gpio_lines *line,
                     int cancel_fd);

/* Call right after writing the chip's time, `written` (NULL: the next
 * wait first reads it): the write restarts the second, so edges until
 * DS3231_SQW_SETTLE_NS later are skipped, and an edge taken shows a second
 * after the one written. No transfer. */
int ds3231_sqw_time_written(ds3231_sqw *sqw, const ds3231_datetime *written);

/* Waits up to timeout_ms (negative: without limit) for the next falling
 * edge not skipped, then reads the chip's time in one transaction: the
 * second that began at the edge. Of several edges queued, the latest is
 * taken. An edge counts only when that second differs from the one the
 * chip showed after the session's last write (read as the wait begins, one
 * transaction more) or at the last edge taken: a fall that began
 * no second (switching INTCN off in a second's low half, a seconds write)
 * shows the second already running, however late its stamp came. So no
 * edge is paired with a second that did not begin at it; a second that
 * began while a late stamp was on its way is paired with that stamp, off
 * by less than the stamp's latency. -ETIMEDOUT when none came in time,
 * -EINTR when cancel_fd became readable or a signal interrupted the wait,
 * errors of the line or bus. */
int ds3231_sqw_wait(ds3231_sqw *sqw, int timeout_ms, ds3231_sqw_edge *edge);

/* Writes the control register back as start found it (CONV written 0, which
 * starts no conversion) when start changed it or tried to; else no
 * transfer. Safe to repeat and to call from a cleanup path after an
 * interrupted wait; a failed write may be retried. */
int ds3231_sqw_stop(ds3231_sqw *sqw);

#ifdef __cplusplus
}
#endif

#endif
