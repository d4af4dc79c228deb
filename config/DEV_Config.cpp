// Device access layer: public operations.
#include "DEV_Config.h"

#include "dev_hardware_i2c.h"
#include "fd_guard.h"
#include "gpio_backend.h"
#include "platform_check.h"
#include "sysfs_gpio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

// ---- Module lifecycle, delay, platform check, I2C -------------------------

namespace {

// Set from a program's signal handler through DEV_Request_Stop; read by the
// waits of this layer and by the program's main flow.
volatile sig_atomic_t stop_requested = 0;

// The wake-up descriptor of the waits: an eventfd that DEV_Request_Stop
// writes, opened by the first wait and closed by DEV_ModuleExit. The handler
// reads it from any point of the main flow, so it is a lock-free atomic.
constexpr int kNoDescriptor = -1;
std::atomic<int> wake_fd{kNoDescriptor};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

constexpr const char *kIssuePath = "/etc/issue";
constexpr const char *kI2cBusDevice = "/dev/i2c-0";
constexpr std::array<char, 6> kRaspbianPrefix{'R', 'a', 's', 'p', 'b', 'i'};
constexpr std::size_t kShortestWord = 5;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// The kernel lets a poll timeout end anywhere up to 0.1 % of its length late
// (at most 100 ms) to batch wake-ups; the first sleep of a wait asks for
// 1000/1001 of what is left, so that the latest moment the kernel may pick
// is the deadline itself.
constexpr int64_t kPollSlackDivisor = 1001;
constexpr int64_t kPollSlackMostNs = 100 * kNsPerMs;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

void close_wake_descriptor() {
    // Forget the number before closing it, so a handler running meanwhile
    // never writes to a number that close() has freed for reuse.
    const int fd = wake_fd.exchange(kNoDescriptor);
    if (fd != kNoDescriptor)
        (void)::close(fd);
}

// A fork child shares its parent's eventfd: its own stop requests would
// wake the parent. The child gives up its copy and opens its own at its
// first wait; a stop already requested is inherited with the flag.
void forget_wake_descriptor_in_child() { close_wake_descriptor(); }

// The descriptor, opened on first use; kNoDescriptor when none can be had.
int wake_descriptor() {
    int fd = wake_fd.load();
    if (fd != kNoDescriptor)
        return fd;
    static bool fork_handler_registered = false;
    if (!fork_handler_registered)
        fork_handler_registered =
            pthread_atfork(nullptr, nullptr, forget_wake_descriptor_in_child) == 0;
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return kNoDescriptor;
    wake_fd.store(fd);
    return fd;
}

// Without a descriptor (none left to open): every signal is blocked while
// the flag is tested, and ppoll unblocks them atomically for its sleep, so
// a request that lands after the test still ends that sleep (EINTR).
void wait_with_signals_blocked(const int64_t *deadline_ns) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    while (stop_requested == 0) {
        timespec left{};
        if (deadline_ns != nullptr) {
            const int64_t remaining = *deadline_ns - monotonic_ns();
            if (remaining <= 0)
                break;
            left = to_timespec(remaining);
        }
        (void)::ppoll(nullptr, 0, deadline_ns != nullptr ? &left : nullptr, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Sleeps until the absolute monotonic deadline (forever when null), or
// until a stop is requested.
//
// The stop request reaches the sleep through the eventfd: DEV_Request_Stop
// sets the flag and then writes the descriptor (write(2) is
// async-signal-safe). The wait takes the descriptor before it tests the
// flag and sleeps in ppoll on it, so a request that lands after the test
// and before the sleep has made the descriptor readable, and ppoll returns
// at once: no wake-up is lost. A request is never taken back, so the
// descriptor stays readable and every later wait returns at once too.
//
// Any other signal ends ppoll with EINTR; the wait sleeps again to the same
// deadline. The first sleep after the start or a signal is shortened by the
// kernel's allowed lateness (see kPollSlackDivisor), so it may end a little
// early; then one more sleep asks for exactly what is left, which the kernel
// never ends early and ends at most its timer slack (50 us by default) late.
// Without signals that is at most two wake-ups, most often one. (A process
// with a nice value above 0 gets five times the lateness from the kernel.)
void wait_until(const int64_t *deadline_ns) {
    bool aim_early = true;
    for (;;) {
        const int fd = wake_descriptor();
        if (fd == kNoDescriptor) {
            wait_with_signals_blocked(deadline_ns);
            return;
        }
        if (stop_requested != 0)
            return;
        timespec left{};
        if (deadline_ns != nullptr) {
            int64_t remaining = *deadline_ns - monotonic_ns();
            if (remaining <= 0)
                return;
            if (aim_early) {
                const int64_t slack = remaining / kPollSlackDivisor;
                remaining -= slack < kPollSlackMostNs ? slack : kPollSlackMostNs;
            }
            left = to_timespec(remaining);
        }
        pollfd wake{fd, POLLIN, 0};
        const int ready = ::ppoll(&wake, 1, deadline_ns != nullptr ? &left : nullptr, nullptr);
        aim_early = ready != 0; // a timeout: what is left is asked for whole
        if (ready <= 0)
            continue; // the timeout, or a signal (EINTR): to the same deadline
        if ((wake.revents & POLLNVAL) != 0) {
            // Closed behind the wait (DEV_ModuleExit from a handler): drop
            // the number without closing it again; the next turn opens anew.
            int expected = fd;
            (void)wake_fd.compare_exchange_strong(expected, kNoDescriptor);
            continue;
        }
        if (stop_requested != 0)
            return;
        // Readable without a request of this process: a fork child wrote it
        // before it gave up its copy. Drain it and sleep on.
        uint64_t count = 0;
        (void)::read(fd, &count, sizeof count);
    }
}

// The platform check on /etc/issue: -1, 'R' or 'J'.
int DEV_Equipment_Testing() {
    const devlayer::FdGuard issue(::open(kIssuePath, O_RDONLY));
    std::fputs("Current environment: ", stdout);
    if (!issue.valid())
        return devconfig::kPlatformUnknown;
    return devconfig::check_issue_word(issue.get());
}

} // namespace

int devconfig::check_issue_word(int fd) {
    // Zero-filled: a word cut short by the end of the file compares its
    // missing bytes as 0, which differs from every byte of the prefix.
    std::array<char, kIssueWordCapacity> word{};
    std::size_t length = 0; // characters before the ending blank
    while (length < word.size()) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0)
            return kPlatformUnknown;
        if (got == 0)
            break; // the end of the file ends the word as a blank does
        word[length] = byte;
        if (byte == ' ')
            break;
        std::putchar(static_cast<unsigned char>(byte));
        ++length;
    }
    std::puts("\r");
    if (length < kShortestWord) {
        std::puts("Unrecognizable\r");
        return kPlatformUnknown;
    }
    for (std::size_t i = 0; i < kRaspbianPrefix.size(); ++i) {
        if (word[i] != kRaspbianPrefix[i])
            return kPlatformOther;
    }
    return kPlatformRaspbian;
}

