// GPIO lines over the kernel's GPIO character device. Each call is one or a
// few ioctls on the caller's descriptors; nothing is kept here, nothing is
// allocated and nothing is printed.
#include "gpio_chip.h"

#include "dir_entries.h"
#include "fd_guard.h"
#include "sysfs_attribute.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The public constants equal the kernel's, so flags, event kinds and names pass between the
// caller's structures and the ioctls without a translation table. A value that drifts apart stops
// the build here.
static_assert(GPIO_CHIP_NAME_SIZE == GPIO_MAX_NAME_SIZE);
static_assert(GPIO_CHIP_LINES_MAX == GPIO_V2_LINES_MAX);
static_assert(GPIO_LINE_USED == GPIO_V2_LINE_FLAG_USED);
static_assert(GPIO_LINE_ACTIVE_LOW == GPIO_V2_LINE_FLAG_ACTIVE_LOW);
static_assert(GPIO_LINE_INPUT == GPIO_V2_LINE_FLAG_INPUT);
static_assert(GPIO_LINE_OUTPUT == GPIO_V2_LINE_FLAG_OUTPUT);
static_assert(GPIO_LINE_EDGE_RISING == GPIO_V2_LINE_FLAG_EDGE_RISING);
static_assert(GPIO_LINE_EDGE_FALLING == GPIO_V2_LINE_FLAG_EDGE_FALLING);
static_assert(GPIO_LINE_OPEN_DRAIN == GPIO_V2_LINE_FLAG_OPEN_DRAIN);
static_assert(GPIO_LINE_OPEN_SOURCE == GPIO_V2_LINE_FLAG_OPEN_SOURCE);
static_assert(GPIO_LINE_BIAS_PULL_UP == GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
static_assert(GPIO_LINE_BIAS_PULL_DOWN == GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN);
static_assert(GPIO_LINE_BIAS_DISABLED == GPIO_V2_LINE_FLAG_BIAS_DISABLED);
static_assert(GPIO_LINE_EVENT_CLOCK_REALTIME == GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME);
static_assert(GPIO_EDGE_RISING == GPIO_V2_LINE_EVENT_RISING_EDGE);
static_assert(GPIO_EDGE_FALLING == GPIO_V2_LINE_EVENT_FALLING_EDGE);

// The flags a request may carry; USED is the kernel's to report.
constexpr uint64_t kRequestFlags =
    GPIO_LINE_ACTIVE_LOW | GPIO_LINE_INPUT | GPIO_LINE_OUTPUT | GPIO_LINE_EDGE_BOTH |
    GPIO_LINE_OPEN_DRAIN | GPIO_LINE_OPEN_SOURCE | GPIO_LINE_BIAS_PULL_UP |
    GPIO_LINE_BIAS_PULL_DOWN | GPIO_LINE_BIAS_DISABLED | GPIO_LINE_EVENT_CLOCK_REALTIME;

constexpr std::string_view kDevDir = "/dev/";
constexpr const char *kSysfsGpio = "/sys/class/gpio";
constexpr std::string_view kSysfsChipPrefix = "gpiochip";
constexpr long kMsPerSecond = 1000;
constexpr long kNsPerMs = 1000000L;

using PathBuffer = std::array<char, 64>;

// ioctl, retried while a signal interrupts it.
int xioctl(int fd, unsigned long request, void *arg) {
    // Any result of 0 or more becomes 0, so callers test for r != 0 and pass the negative errno on
    // unchanged.
    int r = 0;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? devlayer::negative_errno() : 0;
}

// Copies a name the kernel may leave without terminator into a buffer that
// always ends in one.
void copy_name(char (&dst)[GPIO_CHIP_NAME_SIZE], const char (&src)[GPIO_MAX_NAME_SIZE]) {
    // The loop stops one byte short of the destination's end, so a source that fills its whole
    // array loses its last character to the terminator. Clearing the tail also removes whatever
    // the caller's buffer held before.
    std::size_t n = 0;
    while (n + 1 < sizeof dst && n < sizeof src && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    std::memset(dst + n, 0, sizeof dst - n);
}

// The length is bounded by the array because the kernel name may have no terminator. The
// comparison covers the whole name, so a prefix does not match, and two empty names are equal;
// gpio_chip_find_line therefore rejects an empty name before it gets here.
bool same_name(const char (&kernel)[GPIO_MAX_NAME_SIZE], const char *want) {
    const std::size_t len = ::strnlen(kernel, sizeof kernel);
    return std::string_view(kernel, len) == std::string_view(want);
}

// The structure is cleared first because the kernel refuses a v2 request whose padding is not
// zero.
int raw_line_info(int fd, uint32_t offset, gpio_v2_line_info &info) {
    info = {};
    info.offset = offset;
    return xioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info);
}

int raw_chip_info(int fd, gpiochip_info &info) {
    info = {};
    return xioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
}

// A truncated path counts as failure, since snprintf returns the length it wanted to write rather
// than the length it wrote.
bool format_chip_path(PathBuffer &path, int index) {
    const int n = std::snprintf(path.data(), path.size(), "/dev/gpiochip%d", index);
    return n > 0 && static_cast<std::size_t>(n) < path.size();
}

// Walks /dev/gpiochip0.. and keeps the first chip `match` accepts open in
// `chip`. 0, or -ENOENT when none did.
template <typename Match> int search_chips(gpio_chip *chip, Match match) {
    // Chip numbers can have gaps, so a number that fails to open is skipped instead of ending the
    // walk. A chip that exists but cannot be opened is passed over the same way and ends up as
    // -ENOENT if nothing else matches.
    for (int i = 0; i < GPIO_CHIP_SEARCH_MAX; ++i) {
        PathBuffer path{};
        if (!format_chip_path(path, i))
            break;
        gpio_chip candidate{-1};
        if (gpio_chip_open(&candidate, path.data()) != 0)
            continue;
        // On a match the descriptor moves to the caller's structure and must not be closed here; a
        // rejected candidate is closed before the next number is tried. An error inside `match`
        // counts as no match.
        if (match(candidate)) {
            *chip = candidate;
            return 0;
        }
        gpio_chip_close(&candidate);
    }
    return -ENOENT;
}

// A request's flags must name one direction and combine as the kernel
// accepts them; checked here so a bad request never reaches the device.
bool flags_valid(uint64_t flags) {
    // This also turns away GPIO_LINE_USED, so flags taken from gpio_chip_line_info for a line in
    // use cannot be handed back as they are.
    if ((flags & ~kRequestFlags) != 0)
        return false;
    const bool in = (flags & GPIO_LINE_INPUT) != 0;
    const bool out = (flags & GPIO_LINE_OUTPUT) != 0;
    // Equal means neither direction or both, and both cases are refused.
    if (in == out)
        return false;
    if ((flags & GPIO_LINE_EDGE_BOTH) != 0 && !in)
        return false;
    if ((flags & (GPIO_LINE_OPEN_DRAIN | GPIO_LINE_OPEN_SOURCE)) != 0 && !out)
        return false;
    if ((flags & GPIO_LINE_OPEN_DRAIN) != 0 && (flags & GPIO_LINE_OPEN_SOURCE) != 0)
        return false;
    const uint64_t bias =
        flags & (GPIO_LINE_BIAS_PULL_UP | GPIO_LINE_BIAS_PULL_DOWN | GPIO_LINE_BIAS_DISABLED);
    // Clearing the lowest set bit leaves zero when at most one bias is chosen. No bias gives 0 and
    // passes; pull-up with pull-down is 256 + 512 = 768, and 768 & 767 = 512, so the pair is
    // refused.
    return (bias & (bias - 1)) == 0;
}

constexpr uint64_t line_mask(uint32_t num_lines) {
    // Shifting a 64-bit value by 64 is undefined, so the full count is handled apart. Three lines
    // give (1 << 3) - 1 = 7, one bit for each line.
    return num_lines >= GPIO_CHIP_LINES_MAX ? ~0ULL : (1ULL << num_lines) - 1;
}
static_assert(line_mask(1) == 1);
static_assert(line_mask(64) == ~0ULL);

// The line config for `flags` on every line, outputs at `values`.
gpio_v2_line_config make_config(uint64_t flags, uint64_t values, uint32_t num_lines) {
    gpio_v2_line_config config{};
    config.flags = flags;
    // Bit i stands for the i-th line of the request, not for chip offset i. The mask covers every
    // requested line, so an output whose bit is clear is driven to 0 instead of being left
    // unspecified. With three lines, values 13 (binary 1101) is cut to 5 (binary 101). An input
    // request carries no attribute and its values are ignored.
    if ((flags & GPIO_LINE_OUTPUT) != 0) {
        config.num_attrs = 1;
        config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        config.attrs[0].attr.values = values & line_mask(num_lines);
        config.attrs[0].mask = line_mask(num_lines);
    }
    return config;
}

// The structure belongs to the caller, so the line count is checked along with the descriptor
// before line_mask or make_config relies on it.
bool lines_open(const gpio_lines *lines) {
    return lines != nullptr && lines->fd >= 0 && lines->num_lines >= 1 &&
           lines->num_lines <= GPIO_CHIP_LINES_MAX;
}

// The monotonic clock keeps a deadline in place when the wall clock is set during a wait.
long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * kMsPerSecond + t.tv_nsec / kNsPerMs;
}

