#include "gpio_cdev.h"

#include "board.h"
#include "board_time.h"
#include "fd_table.h"
#include "gpio_cdev_v1.h"
#include "gpio_lines.h"
#include "issue.h"
#include "real.h"
#include "transfer.h"
#include "user_memory.h"

#include "../model/clock.h"
#include "../model/ds3231_model.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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

// The INT/SQW line's edges come from the chip, not from its level file: a
// copy of the chip follows it from edge to edge, taken over again whenever
// a transaction (of any process) has changed the chip.
struct ChipView {
    std::optional<Ds3231Model> chip; // at the instant of the last edge it reported
    ChipState synced{};              // the chip's state it was taken from
    std::int64_t last_due = 0;       // the last edge's event time (monotonic)
    std::uint64_t seed = 0;          // of the edges' latencies
};

// The board's own descriptors are placed high, out of the numbers programs
// use; a request that detects no edges has none.
constexpr int kFirstOwnFd = 512;

struct Request {
    int fd = -1;      // an epoll instance: the program's request descriptor
    int inotify = -1; // in it, once a line detects edges: watches level files
    int timer = -1;   // in it, once needed: due at the chip's next edge event
    std::uint32_t num_lines = 0;
    std::array<Line, GPIO_V2_LINES_MAX> lines{};
    std::uint32_t seqno = 0;
    std::uint32_t buffer_size = 0;
    std::deque<gpio_v2_line_event> events;
    std::string consumer;
    bool v1 = false;        // a line handle of the version 1 interface
    bool v1_events = false; // a line event of version 1 (gpio_cdev_v1.h)
    ChipView view;          // for the INT/SQW line, when it detects edges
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

// Whether the line's edges come from the chip's INT/SQW output.
bool follows_chip(const Line &l) {
    return (l.flags & kFlagEdges) != 0 && l.offset == interrupt_line() &&
           (l.flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0;
}

// The file a transaction of another process touches when it wrote the chip,
// so that a request watching INT/SQW looks at the chip again.
std::string chip_written_path(std::uint32_t offset) {
    return lines::state_file(std::to_string(offset) + ".chip");
}

void touch(const std::string &path) {
    const int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        real::close(fd);
}

std::uint64_t ns_of(const timespec &t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// When the level file last changed, on the line's event clock. The file's
// time is wall-clock time; the monotonic clock is the kernel's default.
std::uint64_t change_time(const Line &l) {
    struct stat st {};
    const std::int64_t host_real = board_time::host_ns(CLOCK_REALTIME);
    std::int64_t changed = host_real;
    if (::stat(lines::level_path(l.offset).c_str(), &st) == 0 &&
        static_cast<std::int64_t>(ns_of(st.st_mtim)) <= host_real)
        changed = static_cast<std::int64_t>(ns_of(st.st_mtim));
    const std::int64_t behind = board_time::board_duration(host_real - changed);
    const bool real = (l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0;
    const std::int64_t now = board_time::now_ns(real ? CLOCK_REALTIME : CLOCK_MONOTONIC);
    return now > behind ? static_cast<std::uint64_t>(now - behind) : 0;
}

// Puts a descriptor of the board's own into the request's epoll instance,
// placed high; false (and nothing open) when it cannot.
bool add_own(Request &r, int &slot, int fd) {
    if (fd < 0)
        return false;
    const int high = real::dup_above(fd, kFirstOwnFd);
    fd_table().forget(fd); // a timer the board's own clock entry points noted
    real::close(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = high;
    if (high < 0 || ::epoll_ctl(r.fd, EPOLL_CTL_ADD, high, &ev) != 0) {
        if (high >= 0)
            real::close(high);
        return false;
    }
    slot = high;
    return true;
}

bool ensure_inotify(Request &r) {
    return r.inotify >= 0 || add_own(r, r.inotify, ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
}

bool ensure_timer(Request &r) {
    return r.timer >= 0 ||
           add_own(r, r.timer, ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
}

// An event's time on the line's event clock, from a monotonic one.
std::uint64_t event_clock(const Line &l, std::int64_t mono_ns) {
    if ((l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) != 0)
        mono_ns = board_time::realtime_of_mono(mono_ns);
    return mono_ns > 0 ? static_cast<std::uint64_t>(mono_ns) : 0;
}

// Queues an edge of line l to `now` (its logical level) at `stamp`, if the
// line detects edges of that kind.
void push_edge(Request &r, Line &l, int now, std::uint64_t stamp) {
    const std::uint64_t wanted =
        now != 0 ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if ((l.flags & wanted) == 0)
        return;
    gpio_v2_line_event e{};
    e.timestamp_ns = stamp;
    e.id = now != 0 ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    e.offset = l.offset;
    e.seqno = ++r.seqno;
    e.line_seqno = ++l.seqno;
    if (r.events.size() >= r.buffer_size) {
        if (r.v1_events)
            return;           // version 1 loses the new one
        r.events.pop_front(); // version 2 drops the oldest when full
    }
    r.events.push_back(e);
}

// The event time of the chip's edge at `edge_ns`: --sqw-latency-us later,
// and up to --sqw-jitter-us more (an interrupt's latency, the same for an
// edge however often it is asked), never before the last edge's.
std::int64_t due_of(const ChipView &v, std::int64_t edge_ns) {
    const auto jitter_ns = static_cast<std::uint64_t>(settings().sqw_jitter_us) * 1000U;
    std::int64_t due = edge_ns + static_cast<std::int64_t>(settings().sqw_latency_us) * 1000;
    if (jitter_ns != 0) {
        std::uint64_t x = static_cast<std::uint64_t>(edge_ns) ^ v.seed;
        x = (x ^ (x >> 33U)) * 0xFF51AFD7ED558CCDULL;
        x = (x ^ (x >> 33U)) * 0xC4CEB9FE1A85EC53ULL;
        x ^= x >> 33U;
        due += static_cast<std::int64_t>(x % (jitter_ns + 1));
    }
    return std::max(due, v.last_due);
}

int view_level(const Line &l, const Ds3231Model &chip) {
    return (chip.output_low_as_is() ? 0 : 1) ^ (active_low(l.flags) ? 1 : 0);
}

// A view of the chip as it stands, brought to `now`.
std::optional<Ds3231Model> view_of(const ChipState &st, std::int64_t now) {
    Ds3231Model chip(lines::chip_settings());
    chip.restore(st);
    chip.advance_to(now);
    return chip;
}

// The view's edges up to `until` (their event times, or with `by_instant`
// the edges' own instants), as events.
constexpr int kMaxEdgesPerLook = 1 << 20;
void view_edges(Request &r, Line &l, std::int64_t until, bool by_instant) {
    ChipView &v = r.view;
    for (int n = 0; n < kMaxEdgesPerLook; ++n) {
        const std::optional<std::int64_t> edge = v.chip->next_output_change();
        if (!edge)
            return;
        const std::int64_t due = due_of(v, *edge);
        if ((by_instant ? *edge : due) > until)
            return;
        v.chip->advance_to(*edge);
        v.last_due = due;
        const int now = view_level(l, *v.chip);
        if (now != l.last)
            push_edge(r, l, now, event_clock(l, due));
        l.last = now;
    }
    // Far behind: the edges before `until` are lost.
    v.chip->advance_to(until);
    l.last = view_level(l, *v.chip);
}

// Follows the chip to `now`: its own edges, and where a transaction changed
// it, a change of level at the transaction's instant.
void follow_view(Request &r, Line &l, std::int64_t now) {
    ChipView &v = r.view;
    const std::optional<ChipState> st = chip_as_is();
    if (!st || !v.chip)
        return;
    if (*st != v.synced) {
        const std::int64_t at = std::min(st->at_ns, now);
        view_edges(r, l, at, true);
        const std::int64_t from = std::max(at, v.chip->as_is().at_ns);
        v.chip = view_of(*st, from);
        v.synced = *st;
        const int level = view_level(l, *v.chip);
        if (level != l.last) {
            v.last_due = due_of(v, from);
            push_edge(r, l, level, event_clock(l, v.last_due));
        }
        l.last = level;
    }
    view_edges(r, l, now, false);
}

// Starts the view of line l at `now`.
void start_view(Request &r, Line &l, std::int64_t now) {
    ChipView &v = r.view;
    v = ChipView{};
    v.seed = static_cast<std::uint64_t>(clock_ns(CLOCK_REALTIME)) ^
             (static_cast<std::uint64_t>(::getpid()) << 32U) ^ static_cast<std::uint64_t>(r.fd);
    v.last_due = now;
    if (const std::optional<ChipState> st = chip_as_is()) {
        v.chip = view_of(*st, now);
        v.synced = *st;
        l.last = view_level(l, *v.chip);
    }
}

// The instant of the view's next edge that the line following the chip
// detects (a line that asks for falling edges only is not woken at the
// rising ones), if one is coming.
std::optional<std::int64_t> next_detected_edge(const Request &r) {
    const Ds3231Model &chip = *r.view.chip;
    const Line *line = nullptr;
    for (std::uint32_t i = 0; i < r.num_lines && line == nullptr; ++i)
        if (follows_chip(r.lines[i]))
            line = &r.lines[i];
    const std::uint64_t edges = line != nullptr ? line->flags & kFlagEdges : kFlagEdges;
    if (edges == kFlagEdges)
        return chip.next_output_change();
    Ds3231Model ahead = chip;
    int level = view_level(*line, ahead);
    // Two changes give both directions; past a third that keeps the level
    // the timer is due there, and looks again.
    std::optional<std::int64_t> edge;
    for (int n = 0; n < 3; ++n) {
        edge = ahead.next_output_change();
        if (!edge)
            return std::nullopt;
        ahead.advance_to(*edge);
        const int now = view_level(*line, ahead);
        const std::uint64_t kind =
            now != 0 ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
        if (now != level && (edges & kind) != 0)
            return edge;
        level = now;
    }
    return edge;
}

// The request's timer: due at once while events are queued, else at the
// next edge event of the chip the request detects, if one is coming.
void arm(Request &r) {
    itimerspec when{};
    std::int64_t due = 0;
    if (!r.events.empty()) {
        due = 1; // long past: at once
    } else if (r.view.chip) {
        if (const auto edge = next_detected_edge(r))
            due = std::max<std::int64_t>(due_of(r.view, *edge), 1);
    }
    if (due == 0 && r.timer < 0)
        return; // nothing to wait for
    if (!ensure_timer(r))
        return;
    // The timer is the host's: due when the board's clock reaches the edge.
    if (due > 1)
        due = std::max<std::int64_t>(board_time::host_mono_when(CLOCK_MONOTONIC, due), 1);
    when.it_value.tv_sec = static_cast<time_t>(due / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(due % 1'000'000'000);
    (void)::timerfd_settime(r.timer, TFD_TIMER_ABSTIME, &when, nullptr);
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
            (void)::inotify_rm_watch(r.inotify, l.watch);
            l.watch = -1;
        }
        follow_interrupt(l);
        if ((l.flags & kFlagEdges) != 0 && !ensure_inotify(r))
            return false;
        if (follows_chip(l)) {
            const std::string path = chip_written_path(l.offset);
            touch(path);
            l.watch = ::inotify_add_watch(r.inotify, path.c_str(), IN_CLOSE_WRITE);
            if (l.watch < 0)
                return false;
            start_view(r, l, clock_ns(CLOCK_MONOTONIC));
            continue;
        }
        if ((l.flags & kFlagEdges) != 0) {
            const std::string path = lines::level_path(l.offset);
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 && !lines::drive(l.offset, pull_up(l.flags) ? 1 : 0))
                return false;
            l.watch = ::inotify_add_watch(r.inotify, path.c_str(), IN_CLOSE_WRITE | IN_MODIFY);
            if (l.watch < 0)
                return false;
        }
        l.last = logical(l);
    }
    return true;
}

// Gives up the request's own descriptors (not the program's).
void drop(Request &r) {
    for (const int fd : {r.inotify, r.timer})
        if (fd >= 0)
            real::close(fd);
    r = Request{};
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
int make_request(const gpio_v2_line_request &req, bool v1, Publish publish,
                 bool v1_events = false) {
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
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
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
    r.v1_events = v1_events;
    r.buffer_size =
        req.event_buffer_size != 0 ? req.event_buffer_size : req.num_lines * kDefaultEventsPerLine;
    r.buffer_size =
        std::min<std::uint32_t>(r.buffer_size, GPIO_V2_LINES_MAX * kDefaultEventsPerLine);
    for (std::uint32_t i = 0; i < req.num_lines; ++i)
        r.lines[i].offset = req.offsets[i];
    bool ok = apply(r, req.config);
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
    arm(r);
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

// The kernel's checks of a handle's flags: known ones, one direction at
// most, drive only on outputs and one of them, bias only with a direction
// and one of them. (Without a direction a line keeps the one it has.)
bool v1_flags_valid(std::uint32_t v1) {
    if ((v1 & ~v1::known_request_flags()) != 0)
        return false;
    const std::uint64_t f = v1::v2_flags(v1);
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
    c.flags = v1::v2_flags(flags);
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

int v1_line_event(void *arg) {
    gpioevent_request event{};
    gpio_v2_line_request req{};
    if (v1::event_request(arg, lines::count(), event, req) < 0)
        return -1;
    return make_request(
        req, false, [&](int fd) { return v1::publish(arg, event, fd); }, true);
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
    case GPIO_GET_LINEEVENT_IOCTL:
        return v1_line_event(arg);
    default:
        return fail(ENOTTY); // line watches are not emulated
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
    arm(r);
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

// Takes what inotify and the timer have (without waiting), turns level
// changes of the edge-detecting lines into events, follows the chip on the
// INT/SQW line, and sets the timer for what comes next.
void collect(Request &r) {
    std::array<char, 4096> buf{};
    while (r.inotify >= 0 && real::read(r.inotify, buf.data(), buf.size()) > 0) {}
    std::uint64_t expired = 0;
    if (r.timer >= 0)
        (void)real::read(r.timer, &expired, sizeof expired);
    const std::int64_t now_mono = clock_ns(CLOCK_MONOTONIC);
    for (std::uint32_t i = 0; i < r.num_lines; ++i) {
        Line &l = r.lines[i];
        if ((l.flags & kFlagEdges) == 0)
            continue;
        if (follows_chip(l)) {
            follow_view(r, l, now_mono);
            continue;
        }
        follow_interrupt(l);
        const int now = logical(l);
        if (now == l.last)
            continue;
        l.last = now;
        push_edge(r, l, now, change_time(l));
    }
    arm(r);
}

// Copies the oldest event out in the request's format; false: EFAULT.
bool copy_event(const Request &r, char *out) {
    if (!r.v1_events)
        return copy_to_user(out, &r.events.front(), sizeof(gpio_v2_line_event));
    const gpioevent_data d = v1::event_data(r.events.front());
    return copy_to_user(out, &d, sizeof d);
}

ssize_t request_read(int fd, void *buf, std::size_t count) {
    const int fl = ::fcntl(fd, F_GETFL);
    for (;;) {
        {
            const std::lock_guard guard(requests_mutex);
            Request *r = find(fd);
            if (r == nullptr)
                return fail(EBADF);
            const std::size_t size =
                r->v1_events ? sizeof(gpioevent_data) : sizeof(gpio_v2_line_event);
            if (count < size)
                return fail(EINVAL);
            collect(*r);
            if (!r->events.empty()) {
                std::size_t n = 0;
                auto *out = static_cast<char *>(buf);
                while (!r->events.empty() && (n + 1) * size <= count) {
                    if (!copy_event(*r, out + n * size))
                        return n > 0 ? static_cast<ssize_t>(n * size) : fail(EFAULT);
                    r->events.pop_front();
                    ++n;
                }
                arm(*r); // at once if some are left: poll is to see the rest
                return static_cast<ssize_t>(n * size);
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
    if (r->v1_events) {
        follow_interrupt(r->lines[0]);
        return v1::event_ioctl(request, arg, logical(r->lines[0]));
    }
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

void chip_written() {
    const std::optional<std::uint32_t> line = interrupt_line();
    if (!line || !lines::enabled())
        return;
    bool here = false;
    {
        const std::lock_guard guard(requests_mutex);
        for (auto &r : requests()) {
            for (std::uint32_t i = 0; r.fd >= 0 && i < r.num_lines; ++i) {
                if (follows_chip(r.lines[i])) {
                    collect(r);
                    here = true;
                    break;
                }
            }
        }
    }
    // A request of another process holds the line, or none does.
    if (!here)
        touch(chip_written_path(*line));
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
