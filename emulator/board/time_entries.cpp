// The interposed entry points that read or wait for time, for
// emulator/board/board_time.h: while the board's time runs (--time-scale
// and the system clock's settings) they read the board's clocks and wait
// on them, converted to the host's; otherwise they are the C library's.

// The interposed names must be the plain ones, whatever the build asks for.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "board.h"
#include "board_time.h"
#include "fd_table.h"
#include "real.h"
#include "time64.h"
#include "time_values.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace emuboard {

namespace {

using real::next_fn;
using namespace time_values;

constexpr std::int64_t kNsPerMs = 1'000'000;
// How long a wait for the realtime clock sleeps before it looks again (a
// set of the board's clock by another process moves its end).
constexpr std::int64_t kRealtimeRecheckNs = 100 * kNsPerMs;

// The C library's entry points, by time size: Ts is the timespec (and
// Its the itimerspec) of the names below.
template <typename Ts, typename Its> struct Names {
    // plain and wide fill these by position, so a name added or moved here has to be added or
    // moved in both initializers. The order has no tie to that of the slots in Real.
    const char *gettime, *nanosleep, *clock_nanosleep, *ppoll, *pselect, *timerfd_settime,
        *timerfd_gettime;
};

// The C library's functions for one size of time structures. Each do_ method hands its slot and
// name to next_fn and calls what comes back with host values; no conversion happens at this level.
// The templates below take a Real by reference, so that one body serves both sizes and the
// structure types cannot be mixed.
template <typename Ts, typename Its> struct Real {
    using gettime_fn = int (*)(clockid_t, Ts *);
    using nanosleep_fn = int (*)(const Ts *, Ts *);
    using clock_nanosleep_fn = int (*)(clockid_t, int, const Ts *, Ts *);
    using ppoll_fn = int (*)(pollfd *, nfds_t, const Ts *, const sigset_t *);
    using pselect_fn = int (*)(int, fd_set *, fd_set *, fd_set *, const Ts *, const sigset_t *);
    using settime_fn = int (*)(int, int, const Its *, Its *);
    using gettime_timer_fn = int (*)(int, Its *);

    Names<Ts, Its> names;
    std::atomic<gettime_fn> gettime{nullptr};
    std::atomic<nanosleep_fn> nanosleep{nullptr};
    std::atomic<clock_nanosleep_fn> clock_nanosleep{nullptr};
    std::atomic<ppoll_fn> ppoll{nullptr};
    std::atomic<pselect_fn> pselect{nullptr};
    std::atomic<settime_fn> timerfd_settime{nullptr};
    std::atomic<gettime_timer_fn> timerfd_gettime{nullptr};

    int do_gettime(clockid_t id, Ts *ts) {
        auto fn = next_fn(gettime, names.gettime);
        if (fn != nullptr)
            return fn(id, ts);
        return static_cast<int>(syscall(SYS_clock_gettime, id, ts)); // inside dlsym
    }
    int do_clock_nanosleep(clockid_t id, int flags, const Ts *req, Ts *rem) {
        auto fn = next_fn(clock_nanosleep, names.clock_nanosleep);
        // clock_nanosleep returns its error number and does not report through errno, so the plain
        // number is given here where the other methods use fail.
        return fn != nullptr ? fn(id, flags, req, rem) : ENOSYS;
    }
    int do_nanosleep(const Ts *req, Ts *rem) {
        auto fn = next_fn(nanosleep, names.nanosleep);
        return fn != nullptr ? fn(req, rem) : fail(ENOSYS);
    }
    int do_ppoll(pollfd *fds, nfds_t n, const Ts *ts, const sigset_t *mask) {
        auto fn = next_fn(ppoll, names.ppoll);
        return fn != nullptr ? fn(fds, n, ts, mask) : fail(ENOSYS);
    }
    int do_pselect(int n, fd_set *r, fd_set *w, fd_set *e, const Ts *ts, const sigset_t *mask) {
        auto fn = next_fn(pselect, names.pselect);
        return fn != nullptr ? fn(n, r, w, e, ts, mask) : fail(ENOSYS);
    }
    int do_timerfd_settime(int fd, int flags, const Its *v, Its *old) {
        auto fn = next_fn(timerfd_settime, names.timerfd_settime);
        return fn != nullptr ? fn(fd, flags, v, old) : fail(ENOSYS);
    }
    int do_timerfd_gettime(int fd, Its *cur) {
        auto fn = next_fn(timerfd_gettime, names.timerfd_gettime);
        return fn != nullptr ? fn(fd, cur) : fail(ENOSYS);
    }
};

Real<timespec, itimerspec> plain{{"clock_gettime", "nanosleep", "clock_nanosleep", "ppoll",
                                  "pselect", "timerfd_settime", "timerfd_gettime"}};
#if __TIMESIZE == 32
// The second set exists only where the C library's default time is 32 bits wide; elsewhere the
// plain names already carry 64-bit time.
Real<Timespec64, Itimerspec64> wide{{"__clock_gettime64", "__nanosleep64",
                                     "__clock_nanosleep_time64", "__ppoll64", "__pselect64",
                                     "__timerfd_settime64", "__timerfd_gettime64"}};
#endif

template <typename Ts, typename Its> int gettime(Real<Ts, Its> &r, clockid_t id, Ts *ts) {
    // A null pointer and a clock the board does not keep go on to the C library, which gives its
    // own answer for them.
    if (ts == nullptr || !running() || !board_time::board_clock(id))
        return r.do_gettime(id, ts);
    *ts = timespec_of<Ts>(board_time::now_ns(id));
    return 0;
}

template <typename Ts, typename Its> int nanosleep_on(Real<Ts, Its> &r, const Ts *req, Ts *rem) {
    // Invalid requests are passed on unconverted, so that the error is the C library's own.
    if (req == nullptr || !valid(*req) || !running())
        return r.do_nanosleep(req, rem);
    const Ts host = timespec_of<Ts>(board_time::host_duration(ns_of(*req)));
    // What is left arrives in host time, so it goes to a local first. The caller's `rem` is
    // written only after an interruption, and `req` has been read by then, so both may be the same
    // object.
    Ts left{};
    const int result = r.do_nanosleep(&host, rem != nullptr ? &left : nullptr);
    if (result != 0 && errno == EINTR && rem != nullptr)
        *rem = timespec_of<Ts>(board_time::board_duration(ns_of(left)));
    return result;
}

// The clocks that a set can move while something waits on them. wait_until sleeps on these in
// short slices, because a sleep on the host's monotonic clock does not notice such a move.
bool realtime_kind(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_ALARM || id == CLOCK_TAI;
}

// A wait until the board's clock `id` reaches `until`, on the host's
// monotonic clock; 0 or the error number.
template <typename Ts, typename Its>
int wait_until(Real<Ts, Its> &r, clockid_t id, std::int64_t until) {
    // The board's clock decides when the wait is over, not the end of a sleep: a slice may end
    // early, and a set may move the clock either way. A time already reached returns 0 without
    // sleeping.
    while (board_time::now_ns(id) < until) {
        // Worked out anew in each round, so that a change of the board's clock since the last
        // slice counts.
        std::int64_t host = board_time::host_mono_when(id, until);
        // A realtime wait with 250 ms of host time to go sleeps 100, 100 and about 50 ms. The
        // shorter of the two is taken, so the last slice does not overshoot.
        if (realtime_kind(id))
            host = std::min(host, board_time::host_ns(CLOCK_MONOTONIC) + kRealtimeRecheckNs);
        const Ts at = timespec_of<Ts>(host);
        // The end is absolute, so time lost between working it out and falling asleep does not
        // lengthen the wait. An interruption returns EINTR at once, and the caller can repeat the
        // call with the same end.
        if (const int err = r.do_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr))
            return err;
    }
    return 0;
}

