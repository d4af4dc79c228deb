// The GPIO character-device driver over the emulated board's /dev/gpiochip0,
// with requests, values, flags, consumers and masks built from the input,
// levels driven from outside between the calls, sysfs exports in between,
// and raw request and line-info ioctls of arbitrary bytes. Runs under the
// board's launcher. Checked: every result is one the kernel gives for that
// call, outputs read back what was set, line info names and flags agree with
// what this process holds, events belong to their request and count up,
// and no descriptor or line is left held by any sequence.
#include "fuzz_input.h"
#include "gpio_chip.h"
#include "open_fds.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr int kMaxOps = 32;
constexpr std::uint32_t kLines = 8; // the board's lines (--gpio-pins 8)
// Several slots let one sequence hold requests side by side, so two of them can ask for the same
// line.
constexpr int kSlots = 3;

using fuzzing::Input;

// The abort is what makes the fuzzer record the current input as a failing one.
[[noreturn]] void fail(const char *what, long got) {
    std::fprintf(stderr, "gpio cdev: %s (got %ld)\n", what, got);
    std::abort();
}

void expect_one_of(int got, std::initializer_list<int> allowed, const char *what) {
    for (const int a : allowed)
        if (got == a)
            return;
    fail(what, got);
}

int open_fds() {
    const int n = testsupport::open_fd_count();
    if (n < 0)
        fail("cannot list /proc/self/fd", -1);
    return n;
}

// Flags from a word: mostly the request flags, sometimes a stray high bit.
std::uint64_t flags_from(Input &in) {
    std::uint64_t f = in.word() & 0x0FFFU;
    // About one word in sixteen gains a bit from 12 to 63: a byte of 60 gives 60 % 52 = 8, so bit
    // 20. Once the input has run out, byte() gives 0 and bit 12 is set.
    if ((in.byte() & 0x0FU) == 0)
        f |= 1ULL << (12 + in.byte() % 52);
    return f;
}

// An fd of -1 marks an empty slot; the other fields describe a request only while fd is 0 or
// above.
struct Slot {
    gpio_lines lines{-1, 0, {}};
    std::uint64_t flags = 0;
    std::uint64_t values = 0; // what the outputs were last given
    std::uint32_t last_seqno = 0;
};

std::array<Slot, kSlots> slots;

// A shift by 64 would be undefined, hence the separate case; n = 3 gives binary 111.
constexpr std::uint64_t mask_of(std::uint32_t n) { return n >= 64 ? ~0ULL : (1ULL << n) - 1; }

// Writes *output only when a slot holds the line, so callers set it to false beforehand.
bool held_here(std::uint32_t offset, bool *output) {
    for (const auto &s : slots) {
        if (s.lines.fd >= 0 && gpio_lines_index(&s.lines, offset) >= 0) {
            *output = (s.flags & GPIO_LINE_OUTPUT) != 0;
            return true;
        }
    }
    return false;
}

// Gives 0 or a positive errno, unlike the driver's negative results.
int sysfs_write(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const ssize_t r = ::write(fd, text.data(), text.size());
    // Taken before close, which may change errno.
    const int err = r < 0 ? errno : 0;
    ::close(fd);
    return err;
}

