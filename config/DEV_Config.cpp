// Device access layer: public operations.
#include "DEV_Config.h"

#include "dev_delay.h"
#include "dev_hardware_i2c.h"
#include "fd_guard.h"
#include "gpio_backend.h"
#include "platform_check.h"
#include "sysfs_gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

// ---- Module lifecycle, platform check, I2C ---------------------------------
// The delay and the stop request are in dev_delay.cpp.

namespace {

constexpr const char *kIssuePath = "/etc/issue";
constexpr const char *kI2cBusDevice = "/dev/i2c-0";
constexpr std::array<char, 6> kRaspbianPrefix{'R', 'a', 's', 'p', 'b', 'i'};
constexpr std::size_t kShortestWord = 5;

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
    devconfig::wait_for_stop(); // held until a stop is requested
}

void DEV_ModuleExit(void) {
    // Only async-signal-safe work: close(2), and write(2) of a fixed line
    // when the bus close fails.
    const int saved_errno = errno; // the interrupted code may be reading it
    DEV_HARDWARE_I2C_end();
    devconfig::close_wait_descriptors();
    devconfig::release_chip_lines();
    errno = saved_errno;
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
// data and never look through their pointers. The serial port's real driver
// is hardware/dev_hardware_UART.h; the layer has no SPI driver.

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