template <typename Ts, typename Its>
int clock_nanosleep_on(Real<Ts, Its> &r, clockid_t id, int flags, const Ts *req, Ts *rem) {
    if (req == nullptr || !valid(*req) || !running() || !board_time::board_clock(id))
        return r.do_clock_nanosleep(id, flags, req, rem);
    // An absolute wait leaves `rem` untouched: the end stays valid after an interruption, so there
    // is no remainder to give.
    if ((flags & TIMER_ABSTIME) != 0)
        return wait_until(r, id, ns_of(*req));
    const Ts host = timespec_of<Ts>(board_time::host_duration(ns_of(*req)));
    Ts left{};
    // A relative wait runs on the monotonic clock whatever `id` is, since setting a clock must not
    // stretch or shorten a duration.
    const int err =
        r.do_clock_nanosleep(CLOCK_MONOTONIC, 0, &host, rem != nullptr ? &left : nullptr);
    // The error is the return value here, not errno as in nanosleep_on.
    if (err == EINTR && rem != nullptr)
        *rem = timespec_of<Ts>(board_time::board_duration(ns_of(left)));
    return err;
}

template <typename Ts, typename Its>
int ppoll_on(Real<Ts, Its> &r, pollfd *fds, nfds_t n, const Ts *ts, const sigset_t *mask) {
    // A null timeout waits without end and has nothing to convert; an invalid one is passed on for
    // the C library to refuse.
    if (ts == nullptr || !valid(*ts) || !running())
        return r.do_ppoll(fds, n, ts, mask);
    // The converted timeout is a copy, so the caller's structure keeps its board value.
    const Ts host = timespec_of<Ts>(board_time::host_duration(ns_of(*ts)));
    return r.do_ppoll(fds, n, &host, mask);
}

