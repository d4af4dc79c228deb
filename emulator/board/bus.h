// The emulated I2C adapters behind "/dev/i2c-N": the i2c-dev interface of
// the kernel (read, write, I2C_SLAVE, I2C_FUNCS, I2C_RDWR, I2C_SMBUS) over
// one DS3231 at 0x68 on the chip's bus, and over nothing on the board's
// other buses. Errors come back as the kernel's errno values.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace emuboard::bus {

// Opens the device of the board's bus `index` (0: the chip's, which a fault
// setting may refuse); a descriptor or -1.
int open_device(int index, int flags);
ssize_t read(int fd, void *buf, std::size_t count);
ssize_t write(int fd, const void *buf, std::size_t count);
int ioctl(int fd, unsigned long request, void *arg);

} // namespace emuboard::bus
