// Device access layer: the millisecond delay and the stop request that ends
// it (DEV_Delay_ms, DEV_Request_Stop, DEV_Stop_Requested), and the held
// start-up of GPIO_Config, which waits the same way.
#include "DEV_Config.h"
#include "dev_delay.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// Set from a program's signal handler through DEV_Request_Stop; read by the
// waits of this layer and by the program's main flow.
volatile sig_atomic_t stop_requested = 0;

// The wake-up descriptor of the waits: an eventfd that DEV_Request_Stop
// writes, opened by the first wait and closed by DEV_ModuleExit. The handler
// reads it from any point of the main flow, so it is a lock-free atomic.
constexpr int kNoDescriptor = -1;
std::atomic<int> wake_fd{kNoDescriptor};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// The kernel lets a poll timeout end anywhere up to 0.1 % of its length late
// (at most 100 ms) to batch wake-ups; the first sleep of a wait asks for
// 1000/1001 of what is left, so that the latest moment the kernel may pick
// is the deadline itself.
constexpr int64_t kPollSlackDivisor = 1001;
constexpr int64_t kPollSlackMostNs = 100 * kNsPerMs;

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

// A fork child shares its parent's eventfd: its own stop requests would
// wake the parent. The child gives up its copy and opens its own at its
// first wait; a stop already requested is inherited with the flag.
void forget_wake_descriptor_in_child() { devconfig::close_wait_descriptors(); }

// The descriptor, opened on first use; kNoDescriptor when none can be had.
int wake_descriptor() {
    int fd = wake_fd.load();
    if (fd != kNoDescriptor)
        return fd;
    static bool fork_handler_registered = false;
    if (!fork_handler_registered)
        fork_handler_registered =
            pthread_atfork(nullptr, nullptr, forget_wake_descriptor_in_child) == 0;
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return kNoDescriptor;
    wake_fd.store(fd);
    return fd;
}

// Without a descriptor (none left to open): every signal is blocked while
// the flag is tested, and ppoll unblocks them atomically for its sleep, so
// a request that lands after the test still ends that sleep (EINTR).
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
// The stop request reaches the sleep through the eventfd: DEV_Request_Stop
// sets the flag and then writes the descriptor (write(2) is
// async-signal-safe). The wait takes the descriptor before it tests the
// flag and sleeps in ppoll on it, so a request that lands after the test
// and before the sleep has made the descriptor readable, and ppoll returns
// at once: no wake-up is lost. A request is never taken back, so the
// descriptor stays readable and every later wait returns at once too.
//
// Any other signal ends ppoll with EINTR; the wait sleeps again to the same
// deadline. The first sleep after the start or a signal is shortened by the
// kernel's allowed lateness (see kPollSlackDivisor), so it may end a little
// early; then one more sleep asks for exactly what is left, which the kernel
// never ends early and ends at most its timer slack (50 us by default) late.
// Without signals that is at most two wake-ups, most often one. (A process
// with a nice value above 0 gets five times the lateness from the kernel.)
void wait_until(const int64_t *deadline_ns) {
    bool aim_early = true;
    for (;;) {
        const int fd = wake_descriptor();
        if (fd == kNoDescriptor) {
            wait_with_signals_blocked(deadline_ns);
            return;
        }
        if (stop_requested != 0)
            return;
        timespec left{};
        if (deadline_ns != nullptr) {
            int64_t remaining = *deadline_ns - monotonic_ns();
            if (remaining <= 0)
                return;
            if (aim_early) {
                const int64_t slack = remaining / kPollSlackDivisor;
                remaining -= slack < kPollSlackMostNs ? slack : kPollSlackMostNs;
            }
            left = to_timespec(remaining);
        }
        pollfd wake{fd, POLLIN, 0};
        const int ready = ::ppoll(&wake, 1, deadline_ns != nullptr ? &left : nullptr, nullptr);
        aim_early = ready != 0; // a timeout: what is left is asked for whole
        if (ready <= 0)
            continue; // the timeout, or a signal (EINTR): to the same deadline
        if ((wake.revents & POLLNVAL) != 0) {
            // Closed behind the wait (DEV_ModuleExit from a handler): drop
            // the number without closing it again; the next turn opens anew.
            int expected = fd;
            (void)wake_fd.compare_exchange_strong(expected, kNoDescriptor);
            continue;
        }
        if (stop_requested != 0)
            return;
        // Readable without a request of this process: a fork child wrote it
        // before it gave up its copy. Drain it and sleep on.
        uint64_t count = 0;
        (void)::read(fd, &count, sizeof count);
    }
}

} // namespace

void devconfig::wait_for_stop() { wait_until(nullptr); }

void devconfig::close_wait_descriptors() {
    // Forget the number before closing it, so a handler running meanwhile
    // never writes to a number that close() has freed for reuse.
    const int fd = wake_fd.exchange(kNoDescriptor);
    if (fd != kNoDescriptor)
        (void)::close(fd);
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