template <typename Ts, typename Its>
int pselect_on(Real<Ts, Its> &r, int n, fd_set *rd, fd_set *wr, fd_set *ex, const Ts *ts,
               const sigset_t *mask) {
    // The same cases pass through as in ppoll_on. Like it, this leaves the caller's timeout as it
    // was, which is what sets pselect apart from select_on.
    if (ts == nullptr || !valid(*ts) || !running())
        return r.do_pselect(n, rd, wr, ex, ts, mask);
    const Ts host = timespec_of<Ts>(board_time::host_duration(ns_of(*ts)));
    return r.do_pselect(n, rd, wr, ex, &host, mask);
}

// select, which gives back what is left of its timeout; `name` is the C
// library's select of this timeval.
template <typename Ts, typename Its, typename Tv>
int select_on(Real<Ts, Its> &r, const char *name, int n, fd_set *rd, fd_set *wr, fd_set *ex,
              Tv *tv) {
    if (tv == nullptr || !running() || !valid_timeval(*tv)) {
        using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, Tv *);
        // A static in a template exists once for each set of types, so the slots of the two
        // timeval sizes are separate and neither can hold a function of the other's type. This
        // needs `name` to be the same on every call with the same types.
        static std::atomic<select_fn> next{nullptr};
        auto fn = next_fn(next, name);
        return fn != nullptr ? fn(n, rd, wr, ex, tv) : fail(ENOSYS);
    }
    const std::int64_t board = ns_of_timeval(*tv);
    const Ts host = timespec_of<Ts>(board_time::host_duration(board));
    // The pselect used below does not report what is left of its timeout, so the time spent is
    // measured around it, on the host's monotonic clock, which a set of the time does not move.
    const std::int64_t start = board_time::host_ns(CLOCK_MONOTONIC);
    // Without a signal mask pselect waits as select does, and it takes nanoseconds, which a
    // converted short timeout may need.
    const int result = r.do_pselect(n, rd, wr, ex, &host, nullptr);
    const std::int64_t spent =
        board_time::board_duration(board_time::host_ns(CLOCK_MONOTONIC) - start);
    // With 5 s asked and 2 s of board time spent, 3 s are written back. A wait that overran its
    // timeout gives 0, not a negative time. `result` plays no part, so the timeout is updated
    // after a failed wait too.
    put_timeval(*tv, std::max<std::int64_t>(board - spent, 0));
    return result;
}

// The board intervals of the timers on board clocks, by descriptor.
std::atomic<std::int64_t> timer_intervals[FdTable::kMaxFd];

