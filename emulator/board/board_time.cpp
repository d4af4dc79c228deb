/*
 * Converts between the host's clocks and those of an emulated board. Both hang on one Epoch, the
 * host's readings at the run's start: host monotonic time since then, times time_scale, is the
 * true elapsed time, and the board's monotonic and boot clocks are their epoch values plus it. The
 * realtime clock also carries the error of the synchronization schedule and the offset left by
 * clock sets, which processes with the same GPIO directory share through a mapped file. When no
 * setting alters time, active() is false and readings and conversions follow the host.
 */
#include "board_time.h"

#include "board.h"
#include "fd_table.h"
#include "real.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace emuboard::board_time {

namespace {

using gettime_fn = int (*)(clockid_t, timespec *);
std::atomic<gettime_fn> next_gettime{nullptr};

using nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);
std::atomic<nanosleep_fn> next_nanosleep{nullptr};

#if __TIMESIZE == 32 && defined(__USE_TIME_BITS64)
// With 64-bit time on a 32-bit target, timespec is larger than the one the plain symbols work
// with, so the function looked up has to be the one that matches this struct.
constexpr const char *kGettimeName = "__clock_gettime64"; // the name of this timespec
constexpr const char *kNanosleepName = "__clock_nanosleep_time64";
#else
constexpr const char *kGettimeName = "clock_gettime";
constexpr const char *kNanosleepName = "clock_nanosleep";
#endif

constexpr std::int64_t kWobblePeriodNs = 1024 * kNsPerS; // of a synchronized clock's error
constexpr std::int64_t kPhaseLimitUs = 16'000'000;       // the kernel's NTP_PHASE_LIMIT
constexpr std::int64_t kMaxErrorGrowthUsPerS = 500;      // the kernel's MAXFREQ

// Fixed at first use for the life of the process. Processes that receive the same epoch text agree
// on elapsed time and recognize each other's clock sets; text that does not parse counts as none.
const Epoch &epoch() {
    static const Epoch e = [] {
        if (auto parsed = parse_epoch(settings().epoch))
            return *parsed;
        return new_epoch(0); // the preload without the launcher: this process's start
    }();
    return e;
}

// True time since the run's start, now.
std::int64_t elapsed_now() {
    // At scale 10, 2 s on the host are 20 s of true time on the board.
    const double x = settings().time_scale;
    return std::llround(x * static_cast<double>(host_ns(CLOCK_MONOTONIC) - epoch().mono));
}

// The error of a synchronized clock at `el`: a triangle of the settings'
// amplitude over kWobblePeriodNs.
std::int64_t wobble(std::int64_t el) {
    const std::int64_t amp = settings().sync_error_ns;
    if (amp == 0)
        return 0;
    const double phase = static_cast<double>(el % kWobblePeriodNs) / kWobblePeriodNs; // 0..1
    // The triangle starts at 0, peaks at +1 after 256 s, crosses 0 at 512 s, reaches -1 at 768 s
    // and is back at 0 at 1024 s, so periods join without a step.
    const double tri = phase < 0.25 ? 4 * phase : phase < 0.75 ? 2 - 4 * phase : 4 * phase - 4;
    return std::llround(tri * static_cast<double>(amp));
}

std::int64_t drifted(std::int64_t ns) {
    return std::llround(settings().system_drift_ppm * 1e-6 * static_cast<double>(ns));
}

// Decides which error applies. leap_insert is not included, so its stretch drifts like an
// unsynchronized one, although synced_at counts it as synchronized.
bool synced_state(system_clock::Sync s) { return s == system_clock::Sync::synced; }

// The schedule at `el`: the state, the start of its stretch, the error at
// that start and the start of the last synchronized stretch (-1: none).
struct Stretch {
    system_clock::Sync state = system_clock::Sync::host;
    std::int64_t start = 0, error_at_start = 0, last_sync_start = -1;
    bool was_synced = false; // a stretch before this one was synchronized
};

// A synchronized clock follows the wobble whatever came before. Otherwise the error grows from its
// value at the stretch's start: at 20 ppm, 1000 s add 20 ms.
std::int64_t error_in(const Stretch &s, std::int64_t el) {
    return synced_state(s.state) ? wobble(el) : s.error_at_start + drifted(el - s.start);
}

Stretch stretch_at(std::int64_t el) {
    const auto &set = settings();
    Stretch s;
    s.state = set.clock_sync;
    if (synced_state(s.state))
        s.last_sync_start = 0;
    // The walk ends at the first change after `el`, so the changes have to be in ascending order
    // of time.
    for (const auto &change : set.sync_changes) {
        if (change.at_ns > el)
            break;
        // Evaluated with the old stretch still in `s`, before its fields are replaced. A clock
        // that loses synchronization thus drifts on from the wobble it had at that instant,
        // without a jump.
        const std::int64_t err = error_in(s, change.at_ns);
        s.was_synced = s.was_synced || synced_state(s.state);
        s.state = change.state;
        s.start = change.at_ns;
        s.error_at_start = err;
        if (synced_state(s.state))
            s.last_sync_start = s.start;
    }
    return s;
}

