// The interposed timers that signal a program: alarm, setitimer and
// getitimer (ITIMER_REAL), and POSIX timers (timer_create, timer_settime,
// timer_gettime, timer_delete) on the board's clocks. While the board's time
// runs (emulator/board/board_time.h) each one is the host's timer on its
// monotonic clock, armed for the host's share of the board's time, so that
// its signal (or thread) comes at the board's moment; what a program reads
// back is board time again. Otherwise they are the C library's.

// The interposed names must be the plain ones, whatever the build asks for.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "board.h"
#include "board_time.h"
#include "real.h"
#include "time64.h"
#include "time_values.h"

#include <signal.h>
#include <sys/time.h>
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

// An interval as the program set it in board time, beside the host's
// interval it was armed with: the board's is given back while the host's
// timer still has that one (after an exec, or once disarmed, it has not).
struct Interval {
    std::atomic<std::int64_t> board{0}, host{0};

    void keep(std::int64_t board_ns, std::int64_t host_ns) {
        board.store(board_ns, std::memory_order_relaxed);
        host.store(host_ns, std::memory_order_relaxed);
    }
    std::int64_t of_host(std::int64_t host_ns) const {
        return host_ns != 0 && host.load(std::memory_order_relaxed) == host_ns
                   ? board.load(std::memory_order_relaxed)
                   : board_time::board_duration(host_ns);
    }
};

// ---- ITIMER_REAL (setitimer, getitimer, alarm) -------------------------

Interval itimer_interval;

// The C library's setitimer and getitimer of one timeval size.
template <typename Itv> struct Itimer {
    using set_fn = int (*)(int, const Itv *, Itv *);
    using get_fn = int (*)(int, Itv *);
    const char *set_name, *get_name;
    std::atomic<set_fn> set{nullptr};
    std::atomic<get_fn> get{nullptr};

    int do_set(int which, const Itv *v, Itv *old) {
        auto fn = next_fn(set, set_name);
        return fn != nullptr ? fn(which, v, old) : fail(ENOSYS);
    }
    int do_get(int which, Itv *cur) {
        auto fn = next_fn(get, get_name);
        return fn != nullptr ? fn(which, cur) : fail(ENOSYS);
    }
};

Itimer<itimerval> plain_itimer{"setitimer", "getitimer"};
#if __TIMESIZE == 32
Itimer<Itimerval64> wide_itimer{"__setitimer64", "__getitimer64"};
#endif

// The host's ITIMER_REAL `host` as the board's.
template <typename Itv> void board_itimer(Itv &v, const Itv &host) {
    put_timeval(v.it_value, board_time::board_duration(ns_of_timeval(host.it_value)));
    put_timeval(v.it_interval, itimer_interval.of_host(ns_of_timeval(host.it_interval)));
}

template <typename Itv> int setitimer_on(Itimer<Itv> &r, int which, const Itv *value, Itv *old) {
    if (which != ITIMER_REAL || value == nullptr || !running() || !valid_timeval(value->it_value) ||
        !valid_timeval(value->it_interval))
        return r.do_set(which, value, old); // the kernel's answer; CPU time is the host's
    const std::int64_t v = ns_of_timeval(value->it_value);
    const std::int64_t interval = v != 0 ? ns_of_timeval(value->it_interval) : 0;
    Itv host{};
    if (v != 0) {
        host.it_value = timeval_up<decltype(host.it_value)>(board_time::host_duration(v));
        host.it_interval =
            timeval_up<decltype(host.it_interval)>(board_time::host_duration(interval));
    }
    Itv was{};
    if (r.do_set(ITIMER_REAL, &host, &was) != 0)
        return -1;
    if (old != nullptr)
        board_itimer(*old, was);
    itimer_interval.keep(interval, ns_of_timeval(host.it_interval));
    return 0;
}

template <typename Itv> int getitimer_on(Itimer<Itv> &r, int which, Itv *cur) {
    Itv host{};
    if (which != ITIMER_REAL || cur == nullptr || !running())
        return r.do_get(which, cur);
    if (r.do_get(ITIMER_REAL, &host) != 0)
        return -1;
    board_itimer(*cur, host);
    return 0;
}

// ---- POSIX timers ---------------------------------------------------------

// The timers made on a board clock, by their timer_t and the process that
// made it (a forked child has none of its parent's).
struct TimerSlot {
    std::atomic<int> state{0}; // kFree, kTaking, kTaken
    std::atomic<pid_t> pid{0};
    std::atomic<std::uintptr_t> key{0};
    std::atomic<clockid_t> clock{0};
    Interval interval;
};
constexpr int kFree = 0, kTaking = 1, kTaken = 2;
constexpr std::size_t kMaxTimers = 512;
TimerSlot timer_slots[kMaxTimers];

std::uintptr_t key_of(timer_t t) { return reinterpret_cast<std::uintptr_t>(t); }

