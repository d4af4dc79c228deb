#include "gpio_cdev.h"

#include "board.h"
#include "fd_table.h"
#include "gpio_lines.h"
#include "issue.h"
#include "real.h"
#include "transfer.h"
#include "user_memory.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace emuboard::cdev {

namespace {

constexpr std::string_view kChipPath = "/dev/gpiochip0";
constexpr std::string_view kChipName = "gpiochip0";
// The chip's device: major of the GPIO character devices, minor 0.
constexpr unsigned kChipMajor = 254;
constexpr unsigned kChipMinor = 0;
constexpr std::string_view kChipDeviceFile = "/sys/bus/gpio/devices/gpiochip0/dev";
constexpr int kMaxFd = FdTable::kMaxFd;
constexpr std::uint32_t kDefaultEventsPerLine = 16;

constexpr std::uint64_t kFlagBias = GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                    GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                    GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr std::uint64_t kFlagDrive = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr std::uint64_t kFlagEdges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr std::uint64_t kFlagDirection = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr std::uint64_t kFlagValid =
    GPIO_V2_LINE_FLAG_ACTIVE_LOW | kFlagDirection | kFlagEdges | kFlagDrive | kFlagBias |
    GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

enum Kind : std::uint8_t { none = 0, chip_fd = 1, request_fd = 2 };

std::array<std::atomic<std::uint8_t>, kMaxFd> &kinds() {
    static std::array<std::atomic<std::uint8_t>, kMaxFd> k{}; // atomics only
    return k;
}

Kind kind_of(int fd) {
    return fd >= 0 && fd < kMaxFd ? static_cast<Kind>(kinds()[fd].load()) : none;
}

void set_kind(int fd, Kind k) {
    if (fd >= 0 && fd < kMaxFd)
        kinds()[fd].store(k);
}

struct Line {
    std::uint32_t offset = 0;
    std::uint64_t flags = 0;
    int last = 0; // the last logical level edge detection saw
    std::uint32_t seqno = 0;
    int watch = -1;
};

struct Request {
    int fd = -1;
    std::uint32_t num_lines = 0;
    std::array<Line, GPIO_V2_LINES_MAX> lines{};
    std::uint32_t seqno = 0;
    std::uint32_t buffer_size = 0;
    std::deque<gpio_v2_line_event> events;
    std::string consumer;
    bool v1 = false;       // a line handle of the version 1 interface
    std::string wake_path; // touched to make poll see events still queued
    int wake_watch = -1;
};

std::mutex requests_mutex;
std::array<Request, 64> &requests() {
    static auto *r = new std::array<Request, 64>(); // never destroyed
    return *r;
}

Request *find(int fd) {
    for (auto &r : requests())
        if (r.fd == fd && fd >= 0)
            return &r;
    return nullptr;
}

bool all_zero(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

bool has(std::uint64_t flags, std::uint64_t bits) { return (flags & bits) != 0; }

// The kernel's checks of one line's flags.
bool flags_valid(std::uint64_t f) {
    if (has(f, ~kFlagValid))
        return false;
    if (has(f, GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE))
        return false; // no timestamp engine on this board
    if (has(f, GPIO_V2_LINE_FLAG_INPUT) && has(f, GPIO_V2_LINE_FLAG_OUTPUT))
        return false;
    if (has(f, kFlagEdges) && !has(f, GPIO_V2_LINE_FLAG_INPUT))
        return false;
    if (has(f, GPIO_V2_LINE_FLAG_OPEN_DRAIN) && has(f, GPIO_V2_LINE_FLAG_OPEN_SOURCE))
        return false;
    if (has(f, kFlagDrive) && !has(f, GPIO_V2_LINE_FLAG_OUTPUT))
        return false;
    if (has(f, kFlagBias) && !has(f, kFlagDirection))
        return false;
    const std::uint64_t bias = f & kFlagBias;
    return (bias & (bias - 1)) == 0;
}

// The config's flags and output values for line i, or false when the
// config is one the kernel refuses.
bool config_valid(const gpio_v2_line_config &c, std::uint32_t num_lines) {
    if (!all_zero(c.padding, sizeof c.padding) || c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX)
        return false;
    if (!flags_valid(c.flags))
        return false;
    for (std::uint32_t a = 0; a < c.num_attrs; ++a) {
        const auto &attr = c.attrs[a].attr;
        if (attr.padding != 0)
            return false;
        if (attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS) {
            if (!flags_valid(attr.flags))
                return false;
        } else if (attr.id != GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES &&
                   attr.id != GPIO_V2_LINE_ATTR_ID_DEBOUNCE) {
            return false;
        }
    }
    (void)num_lines;
    return true;
}

std::uint64_t line_flags(const gpio_v2_line_config &c, std::uint32_t i) {
    std::uint64_t f = c.flags;
    for (std::uint32_t a = 0; a < c.num_attrs; ++a) {
        if (c.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (c.attrs[a].mask >> i & 1) != 0)
            f = c.attrs[a].attr.flags;
    }
    return f;
}

int output_value(const gpio_v2_line_config &c, std::uint32_t i) {
    int v = 0;
    for (std::uint32_t a = 0; a < c.num_attrs; ++a) {
        if (c.attrs[a].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES &&
            (c.attrs[a].mask >> i & 1) != 0)
            v = static_cast<int>(c.attrs[a].attr.values >> i & 1);
    }
    return v;
}

bool active_low(std::uint64_t f) { return (f & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0; }
bool pull_up(std::uint64_t f) { return (f & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) != 0; }

// The line wired to the chip's INT/SQW output (--int-gpio, a sysfs number),
// if it is one of the chip's.
std::optional<std::uint32_t> interrupt_line() {
    const std::int32_t pin = settings().int_gpio;
    return pin >= 0 ? lines::offset_of_sysfs(pin) : std::nullopt;
}

// An input on the INT/SQW line reads what the chip drives: low while it
// interrupts, else high (open drain, pulled up). The level file is written
// only when the level changes (or is missing), so a watch sees one change
// per edge.
void follow_interrupt(const Line &l) {
    if (l.offset != interrupt_line() || (l.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0)
        return;
    const int level = interrupt_low() ? 0 : 1;
    if (lines::level(l.offset, false) != level)
        (void)lines::drive(l.offset, level);
}

int logical(const Line &l) {
    return lines::level(l.offset, pull_up(l.flags)) ^ (active_low(l.flags) ? 1 : 0);
}

std::uint64_t ns_of(const timespec &t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// When the level file last changed, on the line's event clock. The file's
// time is wall-clock time; the monotonic clock is the kernel's default.
std::uint64_t change_time(const Line &l) {
    struct stat st {};
    timespec now_real{};
    timespec now_mono{};
    clock_gettime(CLOCK_REALTIME, &now_real);
    clock_gettime(CLOCK_MONOTONIC, &now_mono);
    std::uint64_t real_ns = ns_of(now_real);
    if (::stat(lines::level_path(l.offset).c_str(), &st) == 0 && ns_of(st.st_mtim) <= real_ns)
        real_ns = ns_of(st.st_mtim);
    if ((l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0)
        return real_ns;
    const std::uint64_t behind = ns_of(now_real) - real_ns;
    return ns_of(now_mono) > behind ? ns_of(now_mono) - behind : 0;
}

// Sets up (or drops) the watches for the request's edge-detecting lines and
// takes their levels as the starting point. Outputs drive their levels.
bool apply(Request &r, const gpio_v2_line_config &c) {
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        Line &l = r.lines[i];
        l.flags = line_flags(c, i);
        if ((l.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
            const int v = output_value(c, i) ^ (active_low(l.flags) ? 1 : 0);
            if (!lines::drive(l.offset, v))
                return false;
        }
        if (l.watch >= 0) {
            (void)::inotify_rm_watch(r.fd, l.watch);
            l.watch = -1;
        }
        follow_interrupt(l);
        if ((l.flags & kFlagEdges) != 0) {
            const std::string path = lines::level_path(l.offset);
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 && !lines::drive(l.offset, pull_up(l.flags) ? 1 : 0))
                return false;
            l.watch = ::inotify_add_watch(r.fd, path.c_str(), IN_CLOSE_WRITE | IN_MODIFY);
            if (l.watch < 0)
                return false;
        }
        l.last = logical(l);
    }
    return true;
}

void wake(const Request &r) {
    const int fd = real::open(r.wake_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        real::close(fd);
}

void drop(Request &r) {
    if (!r.wake_path.empty())
        (void)::unlink(r.wake_path.c_str());
    r = Request{};
}

// Nothing writes the INT/SQW line's level file when an alarm fires: the chip
// changes it with time, not with a transaction. While a request of this
// process watches that line's edges, a thread of the board looks at the
// chip every few milliseconds and writes the level when it changes, which
// wakes the request's poll as an outside writer would.
constexpr long kInterruptPollNs = 2'000'000;
std::atomic<bool> interrupt_watch_running{false};
std::atomic<bool> interrupt_watch_stop{false}; // the process is exiting

// The INT/SQW line of a request of this process that detects its edges.
std::optional<Line> watched_interrupt_line() {
    const std::lock_guard guard(requests_mutex);
    for (const auto &r : requests()) {
        for (std::uint32_t i = 0; r.fd >= 0 && i < r.num_lines; ++i) {
            const Line &l = r.lines[i];
            if (l.offset == interrupt_line() && (l.flags & kFlagEdges) != 0)
                return l;
        }
    }
    return std::nullopt;
}

void *watch_interrupt(void *) {
    for (;;) {
        std::optional<Line> line = watched_interrupt_line();
        if (interrupt_watch_stop) {
            interrupt_watch_running = false;
            return nullptr;
        }
        if (!line) {
            interrupt_watch_running = false;
            // A request made since the look above found no thread running.
            line = watched_interrupt_line();
            if (!line || interrupt_watch_running.exchange(true))
                return nullptr;
        }
        follow_interrupt(*line);
        const timespec pause{0, kInterruptPollNs};
        (void)::nanosleep(&pause, nullptr);
    }
}

// Starts the thread unless it runs. It blocks every signal, so that signals
// for the program still reach the program's own threads.
void start_interrupt_watch() {
    if (!interrupt_line() || interrupt_watch_running.exchange(true))
        return;
    static const bool registered = [] {
        (void)::pthread_atfork(nullptr, nullptr, [] {
            interrupt_watch_running = false; // a forked child has no thread
        });
        // At exit the thread stops before the board's state is destroyed.
        return std::atexit([] {
                   interrupt_watch_stop = true;
                   for (int i = 0; i < 1000 && interrupt_watch_running; ++i) {
                       const timespec pause{0, 1'000'000};
                       (void)::nanosleep(&pause, nullptr);
                   }
               }) == 0;
    }();
    (void)registered;
    sigset_t all{};
    sigset_t old{};
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr{};
    pthread_t thread{};
    bool started = ::pthread_attr_init(&attr) == 0 &&
                   ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                   ::pthread_create(&thread, &attr, watch_interrupt, nullptr) == 0;
    (void)::pthread_attr_destroy(&attr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started)
        interrupt_watch_running = false;
}

int chip_info(void *arg) {
    gpiochip_info info{};
    std::strncpy(info.name, kChipName.data(), sizeof info.name - 1);
    std::strncpy(info.label, lines::label().c_str(), sizeof info.label - 1);
    info.lines = static_cast<std::uint32_t>(lines::count());
    return copy_to_user(arg, &info, sizeof info) ? 0 : fail(EFAULT);
}

// What the kernel tells of a line (offset on the chip).
gpio_v2_line_info info_of(std::uint32_t offset) {
    lines::Holder h;
    {
        const lines::Lock lock;
        h = lines::holder(offset);
    }
    gpio_v2_line_info info{};
    info.offset = offset;
    const std::string name = "GPIO" + std::to_string(offset);
    std::strncpy(info.name, name.c_str(), sizeof info.name - 1);
    std::strncpy(info.consumer, h.consumer.c_str(), sizeof info.consumer - 1);
    if (h.cdev)
        info.flags = (h.flags & ~GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) | GPIO_V2_LINE_FLAG_USED;
    else if (h.sysfs)
        info.flags = GPIO_V2_LINE_FLAG_USED |
                     (h.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT);
    else
        info.flags = GPIO_V2_LINE_FLAG_INPUT;
    if ((info.flags & kFlagDirection) == 0)
        info.flags |= GPIO_V2_LINE_FLAG_INPUT;
    return info;
}

int line_info(void *arg) {
    gpio_v2_line_info info{};
    if (!copy_from_user(&info, arg, sizeof info))
        return fail(EFAULT);
    if (info.offset >= lines::count() || !all_zero(info.padding, sizeof info.padding))
        return fail(EINVAL);
    info = info_of(info.offset);
    return copy_to_user(arg, &info, sizeof info) ? 0 : fail(EFAULT);
}

// Holds the request's lines (its count and config checked already) under a
// new request descriptor, which `publish` hands to the caller; 0, or -1
// with errno and nothing held.
template <typename Publish>
int make_request(const gpio_v2_line_request &req, bool v1, Publish publish) {
    for (std::uint32_t i = 0; i < req.num_lines; ++i) {
        if (req.offsets[i] >= lines::count())
            return fail(EINVAL);
        for (std::uint32_t j = 0; j < i; ++j)
            if (req.offsets[j] == req.offsets[i])
                return fail(EBUSY); // the second request of the line is refused
    }
    const std::string consumer =
        req.consumer[0] != '\0' ? std::string(req.consumer, strnlen(req.consumer, 31)) : "?";

    const lines::Lock lock;
    if (!lock.held())
        return fail(EIO);
    for (std::uint32_t i = 0; i < req.num_lines; ++i) {
        const lines::Holder h = lines::holder(req.offsets[i]);
        if (h.sysfs || h.cdev)
            return fail(EBUSY);
    }
    const std::lock_guard guard(requests_mutex);
    Request *slot = find(-1);
    for (auto &r : requests())
        if (r.fd < 0 && slot == nullptr)
            slot = &r;
    if (slot == nullptr)
        return fail(ENOMEM);
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fd >= kMaxFd) {
        real::close(fd);
        return fail(EMFILE);
    }
    Request &r = *slot;
    r.fd = fd;
    r.num_lines = req.num_lines;
    r.consumer = consumer;
    r.v1 = v1;
    r.buffer_size =
        req.event_buffer_size != 0 ? req.event_buffer_size : req.num_lines * kDefaultEventsPerLine;
    r.buffer_size =
        std::min<std::uint32_t>(r.buffer_size, GPIO_V2_LINES_MAX * kDefaultEventsPerLine);
    r.wake_path =
        lines::state_file("wake-" + std::to_string(::getpid()) + "-" + std::to_string(fd));
    wake(r);
    r.wake_watch = ::inotify_add_watch(fd, r.wake_path.c_str(), IN_CLOSE_WRITE);
    for (std::uint32_t i = 0; i < req.num_lines; ++i)
        r.lines[i].offset = req.offsets[i];
    bool ok = r.wake_watch >= 0 && apply(r, req.config);
    for (std::uint32_t i = 0; ok && i < r.num_lines; ++i)
        ok = lines::claim(r.lines[i].offset, fd, r.lines[i].flags, consumer);
    if (ok && !publish(fd)) {
        ok = false;
        errno = EFAULT;
    }
    if (!ok) {
        const int err = errno != 0 ? errno : EIO;
        for (std::uint32_t i = 0; i < r.num_lines; ++i)
            lines::release(r.lines[i].offset);
        drop(r);
        real::close(fd);
        return fail(err);
    }
    set_kind(fd, request_fd);
    start_interrupt_watch();
    return 0;
}

int get_line(void *arg) {
    gpio_v2_line_request req{};
    if (!copy_from_user(&req, arg, sizeof req))
        return fail(EFAULT);
    if (req.num_lines == 0 || req.num_lines > GPIO_V2_LINES_MAX ||
        !all_zero(req.padding, sizeof req.padding) || !config_valid(req.config, req.num_lines))
        return fail(EINVAL);
    return make_request(req, false, [&](int fd) {
        req.fd = fd;
        return copy_to_user(arg, &req, sizeof req);
    });
}

// ---- Version 1 of the interface: line info and line handles, as the
// kernel still answers them (over the same line state).

struct V1Flag {
    std::uint32_t v1;
    std::uint64_t v2;
};
constexpr std::array<V1Flag, 8> kV1RequestFlags{{
    {GPIOHANDLE_REQUEST_INPUT, GPIO_V2_LINE_FLAG_INPUT},
    {GPIOHANDLE_REQUEST_OUTPUT, GPIO_V2_LINE_FLAG_OUTPUT},
    {GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
    {GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {GPIOHANDLE_REQUEST_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {GPIOHANDLE_REQUEST_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
}};
constexpr std::array<V1Flag, 8> kV1InfoFlags{{
    {GPIOLINE_FLAG_KERNEL, GPIO_V2_LINE_FLAG_USED},
    {GPIOLINE_FLAG_IS_OUT, GPIO_V2_LINE_FLAG_OUTPUT},
    {GPIOLINE_FLAG_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
    {GPIOLINE_FLAG_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {GPIOLINE_FLAG_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {GPIOLINE_FLAG_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {GPIOLINE_FLAG_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {GPIOLINE_FLAG_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
}};

std::uint64_t v2_flags(std::uint32_t v1) {
    std::uint64_t f = 0;
    for (const auto &m : kV1RequestFlags)
        f |= (v1 & m.v1) != 0 ? m.v2 : 0;
    return f;
}

// The kernel's checks of a handle's flags: known ones, one direction at
// most, drive only on outputs and one of them, bias only with a direction
// and one of them. (Without a direction a line keeps the one it has.)
bool v1_flags_valid(std::uint32_t v1) {
    std::uint32_t known = 0;
    for (const auto &m : kV1RequestFlags)
        known |= m.v1;
    if ((v1 & ~known) != 0)
        return false;
    const std::uint64_t f = v2_flags(v1);
    const std::uint64_t bias = f & kFlagBias;
    return !(has(f, GPIO_V2_LINE_FLAG_INPUT) && has(f, GPIO_V2_LINE_FLAG_OUTPUT)) &&
           !(has(f, GPIO_V2_LINE_FLAG_OPEN_DRAIN) && has(f, GPIO_V2_LINE_FLAG_OPEN_SOURCE)) &&
           !(has(f, kFlagDrive) && !has(f, GPIO_V2_LINE_FLAG_OUTPUT)) &&
           !(bias != 0 && !has(f, kFlagDirection)) && (bias & (bias - 1)) == 0;
}

// A version 2 config for a handle's flags and default values.
gpio_v2_line_config v2_config(std::uint32_t flags, const std::uint8_t (&values)[GPIOHANDLES_MAX],
                              std::uint32_t num_lines) {
    gpio_v2_line_config c{};
    c.flags = v2_flags(flags);
    if (has(c.flags, GPIO_V2_LINE_FLAG_OUTPUT)) {
        c.num_attrs = 1;
        c.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        for (std::uint32_t i = 0; i < num_lines; ++i) {
            c.attrs[0].mask |= 1ULL << i;
            c.attrs[0].attr.values |= values[i] != 0 ? 1ULL << i : 0;
        }
    }
    return c;
}

int v1_line_info(void *arg) {
    gpioline_info info{};
    if (!copy_from_user(&info, arg, sizeof info))
        return fail(EFAULT);
    if (info.line_offset >= lines::count())
        return fail(EINVAL);
    const gpio_v2_line_info v2 = info_of(info.line_offset);
    info.flags = 0;
    for (const auto &m : kV1InfoFlags)
        info.flags |= has(v2.flags, m.v2) ? m.v1 : 0;
    std::memcpy(info.name, v2.name, sizeof info.name);
    std::memcpy(info.consumer, v2.consumer, sizeof info.consumer);
    return copy_to_user(arg, &info, sizeof info) ? 0 : fail(EFAULT);
}

int v1_line_handle(void *arg) {
    gpiohandle_request h{};
    if (!copy_from_user(&h, arg, sizeof h))
        return fail(EFAULT);
    if (h.lines == 0 || h.lines > GPIOHANDLES_MAX || !v1_flags_valid(h.flags))
        return fail(EINVAL);
    gpio_v2_line_request req{};
    std::memcpy(req.offsets, h.lineoffsets, sizeof h.lineoffsets);
    std::memcpy(req.consumer, h.consumer_label, sizeof h.consumer_label);
    req.num_lines = h.lines;
    req.config = v2_config(h.flags, h.default_values, h.lines);
    return make_request(req, true, [&](int fd) {
        h.fd = fd;
        return copy_to_user(arg, &h, sizeof h);
    });
}

int chip_ioctl(unsigned long request, void *arg) {
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL:
        return chip_info(arg);
    case GPIO_V2_GET_LINEINFO_IOCTL:
        return line_info(arg);
    case GPIO_V2_GET_LINE_IOCTL:
        return get_line(arg);
    case GPIO_GET_LINEINFO_IOCTL:
        return v1_line_info(arg);
    case GPIO_GET_LINEHANDLE_IOCTL:
        return v1_line_handle(arg);
    default:
        return fail(ENOTTY); // line events of version 1 and line watches are not emulated
    }
}

int get_values(Request &r, void *arg) {
    gpio_v2_line_values v{};
    if (!copy_from_user(&v, arg, sizeof v))
        return fail(EFAULT);
    if (v.mask == 0)
        return fail(EINVAL);
    v.bits = 0;
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        follow_interrupt(r.lines[i]);
        if ((v.mask >> i & 1) != 0 && logical(r.lines[i]) != 0)
            v.bits |= 1ULL << i;
    }
    return copy_to_user(arg, &v, sizeof v) ? 0 : fail(EFAULT);
}

int set_values(Request &r, void *arg) {
    gpio_v2_line_values v{};
    if (!copy_from_user(&v, arg, sizeof v))
        return fail(EFAULT);
    if (v.mask == 0)
        return fail(EINVAL);
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        if ((v.mask >> i & 1) != 0 && (r.lines[i].flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0)
            return fail(EPERM);
    }
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        const Line &l = r.lines[i];
        if ((v.mask >> i & 1) != 0 && !lines::drive(l.offset, static_cast<int>(v.bits >> i & 1) ^
                                                                  (active_low(l.flags) ? 1 : 0)))
            return fail(EIO);
    }
    return 0;
}

// Gives the request's lines a new (valid) config, keeping them held.
int reconfigure(Request &r, const gpio_v2_line_config &c) {
    const lines::Lock lock;
    if (!apply(r, c))
        return fail(EIO);
    for (std::uint32_t i = 0; i < r.num_lines; ++i)
        (void)lines::claim(r.lines[i].offset, r.fd, r.lines[i].flags, r.consumer);
    start_interrupt_watch();
    return 0;
}

int set_config(Request &r, void *arg) {
    gpio_v2_line_config c{};
    if (!copy_from_user(&c, arg, sizeof c))
        return fail(EFAULT);
    if (!config_valid(c, r.num_lines))
        return fail(EINVAL);
    return reconfigure(r, c);
}

// A line handle's values: one byte per line, logical levels.
int v1_get_values(Request &r, void *arg) {
    gpiohandle_data d{};
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        follow_interrupt(r.lines[i]);
        d.values[i] = static_cast<std::uint8_t>(logical(r.lines[i]));
    }
    return copy_to_user(arg, &d, sizeof d) ? 0 : fail(EFAULT);
}

// Sets every line of the handle; its lines share one direction, and an
// input refuses.
int v1_set_values(Request &r, void *arg) {
    gpiohandle_data d{};
    if (!copy_from_user(&d, arg, sizeof d))
        return fail(EFAULT);
    if (!has(r.lines[0].flags, GPIO_V2_LINE_FLAG_OUTPUT))
        return fail(EPERM);
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        const Line &l = r.lines[i];
        if (!lines::drive(l.offset, (d.values[i] != 0 ? 1 : 0) ^ (active_low(l.flags) ? 1 : 0)))
            return fail(EIO);
    }
    return 0;
}

int v1_set_config(Request &r, void *arg) {
    gpiohandle_config c{};
    if (!copy_from_user(&c, arg, sizeof c))
        return fail(EFAULT);
    if (!v1_flags_valid(c.flags) || !all_zero(c.padding, sizeof c.padding))
        return fail(EINVAL);
    return reconfigure(r, v2_config(c.flags, c.default_values, r.num_lines));
}

// Takes what inotify has (without waiting) and turns level changes of the
// edge-detecting lines into events.
void collect(Request &r) {
    std::array<char, 4096> buf{};
    for (;;) {
        pollfd p{r.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || real::read(r.fd, buf.data(), buf.size()) <= 0)
            break;
    }
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        Line &l = r.lines[i];
        if ((l.flags & kFlagEdges) == 0)
            continue;
        follow_interrupt(l);
        const int now = logical(l);
        if (now == l.last)
            continue;
        l.last = now;
        const std::uint64_t wanted =
            now != 0 ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
        if ((l.flags & wanted) == 0)
            continue;
        gpio_v2_line_event e{};
        e.timestamp_ns = change_time(l);
        e.id = now != 0 ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
        e.offset = l.offset;
        e.seqno = ++r.seqno;
        e.line_seqno = ++l.seqno;
        if (r.events.size() >= r.buffer_size)
            r.events.pop_front(); // the kernel drops the oldest when full
        r.events.push_back(e);
    }
}

ssize_t request_read(int fd, void *buf, std::size_t count) {
    if (count < sizeof(gpio_v2_line_event))
        return fail(EINVAL);
    const int fl = ::fcntl(fd, F_GETFL);
    for (;;) {
        {
            const std::lock_guard guard(requests_mutex);
            Request *r = find(fd);
            if (r == nullptr)
                return fail(EBADF);
            collect(*r);
            if (!r->events.empty()) {
                std::size_t n = 0;
                auto *out = static_cast<char *>(buf);
                while (!r->events.empty() && (n + 1) * sizeof(gpio_v2_line_event) <= count) {
                    if (!copy_to_user(out + n * sizeof(gpio_v2_line_event), &r->events.front(),
                                      sizeof(gpio_v2_line_event)))
                        return n > 0 ? static_cast<ssize_t>(n * sizeof(gpio_v2_line_event))
                                     : fail(EFAULT);
                    r->events.pop_front();
                    ++n;
                }
                if (!r->events.empty())
                    wake(*r); // poll is to see the rest
                return static_cast<ssize_t>(n * sizeof(gpio_v2_line_event));
            }
        }
        if (fl >= 0 && (fl & O_NONBLOCK) != 0)
            return fail(EAGAIN);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno == EINTR)
            return fail(EINTR);
    }
}

int request_ioctl(int fd, unsigned long request, void *arg) {
    const std::lock_guard guard(requests_mutex);
    Request *r = find(fd);
    if (r == nullptr)
        return fail(EBADF);
    if (r->v1) {
        switch (request) {
        case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
            return v1_get_values(*r, arg);
        case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
            return v1_set_values(*r, arg);
        case GPIOHANDLE_SET_CONFIG_IOCTL:
            return v1_set_config(*r, arg);
        default:
            return fail(ENOTTY);
        }
    }
    switch (request) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
        return get_values(*r, arg);
    case GPIO_V2_LINE_SET_VALUES_IOCTL:
        return set_values(*r, arg);
    case GPIO_V2_LINE_SET_CONFIG_IOCTL:
        return set_config(*r, arg);
    default:
        return fail(ENOTTY);
    }
}

} // namespace

bool open(const char *path, int flags, int &result) {
    if (path == nullptr || std::string_view(path) != kChipPath || !lines::enabled())
        return false;
    if (!lines::ensure_chip()) {
        result = fail(EIO);
        return true;
    }
    const int fd = open_placeholder(flags);
    if (fd >= 0)
        set_kind(fd, chip_fd);
    result = fd;
    return true;
}

bool is_chip(const char *path) {
    return path != nullptr && std::string_view(path) == kChipPath && lines::enabled();
}

dev_t device_number() { return makedev(kChipMajor, kChipMinor); }

bool is_device_file(const char *path) {
    return path != nullptr && std::string_view(path) == kChipDeviceFile && lines::enabled();
}

int open_device_file(int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY)
        return fail(EACCES);
    return open_issue(std::to_string(kChipMajor) + ":" + std::to_string(kChipMinor) + "\n", flags);
}

bool owns(int fd) { return kind_of(fd) != none; }

int ioctl(int fd, unsigned long request, void *arg) {
    return kind_of(fd) == chip_fd ? chip_ioctl(request, arg) : request_ioctl(fd, request, arg);
}

ssize_t read(int fd, void *buf, std::size_t count) {
    if (kind_of(fd) == chip_fd)
        return fail(EINVAL); // line watches are not emulated: nothing to read
    {
        const std::lock_guard guard(requests_mutex);
        const Request *r = find(fd);
        if (r != nullptr && r->v1)
            return fail(EINVAL); // a line handle has no events to read
    }
    return request_read(fd, buf, count);
}

void closing(int fd) {
    const Kind k = kind_of(fd);
    if (k == none)
        return;
    set_kind(fd, none);
    if (k != request_fd)
        return;
    const lines::Lock lock;
    const std::lock_guard guard(requests_mutex);
    if (Request *r = find(fd)) {
        for (std::uint32_t i = 0; i < r->num_lines; ++i)
            lines::release(r->lines[i].offset);
        drop(*r);
    }
}

bool holds(int fd, std::uint32_t offset) {
    // Never called with the requests lock held (holders are looked at
    // before a request takes it).
    const std::lock_guard guard(requests_mutex);
    const Request *r = find(fd);
    if (r == nullptr)
        return false;
    for (std::uint32_t i = 0; i < r->num_lines; ++i)
        if (r->lines[i].offset == offset)
            return true;
    return false;
}

} // namespace emuboard::cdev