// Releasing the slot first means its own earlier request cannot be the reason for -EBUSY; another
// slot still can.
void request(const gpio_chip &chip, Slot &s, Input &in) {
    gpio_lines_release(&s.lines);
    std::array<std::uint32_t, 4> offsets{};
    // From 0 to 4 lines, so empty requests are tried as well.
    const std::uint32_t n = in.byte() % (offsets.size() + 1);
    // Offsets run from 0 to 9; 8 and 9 do not exist on the board, and the same offset may come up
    // twice.
    for (std::uint32_t i = 0; i < n; ++i)
        offsets[i] = in.byte() % (kLines + 2);
    const std::string consumer = in.bytes(40);
    // Braced initialisers are evaluated left to right, which fixes the input bytes each field
    // takes. The config points into consumer's storage, so that string has to outlive the request
    // call.
    const gpio_lines_config config{consumer.c_str(), flags_from(in), in.byte(), in.byte() % 4U};
    const int r = gpio_lines_request(&chip, offsets.data(), n, &config, &s.lines);
    expect_one_of(r, {0, -EINVAL, -EBUSY}, "request");
    // Later steps take an fd of 0 or above to mean held lines, so a refusal has to leave exactly
    // -1.
    if (r != 0) {
        if (s.lines.fd != -1)
            fail("a failed request left a descriptor", s.lines.fd);
        return;
    }
    s.flags = config.flags;
    // Bits beyond the requested lines belong to no output: with n = 2, a byte of 0xFF is stored as
    // 3.
    s.values = config.values & mask_of(n);
    s.last_seqno = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        gpio_line_info info{};
        if (gpio_chip_line_info(&chip, offsets[i], &info) != 0 ||
            (info.flags & GPIO_LINE_USED) == 0 || info.flags != (config.flags | GPIO_LINE_USED))
            fail("line info of a requested line", static_cast<long>(info.flags));
        const std::string shown = info.consumer;
        // The name ends at its first NUL, because it was passed as a C string, and at 31
        // characters, because the kernel's field is 32 bytes with its terminator.
        const std::string given = consumer.substr(0, consumer.find('\0')).substr(0, 31);
        if (shown != (given.empty() ? "?" : given))
            fail("consumer shown differs from the one given", static_cast<long>(shown.size()));
    }
}

void check_values(const Slot &s, Input &in) {
    const std::uint64_t mask = in.byte();
    // Starting from all ones exposes a get that reports success without storing a result, since
    // the mask covers 8 bits at most.
    std::uint64_t bits = ~0ULL;
    const int r = gpio_lines_get(&s.lines, mask, &bits);
    expect_one_of(r, {0, -EINVAL}, "get");
    if (r != 0)
        return;
    if ((bits & ~mask) != 0)
        fail("get gave bits outside its mask", static_cast<long>(bits));
    // Only outputs have a level known here; inputs follow whatever drives them from outside.
    if ((s.flags & GPIO_LINE_OUTPUT) != 0 && bits != (s.values & mask))
        fail("an output read back other than what it was set to", static_cast<long>(bits));
}

void set_values(Slot &s, Input &in) {
    const std::uint64_t mask = in.byte();
    const std::uint64_t bits = in.byte();
    const int r = gpio_lines_set(&s.lines, mask, bits);
    expect_one_of(r, {0, -EINVAL, -EPERM}, "set");
    // Lines outside the mask keep their recorded level: values 0101 with mask 0011 and bits 0010
    // become 0110. A refused set leaves the record alone.
    if (r == 0)
        s.values = (s.values & ~mask) | (bits & mask);
    if (r == -EPERM && (s.flags & GPIO_LINE_OUTPUT) != 0)
        fail("set refused on outputs", r);
}

void reconfigure(Slot &s, Input &in) {
    const std::uint64_t flags = flags_from(in);
    const std::uint64_t values = in.byte();
    const int r = gpio_lines_reconfigure(&s.lines, flags, values);
    expect_one_of(r, {0, -EINVAL}, "reconfigure");
    // last_seqno is left as it is, because the request is still the same one and its event numbers
    // must go on rising.
    if (r == 0) {
        s.flags = flags;
        s.values = values & mask_of(s.lines.num_lines);
    }
}

void read_event(Slot &s) {
    gpio_edge_event e{};
    const int r = gpio_lines_read_event(&s.lines, 0, &e);
    expect_one_of(r, {0, -ETIMEDOUT, -EINVAL}, "read event");
    if (r != 0)
        return;
    // Numbers must rise but may skip, so a gap is accepted. With last_seqno at 0 after a request,
    // the first event needs at least 1.
    if (gpio_lines_index(&s.lines, e.offset) < 0 ||
        (e.kind != GPIO_EDGE_RISING && e.kind != GPIO_EDGE_FALLING) || e.seqno <= s.last_seqno ||
        e.line_seqno == 0)
        fail("an event that is not the request's next", static_cast<long>(e.seqno));
    s.last_seqno = e.seqno;
}