extern "C" {

void DEV_Request_Stop(void) {
    // The flag first: a wait that wakes on the descriptor finds it set.
    stop_requested = 1;
    const int fd = wake_fd.load();
    if (fd != kNoDescriptor) {
        const uint64_t one = 1;
        const int saved_errno = errno; // the interrupted code may be reading it
        (void)::write(fd, &one, sizeof one);
        errno = saved_errno;
    }
}

uint8_t DEV_Stop_Requested(void) { return stop_requested != 0 ? 1 : 0; }

uint8_t DEV_ModuleInit(void) {
    std::puts("USE_DEV_LIB \r");
    std::fflush(stdout);
    GPIO_Config();
    return 0;
}

void GPIO_Config(void) {
    const int platform = DEV_Equipment_Testing();
    if (platform == devconfig::kPlatformRaspbian || platform == devconfig::kPlatformOther) {
        std::fflush(stdout);
        return;
    }
    std::puts("Device read failed or unrecognized!!!\r");
    std::fflush(stdout);
    wait_until(nullptr); // held until a stop is requested
}

void DEV_ModuleExit(void) {
    DEV_HARDWARE_I2C_end();
    close_wake_descriptor();
    devconfig::release_chip_lines();
}

void DEV_Delay_ms(uint32_t xms) {
    if (xms == 0)
        return;
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(xms) * kNsPerMs;
    wait_until(&deadline);
}

void DEV_I2C_Init(uint8_t Add) {
    std::puts("DEV I2C Device\r");
    std::fflush(stdout);
    DEV_HARDWARE_I2C_begin(kI2cBusDevice);
    DEV_HARDWARE_I2C_setSlaveAddress(Add);
}

void I2C_Write_Byte(uint8_t Cmd, uint8_t value) {
    const std::array<uint8_t, 2> message{Cmd, value};
    (void)DEV_HARDWARE_I2C_write(message.data(), message.size());
}

uint8_t I2C_Read_Byte(uint8_t Cmd) {
    std::array<uint8_t, 1> received{};
    (void)DEV_HARDWARE_I2C_read(Cmd, received.data(), received.size());
    return received[0];
}

uint16_t I2C_Read_Word(uint8_t Cmd) {
    std::array<uint8_t, 2> received{};
    (void)DEV_HARDWARE_I2C_read(Cmd, received.data(), received.size());
    return static_cast<uint16_t>(received[0] + 256U * received[1]);
}

} // extern "C"

