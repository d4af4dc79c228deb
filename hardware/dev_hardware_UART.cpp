// Serial port over the POSIX terminal interface. One port is open at a time:
// its descriptor lives in hardware_UART from begin until end, and the line
// settings live in UART_Set, which both setting operations change in place
// and apply from there. UART_Set is never cleared, so the last settings of
// one port are the first ones a later port receives.
#include "dev_hardware_UART.h"

#include "error_line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// No port is open.
constexpr int kNoDescriptor = -1;

// The serial device record: the open port's descriptor, or kNoDescriptor.
int hardware_UART = kNoDescriptor;

// The line settings record; all zero until the first DEV_HARDWARE_UART_Set
// fills it from a device.
struct termios UART_Set {};

// Each speed is selected either by the Linux value of its constant or by its
// rate in bits per second.
struct SpeedEntry {
    uint32_t selector;
    uint32_t rate;
    speed_t speed;
};

// Three speeds a row (kept as laid out).
// clang-format off
constexpr std::array<SpeedEntry, 18> kSpeeds{{
    {1, 50, B50},           {2, 75, B75},         {3, 110, B110},
    {4, 134, B134},         {5, 150, B150},       {6, 200, B200},
    {7, 300, B300},         {8, 600, B600},       {9, 1200, B1200},
    {10, 1800, B1800},      {11, 2400, B2400},    {12, 4800, B4800},
    {13, 9600, B9600},      {14, 19200, B19200},  {15, 38400, B38400},
    {4097, 57600, B57600},  {4098, 115200, B115200}, {4099, 230400, B230400},
}};
// clang-format on

// The selector column holds the Linux values of the constants.
constexpr bool selectors_match_constants() {
    for (const SpeedEntry &e : kSpeeds)
        if (e.selector != e.speed)
            return false;
    return true;
}
static_assert(selectors_match_constants());
static_assert(B50 == 1 && B75 == 2 && B110 == 3 && B134 == 4 && B150 == 5);
static_assert(B200 == 6 && B300 == 7 && B600 == 8 && B1200 == 9 && B1800 == 10);
static_assert(B2400 == 11 && B4800 == 12 && B9600 == 13 && B19200 == 14);
static_assert(B38400 == 15 && B57600 == 4097 && B115200 == 4098 && B230400 == 4099);

// Any selector the table does not list, 0 included, gives 9600 (never B0).
constexpr speed_t kDefaultSpeed = B9600;

constexpr speed_t speed_for(uint32_t selector) {
    for (const SpeedEntry &e : kSpeeds)
        if (selector == e.selector || selector == e.rate)
            return e.speed;
    return kDefaultSpeed;
}
static_assert(speed_for(13) == B9600 && speed_for(9600) == B9600);
static_assert(speed_for(0) == B9600 && speed_for(16) == B9600);
static_assert(speed_for(134) == B134 && speed_for(4) == B134);
static_assert(speed_for(4097) == B57600 && speed_for(57600) == B57600);
static_assert(speed_for(230400) == B230400);

// What begin puts on a freshly opened port.
constexpr uint32_t kBeginSpeed = 13; // the Linux value of B9600
constexpr int32_t kBeginDataBits = 8;
constexpr int32_t kBeginStopBits = 1;
constexpr int32_t kBeginParity = 'N';

// Raw input: a read waits for at least one byte, then returns what is there.
constexpr cc_t kReadMinimum = 1;
constexpr cc_t kReadTimeout = 150; // tenths of a second

constexpr std::string_view kMsgDataSize = "Unsupported data size.\n";
constexpr std::string_view kMsgParity = "Unsupported parity.\n";
constexpr std::string_view kMsgStopBits = "Unsupported stopbits.\n";
static_assert(kMsgDataSize.size() == 23 && kMsgParity.size() == 20 && kMsgStopBits.size() == 22);

void report(std::string_view message) {
    (void)std::fwrite(message.data(), 1, message.size(), stderr);
}

bool port_open() { return hardware_UART != kNoDescriptor; }

// Data size field for 5 to 8 bits; false for any other count.
bool size_flag(int32_t databits, tcflag_t &flag) {
    switch (databits) {
    case 5:
        flag = CS5;
        return true;
    case 6:
        flag = CS6;
        return true;
    case 7:
        flag = CS7;
        return true;
    case 8:
        flag = CS8;
        return true;
    default:
        return false;
    }
}

// Parity into UART_Set; false (nothing changed) for an unknown character.
bool apply_parity(int32_t parity) {
    switch (parity) {
    case 'N':
    case 'n':
        UART_Set.c_cflag &= ~tcflag_t{PARENB};
        UART_Set.c_iflag &= ~tcflag_t{INPCK};
        return true;
    case 'O':
    case 'o':
        UART_Set.c_cflag |= PARENB;
        UART_Set.c_cflag |= PARODD;
        UART_Set.c_iflag |= INPCK;
        return true;
    case 'E':
    case 'e':
        UART_Set.c_cflag |= PARENB;
        UART_Set.c_cflag &= ~tcflag_t{PARODD};
        UART_Set.c_iflag |= INPCK;
        return true;
    case 'S':
    case 's':
        // Space parity: no parity bit; the stop bits are decided afterwards.
        UART_Set.c_cflag &= ~tcflag_t{PARENB};
        UART_Set.c_cflag &= ~tcflag_t{CSTOPB};
        UART_Set.c_iflag |= INPCK;
        return true;
    default:
        return false;
    }
}