// The sets made on the board: the system clock is `offset` off its
// schedule from true time `since` on, until a synchronized stretch starts.
// `run` is the run's start (Epoch::mono) they belong to: a directory kept
// from another run (--gpio-dir) holds no sets of this one.
struct SharedClock {
    // This layout is the content of the shared file, so processes using one directory must agree
    // on it. seq is odd while a write is under way; pad puts the 64-bit fields at offset 8 on
    // every ABI.
    std::uint32_t seq;
    std::uint32_t pad;
    std::int64_t offset, since, run;
};

SharedClock local_clock{};
// Stays -1 while the sets live in local_clock. shared_clock() assigns it, so it means something
// only after that call.
int shared_fd = -1;

SharedClock *shared_clock() {
    static SharedClock *const p = [] {
        const std::string &dir = settings().gpio_dir;
        if (dir.empty())
            return &local_clock;
        const int fd = real::open((dir + "/.clock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return &local_clock;
        const int high = real::dup_above(fd, 512);
        real::close(fd);
        struct stat st {};
        // Only a file that is too short is resized, which keeps sets already made by another
        // process. The added bytes are zero: an even seq and no offset.
        if (high < 0 || fstat(high, &st) != 0 ||
            (st.st_size < static_cast<off_t>(sizeof(SharedClock)) &&
             ftruncate(high, sizeof(SharedClock)) != 0)) {
            if (high >= 0)
                real::close(high);
            // Each failure falls back to local_clock: setting the clock still works, but only this
            // process sees it.
            return &local_clock;
        }
        void *m = mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED, high, 0);
        if (m == MAP_FAILED) {
            real::close(high);
            return &local_clock;
        }
        fd_table().track(high, FdKind::board_own, 0);
        shared_fd = high;
        return static_cast<SharedClock *>(m);
    }();
    return p;
}

struct Offset {
    std::int64_t offset = 0, since = 0;
};

Offset read_offset() {
    SharedClock *c = shared_clock();
    while (true) {
        // A sequence lock: an odd count means a writer is busy, and a count that changed during
        // the copy means the fields may be from two different sets. Both cases read again.
        const std::uint32_t s1 = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
        if ((s1 & 1U) != 0)
            continue;
        Offset o{__atomic_load_n(&c->offset, __ATOMIC_RELAXED),
                 __atomic_load_n(&c->since, __ATOMIC_RELAXED)};
        const std::int64_t run = __atomic_load_n(&c->run, __ATOMIC_RELAXED);
        // Keeps the field loads ahead of the second look at seq; without it a torn copy could pass
        // the check.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&c->seq, __ATOMIC_RELAXED) == s1)
            return run == epoch().mono ? o : Offset{};
    }
}

// The offset of the sets in effect at `el`.
std::int64_t offset_at(const Offset &o, const Stretch &s) {
    // A synchronized stretch that began after the set cancels it. With synchronization starting at
    // 100 s and a set at 150 s the offset holds; another synchronized stretch starting at 300 s
    // drops it.
    return s.last_sync_start > o.since ? 0 : o.offset;
}

// The board's system clock at true time `el` since the start.
std::int64_t realtime_at(std::int64_t el, const Offset &o) {
    const Stretch s = stretch_at(el);
    return epoch().real + el + error_in(s, el) + offset_at(o, s);
}

// Makes the sets' offset `offset` from `el` on.
void write_offset(std::int64_t el, std::int64_t offset) {
    SharedClock *c = shared_clock();
    if (shared_fd >= 0)
        (void)flock(shared_fd, LOCK_EX);
    // seq turns odd before the fields change, and the release fence keeps that order for readers.
    // The release store at the end makes it even only once all three are written.
    __atomic_store_n(&c->seq, c->seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&c->offset, offset, __ATOMIC_RELAXED);
    __atomic_store_n(&c->since, el, __ATOMIC_RELAXED);
    __atomic_store_n(&c->run, epoch().mono, __ATOMIC_RELAXED);
    __atomic_store_n(&c->seq, c->seq + 1, __ATOMIC_RELEASE);
    if (shared_fd >= 0)
        (void)flock(shared_fd, LOCK_UN);
}

bool realtime_kind(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM ||
           id == CLOCK_TAI;
}

bool boot_kind(clockid_t id) { return id == CLOCK_BOOTTIME || id == CLOCK_BOOTTIME_ALARM; }

} // namespace