template <typename Ts, typename Its>
int timerfd_settime_on(Real<Ts, Its> &r, int fd, int flags, const Its *value, Its *old) {
    // Timers that timerfd_create_on did not track run on a host clock and keep their values
    // unconverted.
    if (value == nullptr || !running() || fd_table().kind(fd) != FdKind::timer ||
        !valid(value->it_value) || !valid(value->it_interval))
        return r.do_timerfd_settime(fd, flags, value, old);
    // The clock the program asked for. The descriptor itself is a CLOCK_MONOTONIC timer, so this
    // is the one place that still tells which board clock an absolute time refers to.
    const auto id = static_cast<clockid_t>(fd_table().value(fd));
    const std::int64_t v = ns_of(value->it_value);
    const std::int64_t interval = ns_of(value->it_interval);
    Its host{};
    int host_flags = 0;
    // A first expiry of zero disarms the timer: `host` then stays all zero and the flags are
    // dropped, whatever interval came with it.
    if (v != 0) {
        if ((flags & TFD_TIMER_ABSTIME) != 0) {
            // A board time that falls at or before the host clock's zero would give 0, which
            // disarms, or a negative value, which is invalid. Raised to 1 ns it is merely long
            // past, so the timer fires at once.
            host.it_value =
                timespec_of<Ts>(std::max<std::int64_t>(board_time::host_mono_when(id, v), 1));
            host_flags = TFD_TIMER_ABSTIME;
        } else {
            host.it_value = timespec_of<Ts>(board_time::host_duration(v));
        }
        host.it_interval = timespec_of<Ts>(board_time::host_duration(interval));
    }
    Its was{};
    const int result = r.do_timerfd_settime(fd, host_flags, &host, old != nullptr ? &was : nullptr);
    // A failed call changes neither `old` nor the stored interval, which still describes the timer
    // as it was.
    if (result != 0)
        return result;
    if (old != nullptr) {
        old->it_value = timespec_of<Ts>(board_time::board_duration(ns_of(was.it_value)));
        // Read before the store below replaces it: this is the interval of the setting that has
        // just ended.
        old->it_interval = timespec_of<Ts>(timer_intervals[fd].load(std::memory_order_relaxed));
    }
    // With a zero expiry the interval given is not kept, so a disarmed timer reads back as zero in
    // both fields.
    timer_intervals[fd].store(v != 0 ? interval : 0, std::memory_order_relaxed);
    return 0;
}

template <typename Ts, typename Its> int timerfd_gettime_on(Real<Ts, Its> &r, int fd, Its *cur) {
    // The kernel fills `cur` with host values first; for a tracked timer they are then replaced in
    // place, the remaining time by conversion and the interval by the stored one.
    const int result = r.do_timerfd_gettime(fd, cur);
    if (result != 0 || cur == nullptr || !running() || fd_table().kind(fd) != FdKind::timer)
        return result;
    cur->it_value = timespec_of<Ts>(board_time::board_duration(ns_of(cur->it_value)));
    cur->it_interval = timespec_of<Ts>(timer_intervals[fd].load(std::memory_order_relaxed));
    return 0;
}

using timerfd_create_fn = int (*)(clockid_t, int);
using poll_fn = int (*)(pollfd *, nfds_t, int);
using epoll_wait_fn = int (*)(int, epoll_event *, int, int);
using epoll_pwait_fn = int (*)(int, epoll_event *, int, int, const sigset_t *);
using epoll_pwait2_fn = int (*)(int, epoll_event *, int, const timespec *, const sigset_t *);
using gettimeofday_fn = int (*)(timeval *, void *);
using time_fn = time_t (*)(time_t *);
using sleep_fn = unsigned (*)(unsigned);
using usleep_fn = int (*)(useconds_t);

// Slots for the C library's functions that Real does not hold. Their types must match the names
// they are paired with at the calls to next_fn, as nothing else checks it.
std::atomic<timerfd_create_fn> next_timerfd_create{nullptr};
std::atomic<poll_fn> next_poll{nullptr};
std::atomic<epoll_wait_fn> next_epoll_wait{nullptr};
std::atomic<epoll_pwait_fn> next_epoll_pwait{nullptr};
std::atomic<epoll_pwait2_fn> next_epoll_pwait2{nullptr};
std::atomic<gettimeofday_fn> next_gettimeofday{nullptr};
std::atomic<time_fn> next_time{nullptr};
std::atomic<sleep_fn> next_sleep{nullptr};
std::atomic<usleep_fn> next_usleep{nullptr};

