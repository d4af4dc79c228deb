// The emulated I2C adapter, through the entry points a program calls:
// read/write on the bus device and the I2C_SLAVE, I2C_SLAVE_FORCE,
// I2C_FUNCS, I2C_RDWR and I2C_SMBUS requests, with argument structures,
// lengths, flags and null pointers built from the input. Runs with the
// board's preload library loaded (LD_PRELOAD), so the calls below reach it
// as any program's do.
//
// Every buffer is allocated at exactly its stated size, so AddressSanitizer
// reports any byte the adapter touches beyond what the caller handed it.
#include "fuzz_input.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
namespace {

constexpr int kChipAddress = 0x68;
constexpr int kMaxOps = 64;

using fuzzing::Input;

[[noreturn]] void fail(const char *what, long got) {
    std::fprintf(stderr, "i2c adapter: %s (got %ld, errno %d)\n", what, got, errno);
    std::abort();
}

// A buffer of exactly n bytes (a valid pointer also for n == 0), filled
// from the input.
std::unique_ptr<std::uint8_t[]> buffer(Input &in, std::size_t n) {
    auto buf = std::make_unique<std::uint8_t[]>(n);
    for (std::size_t i = 0; i < n; ++i)
        buf[i] = in.byte();
    return buf;
}

// Message lengths: mostly small, sometimes at or past the kernel's limits.
std::uint16_t message_length(Input &in) {
    const std::uint8_t pick = in.byte();
    switch (pick % 8) {
    case 0:
        return 0;
    case 1:
        return static_cast<std::uint16_t>(I2C_SMBUS_BLOCK_MAX + pick % 4);
    case 2:
        return static_cast<std::uint16_t>(8192 + pick % 3); // the kernel's ceiling
    default:
        return static_cast<std::uint16_t>(pick % 24);
    }
}

void select_address(int fd, unsigned long request, Input &in) {
    const std::uint16_t raw = in.word();
    const unsigned long addr = (raw & 0x8000U) != 0 ? raw : (raw & 0xFFU);
    errno = 0;
    const int r = ::ioctl(fd, request, addr);
    if (addr > 0x7F && !(r == -1 && errno == EINVAL))
        fail("address above 0x7F not refused with EINVAL", r);
    if (addr <= 0x7F && r != 0)
        fail("valid address refused", r);
}

void plain_write(int fd, Input &in) {
    const std::size_t n = in.byte() % 40;
    auto buf = buffer(in, n);
    const ssize_t r = ::write(fd, buf.get(), n);
    if (r > static_cast<ssize_t>(n) || r < -1)
        fail("write result beyond its count", static_cast<long>(r));
}

void plain_read(int fd, Input &in) {
    const std::size_t n = in.byte() % 40;
    auto buf = std::make_unique<std::uint8_t[]>(n);
    const ssize_t r = ::read(fd, buf.get(), n);
    if (r > static_cast<ssize_t>(n) || r < -1)
        fail("read result beyond its count", static_cast<long>(r));
}

void funcs(int fd, Input &in) {
    unsigned long bits = 0;
    const bool null = (in.byte() & 1U) != 0;
    const int r = ::ioctl(fd, I2C_FUNCS, null ? nullptr : &bits);
    if (null && r != -1)
        fail("I2C_FUNCS with a null pointer succeeded", r);
    if (!null && (r != 0 || (bits & I2C_FUNC_I2C) == 0))
        fail("I2C_FUNCS failed or lacks I2C_FUNC_I2C", r);
}

void rdwr(int fd, Input &in) {
    const std::uint8_t shape = in.byte();
    const std::uint32_t nmsgs = shape % (I2C_RDWR_IOCTL_MAX_MSGS + 4);
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    auto msgs = std::make_unique<i2c_msg[]>(nmsgs == 0 ? 1 : nmsgs);
    for (std::uint32_t i = 0; i < nmsgs && i < 8; ++i) {
        i2c_msg &m = msgs[i];
        const std::uint8_t kind = in.byte();
        m.addr = (kind & 0x80U) != 0 ? in.word() : kChipAddress;
        m.flags = (kind & 1U) != 0 ? I2C_M_RD : 0;
        if ((kind & 0x02U) != 0)
            m.flags = static_cast<std::uint16_t>(m.flags | I2C_M_RECV_LEN);
        if ((kind & 0x04U) != 0)
            m.flags = static_cast<std::uint16_t>(m.flags | I2C_M_TEN);
        if ((kind & 0x08U) != 0)
            m.flags = static_cast<std::uint16_t>(m.flags | (in.word() & ~I2C_M_RD));
        m.len = message_length(in);
        if ((kind & 0x10U) != 0) {
            m.buf = nullptr;
        } else {
            // Write buffers are filled from the input only as far as it goes.
            buffers.push_back(buffer(in, m.len));
            m.buf = buffers.back().get();
        }
    }
    for (std::uint32_t i = 8; i < nmsgs; ++i) {
        msgs[i] = msgs[i % 8];
    }
    // Now and then the argument itself or its message array is null.
    const std::uint8_t nulls = in.byte() % 8;
    const bool null_arg = nulls == 1;
    i2c_rdwr_ioctl_data arg{};
    arg.msgs = nulls == 2 ? nullptr : msgs.get();
    arg.nmsgs = nmsgs;
    const int r = ::ioctl(fd, I2C_RDWR, null_arg ? nullptr : &arg);
    if (r > static_cast<int>(nmsgs) || r < -1)
        fail("I2C_RDWR result beyond its message count", r);
    if (nmsgs > I2C_RDWR_IOCTL_MAX_MSGS && r != -1)
        fail("I2C_RDWR with too many messages succeeded", r);
    if ((null_arg || arg.msgs == nullptr) && r != -1)
        fail("I2C_RDWR with a null pointer succeeded", r);
}

void smbus(int fd, Input &in) {
    const std::uint8_t shape = in.byte();
    auto data = std::make_unique<i2c_smbus_data>();
    for (auto &b : data->block)
        b = in.byte();
    i2c_smbus_ioctl_data arg{};
    arg.read_write = (shape & 0x80U) != 0 ? in.byte() : (shape & 1U);
    arg.command = in.byte();
    arg.size = (shape & 0x40U) != 0 ? in.word() : (shape >> 1U) % 10U;
    arg.data = (shape & 0x20U) != 0 ? nullptr : data.get();
    const bool null_arg = (shape & 0x30U) == 0x30U;
    const int r = ::ioctl(fd, I2C_SMBUS, null_arg ? nullptr : &arg);
    if (r != 0 && r != -1)
        fail("I2C_SMBUS result neither 0 nor -1", r);
    if (null_arg && r != -1)
        fail("I2C_SMBUS with a null pointer succeeded", r);
}

void other_request(int fd, Input &in) {
    const unsigned long requests[] = {I2C_TENBIT, I2C_PEC, I2C_RETRIES, I2C_TIMEOUT,
                                      0x0700,     0x0709,  0x5401 /* TCGETS */};
    const unsigned long request = requests[in.byte() % std::size(requests)];
    (void)::ioctl(fd, request, static_cast<unsigned long>(in.byte()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const int fd = ::open("/dev/i2c-0", O_RDWR);
    if (fd < 0)
        fail("the emulated bus device did not open (is the preload loaded?)", fd);
    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        switch (in.byte() % 8) {
        case 0:
            plain_write(fd, in);
            break;
        case 1:
            plain_read(fd, in);
            break;
        case 2:
            select_address(fd, I2C_SLAVE, in);
            break;
        case 3:
            select_address(fd, I2C_SLAVE_FORCE, in);
            break;
        case 4:
            funcs(fd, in);
            break;
        case 5:
            rdwr(fd, in);
            break;
        case 6:
            smbus(fd, in);
            break;
        default:
            other_request(fd, in);
            break;
        }
    }
    // Whatever came before, the adapter still serves the chip.
    if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(kChipAddress)) != 0)
        fail("I2C_SLAVE 0x68 refused after the sequence", -1);
    const std::uint8_t reg = 0x03;
    std::uint8_t day = 0;
    if (::write(fd, &reg, 1) != 1 || ::read(fd, &day, 1) != 1)
        fail("register read from the chip failed after the sequence", day);
    if (::close(fd) != 0)
        fail("closing the bus device failed", -1);
    return 0;
}
