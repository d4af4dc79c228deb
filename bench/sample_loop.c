/* The floor of following the chip's second edge, sample after sample: what
 * any program must do for each sample, and nothing more.
 *
 *   bench_sample_loop line I2C_DEVICE GPIO_CHIP LINE    e.g. /dev/i2c-0 /dev/gpiochip0 17
 *   bench_sample_loop registers I2C_DEVICE
 *
 * line: the square wave set to 1 Hz (INTCN = 0, RS2 = RS1 = 0) over
 * i2c-dev, the INT/SQW line requested with falling edges stamped on
 * CLOCK_REALTIME through the GPIO character device (uAPI v2); then per
 * edge: wait for it (one read of the line's event), read the seven time
 * registers once, keep the edge's stamp and second.
 *
 * registers: the seconds register read every 16 ms until it changes (the
 * second's phase known to 16 ms); then per second one read shortly before
 * the next change is due and one shortly after, in one window: the change
 * lies between them and its moment is their middle. The window's margin
 * is a quarter millisecond, the wake-ups' lateness (twice its mean, or its
 * latest high fading by a quarter a second, whichever is more) and how far
 * off the phase may be: half the bracket of the latest change taken
 * finely and per second since, the chip's rate as known (20 ppm until
 * fine changes 64 s apart measure it, then that measurement's error and
 * 2 ppm). Where the phase is known worse than a millisecond and that
 * lateness the window's reads are a quarter millisecond apart (a change
 * taken finely); so is the window after one the change missed, before the
 * phase is found afresh.
 *
 * Both run until SIGTERM or SIGINT, then print "samples N missed M" (M:
 * windows missed) and exit 0; 1 when the chip or the line cannot be used.
 * The chip is at 0x68 and keeps 24-hour time. */
#define _GNU_SOURCE
#include "chip_bus.h"
#include "time_registers.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static const int64_t kNsPerS = 1000000000;
static const int64_t kCoarseStepNs = 16000000;
static const int64_t kFineStepNs = 250000;
static const int64_t kMarginFloorNs = 250000;
static const int64_t kRecenterNs = 1000000;
static const int64_t kUnknownRateNsPerS = 20000;
static const int64_t kWanderNsPerS = 2000;
static const long kRateSpanS = 64;

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * kNsPerS + ts.tv_nsec;
}

/* Sleeps until `at` (CLOCK_MONOTONIC); 0 when a stop came. */
static int sleep_until(int64_t at) {
    const struct timespec ts = {.tv_sec = (time_t)(at / kNsPerS), .tv_nsec = (long)(at % kNsPerS)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR)
        if (stop_requested)
            return 0;
    return !stop_requested;
}

static int read_seconds(int bus, uint8_t *seconds) { return read_registers(bus, 0x00, seconds, 1); }

static int follow_line(int bus, const char *gpio_chip, const char *line, long *samples) {
    uint8_t control = 0;
    if (read_registers(bus, kControl, &control, 1) != 0 ||
        ((control & kSquareWaveBits) != 0 &&
         write_register(bus, kControl, (uint8_t)(control & ~kSquareWaveBits)) != 0)) {
        perror("switching INT/SQW to 1 Hz");
        return 1;
    }
    const int chip = open(gpio_chip, O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        perror(gpio_chip);
        return 1;
    }
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = (uint32_t)strtoul(line, NULL, 10);
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING |
                       GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
    strncpy(req.consumer, "bench_sample_loop", sizeof req.consumer - 1);
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
        perror("requesting the line");
        return 1;
    }
    uint64_t last_stamp = 0;
    long long last_second = 0;
    while (!stop_requested) {
        struct gpio_v2_line_event event;
        if (read(req.fd, &event, sizeof event) != (ssize_t)sizeof event) {
            if (errno == EINTR)
                continue;
            perror("waiting for the edge");
            return 1;
        }
        uint8_t r[7];
        if (read_registers(bus, 0x00, r, sizeof r) != 0) {
            perror("reading the time");
            return 1;
        }
        const unsigned regs[7] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
        if (time_registers_seconds(regs, &last_second) != 0) {
            last_stamp = event.timestamp_ns;
            ++*samples;
        }
    }
    (void)last_stamp;
    return 0;
}

static int bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

/* The phase: the latest change taken finely (its moment, half its
 * bracket, its second as counted from the first's, the register's value),
 * the first's moment and half bracket (the first taken finely, once there
 * is one), the wake-ups' lateness: its mean, its latest high. */
struct phase {
    int64_t fine_ns, fine_half, first_ns, first_half, late, late_high;
    long fine_n;
    int fine_value;
};