// gettimeofday for a timeval of either size, `name` the C library's.
template <typename Tv>
int gettimeofday_on(std::atomic<int (*)(Tv *, void *)> &slot, const char *name, Tv *tv, void *tz) {
    // Looked up even while the board's time runs, because the time zone still comes from the C
    // library.
    auto fn = next_fn(slot, name);
    if (tv == nullptr || !running())
        return fn != nullptr ? fn(tv, tz) : fail(ENOSYS);
    // The first argument is null so that only the zone is filled in; the time comes from the
    // board's clock below. A missing function leaves `tz` as it was and is no error here.
    if (tz != nullptr && fn != nullptr)
        (void)fn(nullptr, tz);
    put_timeval(*tv, board_time::now_ns(CLOCK_REALTIME));
    return 0;
}
#if __TIMESIZE == 32
// A slot of its own, since the function stored takes the wider timeval.
std::atomic<int (*)(Timeval64 *, void *)> next_gettimeofday64{nullptr};
#endif

int timerfd_create_on(clockid_t id, int flags) {
    auto fn = next_fn(next_timerfd_create, "timerfd_create");
    if (fn == nullptr)
        return fail(ENOSYS);
    // These clocks can be read but no timerfd runs on them. Without the test, the CLOCK_MONOTONIC
    // timer made below would succeed for them and hide the error the program should get.
    if (!running() || !board_time::board_clock(id) || id == CLOCK_MONOTONIC_COARSE ||
        id == CLOCK_MONOTONIC_RAW || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI)
        return fn(id, flags); // the kernel's answer, EINVAL for those
    // The host's monotonic clock serves every board clock, because timerfd_settime_on converts
    // both durations and absolute times to it.
    const int fd = fn(CLOCK_MONOTONIC, flags);
    if (fd >= 0) {
        fd_table().track(fd, FdKind::timer, static_cast<std::int32_t>(id));
        // Descriptor numbers are reused after a close, so the interval of an earlier timer with
        // this number is cleared. A number beyond the table has no entry.
        if (FdTable::in_range(fd))
            timer_intervals[fd].store(0, std::memory_order_relaxed);
    }
    return fd;
}

// An epoll wait of `ms` board milliseconds.
int epoll_on(int ep, epoll_event *events, int max, int ms, const sigset_t *mask, bool with_mask) {
    // 0 returns at once and a negative value waits without end; neither needs converting.
    if (ms > 0 && running()) {
        const std::int64_t host = board_time::host_duration(ms * kNsPerMs);
        // Tried first because it takes nanoseconds: 5 board ms at a hundredfold speed are 50000
        // ns, which whole milliseconds cannot express. A null mask leaves the signal mask alone,
        // so this serves epoll_wait as well.
        if (auto fn = next_fn(next_epoll_pwait2, "epoll_pwait2")) {
            const timespec ts = timespec_of<timespec>(host);
            const int result = fn(ep, events, max, &ts, mask);
            // Only ENOSYS leads on to the older calls; an interruption or a bad argument is the
            // answer itself.
            if (result >= 0 || errno != ENOSYS)
                return result;
        }
        // Rounded up: 50000 ns becomes 1 ms. Rounding down would give 0, and a program waiting in
        // a loop would spin without sleeping.
        ms = static_cast<int>((host + kNsPerMs - 1) / kNsPerMs); // a kernel without it
    }
    // The unmasked call goes to epoll_wait itself, so that each entry point falls back to the
    // function it replaces.
    if (with_mask) {
        auto fn = next_fn(next_epoll_pwait, "epoll_pwait");
        return fn != nullptr ? fn(ep, events, max, ms, mask) : fail(ENOSYS);
    }
    auto fn = next_fn(next_epoll_wait, "epoll_wait");
    return fn != nullptr ? fn(ep, events, max, ms) : fail(ENOSYS);
}

} // namespace

} // namespace emuboard

