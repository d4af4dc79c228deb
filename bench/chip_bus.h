/* The minimal C anchors' bus calls: one I2C_RDWR transaction each, to the
 * DS3231 at 0x68, as a program that does only its job would make them. */
#ifndef BENCH_CHIP_BUS_H
#define BENCH_CHIP_BUS_H

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <sys/ioctl.h>

enum { kAddress = 0x68, kControl = 0x0E, kSquareWaveBits = 0x1C /* RS2, RS1, INTCN */ };

/* One transaction: the register address written, then COUNT bytes read. */
static inline int read_registers(int bus, uint8_t reg, uint8_t *out, uint16_t count) {
    struct i2c_msg msgs[2] = {{.addr = kAddress, .flags = 0, .len = 1, .buf = &reg},
                              {.addr = kAddress, .flags = I2C_M_RD, .len = count, .buf = out}};
    struct i2c_rdwr_ioctl_data data = {.msgs = msgs, .nmsgs = 2};
    return ioctl(bus, I2C_RDWR, &data) == 2 ? 0 : -1;
}

/* One transaction: the register address and its new value. */
static inline int write_register(int bus, uint8_t reg, uint8_t value) {
    uint8_t buf[2] = {reg, value};
    struct i2c_msg msg = {.addr = kAddress, .flags = 0, .len = 2, .buf = buf};
    struct i2c_rdwr_ioctl_data data = {.msgs = &msg, .nmsgs = 1};
    return ioctl(bus, I2C_RDWR, &data) == 1 ? 0 : -1;
}

#endif
