// Linux I2C character device driver (i2c-dev): one bus device, one selected
// chip, plain write()/read() calls as bus transactions.
#include "dev_hardware_i2c.h"

#include "error_line.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kNoDescriptor = -1;

// The bus device's module record. kNoDescriptor while nothing is open, so
// an end before the first begin closes nothing (descriptor 0 is standard
// input) and no transfer after end reaches a file that reused the number.
// DEV_ModuleExit may end the bus from a signal handler at any point of the
// main flow, so the descriptor is a lock-free atomic.
struct HardwareI2c {
    std::atomic<int32_t> fd{kNoDescriptor};
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared with a signal handler");

HardwareI2c hardware_i2c;

constexpr const char *kCloseFailed = "Failed to close i2c device.\n";

} // namespace

extern "C" void DEV_HARDWARE_I2C_begin(const char *i2c_device) {
    // One bus device at a time: a descriptor still held is given up first.
    DEV_HARDWARE_I2C_end();
    const int fd = ::open(i2c_device, O_RDWR);
    if (fd < 0) {
        devlayer::error_line("Failed to open i2c device.\n");
        std::puts("Failed to open i2c device\r");
        std::exit(1);
    }
    hardware_i2c.fd.store(fd);
}

extern "C" void DEV_HARDWARE_I2C_end(void) {
    // Forget the number before closing: whatever close() says, the
    // descriptor is gone afterwards, and a handler that ends the bus while
    // this runs finds nothing left to close.
    const int fd = hardware_i2c.fd.exchange(kNoDescriptor);
    if (fd == kNoDescriptor)
        return;
    const int saved_errno = errno; // the interrupted code may be reading it
    if (::close(fd) != 0)
        devlayer::error_line_in_handler(kCloseFailed, errno);
    errno = saved_errno;
}

extern "C" void DEV_HARDWARE_I2C_setSlaveAddress(uint8_t addr) {
    // The request takes the address value itself; the kernel refuses
    // addresses above 0x7F and ones another driver holds.
    if (::ioctl(hardware_i2c.fd.load(), I2C_SLAVE, static_cast<unsigned long>(addr)) < 0) {
        std::puts("Failed to access bus.");
        std::exit(1);
    }
}

extern "C" int DEV_HARDWARE_I2C_write(const uint8_t *buf, uint32_t len) {
    if (const int fd = hardware_i2c.fd.load(); fd != kNoDescriptor)
        (void)::write(fd, buf, len);
    return 0;
}

extern "C" int DEV_HARDWARE_I2C_read(uint8_t reg, uint8_t *buf, uint32_t len) {
    if (const int fd = hardware_i2c.fd.load(); fd != kNoDescriptor) {
        const std::array<uint8_t, 1> address{reg};
        (void)::write(fd, address.data(), address.size());
        (void)::read(fd, buf, len);
    }
    return 0;
}