TimerSlot *slot_of(timer_t t) {
    const pid_t me = getpid();
    for (auto &s : timer_slots)
        if (s.state.load(std::memory_order_acquire) == kTaken &&
            s.pid.load(std::memory_order_relaxed) == me &&
            s.key.load(std::memory_order_relaxed) == key_of(t))
            return &s;
    return nullptr;
}

TimerSlot *take_slot(timer_t t, clockid_t id) {
    const pid_t me = getpid();
    for (auto &s : timer_slots) {
        int st = s.state.load(std::memory_order_acquire);
        if (st == kTaken && s.pid.load(std::memory_order_relaxed) != me &&
            s.state.compare_exchange_strong(st, kFree, std::memory_order_acq_rel))
            st = kFree; // a parent's, before a fork
        int expected = kFree;
        if (st != kFree ||
            !s.state.compare_exchange_strong(expected, kTaking, std::memory_order_acq_rel))
            continue;
        s.pid.store(me, std::memory_order_relaxed);
        s.key.store(key_of(t), std::memory_order_relaxed);
        s.clock.store(id, std::memory_order_relaxed);
        s.interval.keep(0, 0);
        s.state.store(kTaken, std::memory_order_release);
        return &s;
    }
    return nullptr;
}

// The clocks a POSIX timer runs on the board's time; the others (CPU time,
// the alarm clocks that need CAP_WAKE_ALARM) are the kernel's.
bool board_timer_clock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_MONOTONIC || id == CLOCK_BOOTTIME || id == CLOCK_TAI;
}

using timer_create_fn = int (*)(clockid_t, sigevent *, timer_t *);
using timer_delete_fn = int (*)(timer_t);
std::atomic<timer_create_fn> next_timer_create{nullptr};
std::atomic<timer_delete_fn> next_timer_delete{nullptr};

int timer_create_on(clockid_t id, sigevent *ev, timer_t *out) {
    auto create = next_fn(next_timer_create, "timer_create");
    if (create == nullptr)
        return fail(ENOSYS);
    if (!running() || !board_timer_clock(id) || out == nullptr)
        return create(id, ev, out);
    // The notification (a signal, a thread of the C library's, none) is
    // the program's, as it asked; only the clock is the host's monotonic.
    timer_t t{};
    if (create(CLOCK_MONOTONIC, ev, &t) != 0)
        return -1;
    if (take_slot(t, id) == nullptr) {
        if (auto del = next_fn(next_timer_delete, "timer_delete"))
            (void)del(t);
        return fail(EAGAIN); // as the kernel says when it can make no more
    }
    *out = t;
    return 0;
}

int timer_delete_on(timer_t t) {
    auto del = next_fn(next_timer_delete, "timer_delete");
    if (del == nullptr)
        return fail(ENOSYS);
    TimerSlot *s = real::resolving() ? nullptr : slot_of(t);
    const int result = del(t);
    if (result == 0 && s != nullptr)
        s->state.store(kFree, std::memory_order_release);
    return result;
}

// The C library's timer_settime and timer_gettime of one timespec size.
template <typename Ts, typename Its> struct PosixTimer {
    using set_fn = int (*)(timer_t, int, const Its *, Its *);
    using get_fn = int (*)(timer_t, Its *);
    const char *set_name, *get_name;
    std::atomic<set_fn> set{nullptr};
    std::atomic<get_fn> get{nullptr};

    int do_set(timer_t t, int flags, const Its *v, Its *old) {
        auto fn = next_fn(set, set_name);
        return fn != nullptr ? fn(t, flags, v, old) : fail(ENOSYS);
    }
    int do_get(timer_t t, Its *cur) {
        auto fn = next_fn(get, get_name);
        return fn != nullptr ? fn(t, cur) : fail(ENOSYS);
    }
};

PosixTimer<timespec, itimerspec> plain_timer{"timer_settime", "timer_gettime"};
#if __TIMESIZE == 32
PosixTimer<Timespec64, Itimerspec64> wide_timer{"__timer_settime64", "__timer_gettime64"};
#endif

template <typename Ts, typename Its> void board_timer(Its &v, const Its &host, TimerSlot &s) {
    v.it_value = timespec_of<Ts>(board_time::board_duration(ns_of(host.it_value)));
    v.it_interval = timespec_of<Ts>(s.interval.of_host(ns_of(host.it_interval)));
}

