/*
 * Linux I2C character device driver (i2c-dev).
 *
 * One bus device is open at a time; its descriptor lives in this module's
 * record from DEV_HARDWARE_I2C_begin until DEV_HARDWARE_I2C_end. Before the
 * first begin and after end the record holds no descriptor, and transfers
 * then reach no file.
 */
#ifndef DEV_HARDWARE_I2C_H
#define DEV_HARDWARE_I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* open(path, O_RDWR) and keep the descriptor (one still held is closed
 * first). On failure: the line perror writes for "Failed to open i2c
 * device.\n" (one write on standard error), puts "Failed to open i2c device\r",
 * exit(1). */
void DEV_HARDWARE_I2C_begin(const char *i2c_device);

/* close() the descriptor, if one is held; afterwards none is held. A failed
 * close is not fatal; it is reported as perror's line for "Failed to close
 * i2c device.\n" ("...: Input/output error"), the error's text untranslated,
 * in one write on standard error. Async-signal-safe; errno is kept. */
void DEV_HARDWARE_I2C_end(void);

/* ioctl(fd, I2C_SLAVE, addr): select the 7-bit bus address for the following
 * transfers. When the bus refuses it: puts "Failed to access bus.", exit(1). */
void DEV_HARDWARE_I2C_setSlaveAddress(uint8_t addr);

/* One write() of len bytes: one bus transaction (none while no bus device
 * is held). Always returns 0; the result of write() is not looked at. */
int DEV_HARDWARE_I2C_write(const uint8_t *buf, uint32_t len);

/* One write() of the register address, then one read() of len bytes into
 * buf: two bus transactions (none while no bus device is held). Always returns 0; bytes that the read does not
 * deliver leave buf as it was. */
int DEV_HARDWARE_I2C_read(uint8_t reg, uint8_t *buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
