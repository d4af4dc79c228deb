/*
 * Answers a program's use of the sysfs GPIO files from a backing directory tree. redirect() turns
 * a path into a backing file and a kind, open() opens that file and tracks writable descriptors
 * with their kind and pin, and write() passes the program's text by kind to the handler that
 * checks it and updates the files. The tree is the state: a pin counts as exported while its gpioN
 * directory exists, and its `direction` file decides whether a value may be written.
 */
#include "gpio.h"

#include "board.h"
#include "gpio_lines.h"
#include "real.h"
#include "transfer.h"
#include "user_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace emuboard::gpio {

namespace {

constexpr std::string_view kSysfsRoot = "/sys/class/gpio";
constexpr std::size_t kMaxStore = 4095; // sysfs hands a store at most a page

std::string pin_dir(std::int32_t pin) {
    return settings().gpio_dir + "/gpio" + std::to_string(pin);
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Replaces a backing attribute's content.
bool put(const std::string &path, std::string_view text) {
    // Truncating in place keeps the inode, so writing `value` also changes the level file it is
    // hard-linked to. Replacing the file by a rename would cut that link.
    int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = real::write_all(fd, text.data(), text.size());
    real::close(fd);
    return ok;
}

// A file that cannot be opened gives the same empty string as an empty one; callers test for a
// prefix, so neither passes as "in" or "out".
std::string get(const std::string &path) {
    std::string text;
    int fd = real::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[64];
    ssize_t n;
    while ((n = real::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    real::close(fd);
    return text;
}

// The kernel's kstrtol with base 0: optional sign, 0x for hex, a leading 0
// for octal, and at most one trailing newline.
std::optional<long long> kernel_integer(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size tests keep a lone "0" decimal. "0x1F" becomes 31 and "010" becomes 8.
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    // Empty at this point means no digits were given: "", a bare sign or "0x".
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    long long v = 0;
    for (char ch : text) {
        int d = -1;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        // d is still -1 for a space or a second newline; the test against base refuses the 8 in
        // "08".
        if (d < 0 || d >= base)
            return std::nullopt;
        v = v * base + d;
    }
    return negative ? -v : v;
}

// sysfs_streq: equal, ignoring one trailing newline.
bool streq(std::string_view text, std::string_view word) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text == word;
}

// Numbers that offset_of_sysfs does not map to a line are refused here, which is why do_export
// dereferences its own lookup unchecked.
std::optional<std::int32_t> pin_number(std::string_view text) {
    auto v = kernel_integer(text);
    if (!v || !lines::offset_of_sysfs(*v))
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

ssize_t do_export(std::string_view text, std::size_t count) {
    auto pin = pin_number(text);
    if (!pin)
        return fail(EINVAL);
    const std::uint32_t offset = *lines::offset_of_sysfs(*pin);
    // Taken before the line is tested as free and kept to the end, because a character device
    // request tests and claims its lines under the same lock.
    const lines::Lock lock;
    const std::string dir = pin_dir(*pin);
    if (exists(dir) || lines::holder(offset).cdev)
        return fail(EBUSY); // exported already, or requested through /dev/gpiochip0
    // The value file is the line's level file under a second name (a hard
    // link), shared with the character device. The INT/SQW line is pulled
    // up: it reads 1 until the chip pulls it low.
    const std::string level = lines::level_path(offset);
    // The order matters: link() needs the level file, and both attributes need the directory. An
    // existing level is kept; the default is driven only when the line has no level file yet.
    if (!lock.held() ||
        (!exists(level) && !lines::drive(offset, *pin == settings().int_gpio ? 1 : 0)) ||
        ::mkdir(dir.c_str(), 0755) != 0 || !put(dir + "/direction", "in\n") ||
        ::link(level.c_str(), (dir + "/value").c_str()) != 0)
        return fail(EIO);
    return static_cast<ssize_t>(count);
}

ssize_t do_unexport(std::string_view text, std::size_t count) {
    auto pin = pin_number(text);
    if (!pin)
        return fail(EINVAL);
    const std::string dir = pin_dir(*pin);
    if (!exists(dir))
        return fail(EINVAL);
    std::error_code ec;
    // This removes only the `value` name of the hard-linked file. The level file stays, so a later
    // export finds the last level again.
    std::filesystem::remove_all(dir, ec);
    return ec ? fail(EIO) : static_cast<ssize_t>(count);
}

ssize_t do_direction(std::int32_t pin, std::string_view text, std::size_t count) {
    const std::string dir = pin_dir(pin);
    if (!exists(dir + "/direction"))
        return fail(ENODEV); // unexported while open
    // Stays null for "in", which leaves the value file alone. "out" and "low" store 0 and "high"
    // stores 1, and all three are recorded as "out".
    const char *level = nullptr;
    const char *direction = "out\n";
    if (streq(text, "in"))
        direction = "in\n";
    else if (streq(text, "out") || streq(text, "low"))
        level = "0\n";
    else if (streq(text, "high"))
        level = "1\n";
    else
        return fail(EINVAL);
    // The level goes first, so `direction` never says "out" before the new level is stored, and a
    // failed level write leaves the direction as it was.
    if ((level != nullptr && !put(dir + "/value", level)) || !put(dir + "/direction", direction))
        return fail(EIO);
    return static_cast<ssize_t>(count);
}

ssize_t do_value(std::int32_t pin, std::string_view text, std::size_t count) {
    const std::string dir = pin_dir(pin);
    // Tested before the direction is read: a missing file would read as empty and give EPERM
    // instead of ENODEV.
    if (!exists(dir + "/direction"))
        return fail(ENODEV);
    if (get(dir + "/direction").rfind("out", 0) != 0)
        return fail(EPERM); // an input's level is the line's, not ours
    auto v = kernel_integer(text);
    if (!v)
        return fail(EINVAL);
    // Any nonzero number is high, so "5" and "-1" both store 1.
    if (!put(dir + "/value", *v != 0 ? "1\n" : "0\n"))
        return fail(EIO);
    return static_cast<ssize_t>(count);
}

std::optional<std::int32_t> attribute_pin(std::string_view rest, std::string_view attribute) {
    // rest is "/gpioN/<attribute>"
    constexpr std::string_view head = "/gpio";
    if (rest.substr(0, head.size()) != head)
        return std::nullopt;
    rest.remove_prefix(head.size());
    auto slash = rest.find('/');
    // For "/gpio17/value" the rest is now "17/value" and slash is 2. A slash at 0 means there is
    // no pin number, as in "/gpio/value".
    if (slash == std::string_view::npos || rest.substr(slash + 1) != attribute || slash == 0)
        return std::nullopt;
    std::int32_t pin = 0;
    for (char ch : rest.substr(0, slash)) {
        // The bound is tested before multiplying: from 100'000'000 the next step gives at most
        // 1'000'000'009, which fits in 32 bits.
        if (ch < '0' || ch > '9' || pin > 100'000'000)
            return std::nullopt;
        pin = pin * 10 + (ch - '0');
    }
    return pin;
}

} // namespace

std::optional<Target> redirect(const char *path) {
    const auto &dir = settings().gpio_dir;
    if (dir.empty() || path == nullptr)
        return std::nullopt;
    std::string_view p(path);
    // The character after the prefix must be a slash or the end, so a sibling such as
    // "/sys/class/gpiochip0" is not redirected.
    if (p.substr(0, kSysfsRoot.size()) != kSysfsRoot ||
        (p.size() > kSysfsRoot.size() && p[kSysfsRoot.size()] != '/'))
        return std::nullopt;
    std::string_view rest = p.substr(kSysfsRoot.size());
    // A path that matches no case below is still redirected; its kind stays none, so open() leaves
    // the descriptor untracked.
    Target t;
    t.path = dir + std::string(rest);
    if (rest == "/export")
        t.kind = FdKind::gpio_export;
    else if (rest == "/unexport")
        t.kind = FdKind::gpio_unexport;
    else if (auto pin = attribute_pin(rest, "direction")) {
        t.kind = FdKind::gpio_direction;
        t.pin = *pin;
    } else if (auto vpin = attribute_pin(rest, "value")) {
        t.kind = FdKind::gpio_value;
        t.pin = *vpin;
    }
    return t;
}

// The INT/SQW pin reads as the chip drives it: 0 while it interrupts, else
// 1 (open drain, pulled up). Only while the pin is exported as an input.
void refresh_interrupt_pin(std::int32_t pin) {
    if (pin < 0 || pin != settings().int_gpio)
        return;
    const std::string dir = pin_dir(pin);
    if (get(dir + "/direction").rfind("in", 0) != 0)
        return;
    (void)put(dir + "/value", interrupt_low() ? "0\n" : "1\n");
}

int open(const Target &target, int flags, mode_t mode) {
    // Reads come from the backing file itself, so the chip's present level is stored before the
    // program gets its descriptor.
    if (target.kind == FdKind::gpio_value)
        refresh_interrupt_pin(target.pin);
    // sysfs files are never created or truncated by an open
    const int backing_flags = flags & ~(O_CREAT | O_TRUNC | O_EXCL);
    const int fd = real::open(target.path.c_str(), backing_flags, mode);
    // A missing file fails as it would in sysfs, silently: a backing
    // directory without export models a kernel without the interface.
    if (fd < 0)
        return -1;
    // Only writes need an answer from the board, so read-only descriptors stay out of the table.
    // The pin is stored as the value; it is -1 for export and unexport.
    if (target.kind != FdKind::none && (flags & O_ACCMODE) != O_RDONLY)
        fd_table().track(fd, target.kind, target.pin);
    return fd;
}

ssize_t write(FdKind kind, std::int32_t pin, const void *buf, std::size_t count) {
    if (count == 0)
        return 0;
    std::string text(std::min(count, kMaxStore), '\0');
    // The handlers work on this copy, so a bad buffer fails with EFAULT before a backing file is
    // touched.
    if (!copy_from_user(text.data(), buf, text.size()))
        return fail(EFAULT);
    switch (kind) {
    case FdKind::gpio_export:
        return do_export(text, count);
    case FdKind::gpio_unexport:
        return do_unexport(text, count);
    case FdKind::gpio_direction:
        return do_direction(pin, text, count);
    case FdKind::gpio_value:
        return do_value(pin, text, count);
    default:
        return fail(EBADF);
    }
}

} // namespace emuboard::gpio
