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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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

// The line of a failed close: the text perror would write for
// kCloseFailed, with the errno number in place of the error's text, which
// cannot be had safely in a signal handler (strerror may allocate and read
// the locale). Built on the stack by hand for one write(2).
constexpr std::string_view kCloseFailed = "Failed to close i2c device.\n: errno ";
constexpr std::size_t kMostDigits = 10; // an int's decimal digits
using CloseLine = std::array<char, kCloseFailed.size() + kMostDigits + 1>;

// The line for errno `err` into `line`; its length.
constexpr std::size_t close_failure_line(int err, CloseLine &line) {
    std::size_t used = kCloseFailed.copy(line.data(), kCloseFailed.size());
    std::array<char, kMostDigits> digits{};
    std::size_t count = 0;
    auto value = static_cast<unsigned>(err < 0 ? 0 : err);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        line[used++] = digits[--count];
    line[used++] = '\n';
    return used;
}

constexpr bool close_line_is(int err, std::string_view want) {
    CloseLine line{};
    const std::size_t n = close_failure_line(err, line);
    return std::string_view(line.data(), n) == want;
}
static_assert(close_line_is(0, "Failed to close i2c device.\n: errno 0\n"));
static_assert(close_line_is(EBADF, "Failed to close i2c device.\n: errno 9\n"));
static_assert(close_line_is(2147483647, "Failed to close i2c device.\n: errno 2147483647\n"));

// Async-signal-safe: one write(2).
void report_close_failure(int err) {
    CloseLine line{};
    const std::size_t n = close_failure_line(err, line);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), n);
}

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
        report_close_failure(errno);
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