// ---- GPIO pins ------------------------------------------------------------
// sysfs by default; the selected chip's character device once one is chosen
// (gpio_backend.cpp).

extern "C" int32_t DEV_GPIO_Request(uint16_t Pin, uint16_t Mode) {
    if (devconfig::chip_selected())
        return devconfig::chip_mode(Pin, Mode);
    // Pin numbers widen without sign; only the direction write decides.
    (void)SYSFS_GPIO_Export(Pin);
    errno = 0;
    if (SYSFS_GPIO_Direction(Pin, Mode == 0 ? SYSFS_GPIO_IN : SYSFS_GPIO_OUT) != 0)
        return errno != 0 ? -errno : -EIO;
    return 0;
}

extern "C" void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode) { (void)DEV_GPIO_Request(Pin, Mode); }

extern "C" void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
    if (devconfig::chip_selected()) {
        (void)devconfig::chip_write(Pin, Value);
        return;
    }
    (void)SYSFS_GPIO_Write(Pin, Value);
}

extern "C" uint8_t DEV_Digital_Read(uint16_t Pin) {
    // The low 8 bits of the driver's result: a failed read (-1, or a
    // negative errno on a chip) gives 255 either way.
    if (devconfig::chip_selected()) {
        const int level = devconfig::chip_read(Pin);
        return level < 0 ? 255 : static_cast<uint8_t>(level);
    }
    return static_cast<uint8_t>(SYSFS_GPIO_Read(Pin) & 0xFF);
}

// ---- SPI and UART placeholders --------------------------------------------
// Entry points kept for code written against the full layer; they move no
// data and never look through their pointers.

extern "C" {

const char *UART_Device = nullptr;

void DEV_SPI_Init(void) {}

void DEV_SPI_WriteByte(uint8_t Value) { (void)Value; }

void DEV_SPI_Write_nByte(const uint8_t *pData, uint32_t Len) {
    (void)pData;
    (void)Len;
}

void DEV_UART_Init(const char *Device) { UART_Device = Device; }

void UART_Write_Byte(uint8_t data) { (void)data; }

int32_t UART_Read_Byte(void) { return 0; }

void UART_Set_Baudrate(uint32_t Baudrate) { (void)Baudrate; }

void UART_Write_nByte(const uint8_t *pData, uint32_t Length) {
    (void)pData;
    (void)Length;
}

} // extern "C"