bool active() {
    // Asked by the clock entry points from the program's first instruction
    // on, also while the settings are being read (by a sanitizer runtime
    // starting up inside the first allocation): until they are known the
    // board's time is the host's.
    enum : int { unknown, reading, off, on };
    static std::atomic<int> state{unknown};
    int now = state.load(std::memory_order_acquire);
    if (now == unknown) {
        if (settings_being_read())
            return false;
        // Only the thread that moves `unknown` to `reading` works out the answer. A clock call
        // made meanwhile, even from inside settings(), sees `reading` and gets host time instead
        // of waiting.
        int expected = unknown;
        if (!state.compare_exchange_strong(expected, reading, std::memory_order_acq_rel))
            return expected == on;
        const auto &s = settings();
        now = s.time_scale != 1.0 || s.system_drift_ppm != 0.0 || !s.sync_changes.empty() ||
                      s.sync_error_ns != 0
                  ? on
                  : off;
        state.store(now, std::memory_order_release);
    }
    return now == on;
}

std::int64_t host_ns(clockid_t id) {
    // The library function found by next_fn is preferred; without one the kernel is asked
    // directly.
    timespec ts{};
    auto fn = real::next_fn(next_gettime, kGettimeName);
    if (fn != nullptr)
        fn(id, &ts);
    else
        syscall(SYS_clock_gettime, id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

void wait_until_mono(std::int64_t board_mono) {
    const std::int64_t host = host_mono_when(CLOCK_MONOTONIC, board_mono);
    const timespec ts{static_cast<time_t>(host / kNsPerS), static_cast<long>(host % kNsPerS)};
    auto fn = real::next_fn(next_nanosleep, kNanosleepName);
    // The deadline is absolute, so a wait interrupted by a signal is simply repeated without
    // growing longer. With no function found it returns at once.
    while (fn != nullptr && fn(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

Epoch new_epoch(std::int64_t not_before) {
    Epoch e{host_ns(CLOCK_MONOTONIC), host_ns(CLOCK_REALTIME), host_ns(CLOCK_BOOTTIME)};
    // Only the realtime start is raised; the monotonic and boot starts stay the host's, since
    // elapsed time is measured from them.
    if (e.real < not_before)
        e.real = not_before;
    return e;
}

std::string_view epoch_variable() { return "EMUBOARD_EPOCH"; }

void format_epoch(const Epoch &e, char (&out)[96]) {
    // Three 64-bit numbers need at most 20 characters each, with two spaces and the terminator 63,
    // so the text is never cut. parse_epoch expects exactly this order and spacing.
    std::snprintf(out, sizeof out, "%lld %lld %lld", static_cast<long long>(e.mono),
                  static_cast<long long>(e.real), static_cast<long long>(e.boot));
}

std::optional<Epoch> parse_epoch(std::string_view text) {
    Epoch e;
    std::int64_t *fields[] = {&e.mono, &e.real, &e.boot};
    const char *p = text.data();
    const char *end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != ' ')
                return std::nullopt;
            ++p;
        }
        // from_chars skips no blanks, so a doubled space is refused, as is anything left after the
        // third number.
        auto [next, ec] = std::from_chars(p, end, *fields[i]);
        if (ec != std::errc{})
            return std::nullopt;
        p = next;
    }
    if (p != end)
        return std::nullopt;
    return e;
}

// Clocks not listed here, such as the CPU-time ones, keep the host's value in now_ns.
bool board_clock(clockid_t id) {
    return realtime_kind(id) || boot_kind(id) || id == CLOCK_MONOTONIC ||
           id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW;
}

std::int64_t now_ns(clockid_t id) {
    if (!active())
        return host_ns(id);
    const std::int64_t el = elapsed_now();
    if (realtime_kind(id)) {
        std::int64_t t = realtime_at(el, read_offset());
        // TAI keeps the host's current distance from realtime, on top of the board's own error and
        // sets.
        if (id == CLOCK_TAI)
            t += host_ns(CLOCK_TAI) - host_ns(CLOCK_REALTIME);
        return t;
    }
    if (boot_kind(id))
        return epoch().boot + el;
    if (board_clock(id))
        return epoch().mono + el;
    return host_ns(id);
}

std::int64_t realtime_of_mono(std::int64_t mono) {
    if (!active())
        return mono + (host_ns(CLOCK_REALTIME) - host_ns(CLOCK_MONOTONIC));
    return realtime_at(mono - epoch().mono, read_offset());
}

bool synced_at(std::int64_t mono) {
    const auto state = stretch_at(since_start(mono)).state;
    return state == system_clock::Sync::synced || state == system_clock::Sync::leap_insert;
}

std::int64_t since_start(std::int64_t mono) { return mono - epoch().mono; }

std::int64_t true_real_ns() {
    if (!active())
        return host_ns(CLOCK_REALTIME);
    return epoch().real + elapsed_now();
}

// True time leaves out the schedule's error and the sets, unlike realtime_of_mono.
std::int64_t true_real_of_mono(std::int64_t mono) {
    if (!active())
        return mono + (host_ns(CLOCK_REALTIME) - host_ns(CLOCK_MONOTONIC));
    return epoch().real + since_start(mono);
}

std::int64_t mono_of_host_real(std::int64_t host_real) {
    const std::int64_t host_mono = host_real - (host_ns(CLOCK_REALTIME) - host_ns(CLOCK_MONOTONIC));
    if (!active())
        return host_mono;
    // Scaled about the epoch: at scale 10, an instant 3 s after the start on the host is 30 s
    // after it on the board.
    return epoch().mono +
           std::llround(settings().time_scale * static_cast<double>(host_mono - epoch().mono));
}

std::int64_t host_mono_when(clockid_t id, std::int64_t board) {
    if (!active()) {
        if (realtime_kind(id))
            return board - (host_ns(id) - host_ns(CLOCK_MONOTONIC));
        if (boot_kind(id))
            return board - (host_ns(id) - host_ns(CLOCK_MONOTONIC));
        return board;
    }
    const double x = settings().time_scale;
    std::int64_t el = 0;
    if (realtime_kind(id)) {
        const std::int64_t now_el = elapsed_now();
        const Stretch s = stretch_at(now_el);
        // Realtime is extrapolated from now at the current rate, so the result holds until the
        // next schedule change or set. At +100 ppm, a target 1000 s ahead is about 999.9 s of true
        // time away.
        const double rate = synced_state(s.state) ? 1.0 : 1.0 + settings().system_drift_ppm * 1e-6;
        el = now_el + std::llround(static_cast<double>(board - now_ns(id)) / rate);
    } else if (boot_kind(id)) {
        el = board - epoch().boot;
    } else {
        el = board - epoch().mono;
    }
    // Rounded up, so that a sleep until the result does not end a fraction of a nanosecond before
    // the board's instant.
    return epoch().mono + static_cast<std::int64_t>(std::ceil(static_cast<double>(el) / x));
}

std::int64_t host_duration(std::int64_t board) {
    // Zero and negative durations pass through unchanged. Positive ones are rounded up so a wait
    // is not cut short: 25 ns at scale 10 become 3 ns.
    if (!active() || board <= 0)
        return board;
    const auto host =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(board) / settings().time_scale));
    return host > 0 ? host : 1;
}