// A level written to a line's file, as outside drivers do; lines this
// process drives as outputs are left to it.
void drive(Input &in) {
    const std::uint32_t offset = in.byte() % kLines;
    const std::string text = (in.byte() & 1U) != 0 ? in.bytes(3) : std::string("1\n");
    bool output = false;
    // Lines held as inputs are still driven, which is how a request comes to see edges.
    if (held_here(offset, &output) && output)
        return;
    const char *dir = std::getenv("EMUBOARD_GPIO_DIR");
    if (dir == nullptr)
        fail("not on the board", 0);
    const std::string path = std::string(dir) + "/.lines/" + std::to_string(offset);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

void export_line(Input &in) {
    const std::uint32_t offset = in.byte() % kLines;
    const std::string number = std::to_string(offset);
    const int r = sysfs_write("/sys/class/gpio/export", number);
    bool output = false;
    // A held line must give EBUSY and no other result; for a free line the result is not judged.
    // The unexport that follows frees the line again for later requests.
    if (held_here(offset, &output) && r != EBUSY)
        fail("sysfs exported a line the character device holds", r);
    (void)sysfs_write("/sys/class/gpio/unexport", number);
}

// Request and line-info ioctls of arbitrary bytes, straight to the chip.
void raw_ioctls(const gpio_chip &chip, Input &in) {
    gpio_v2_line_request req{};
    auto *bytes = reinterpret_cast<unsigned char *>(&req);
    // An odd selector byte takes the next input byte, an even one leaves 0, so the structure stays
    // partly zero. Whatever the input does not reach is zero from the initialiser.
    for (std::size_t i = 0; i < sizeof req && !in.empty(); ++i)
        bytes[i] = (in.byte() & 1U) != 0 ? in.byte() : 0;
    // Keeps the count at 0 to 3 and the offsets at 0 to 8, where only 8 is invalid, so that some
    // requests get past the kernel's range checks.
    req.num_lines %= 4;
    for (auto &o : req.offsets)
        o %= kLines + 1;
    const int r = ::ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &req);
    if (r == 0) {
        // No slot owns this descriptor, so it is closed here; otherwise the final descriptor count
        // would be off and its lines would stay held.
        if (req.fd < 0)
            fail("a granted request without descriptor", req.fd);
        ::close(req.fd);
    } else {
        expect_one_of(errno, {EINVAL, EBUSY}, "raw request errno");
    }
    gpio_v2_line_info info{};
    info.offset = in.byte() % (kLines + 1);
    info.padding[in.byte() % 4] = in.byte() % 2;
    if (::ioctl(chip.fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0) {
        // Success is right only for an existing line, whose name follows its offset, such as GPIO3
        // for offset 3.
        if (info.offset >= kLines || std::strlen(info.name) >= sizeof info.name ||
            std::string(info.name) != "GPIO" + std::to_string(info.offset))
            fail("line info of a line", static_cast<long>(info.offset));
    } else {
        expect_one_of(errno, {EINVAL}, "raw line info errno");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    // Counted before the chip is opened, so the chip's own descriptor must be closed before the
    // second count.
    const int fds_before = open_fds();
    gpio_chip chip{-1};
    if (gpio_chip_open(&chip, "/dev/gpiochip0") != 0)
        fail("no chip on the board", 0);
    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        // Each step takes a slot byte and then an operation byte, even when the operation uses no
        // slot: bytes 4 and 9 mean a request on slot 1.
        Slot &s = slots[in.byte() % kSlots];
        switch (in.byte() % 9) {
        case 0:
            request(chip, s, in);
            break;
        case 1:
            check_values(s, in);
            break;
        case 2:
            set_values(s, in);
            break;
        case 3:
            reconfigure(s, in);
            break;
        case 4:
            gpio_lines_release(&s.lines);
            break;
        case 5:
            read_event(s);
            break;
        case 6:
            drive(in);
            break;
        case 7:
            export_line(in);
            break;
        default:
            raw_ioctls(chip, in);
            break;
        }
    }
    // The slots outlive this call, so releasing them here also gives the next input an empty
    // start. It has to come before the line check below, which needs the chip still open.
    for (auto &s : slots)
        gpio_lines_release(&s.lines);
    for (std::uint32_t offset = 0; offset < kLines; ++offset) {
        gpio_line_info info{};
        if (gpio_chip_line_info(&chip, offset, &info) != 0 || (info.flags & GPIO_LINE_USED) != 0)
            fail("a line still held after every request was released", offset);
    }
    gpio_chip_close(&chip);
    if (open_fds() != fds_before)
        fail("descriptors left open by the sequence", open_fds() - fds_before);
    return 0;
}
