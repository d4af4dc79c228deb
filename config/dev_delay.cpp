// Device access layer: the millisecond delay and the stop request that ends
// it (DEV_Delay_ms, DEV_Request_Stop, DEV_Stop_Requested), and the held
// start-up of GPIO_Config, which waits the same way.
#include "dev_delay.h"
#include "DEV_Config.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// Set from a program's signal handler through DEV_Request_Stop; read by the
// waits and by the program's main flow.
volatile sig_atomic_t stop_requested = 0;

// The waits' descriptors, opened by the first wait and closed by
// DEV_ModuleExit: an eventfd that DEV_Request_Stop writes, and a timerfd
// that the wait arms at its deadline. A handler reads or closes them at any
// point of the main flow, so they are lock-free atomics.
constexpr int kNoDescriptor = -1;
std::atomic<int> wake_fd{kNoDescriptor};
std::atomic<int> timer_fd{kNoDescriptor};
static_assert(std::atomic<int>::is_always_lock_free, "shared with a signal handler");

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// Forget the number before closing it, so a handler running meanwhile
// never writes to a number that close() has freed for reuse.
void close_descriptor(std::atomic<int> &slot) {
    const int fd = slot.exchange(kNoDescriptor);
    if (fd != kNoDescriptor)
        (void)::close(fd);
}

// A fork child shares its parent's descriptors: its stop requests would
// wake the parent, its deadlines would re-arm the parent's timer. The child
// gives up its copies and opens its own at its first wait; a stop already
// requested is inherited with the flag.
void forget_descriptors_in_child() { devconfig::close_wait_descriptors(); }

// The descriptor in `slot`, opened with `open` on first use; kNoDescriptor
// when none can be had (the next wait tries again).
template <typename Open> int descriptor(std::atomic<int> &slot, Open open) {
    int fd = slot.load();
    if (fd != kNoDescriptor)
        return fd;
    fd = open();
    if (fd < 0)
        return kNoDescriptor;
    slot.store(fd);
    return fd;
}

struct WaitDescriptors {
    int wake = kNoDescriptor;
    int timer = kNoDescriptor;
    bool complete() const { return wake != kNoDescriptor && timer != kNoDescriptor; }
};

WaitDescriptors wait_descriptors() {
    static bool fork_handler_registered = false;
    if (!fork_handler_registered)
        fork_handler_registered =
            pthread_atfork(nullptr, nullptr, forget_descriptors_in_child) == 0;
    WaitDescriptors d;
    d.wake = descriptor(wake_fd, [] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    d.timer = descriptor(
        timer_fd, [] { return ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK); });
    return d;
}

// Drops a number that was closed behind the wait (DEV_ModuleExit from a
// handler) without closing it again; the next turn opens anew.
void forget_closed(std::atomic<int> &slot, int fd) {
    int expected = fd;
    (void)slot.compare_exchange_strong(expected, kNoDescriptor);
}

// Without the descriptors (none left to open): every signal is blocked
// while the flag is tested, and ppoll unblocks them atomically for its
// sleep, so a request that lands after the test still ends that sleep
// (EINTR). The kernel may end this sleep up to its allowed lateness after
// the deadline (0.1 % of the sleep, at least its timer slack).
void wait_with_signals_blocked(const int64_t *deadline_ns) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    while (stop_requested == 0) {
        timespec left{};
        if (deadline_ns != nullptr) {
            const int64_t remaining = *deadline_ns - monotonic_ns();
            if (remaining <= 0)
                break;
            left = to_timespec(remaining);
        }
        (void)::ppoll(nullptr, 0, deadline_ns != nullptr ? &left : nullptr, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Sleeps until the absolute monotonic deadline (forever when null), or
// until a stop is requested.
//
// The deadline is the timerfd's, armed at it on the monotonic clock: a
// timerfd expires when its time is reached, with none of the lateness the
// kernel allows a poll timeout, so the one sleep ends at the deadline and
// never before it. The sleep itself is a ppoll without a timeout on both
// descriptors.
//
// The stop request reaches the sleep through the eventfd: DEV_Request_Stop
// sets the flag and then writes the descriptor (write(2) is
// async-signal-safe). The wait takes the descriptor before it tests the
// flag, so a request that lands after the test and before the sleep has
// made the descriptor readable, and ppoll returns at once: no wake-up is
// lost. A request is never taken back, so the descriptor stays readable
// and every later wait returns at once too.
//
// Any other signal ends ppoll with EINTR; the wait sleeps on to the same
// deadline. The timer is armed again on each turn (the same absolute
// deadline): a handler's DEV_ModuleExit may have closed the descriptors,
// and the ones opened anew may have the same numbers.
void wait_until(const int64_t *deadline_ns) {
    for (;;) {
        const WaitDescriptors d = wait_descriptors();
        if (!d.complete()) {
            wait_with_signals_blocked(deadline_ns);
            return;
        }
        if (deadline_ns != nullptr) {
            const itimerspec at{{0, 0}, to_timespec(*deadline_ns)};
            if (::timerfd_settime(d.timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
                wait_with_signals_blocked(deadline_ns);
                return;
            }
        }
        if (stop_requested != 0)
            return;
        if (deadline_ns != nullptr && monotonic_ns() >= *deadline_ns)
            return;
        std::array<pollfd, 2> ready{pollfd{d.wake, POLLIN, 0}, pollfd{d.timer, POLLIN, 0}};
        const nfds_t watched = deadline_ns != nullptr ? 2 : 1;
        if (::ppoll(ready.data(), watched, nullptr, nullptr) <= 0)
            continue; // a signal (EINTR): on to the same deadline
        if ((ready[0].revents & POLLNVAL) != 0 || (ready[1].revents & POLLNVAL) != 0) {
            if ((ready[0].revents & POLLNVAL) != 0)
                forget_closed(wake_fd, d.wake);
            if ((ready[1].revents & POLLNVAL) != 0)
                forget_closed(timer_fd, d.timer);
            continue;
        }
        if (stop_requested != 0)
            return;
        if ((ready[1].revents & POLLIN) != 0 && monotonic_ns() >= *deadline_ns)
            return;
        // Readable before the deadline, or without a request of this
        // process: a fork child armed or wrote it before it gave up its
        // copy. The next turn arms the timer again; the eventfd is drained.
        if ((ready[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)::read(d.wake, &count, sizeof count);
        }
    }
}

} // namespace

void devconfig::wait_for_stop() { wait_until(nullptr); }

void devconfig::close_wait_descriptors() {
    close_descriptor(wake_fd);
    close_descriptor(timer_fd);
}

extern "C" {

void DEV_Request_Stop(void) {
    // The flag first: a wait that wakes on the descriptor finds it set.
    stop_requested = 1;
    const int fd = wake_fd.load();
    if (fd != kNoDescriptor) {
        const uint64_t one = 1;
        const int saved_errno = errno; // the interrupted code may be reading it
        (void)::write(fd, &one, sizeof one);
        errno = saved_errno;
    }
}

uint8_t DEV_Stop_Requested(void) { return stop_requested != 0 ? 1 : 0; }

void DEV_Delay_ms(uint32_t xms) {
    if (xms == 0)
        return;
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(xms) * kNsPerMs;
    wait_until(&deadline);
}

} // extern "C"
