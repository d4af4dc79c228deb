// The serial port driver over a pseudo-terminal, with speed selectors, line
// settings and writes built from the input. Checked: Set gives 0 or 1 and
// refuses every bad argument without touching the line; bytes written on a
// raw line reach the other side unchanged; nothing reads or writes out of
// bounds.
#include "dev_hardware_UART.h"
#include "fuzz_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
namespace {

int master_fd = -1;
std::string slave_path;

using fuzzing::Input;

[[noreturn]] void fail(const char *what, long got) {
    std::fprintf(stdout, "uart: %s (got %ld)\n", what, got);
    std::fflush(stdout);
    std::abort();
}

termios line() {
    termios t{};
    const int fd = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::tcgetattr(fd, &t) != 0)
        fail("cannot read the line settings", errno);
    ::close(fd);
    return t;
}

bool same_line(const termios &a, const termios &b) {
    return a.c_cflag == b.c_cflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// A small, mostly valid value or any 32-bit one.
std::int32_t pick(Input &in, const std::int32_t *usual, std::size_t n) {
    const std::uint8_t k = in.byte();
    return k < 0xE0 ? usual[k % n] : in.number();
}

void set_line(Input &in) {
    static const std::int32_t bits[] = {5, 6, 7, 8, 4, 9};
    static const std::int32_t stops[] = {1, 2, 0, 3};
    static const std::int32_t parities[] = {'N', 'O', 'E', 'S', 'n', 'o', 'e', 's', 'x', 0};
    const std::int32_t databits = pick(in, bits, std::size(bits));
    const std::int32_t stopbits = pick(in, stops, std::size(stops));
    const std::int32_t parity = pick(in, parities, std::size(parities));
    const bool valid_bits = databits >= 5 && databits <= 8;
    const bool valid_stop = stopbits == 1 || stopbits == 2;
    const bool valid_parity =
        parity >= 0 && parity < 256 && std::strchr("NOESnoes", parity) != nullptr && parity != 0;

    const termios before = line();
    const std::int32_t r = DEV_HARDWARE_UART_Set(databits, stopbits, parity);
    if (r != 0 && r != 1)
        fail("Set neither 0 nor 1", r);
    if (!(valid_bits && valid_stop && valid_parity)) {
        if (r != 0)
            fail("Set accepted a bad argument", r);
        if (!same_line(before, line()))
            fail("a refused setting changed the line", 0);
        return;
    }
    // What the line then holds is the kernel's business: pseudo-terminals
    // need not keep the hardware bits (size, stop bits, parity) asked for.
}

void write_and_check(Input &in) {
    const std::size_t n = in.byte() % 48;
    std::string sent;
    for (std::size_t i = 0; i < n; ++i)
        sent.push_back(static_cast<char>(in.byte()));
    const termios t = line();
    (void)DEV_HARDWARE_UART_write(reinterpret_cast<const std::uint8_t *>(sent.data()),
                                  static_cast<std::uint32_t>(sent.size()));
    // What arrives: the master reads without blocking until nothing is left.
    std::string got;
    char buf[256];
    for (int idle = 0; idle < 3;) {
        const ssize_t r = ::read(master_fd, buf, sizeof buf);
        if (r > 0) {
            got.append(buf, static_cast<std::size_t>(r));
            idle = 0;
        } else {
            ++idle;
            ::usleep(200);
        }
    }
    // Raw output passes bytes unchanged; otherwise the terminal may map them.
    if ((t.c_oflag & OPOST) == 0 && got != sent)
        fail("bytes written did not arrive unchanged", static_cast<long>(got.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    master_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_fd < 0 || ::grantpt(master_fd) != 0 || ::unlockpt(master_fd) != 0)
        std::abort();
    slave_path = ::ptsname(master_fd);
    DEV_HARDWARE_UART_begin(slave_path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    for (int op = 0; op < 16 && !in.empty(); ++op) {
        switch (in.byte() % 3) {
        case 0:
            DEV_HARDWARE_UART_setBaudrate(static_cast<std::uint32_t>(in.number()));
            break;
        case 1:
            set_line(in);
            break;
        default:
            write_and_check(in);
            break;
        }
    }
    return 0;
}
