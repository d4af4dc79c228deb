// Linux I2C character device driver (i2c-dev): one bus device, one selected
// chip, plain write()/read() calls as bus transactions.
#include "dev_hardware_i2c.h"

#include "error_line.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kNoDescriptor = -1;

// The bus device's module record. kNoDescriptor while nothing is open, so
// an end before the first begin closes nothing (descriptor 0 is standard
// input) and no transfer after end reaches a file that reused the number.
struct HardwareI2c {
    int32_t fd = kNoDescriptor;
};

HardwareI2c hardware_i2c;

} // namespace

extern "C" void DEV_HARDWARE_I2C_begin(const char *i2c_device) {
    // One bus device at a time: a descriptor still held is given up first.
    DEV_HARDWARE_I2C_end();
    hardware_i2c.fd = ::open(i2c_device, O_RDWR);
    if (hardware_i2c.fd < 0) {
        hardware_i2c.fd = kNoDescriptor;
        devlayer::error_line("Failed to open i2c device.\n");
        std::puts("Failed to open i2c device\r");
        std::exit(1);
    }
}

extern "C" void DEV_HARDWARE_I2C_end(void) {
    if (hardware_i2c.fd == kNoDescriptor)
        return;
    const int fd = hardware_i2c.fd;
    // Forget the number before closing: whatever close() says, the
    // descriptor is gone afterwards.
    hardware_i2c.fd = kNoDescriptor;
    if (::close(fd) != 0)
        devlayer::error_line("Failed to close i2c device.\n");
}

extern "C" void DEV_HARDWARE_I2C_setSlaveAddress(uint8_t addr) {
    // The request takes the address value itself; the kernel refuses
    // addresses above 0x7F and ones another driver holds.
    if (::ioctl(hardware_i2c.fd, I2C_SLAVE, static_cast<unsigned long>(addr)) < 0) {
        std::puts("Failed to access bus.");
        std::exit(1);
    }
}

extern "C" int DEV_HARDWARE_I2C_write(const uint8_t *buf, uint32_t len) {
    if (hardware_i2c.fd != kNoDescriptor)
        (void)::write(hardware_i2c.fd, buf, len);
    return 0;
}

extern "C" int DEV_HARDWARE_I2C_read(uint8_t reg, uint8_t *buf, uint32_t len) {
    if (hardware_i2c.fd != kNoDescriptor) {
        const std::array<uint8_t, 1> address{reg};
        (void)::write(hardware_i2c.fd, address.data(), address.size());
        (void)::read(hardware_i2c.fd, buf, len);
    }
    return 0;
}