template <typename Ts, typename Its>
int timer_settime_on(PosixTimer<Ts, Its> &r, timer_t t, int flags, const Its *value, Its *old) {
    TimerSlot *s = value != nullptr && running() ? slot_of(t) : nullptr;
    if (s == nullptr || !valid(value->it_value) || !valid(value->it_interval))
        return r.do_set(t, flags, value, old);
    const clockid_t id = s->clock.load(std::memory_order_relaxed);
    const std::int64_t v = ns_of(value->it_value);
    const std::int64_t interval = v != 0 ? ns_of(value->it_interval) : 0;
    Its host{};
    int host_flags = 0;
    if (v != 0) {
        if ((flags & TIMER_ABSTIME) != 0) {
            // The host's instant the board's clock reaches it at its rate
            // now (a later set of the board's clock does not move it).
            host.it_value =
                timespec_of<Ts>(std::max<std::int64_t>(board_time::host_mono_when(id, v), 1));
            host_flags = TIMER_ABSTIME;
        } else {
            host.it_value = timespec_of<Ts>(board_time::host_duration(v));
        }
        host.it_interval = timespec_of<Ts>(board_time::host_duration(interval));
    }
    Its was{};
    if (r.do_set(t, host_flags, &host, &was) != 0)
        return -1;
    if (old != nullptr)
        board_timer<Ts>(*old, was, *s);
    s->interval.keep(interval, ns_of(host.it_interval));
    return 0;
}

template <typename Ts, typename Its>
int timer_gettime_on(PosixTimer<Ts, Its> &r, timer_t t, Its *cur) {
    TimerSlot *s = cur != nullptr && running() ? slot_of(t) : nullptr;
    if (s == nullptr)
        return r.do_get(t, cur);
    Its host{};
    if (r.do_get(t, &host) != 0)
        return -1;
    board_timer<Ts>(*cur, host, *s);
    return 0;
}

} // namespace

} // namespace emuboard

extern "C" {

__attribute__((visibility("default"))) int setitimer(int which, const struct itimerval *value,
                                                     struct itimerval *old) noexcept {
    return emuboard::setitimer_on(emuboard::plain_itimer, which, value, old);
}

__attribute__((visibility("default"))) int getitimer(int which, struct itimerval *cur) noexcept {
    return emuboard::getitimer_on(emuboard::plain_itimer, which, cur);
}

// The C library's alarm sets the timer through its own setitimer (or the
// kernel's alarm), which the preload does not see; it gives back the seconds
// that were left, rounded, and never 0 for a timer still running.
__attribute__((visibility("default"))) unsigned alarm(unsigned seconds) noexcept {
    if (!emuboard::time_values::running()) {
        using alarm_fn = unsigned (*)(unsigned);
        static std::atomic<alarm_fn> next{nullptr};
        auto fn = emuboard::real::next_fn(next, "alarm");
        return fn != nullptr ? fn(seconds) : 0;
    }
    struct itimerval value {};
    struct itimerval old {};
    value.it_value.tv_sec = static_cast<time_t>(seconds);
    if (emuboard::setitimer_on(emuboard::plain_itimer, ITIMER_REAL, &value, &old) != 0)
        return 0;
    auto left = static_cast<unsigned>(old.it_value.tv_sec);
    if (old.it_value.tv_usec >= 500'000 || (left == 0 && old.it_value.tv_usec > 0))
        ++left;
    return left;
}

__attribute__((visibility("default"))) int timer_create(clockid_t id, struct sigevent *ev,
                                                        timer_t *out) noexcept {
    return emuboard::timer_create_on(id, ev, out);
}

__attribute__((visibility("default"))) int timer_delete(timer_t t) noexcept {
    return emuboard::timer_delete_on(t);
}

__attribute__((visibility("default"))) int timer_settime(timer_t t, int flags,
                                                         const struct itimerspec *value,
                                                         struct itimerspec *old) noexcept {
    return emuboard::timer_settime_on(emuboard::plain_timer, t, flags, value, old);
}

__attribute__((visibility("default"))) int timer_gettime(timer_t t,
                                                         struct itimerspec *cur) noexcept {
    return emuboard::timer_gettime_on(emuboard::plain_timer, t, cur);
}

#if __TIMESIZE == 32
using emuboard::Itimerspec64;
using emuboard::Itimerval64;

__attribute__((visibility("default"))) int __setitimer64(int which, const Itimerval64 *value,
                                                         Itimerval64 *old) noexcept {
    return emuboard::setitimer_on(emuboard::wide_itimer, which, value, old);
}

__attribute__((visibility("default"))) int __getitimer64(int which, Itimerval64 *cur) noexcept {
    return emuboard::getitimer_on(emuboard::wide_itimer, which, cur);
}

__attribute__((visibility("default"))) int
__timer_settime64(timer_t t, int flags, const Itimerspec64 *value, Itimerspec64 *old) noexcept {
    return emuboard::timer_settime_on(emuboard::wide_timer, t, flags, value, old);
}

__attribute__((visibility("default"))) int __timer_gettime64(timer_t t,
                                                             Itimerspec64 *cur) noexcept {
    return emuboard::timer_gettime_on(emuboard::wide_timer, t, cur);
}
#endif

} // extern "C"