extern "C" {

using emuboard::fail;
using emuboard::plain;

// Default visibility keeps the symbol exported even if the build hides the rest, which a preloaded
// definition needs to stand in for the C library's. The same holds for the other functions of this
// block.
__attribute__((visibility("default"))) int clock_gettime(clockid_t id,
                                                         struct timespec *ts) noexcept {
    return emuboard::gettime(plain, id, ts);
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval *tv, void *tz) noexcept {
    return emuboard::gettimeofday_on(emuboard::next_gettimeofday, "gettimeofday", tv, tz);
}

__attribute__((visibility("default"))) time_t time(time_t *t) noexcept {
    if (!emuboard::running()) {
        auto fn = emuboard::real::next_fn(emuboard::next_time, "time");
        return fn != nullptr ? fn(t) : static_cast<time_t>(fail(ENOSYS));
    }
    // The nanoseconds are cut off, not rounded, so this never runs ahead of what clock_gettime
    // shows for the same moment.
    const auto now =
        static_cast<time_t>(emuboard::board_time::now_ns(CLOCK_REALTIME) / emuboard::kNsPerS);
    if (t != nullptr)
        *t = now;
    return now;
}

__attribute__((visibility("default"))) int nanosleep(const struct timespec *req,
                                                     struct timespec *rem) {
    return emuboard::nanosleep_on(plain, req, rem);
}

__attribute__((visibility("default"))) int
clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem) {
    return emuboard::clock_nanosleep_on(plain, id, flags, req, rem);
}

// The C library's sleep and usleep sleep through its own nanosleep, which
// the preload does not see.
__attribute__((visibility("default"))) unsigned sleep(unsigned seconds) {
    if (!emuboard::running()) {
        auto fn = emuboard::real::next_fn(emuboard::next_sleep, "sleep");
        // Without the C library's function nothing was slept, so the whole request is reported as
        // left.
        return fn != nullptr ? fn(seconds) : seconds;
    }
    const timespec req{static_cast<time_t>(seconds), 0};
    timespec rem{};
    if (emuboard::nanosleep_on(plain, &req, &rem) == 0)
        return 0;
    // Rounded up, so that a sleep interrupted with 0.3 s to go returns 1: a result of 0 would say
    // that it ran to its end.
    return static_cast<unsigned>(rem.tv_sec) + (rem.tv_nsec > 0 ? 1U : 0U);
}

__attribute__((visibility("default"))) int usleep(useconds_t us) {
    if (!emuboard::running()) {
        auto fn = emuboard::real::next_fn(emuboard::next_usleep, "usleep");
        return fn != nullptr ? fn(us) : fail(ENOSYS);
    }
    // Widened before the multiplication: 5000000 us are 5000000000 ns, more than 32 bits hold.
    const timespec req = emuboard::timespec_of<timespec>(static_cast<std::int64_t>(us) * 1000);
    // The cast is needed because a bare nullptr gives the template no type to deduce for `rem`.
    return emuboard::nanosleep_on(plain, &req, static_cast<timespec *>(nullptr));
}

__attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int ms) {
    // As in epoll_on, an immediate or endless wait has no duration to convert.
    if (ms <= 0 || !emuboard::running()) {
        auto fn = emuboard::real::next_fn(emuboard::next_poll, "poll");
        return fn != nullptr ? fn(fds, n, ms) : fail(ENOSYS);
    }
    // Goes through ppoll so that the converted timeout keeps its nanoseconds; the null mask makes
    // that wait the same as poll's.
    const timespec ts = emuboard::timespec_of<timespec>(static_cast<std::int64_t>(ms) * 1'000'000);
    return emuboard::ppoll_on(plain, fds, n, &ts, nullptr);
}

__attribute__((visibility("default"))) int ppoll(struct pollfd *fds, nfds_t n,
                                                 const struct timespec *ts, const sigset_t *mask) {
    return emuboard::ppoll_on(plain, fds, n, ts, mask);
}

__attribute__((visibility("default"))) int select(int n, fd_set *rd, fd_set *wr, fd_set *ex,
                                                  struct timeval *tv) {
    // The name is used only when the call passes through unconverted; a converted wait uses the
    // pselect of `plain`.
    return emuboard::select_on(plain, "select", n, rd, wr, ex, tv);
}

__attribute__((visibility("default"))) int pselect(int n, fd_set *rd, fd_set *wr, fd_set *ex,
                                                   const struct timespec *ts,
                                                   const sigset_t *mask) {
    return emuboard::pselect_on(plain, n, rd, wr, ex, ts, mask);
}

__attribute__((visibility("default"))) int epoll_wait(int ep, struct epoll_event *events, int max,
                                                      int ms) {
    return emuboard::epoll_on(ep, events, max, ms, nullptr, false);
}

