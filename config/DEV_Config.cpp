// Device access layer: public operations.
#include "DEV_Config.h"

#include "dev_hardware_i2c.h"
#include "fd_guard.h"
#include "platform_check.h"
#include "sysfs_gpio.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

// ---- Module lifecycle, delay, platform check, I2C -------------------------

namespace {

// Set from a program's signal handler through DEV_Request_Stop; read by the
// waits of this layer and by the program's main flow.
volatile sig_atomic_t stop_requested = 0;

constexpr const char *kIssuePath = "/etc/issue";
constexpr const char *kI2cBusDevice = "/dev/i2c-0";
constexpr std::array<char, 6> kRaspbianPrefix{'R', 'a', 's', 'p', 'b', 'i'};
constexpr std::size_t kShortestWord = 5;
constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerSecond = 1000000000L;

// The platform check on /etc/issue: -1, 'R' or 'J'.
int DEV_Equipment_Testing() {
    const devlayer::FdGuard issue(::open(kIssuePath, O_RDONLY));
    std::printf("Current environment: ");
    if (!issue.valid())
        return devconfig::kPlatformUnknown;
    return devconfig::check_issue_word(issue.get());
}

void add_one_ms(timespec &t) {
    t.tv_nsec += kNsPerMs;
    if (t.tv_nsec >= kNsPerSecond) {
        t.tv_nsec -= kNsPerSecond;
        ++t.tv_sec;
    }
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

void DEV_Request_Stop(void) { stop_requested = 1; }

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
    // Hold the start-up until a stop is requested. With every signal blocked
    // the flag cannot change between its test and sigsuspend, which
    // atomically restores the previous mask while it sleeps.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    while (stop_requested == 0)
        sigsuspend(&previous);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void DEV_ModuleExit(void) { DEV_HARDWARE_I2C_end(); }

void DEV_Delay_ms(uint32_t xms) {
    // Each step sleeps to an absolute deadline one millisecond after the
    // previous one, so the steps do not add up the wake-up latency.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (uint32_t i = 0; i < xms; ++i) {
        if (stop_requested != 0)
            return;
        add_one_ms(deadline);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
            if (stop_requested != 0)
                return;
        }
    }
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

extern "C" void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode) {
    // Pin numbers widen without sign; the results are not passed up.
    (void)SYSFS_GPIO_Export(Pin);
    (void)SYSFS_GPIO_Direction(Pin, Mode == 0 ? SYSFS_GPIO_IN : SYSFS_GPIO_OUT);
}

extern "C" void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
    (void)SYSFS_GPIO_Write(Pin, Value);
}

extern "C" uint8_t DEV_Digital_Read(uint16_t Pin) {
    // The low 8 bits of the driver's result: a failed read (-1) gives 255.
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