// Reads an sysfs attribute with a decimal number. 0 and *value, or -errno.
int read_number(const char *path, long long *value) {
    std::array<char, 32> text{};
    if (const ssize_t got = devlayer::read_attribute(path, text.data(), text.size()); got < 0)
        return static_cast<int>(got);
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like a failed parse.
    errno = 0;
    *value = std::strtoll(text.data(), &end, 10);
    // At least one digit is needed, and after the number there may be a line feed or the end of
    // the text: "512\n" is accepted, "12x" and an empty text are not. *value may have been
    // overwritten even when this fails.
    if (errno != 0 || end == text.data() || (*end != '\0' && *end != '\n'))
        return -EINVAL;
    return 0;
}

// Reads a sysfs text attribute without its line feed. 0 or -errno.
int read_text(const char *path, std::array<char, GPIO_CHIP_NAME_SIZE + 2> &text) {
    // The two extra bytes leave room for the line feed and a terminator after a name of full
    // width.
    text = {};
    const ssize_t got = devlayer::read_attribute(path, text.data(), text.size());
    if (got < 0)
        return static_cast<int>(got);
    if (got > 0 && text[static_cast<std::size_t>(got) - 1] == '\n')
        text[static_cast<std::size_t>(got) - 1] = '\0';
    return 0;
}