__attribute__((visibility("default"))) int epoll_pwait(int ep, struct epoll_event *events, int max,
                                                       int ms, const sigset_t *mask) {
    return emuboard::epoll_on(ep, events, max, ms, mask, true);
}

__attribute__((visibility("default"))) int timerfd_create(clockid_t id, int flags) noexcept {
    return emuboard::timerfd_create_on(id, flags);
}

__attribute__((visibility("default"))) int timerfd_settime(int fd, int flags,
                                                           const struct itimerspec *value,
                                                           struct itimerspec *old) noexcept {
    return emuboard::timerfd_settime_on(plain, fd, flags, value, old);
}

__attribute__((visibility("default"))) int timerfd_gettime(int fd,
                                                           struct itimerspec *cur) noexcept {
    return emuboard::timerfd_gettime_on(plain, fd, cur);
}

#if __TIMESIZE == 32
using emuboard::Itimerspec64;
using emuboard::Timespec64;
using emuboard::Timeval64;
using emuboard::wide;

// From here on come the names that glibc's headers give these calls in programs built with 64-bit
// time on a 32-bit target. poll and the epoll waits have no such twin, as their timeouts are plain
// milliseconds.
__attribute__((visibility("default"))) int __clock_gettime64(clockid_t id,
                                                             Timespec64 *ts) noexcept {
    return emuboard::gettime(wide, id, ts);
}

__attribute__((visibility("default"))) int __gettimeofday64(Timeval64 *tv, void *tz) noexcept {
    return emuboard::gettimeofday_on(emuboard::next_gettimeofday64, "__gettimeofday64", tv, tz);
}

__attribute__((visibility("default"))) std::int64_t __time64(std::int64_t *t) noexcept {
    if (!emuboard::running()) {
        using fn_t = std::int64_t (*)(std::int64_t *);
        static std::atomic<fn_t> next{nullptr};
        auto fn = emuboard::real::next_fn(next, "__time64");
        return fn != nullptr ? fn(t) : fail(ENOSYS);
    }
    // Stays 64 bits wide throughout, so board times past January 2038 come out whole, which a
    // 32-bit time_t cannot hold.
    const std::int64_t now = emuboard::board_time::now_ns(CLOCK_REALTIME) / emuboard::kNsPerS;
    if (t != nullptr)
        *t = now;
    return now;
}

__attribute__((visibility("default"))) int __nanosleep64(const Timespec64 *req, Timespec64 *rem) {
    return emuboard::nanosleep_on(wide, req, rem);
}

__attribute__((visibility("default"))) int
__clock_nanosleep_time64(clockid_t id, int flags, const Timespec64 *req, Timespec64 *rem) {
    return emuboard::clock_nanosleep_on(wide, id, flags, req, rem);
}

__attribute__((visibility("default"))) int __ppoll64(struct pollfd *fds, nfds_t n,
                                                     const Timespec64 *ts, const sigset_t *mask) {
    return emuboard::ppoll_on(wide, fds, n, ts, mask);
}

__attribute__((visibility("default"))) int __select64(int n, fd_set *rd, fd_set *wr, fd_set *ex,
                                                      Timeval64 *tv) {
    // `wide` and Timeval64 together select an instance of select_on with its own slot, separate
    // from that of select.
    return emuboard::select_on(wide, "__select64", n, rd, wr, ex, tv);
}

__attribute__((visibility("default"))) int __pselect64(int n, fd_set *rd, fd_set *wr, fd_set *ex,
                                                       const Timespec64 *ts, const sigset_t *mask) {
    return emuboard::pselect_on(wide, n, rd, wr, ex, ts, mask);
}

__attribute__((visibility("default"))) int
__timerfd_settime64(int fd, int flags, const Itimerspec64 *value, Itimerspec64 *old) noexcept {
    return emuboard::timerfd_settime_on(wide, fd, flags, value, old);
}

__attribute__((visibility("default"))) int __timerfd_gettime64(int fd, Itimerspec64 *cur) noexcept {
    // timer_intervals holds nanoseconds by descriptor for both sizes, so a timer armed through one
    // pair of names reads back correctly through the other.
    return emuboard::timerfd_gettime_on(wide, fd, cur);
}
#endif

} // extern "C"
