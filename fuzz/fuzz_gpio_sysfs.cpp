// The emulated sysfs GPIO interface and the layer's pin driver over it, with
// control and attribute writes of arbitrary bytes and pin numbers built
// from the input. Runs under the board's launcher, which gives it a backing
// directory for /sys/class/gpio. Checked: attribute files read back only
// what the kernel's do, the driver's results stay in their sets, and no
// descriptor is left open by any sequence.
#include "fuzz_input.h"
#include "open_fds.h"
#include "sysfs_gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
namespace {

constexpr int kMaxOps = 32;
constexpr int kPins = 4; // pins the sequences mostly work on: 0-3

using fuzzing::Input;

[[noreturn]] void fail(const char *what, long got) {
    std::fprintf(stderr, "gpio: %s (got %ld, errno %d)\n", what, got, errno);
    std::abort();
}

int open_fds() {
    const int n = testsupport::open_fd_count();
    if (n < 0)
        fail("cannot list /proc/self/fd", n);
    return n;
}

std::string attribute(int pin, const char *name) {
    return "/sys/class/gpio/gpio" + std::to_string(pin) + "/" + name;
}

// One write of `text` to a sysfs file: the kernel takes all of it or
// refuses with an errno.
void write_file(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return; // not exported, or no such file
    const ssize_t r = ::write(fd, text.data(), text.size());
    if (r != static_cast<ssize_t>(text.size()) && r != -1)
        fail("a sysfs write took part of its bytes", static_cast<long>(r));
    if (r == -1 && errno != EINVAL && errno != EBUSY && errno != EPERM && errno != ENODEV)
        fail("a sysfs write failed with an errno the kernel does not give", errno);
    ::close(fd);
}

void read_attribute(int pin, const char *name, const char *a, const char *b) {
    const int fd = ::open(attribute(pin, name).c_str(), O_RDONLY);
    if (fd < 0)
        return;
    char buf[16] = {};
    const ssize_t r = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (r < 0 || (std::strcmp(buf, a) != 0 && std::strcmp(buf, b) != 0))
        fail(name, static_cast<long>(r));
}

void in_set(std::int32_t got, const char *what) {
    if (got != 0 && got != -1)
        fail(what, got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const int fds_before = open_fds();
    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        const int pin = in.byte() % kPins;
        switch (in.byte() % 9) {
        case 0:
            write_file("/sys/class/gpio/export", in.bytes(12));
            break;
        case 1:
            write_file("/sys/class/gpio/unexport", in.bytes(12));
            break;
        case 2:
            write_file(attribute(pin, "direction"), in.bytes(8));
            break;
        case 3:
            write_file(attribute(pin, "value"), in.bytes(4));
            break;
        case 4:
            read_attribute(pin, "value", "0\n", "1\n");
            read_attribute(pin, "direction", "in\n", "out\n");
            break;
        case 5: {
            const std::int32_t level = SYSFS_GPIO_Read(pin);
            if (level != 0 && level != 1 && level != -1)
                fail("SYSFS_GPIO_Read outside 0, 1, -1", level);
            break;
        }
        case 6:
            in_set(SYSFS_GPIO_Export((in.byte() & 1U) != 0 ? in.number() : pin), "Export");
            break;
        case 7:
            in_set(SYSFS_GPIO_Unexport((in.byte() & 1U) != 0 ? in.number() : pin), "Unexport");
            break;
        default:
            in_set(SYSFS_GPIO_Direction(pin, in.number()), "Direction");
            in_set(SYSFS_GPIO_Write(pin, in.number()), "Write");
            break;
        }
    }
    const int left_open = open_fds() - fds_before;
    if (left_open != 0)
        fail("descriptors left open by the sequence", left_open);
    // Leave no pin exported for the next input.
    for (int pin = 0; pin < kPins; ++pin)
        (void)SYSFS_GPIO_Unexport(pin);
    return 0;
}