// Whether /sys/class/gpio/<entry> is the sysfs view of a chip with this
// label and line count; its base when it is.
bool sysfs_entry_matches(const char *entry, const gpiochip_info &info, long long *base) {
    // The lambda rebuilds this one buffer for each attribute, so an attribute has to be read
    // before the next path is made. The && and || chains below keep that order.
    std::array<char, 160> path{};
    auto attribute = [&](const char *name) {
        const int n = std::snprintf(path.data(), path.size(), "%s/%s/%s", kSysfsGpio, entry, name);
        return n > 0 && static_cast<std::size_t>(n) < path.size();
    };
    std::array<char, GPIO_CHIP_NAME_SIZE + 2> label{};
    long long ngpio = 0;
    // Label and line count must both agree before the base is read. Any attribute that is missing
    // or unreadable makes the entry a non-match, not an error, so the directory walk can go on.
    if (!attribute("label") || read_text(path.data(), label) != 0 ||
        !same_name(info.label, label.data()))
        return false;
    if (!attribute("ngpio") || read_number(path.data(), &ngpio) != 0 || ngpio != info.lines)
        return false;
    return attribute("base") && read_number(path.data(), base) == 0;
}

} // namespace

extern "C" {

int gpio_chip_open(gpio_chip *chip, const char *path) {
    if (chip == nullptr || path == nullptr)
        return -EINVAL;
    // Set before anything can fail, so that after an error gpio_chip_close finds nothing to close.
    chip->fd = -1;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return devlayer::negative_errno();
    // Opening succeeds on any device node, so the chip information request serves as the test that
    // this is a GPIO chip. Its content is not used.
    gpiochip_info info{};
    const int r = raw_chip_info(fd, info);
    if (r != 0) {
        (void)::close(fd);
        // A device that does not know the request (ENOTTY; EINVAL or ENOSYS
        // from some drivers and emulators) is not a GPIO chip.
        return r == -EINVAL || r == -ENOSYS ? -ENOTTY : r;
    }
    chip->fd = fd;
    return 0;
}

int gpio_chip_open_by_label(gpio_chip *chip, const char *label) {
    if (chip == nullptr || label == nullptr)
        return -EINVAL;
    chip->fd = -1;
    // The lambda borrows the candidate's descriptor; search_chips decides whether it is kept or
    // closed.
    return search_chips(chip, [label](const gpio_chip &c) {
        gpiochip_info info{};
        return raw_chip_info(c.fd, info) == 0 && same_name(info.label, label);
    });
}

int gpio_chip_open_named(gpio_chip *chip, const char *name) {
    if (chip == nullptr || name == nullptr || *name == '\0')
        return -EINVAL;
    // A name with a slash is taken as a path and is never tried as a label.
    if (std::strchr(name, '/') != nullptr)
        return gpio_chip_open(chip, name);
    const std::string_view text(name);
    constexpr std::string_view prefix = "gpiochip";
    // Something must follow the prefix, and the whole path must fit in PathBuffer: at most 58
    // characters of name after the 5 of "/dev/" make 63, which leaves the last zero byte of the
    // cleared buffer as terminator.
    if (text.substr(0, prefix.size()) == prefix && text.size() > prefix.size() &&
        text.size() < 64 - kDevDir.size()) {
        PathBuffer path{};
        std::memcpy(path.data(), kDevDir.data(), kDevDir.size());
        std::memcpy(path.data() + kDevDir.size(), text.data(), text.size());
        const int r = gpio_chip_open(chip, path.data());
        // Only a missing device node falls through to the label search. If the node exists but
        // cannot be used, its own error is returned, so a label elsewhere cannot silently stand in
        // for it.
        if (r != -ENOENT)
            return r;
    }
    return gpio_chip_open_by_label(chip, name);
}

int gpio_chip_open_by_line_name(gpio_chip *chip, const char *line_name, uint32_t *offset) {
    if (chip == nullptr || line_name == nullptr || offset == nullptr)
        return -EINVAL;
    chip->fd = -1;
    // gpio_chip_find_line writes *offset when it finds the name, so the offset belongs to the chip
    // that is kept. Without a match it stays as the caller left it.
    return search_chips(chip, [line_name, offset](const gpio_chip &c) {
        return gpio_chip_find_line(&c, line_name, offset) == 0;
    });
}

void gpio_chip_close(gpio_chip *chip) {
    if (chip == nullptr || chip->fd < 0)
        return;
    (void)::close(chip->fd);
    // Marking the structure closed makes a second close harmless, which matters because the number
    // may by then belong to another file.
    chip->fd = -1;
}

int gpio_chip_get_info(const gpio_chip *chip, gpio_chip_info *info) {
    if (chip == nullptr || chip->fd < 0 || info == nullptr)
        return -EINVAL;
    gpiochip_info raw{};
    if (const int r = raw_chip_info(chip->fd, raw); r != 0)
        return r;
    copy_name(info->name, raw.name);
    copy_name(info->label, raw.label);
    info->lines = raw.lines;
    return 0;
}

int gpio_chip_line_info(const gpio_chip *chip, uint32_t offset, gpio_line_info *info) {
    if (chip == nullptr || chip->fd < 0 || info == nullptr)
        return -EINVAL;
    // The offset is not checked here; the kernel refuses one beyond the chip's last line, and that
    // error is returned.
    gpio_v2_line_info raw{};
    if (const int r = raw_line_info(chip->fd, offset, raw); r != 0)
        return r;
    copy_name(info->name, raw.name);
    copy_name(info->consumer, raw.consumer);
    info->offset = raw.offset;
    info->flags = raw.flags;
    return 0;
}

int gpio_chip_find_line(const gpio_chip *chip, const char *line_name, uint32_t *offset) {
    if (chip == nullptr || chip->fd < 0 || line_name == nullptr || *line_name == '\0' ||
        offset == nullptr)
        return -EINVAL;
    gpiochip_info info{};
    if (const int r = raw_chip_info(chip->fd, info); r != 0)
        return r;
    // The search costs one ioctl per line and ends at the first match, so the lowest offset wins
    // if several lines share a name. A line whose information cannot be read is skipped.
    for (uint32_t i = 0; i < info.lines; ++i) {
        gpio_v2_line_info line{};
        if (raw_line_info(chip->fd, i, line) == 0 && same_name(line.name, line_name)) {
            *offset = i;
            return 0;
        }
    }
    return -ENOENT;
}

int gpio_chip_sysfs_number(const gpio_chip *chip, uint32_t offset, int32_t *number) {
    if (chip == nullptr || chip->fd < 0 || number == nullptr)
        return -EINVAL;
    // The character device does not give global numbers, so the chip's label and line count are
    // fetched here to recognise its entry under /sys/class/gpio.
    gpiochip_info info{};
    if (const int r = raw_chip_info(chip->fd, info); r != 0)
        return r;
    if (offset >= info.lines)
        return -EINVAL;
    const devlayer::FdGuard dir(::open(kSysfsGpio, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return -ENOENT;
    // This stands unless an entry matches, so a chip without a sysfs view gives -ENOENT. An error
    // of the walk itself takes precedence below.
    int result = -ENOENT;
    const int walked = devlayer::for_each_entry(dir.get(), [&](const char *name) {
        long long base = 0;
        if (std::string_view(name).substr(0, kSysfsChipPrefix.size()) != kSysfsChipPrefix ||
            !sysfs_entry_matches(name, info, &base))
            return false;
        // The sum is made in 64 bits and checked before it is narrowed. A base of 512 and offset
        // 17 give 529.
        const long long n = base + offset;
        if (n < 0 || n > INT32_MAX) {
            result = -ERANGE;
        } else {
            *number = static_cast<int32_t>(n);
            result = 0;
        }
        return true;
    });
    if (walked < 0)
        return walked;
    return result;
}

int gpio_lines_request(const gpio_chip *chip, const uint32_t *offsets, uint32_t num_lines,
                       const gpio_lines_config *config, gpio_lines *lines) {
    // Done ahead of the argument checks, so gpio_lines_release is harmless after any failure.
    if (lines != nullptr)
        lines->fd = -1;
    if (chip == nullptr || chip->fd < 0 || offsets == nullptr || config == nullptr ||
        lines == nullptr || num_lines == 0)
        return -EINVAL;
    if (num_lines > GPIO_CHIP_LINES_MAX)
        return -E2BIG;
    if (!flags_valid(config->flags))
        return -EINVAL;
    gpio_v2_line_request request{};
    for (uint32_t i = 0; i < num_lines; ++i) {
        // Each offset is compared with the ones before it. Duplicates would give one line two bit
        // positions; with at most 64 lines this takes no more than 2016 comparisons.
        for (uint32_t j = 0; j < i; ++j) {
            if (offsets[j] == offsets[i])
                return -EINVAL;
        }
        request.offsets[i] = offsets[i];
    }
    if (config->consumer != nullptr) {
        // A longer consumer name is cut so that the last byte of the zeroed field remains its
        // terminator.
        const std::size_t n = ::strnlen(config->consumer, sizeof request.consumer - 1);
        std::memcpy(request.consumer, config->consumer, n);
    }
    request.config = make_config(config->flags, config->values, num_lines);
    request.num_lines = num_lines;
    request.event_buffer_size = config->event_buffer_size;
    if (const int r = xioctl(chip->fd, GPIO_V2_GET_LINE_IOCTL, &request); r != 0)
        return r;
    if (request.fd < 0)
        return -EIO;
    // The kernel opens it close-on-exec; non-blocking reads let an edge
    // wait come back to its deadline after a wake-up with nothing to read.
    const int fl = ::fcntl(request.fd, F_GETFL);
    if (fl < 0 || ::fcntl(request.fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
        ::fcntl(request.fd, F_SETFD, FD_CLOEXEC) < 0) {
        // The error is saved before close, which may change errno. The request has already
        // succeeded at this point, so without the close the lines would stay claimed.
        const int err = devlayer::negative_errno();
        (void)::close(request.fd);
        return err;
    }
    // The caller's structure is filled once nothing more can fail. It now owns a descriptor
    // separate from the chip's, so the chip may be closed while the lines stay in use.
    lines->fd = request.fd;
    lines->num_lines = num_lines;
    std::memcpy(lines->offsets, offsets, num_lines * sizeof offsets[0]);
    return 0;
}

int gpio_lines_get(const gpio_lines *lines, uint64_t mask, uint64_t *bits) {
    // Mask bits follow request order. With three lines the valid bits are 0 to 2, so mask 8 is
    // refused, as is an empty mask.
    if (!lines_open(lines) || bits == nullptr || (mask & ~line_mask(lines->num_lines)) != 0 ||
        mask == 0)
        return -EINVAL;
    gpio_v2_line_values values{};
    values.mask = mask;
    if (const int r = xioctl(lines->fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values); r != 0)
        return r;
    *bits = values.bits & mask;
    return 0;
}

int gpio_lines_set(const gpio_lines *lines, uint64_t mask, uint64_t bits) {
    if (!lines_open(lines) || (mask & ~line_mask(lines->num_lines)) != 0 || mask == 0)
        return -EINVAL;
    gpio_v2_line_values values{};
    values.mask = mask;
    // Lines outside the mask keep their present value.
    values.bits = bits & mask;
    return xioctl(lines->fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
}

int gpio_lines_reconfigure(const gpio_lines *lines, uint64_t flags, uint64_t values) {
    if (!lines_open(lines) || !flags_valid(flags))
        return -EINVAL;
    // The new configuration replaces the old one for all requested lines, including their output
    // values; there is no way to change a single line here.
    gpio_v2_line_config config = make_config(flags, values, lines->num_lines);
    return xioctl(lines->fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config);
}

int gpio_lines_read_event(const gpio_lines *lines, int timeout_ms, gpio_edge_event *event) {
    if (!lines_open(lines) || event == nullptr)
        return -EINVAL;
    // A negative timeout waits without limit, and the 0 stored for it is never consulted.
    const long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
    for (;;) {
        gpio_v2_line_event raw{};
        // Reading comes before waiting, so an event already queued is returned at once, even with
        // a timeout of 0.
        const ssize_t got = ::read(lines->fd, &raw, sizeof raw);
        if (got == static_cast<ssize_t>(sizeof raw)) {
            event->timestamp_ns = raw.timestamp_ns;
            event->kind = raw.id;
            event->offset = raw.offset;
            event->seqno = raw.seqno;
            event->line_seqno = raw.line_seqno;
            return 0;
        }
        if (got >= 0)
            return -EIO; // the kernel hands out whole events only
        // Unlike xioctl, an interrupted call is handed back, so the caller can react to the
        // signal. The poll below does the same through its errno.
        if (errno == EINTR)
            return -EINTR;
        // EAGAIN means the queue is empty and is the one error that leads to a wait.
        if (errno != EAGAIN)
            return devlayer::negative_errno();
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            // The remaining time is worked out anew on each pass, so wake-ups without an event do
            // not extend the wait: with 500 ms allowed and 200 ms gone, the next poll gets 300.
            // The value never exceeds timeout_ms, so it fits an int.
            const long long left = deadline - now_ms();
            if (left <= 0)
                return -ETIMEDOUT;
            wait_ms = static_cast<int>(left);
        }
        pollfd p{lines->fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0)
            return devlayer::negative_errno();
        if (r == 0)
            return -ETIMEDOUT;
        // Without this check a descriptor in an error state could make poll return immediately
        // over and over. Otherwise the loop goes back to read the event.
        if ((p.revents & (POLLERR | POLLNVAL)) != 0)
            return -EIO;
    }
}

void gpio_lines_release(gpio_lines *lines) {
    if (lines == nullptr || lines->fd < 0)
        return;
    (void)::close(lines->fd);
    // The line count and offsets are kept, so gpio_lines_index still answers after a release,
    // while calls that use lines_open are refused.
    lines->fd = -1;
}

int gpio_lines_index(const gpio_lines *lines, uint32_t offset) {
    if (lines == nullptr || lines->num_lines > GPIO_CHIP_LINES_MAX)
        return -EINVAL;
    // The result is the line's bit position in the masks of gpio_lines_get and gpio_lines_set. For
    // offsets 17, 27, 22, offset 22 gives index 2 and therefore mask 4.
    for (uint32_t i = 0; i < lines->num_lines; ++i) {
        if (lines->offsets[i] == offset)
            return static_cast<int>(i);
    }
    return -ENOENT;
}

} // extern "C"
