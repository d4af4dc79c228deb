/* The floor of setting the system clock from the chip's second edge: what
 * any program must do, and nothing more. It sets the square wave to 1 Hz
 * (INTCN = 0, RS2 = RS1 = 0) over i2c-dev, requests the INT/SQW line with
 * falling edges stamped on CLOCK_REALTIME through the GPIO character
 * device (uAPI v2), waits for one edge, reads the seven time registers once
 * and sets the clock to the edge's second plus what passed since the edge.
 *
 *   bench_edge_set I2C_DEVICE GPIO_CHIP LINE     e.g. /dev/i2c-0 /dev/gpiochip0 17
 *
 * The other way, the naive write of the chip's time: it sleeps to the
 * system clock's next second and writes the seven time registers with that
 * second in one transaction, starting at the boundary (no allowance for
 * the bus's time to the seconds byte):
 *
 *   bench_edge_set --write I2C_DEVICE
 *
 * The chip is at 0x68 and keeps 24-hour time. Exit status 0 when the clock
 * was set, 1 otherwise. */
#define _GNU_SOURCE
#include "chip_bus.h"
#include "time_registers.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static uint8_t to_bcd(int v) { return (uint8_t)((v / 10) << 4 | v % 10); }

/* The naive write: at the next second, that second. */
static int write_at_second(const char *device) {
    const int bus = open(device, O_RDWR | O_CLOEXEC);
    if (bus < 0) {
        perror(device);
        return 1;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec boundary = {.tv_sec = now.tv_sec + 1, .tv_nsec = 0};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &boundary, NULL) != 0) {}
    struct tm tm;
    gmtime_r(&boundary.tv_sec, &tm);
    /* Pointer 0, then seconds .. year (24-hour mode, Monday = 1). */
    uint8_t buf[8] = {0x00,
                      to_bcd(tm.tm_sec),
                      to_bcd(tm.tm_min),
                      to_bcd(tm.tm_hour),
                      (uint8_t)(tm.tm_wday == 0 ? 7 : tm.tm_wday),
                      to_bcd(tm.tm_mday),
                      (uint8_t)(to_bcd(tm.tm_mon + 1) | (tm.tm_year >= 200 ? 0x80 : 0)),
                      to_bcd(tm.tm_year % 100)};
    struct i2c_msg msg = {.addr = kAddress, .flags = 0, .len = sizeof buf, .buf = buf};
    struct i2c_rdwr_ioctl_data data = {.msgs = &msg, .nmsgs = 1};
    if (ioctl(bus, I2C_RDWR, &data) != 1) {
        perror("writing the time");
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--write") == 0)
        return write_at_second(argv[2]);
    if (argc != 4) {
        fprintf(stderr, "usage: bench_edge_set I2C_DEVICE GPIO_CHIP LINE, or --write I2C_DEVICE\n");
        return 1;
    }
    const int bus = open(argv[1], O_RDWR | O_CLOEXEC);
    if (bus < 0) {
        perror(argv[1]);
        return 1;
    }
    uint8_t control = 0;
    if (read_registers(bus, kControl, &control, 1) != 0) {
        perror("reading the control register");
        return 1;
    }
    /* Before the line is requested, so that INTCN's fall is no event. */
    if ((control & kSquareWaveBits) != 0 &&
        write_register(bus, kControl, (uint8_t)(control & ~kSquareWaveBits)) != 0) {
        perror("writing the control register");
        return 1;
    }

    const int chip = open(argv[2], O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        perror(argv[2]);
        return 1;
    }
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = (uint32_t)strtoul(argv[3], NULL, 10);
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING |
                       GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
    strncpy(req.consumer, "bench_edge_set", sizeof req.consumer - 1);
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
        perror("requesting the line");
        return 1;
    }

    struct gpio_v2_line_event event;
    if (read(req.fd, &event, sizeof event) != (ssize_t)sizeof event) {
        perror("waiting for the edge");
        return 1;
    }
    uint8_t r[7];
    if (read_registers(bus, 0x00, r, sizeof r) != 0) {
        perror("reading the time");
        return 1;
    }
    const unsigned regs[7] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6]};
    long long second = 0;
    if (time_registers_seconds(regs, &second) == 0) {
        fprintf(stderr, "the chip's time is no 24-hour date and time\n");
        return 1;
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t since =
        ((int64_t)now.tv_sec * 1000000000 + now.tv_nsec) - (int64_t)event.timestamp_ns;
    const int64_t set = (int64_t)second * 1000000000 + since;
    const struct timespec ts = {.tv_sec = (time_t)(set / 1000000000),
                                .tv_nsec = (long)(set % 1000000000)};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        perror("setting the clock");
        return 1;
    }
    return 0;
}