// Stop bits into UART_Set; false (nothing changed) for anything but 1 or 2.
bool apply_stop_bits(int32_t stopbits) {
    switch (stopbits) {
    case 1:
        UART_Set.c_cflag &= ~tcflag_t{CSTOPB};
        return true;
    case 2:
        UART_Set.c_cflag |= CSTOPB;
        return true;
    default:
        return false;
    }
}

void apply_raw_mode() {
    UART_Set.c_lflag &= ~tcflag_t{ICANON | ECHO | ECHOE | ISIG};
    UART_Set.c_oflag &= ~tcflag_t{OPOST};
    UART_Set.c_oflag &= ~tcflag_t{ONLCR | OCRNL};
    UART_Set.c_iflag &= ~tcflag_t{ICRNL | INLCR};
    UART_Set.c_iflag &= ~tcflag_t{IXON | IXOFF | IXANY};
}

} // namespace

extern "C" {

void DEV_HARDWARE_UART_begin(const char *UART_device) {
    // A port left open is closed first, so its descriptor does not leak.
    if (port_open())
        DEV_HARDWARE_UART_end();

    hardware_UART = ::open(UART_device, O_RDWR | O_NOCTTY);
    if (hardware_UART < 0) {
        devlayer::error_line("Failed to open UART device.\n");
        std::exit(1);
    }

    // The speed goes in first, with whatever UART_Set holds: all zero at the
    // first begin, the previous port's settings at a later one.
    DEV_HARDWARE_UART_setBaudrate(kBeginSpeed);
    (void)DEV_HARDWARE_UART_Set(kBeginDataBits, kBeginStopBits, kBeginParity);
}

void DEV_HARDWARE_UART_end(void) {
    if (!port_open())
        return;
    const int fd = hardware_UART;
    hardware_UART = kNoDescriptor;
    // Linux releases the descriptor even when close reports an error, so the
    // record is cleared either way.
    if (::close(fd) != 0)
        devlayer::error_line("Failed to close UART device.\n");
}

void DEV_HARDWARE_UART_setBaudrate(uint32_t Baudrate) {
    if (!port_open())
        return;
    (void)::tcflush(hardware_UART, TCIOFLUSH);
    const speed_t speed = speed_for(Baudrate);
    (void)::cfsetispeed(&UART_Set, speed);
    (void)::cfsetospeed(&UART_Set, speed);
    // The device's settings are not read first: UART_Set goes in as it is.
    if (::tcsetattr(hardware_UART, TCSANOW, &UART_Set) != 0)
        devlayer::error_line("tcsetattr fd");
}

int32_t DEV_HARDWARE_UART_Set(int32_t databits, int32_t stopbits, int32_t parity) {
    if (!port_open())
        return 0;
    if (::tcgetattr(hardware_UART, &UART_Set) != 0) {
        devlayer::error_line("tcgetattr fd");
        return 0;
    }
    UART_Set.c_cflag |= CLOCAL | CREAD;

    // Judged in the order data size, parity, stop bits; a failure leaves the
    // device as it was, but UART_Set keeps what the earlier steps changed.
    tcflag_t size = 0;
    if (!size_flag(databits, size)) {
        report(kMsgDataSize);
        return 0;
    }
    UART_Set.c_cflag &= ~tcflag_t{CSIZE};
    UART_Set.c_cflag |= size;

    if (!apply_parity(parity)) {
        report(kMsgParity);
        return 0;
    }
    if (!apply_stop_bits(stopbits)) {
        report(kMsgStopBits);
        return 0;
    }

    apply_raw_mode();
    (void)::tcflush(hardware_UART, TCIFLUSH);
    UART_Set.c_cc[VTIME] = kReadTimeout;
    UART_Set.c_cc[VMIN] = kReadMinimum;

    if (::tcsetattr(hardware_UART, TCSANOW, &UART_Set) != 0) {
        devlayer::error_line("tcsetattr fd");
        return 0;
    }
    return 1;
}

int DEV_HARDWARE_UART_writeByte(uint8_t buf) {
    if (port_open()) {
        const uint8_t byte[1] = {buf};
        [[maybe_unused]] const ssize_t sent = ::write(hardware_UART, byte, 1);
    }
    return 0;
}

int DEV_HARDWARE_UART_write(const uint8_t *buf, uint32_t len) {
    if (port_open()) {
        [[maybe_unused]] const ssize_t sent = ::write(hardware_UART, buf, len);
    }
    return 0;
}

uint8_t DEV_HARDWARE_UART_readByte(void) {
    uint8_t byte[1] = {0};
    if (port_open()) {
        // A failed or empty read leaves the byte at 0.
        [[maybe_unused]] const ssize_t got = ::read(hardware_UART, byte, 1);
    }
    return byte[0];
}

int DEV_HARDWARE_UART_read(uint8_t *buf, uint32_t len) {
    if (port_open()) {
        [[maybe_unused]] const ssize_t got = ::read(hardware_UART, buf, len);
    }
    return 0;
}

} // extern "C"