std::int64_t board_duration(std::int64_t host) {
    if (!active())
        return host;
    return std::llround(static_cast<double>(host) * settings().time_scale);
}

void set_realtime(std::int64_t board_ns) {
    const std::int64_t el = elapsed_now();
    const Stretch s = stretch_at(el);
    // The offset is what the schedule alone lacks to show board_ns, so it replaces earlier sets
    // instead of adding to them. If the schedule gives 1000 s and 1010 s is asked for, 10 s is
    // stored.
    write_offset(el, board_ns - (epoch().real + el + error_in(s, el)));
}

void shift_realtime(std::int64_t delta_ns) {
    const std::int64_t el = elapsed_now();
    const Offset o = read_offset();
    // Builds on the offset still in effect. If synchronization has cancelled one of 10 s, a shift
    // of 2 s stores 2 s, not 12 s.
    write_offset(el, offset_at(o, stretch_at(el)) + delta_ns);
}

Discipline discipline() {
    const std::int64_t el = elapsed_now();
    const Stretch s = stretch_at(el);
    Discipline d;
    d.host = s.state == system_clock::Sync::host;
    d.synced = synced_state(s.state);
    const std::int64_t error_us = settings().sync_error_ns / 1000;
    if (d.synced) {
        // The correction still to be made, hence the opposite sign: a clock 3 ms ahead reports -3
        // ms.
        d.offset_ns = -error_in(s, el);
        d.freq_ppm = -settings().system_drift_ppm;
        d.maxerror_us = error_us + 1000; // the daemon's root distance
        d.esterror_us = error_us;
    } else if (s.was_synced) {
        // Once synchronization is lost the bound widens by 500 us per second up to the limit: from
        // 2000 us, 100 s later it is 52000 us.
        const std::int64_t grown = error_us + kMaxErrorGrowthUsPerS * (el - s.start) / kNsPerS;
        d.maxerror_us = grown < kPhaseLimitUs ? grown : kPhaseLimitUs;
        d.esterror_us = error_us;
    } else {
        // Never synchronized so far: both errors are reported at the limit.
        d.maxerror_us = kPhaseLimitUs;
        d.esterror_us = kPhaseLimitUs;
    }
    return d;
}

} // namespace emuboard::board_time