static int64_t due_of(const struct phase *p, long n) {
    const double period =
        p->fine_n >= kRateSpanS ? (double)(p->fine_ns - p->first_ns) / (double)p->fine_n : 1e9;
    return p->fine_ns + (int64_t)((double)(n - p->fine_n) * period);
}

static int64_t uncertain_of(const struct phase *p, long n) {
    const int64_t slack = p->fine_n >= kRateSpanS
                              ? (p->fine_half + p->first_half) / p->fine_n + kWanderNsPerS
                              : kUnknownRateNsPerS;
    return p->fine_half + labs(n - p->fine_n) * slack;
}

static int64_t margin_of(const struct phase *p, long n) {
    const int64_t late = 2 * p->late > p->late_high ? 2 * p->late : p->late_high;
    return kMarginFloorNs + late + uncertain_of(p, n);
}

static int follow_registers(int bus, long *samples, long *missed) {
    struct phase p;
    memset(&p, 0, sizeof p);
    int locked = 0;
    int retried = 0;
    while (!stop_requested) {
        uint8_t v = 0;
        if (!locked) {
            /* The phase to 16 ms: the first window reads finely. */
            uint8_t seen = 0;
            if (read_seconds(bus, &seen) != 0)
                goto failed;
            int64_t before = now_ns();
            int64_t at = before;
            for (;;) {
                if (!sleep_until(before + kCoarseStepNs))
                    return 0;
                at = now_ns();
                if (read_seconds(bus, &v) != 0)
                    goto failed;
                if (v != seen)
                    break;
                before = at;
            }
            const int64_t edge = before + (at - before) / 2;
            const int64_t half = (at - before) / 2 + 1;
            p = (struct phase){edge, half, edge, half, p.late, p.late_high, 0, bcd(v)};
            locked = 1;
            retried = 0;
            continue;
        }
        const int64_t now = now_ns();
        long n = p.fine_n + ((now - p.fine_ns) / kNsPerS > 1 ? (now - p.fine_ns) / kNsPerS : 1);
        while (due_of(&p, n) - margin_of(&p, n) < now)
            ++n;
        const int64_t due = due_of(&p, n);
        const int64_t margin = margin_of(&p, n);
        const int64_t late = 2 * p.late > p.late_high ? 2 * p.late : p.late_high;
        const int fine = uncertain_of(&p, n) > kRecenterNs + late;
        const int expect = (int)((p.fine_value + (n - p.fine_n)) % 60);
        const int old = (expect + 59) % 60;
        if (!sleep_until(due - margin))
            return 0;
        int64_t before = now_ns();
        const int64_t woke_late = before - (due - margin);
        p.late += (woke_late - p.late) / 8;
        p.late_high =
            woke_late > p.late_high - p.late_high / 4 ? woke_late : p.late_high - p.late_high / 4;
        if (read_seconds(bus, &v) != 0)
            goto failed;
        int64_t at = 0;
        int hit = bcd(v) == old;
        while (hit) {
            if (!sleep_until(fine ? now_ns() + kFineStepNs : due + margin))
                return 0;
            at = now_ns();
            if (read_seconds(bus, &v) != 0)
                goto failed;
            if (bcd(v) == expect)
                break;
            if (!fine || bcd(v) != old || at > due + margin)
                hit = 0;
            before = at;
        }
        if (!hit) {
            ++*missed;
            locked = retried ? 0 : 1;
            p.fine_half = (p.fine_half > margin ? p.fine_half : margin) + kRecenterNs;
            retried = 1;
            continue;
        }
        ++*samples;
        retried = 0;
        if (fine) {
            p.fine_ns = before + (at - before) / 2;
            p.fine_half = (at - before) / 2 + 1;
            p.fine_n = n;
            p.fine_value = expect;
            if (p.first_half > kRecenterNs) { /* the coarse first: the rate from here */
                p.first_ns = p.fine_ns;
                p.first_half = p.fine_half;
                p.fine_n = 0;
            }
        }
    }
    return 0;
failed:
    perror("reading the seconds");
    return 1;
}

int main(int argc, char **argv) {
    const int line = argc == 5 && strcmp(argv[1], "line") == 0;
    if (!line && !(argc == 3 && strcmp(argv[1], "registers") == 0)) {
        fprintf(stderr, "usage: bench_sample_loop line I2C_DEVICE GPIO_CHIP LINE\n"
                        "       bench_sample_loop registers I2C_DEVICE\n");
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    const int bus = open(argv[2], O_RDWR | O_CLOEXEC);
    if (bus < 0) {
        perror(argv[2]);
        return 1;
    }
    long samples = 0;
    long missed = 0;
    const int rc = line ? follow_line(bus, argv[3], argv[4], &samples)
                        : follow_registers(bus, &samples, &missed);
    printf("samples %ld missed %ld\n", samples, missed);
    return rc;
}
