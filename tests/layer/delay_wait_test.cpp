// The layer's waits: one sleep per DEV_Delay_ms, stop requests that are
// never lost, other signals that do not shorten a wait, and the wake-up
// descriptor's life. A stop request cannot be taken back, so every case
// that requests one runs in a forked child; the child's exit code is its
// verdict.
#include "DEV_Config.h"
#include "open_fds.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Verdicts a child exits with besides 0.
constexpr int kTooShort = 10;
constexpr int kNoHandlerRan = 11;
constexpr int kStopSeen = 12;
constexpr int kStopNotSeen = 13;
constexpr int kTooManySwitches = 14;
constexpr int kGrandchildFailed = 15;
constexpr int kSetupFailed = 16;
constexpr int kErrnoChanged = 17;

// Runs body in a forked child and returns its exit code; -1 when it died
// by a signal or outlived the deadline (it is killed then: a hang).
int in_child(const std::function<int()> &body, std::chrono::milliseconds deadline = 10s) {
    const pid_t pid = ::fork();
    if (pid == 0)
        std::_Exit(body());
    if (pid < 0)
        return -1;
    const auto until = Clock::now() + deadline;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Voluntary context switches (each sleep is one) and CPU time, of the
// process or, with RUSAGE_THREAD, of the calling thread.
long voluntary_switches(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_nvcsw;
}

double cpu_ms(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Leaves no descriptor free, so the wait cannot open its eventfd and takes
// its other way (signals blocked around the sleep).
bool exhaust_descriptors() {
    const int lowest_free = ::dup(0); // new descriptors take the lowest free number
    if (lowest_free < 0)
        return false;
    ::close(lowest_free);
    const rlimit none{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    return ::setrlimit(RLIMIT_NOFILE, &none) == 0;
}

// The descriptors open in this process.
std::set<int> open_fds() {
    std::set<int> fds;
    testsupport::for_each_open_fd(0, [&fds](int fd) { fds.insert(fd); });
    return fds;
}

// What a descriptor is, as /proc names it ("anon_inode:[eventfd]", a path).
std::string what_is(int fd) {
    std::array<char, 256> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : std::string();
}

const std::string kEventfd = "anon_inode:[eventfd]";
const std::string kTimerfd = "anon_inode:[timerfd]";

// The descriptors open now that were not in `before`, with what each is.
std::map<int, std::string> opened_since(const std::set<int> &before) {
    std::map<int, std::string> opened;
    for (const int fd : open_fds())
        if (before.count(fd) == 0)
            opened[fd] = what_is(fd);
    return opened;
}

enum class Way { Descriptor, SignalsBlocked };

const char *way_name(Way way) { return way == Way::Descriptor ? "Descriptor" : "SignalsBlocked"; }

bool take(Way way) { return way == Way::Descriptor || exhaust_descriptors(); }

volatile sig_atomic_t handler_runs = 0;

void count_signal(int) { handler_runs = handler_runs + 1; }

void request_stop(int) { DEV_Request_Stop(); }

// A handler without SA_RESTART, so the sleep sees EINTR.
void handle(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// ---- One sleep per wait ------------------------------------------------------

bool pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0; // 0: the calling thread
}

// Timer interrupts about every 100 us on the calling thread's CPU, from a
// thread pinned beside it that sleeps in short steps, while the object
// lives. A sleep whose timer the kernel may fire early within an allowed
// range (a poll timeout aimed short of the deadline) is then woken early
// nearly every time, at the first of them in that range; a timer that
// expires at its time is not moved. A plain POSIX thread: it starts and
// ends with no descriptor free (the SignalsBlocked way), where the checks
// a sanitizer makes on std::thread's state need one.
class TimerInterruptsNearby {
public:
    TimerInterruptsNearby() : cpu_(::sched_getcpu()) {
        if (cpu_ < 0 || !pin_to(cpu_))
            return;
        started_ = ::pthread_create(&thread_, nullptr, &TimerInterruptsNearby::run, this) == 0;
        while (started_ && !ready_)
            ::sched_yield();
    }
    ~TimerInterruptsNearby() {
        stop_ = true;
        if (started_)
            ::pthread_join(thread_, nullptr);
    }
    TimerInterruptsNearby(const TimerInterruptsNearby &) = delete;
    TimerInterruptsNearby &operator=(const TimerInterruptsNearby &) = delete;
    bool running() const { return started_ && pinned_; }

private:
    static void *run(void *self) {
        auto *me = static_cast<TimerInterruptsNearby *>(self);
        me->pinned_ = pin_to(me->cpu_);
        me->ready_ = true;
        const timespec step{0, 100000};
        while (!me->stop_)
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
        return nullptr;
    }

    const int cpu_;
    bool started_ = false;
    std::atomic<bool> ready_{false};
    std::atomic<bool> pinned_{false};
    std::atomic<bool> stop_{false};
    pthread_t thread_{};
};

// Each wait is one sleep to its deadline: the waiting thread is switched
// out once per wait, not twice (a first sleep that ends short of the
// deadline and a second for the rest) and not once per step of a loop.
// The bound, 1.5 switches per wait, fails at two per wait.
TEST(DelayWakeUps, EachWaitIsOneSleep) {
    struct Case {
        uint32_t ms;
        int waits;
    };
    for (const Way way : {Way::Descriptor, Way::SignalsBlocked}) {
        for (const Case c : {Case{5, 20}, Case{250, 8}}) {
            SCOPED_TRACE(std::string(way_name(way)) + ", " + std::to_string(c.waits) +
                         " waits of " + std::to_string(c.ms) + " ms");
            long switches = -1;
            int pipe_fds[2];
            ASSERT_EQ(::pipe(pipe_fds), 0);
            const int verdict = in_child([way, c, &pipe_fds] {
                if (!take(way))
                    return kSetupFailed;
                DEV_Delay_ms(1); // opens what the wait needs
                const TimerInterruptsNearby interrupts;
                if (!interrupts.running())
                    return kSetupFailed;
                const long before = voluntary_switches(RUSAGE_THREAD);
                const double cpu_before = cpu_ms(RUSAGE_THREAD);
                for (int i = 0; i < c.waits; ++i) {
                    const auto start = Clock::now();
                    DEV_Delay_ms(c.ms);
                    if (ms_since(start) < c.ms)
                        return kTooShort;
                }
                const long switched = voluntary_switches(RUSAGE_THREAD) - before;
                const double cpu = cpu_ms(RUSAGE_THREAD) - cpu_before;
                (void)::write(pipe_fds[1], &switched, sizeof switched);
                if (cpu > 100.0)
                    return kTooManySwitches; // a spinning wait
                return 2 * switched <= 3 * c.waits ? 0 : kTooManySwitches;
            });
            ::close(pipe_fds[1]); // the child's copy ended with it: the read cannot block
            (void)::read(pipe_fds[0], &switches, sizeof switches);
            ::close(pipe_fds[0]);
            EXPECT_EQ(verdict, 0) << switches << " switches";
        }
    }
}

// ---- Stop requests -----------------------------------------------------------

// A timer requests the stop a random moment into a minute's delay: from
// the wait's first steps to well into the sleep. A lost request shows as a
// child that outlives its deadline.
TEST(DelayStop, ARequestAtAnyMomentEndsTheWait) {
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> offset_us(1, 12);
    for (const Way way : {Way::Descriptor, Way::SignalsBlocked}) {
        for (int run = 0; run < 200; ++run) {
            const int us =
                run < 190 ? offset_us(rng) : (run - 180) * 100; // the last ones in the sleep
            SCOPED_TRACE(std::string(way_name(way)) + ", request after " + std::to_string(us) +
                         " us");
            const int verdict = in_child(
                [way, us, run] {
                    if (!take(way))
                        return kSetupFailed;
                    handle(SIGALRM, request_stop);
                    if (run % 2 == 1)
                        DEV_Delay_ms(1); // half the runs with the descriptor already open
                    const itimerval once{{0, 0}, {0, us}};
                    setitimer(ITIMER_REAL, &once, nullptr);
                    DEV_Delay_ms(60000);
                    return DEV_Stop_Requested() != 0 ? 0 : kStopNotSeen;
                },
                5s);
            ASSERT_EQ(verdict, 0);
        }
    }
}

// The moment a request is easiest to lose: after the wait tested the flag,
// just before it sleeps. ppoll is the wait's sleep; this executable's own
// ppoll raises the signal first when asked to, then sleeps as libc's does.
volatile sig_atomic_t raise_before_sleep = 0;

using PpollFunction = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);

PpollFunction libc_ppoll() {
    // 32-bit builds with a 64-bit time_t call glibc's time64 entry point.
    const char *name = sizeof(time_t) > sizeof(long) ? "__ppoll64" : "ppoll";
    return reinterpret_cast<PpollFunction>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int ppoll(pollfd *fds, nfds_t nfds, const timespec *timeout, const sigset_t *sigmask) {
    if (raise_before_sleep != 0) {
        raise_before_sleep = 0;
        ::raise(SIGALRM);
    }
    static const PpollFunction next = libc_ppoll();
    return next(fds, nfds, timeout, sigmask);
}

namespace {

TEST(DelayStop, ARequestBetweenTheTestAndTheSleepEndsTheWait) {
    for (const Way way : {Way::Descriptor, Way::SignalsBlocked}) {
        for (const bool opened_before : {false, true}) {
            SCOPED_TRACE(std::string(way_name(way)) +
                         (opened_before ? ", descriptor opened by an earlier wait" : ""));
            const int verdict = in_child(
                [way, opened_before] {
                    if (!take(way))
                        return kSetupFailed;
                    handle(SIGALRM, request_stop);
                    if (opened_before)
                        DEV_Delay_ms(1);
                    raise_before_sleep = 1;
                    DEV_Delay_ms(60000);
                    return DEV_Stop_Requested() != 0 && raise_before_sleep == 0 ? 0 : kStopNotSeen;
                },
                5s);
            EXPECT_EQ(verdict, 0);
        }
    }
}

TEST(DelayStop, ARequestBeforeTheCallEndsEveryLaterWaitAtOnce) {
    const int verdict = in_child([] {
        DEV_Request_Stop();
        DEV_Delay_ms(60000);
        DEV_Delay_ms(60000);
        return 0;
    });
    EXPECT_EQ(verdict, 0);
}

// errno as it is now: read through a volatile, since in the compiler's eyes
// no handler can change what the main flow stored.
int errno_now() { return *static_cast<volatile int *>(&errno); }

// The interrupted code's errno survives a request from a handler, also when
// the request's write fails: here the wake-up eventfd's number is made a
// pipe's read end, which refuses writes (EBADF).
TEST(DelayStop, ARequestFromAHandlerKeepsTheInterruptedCodesErrno) {
    constexpr int kMark = E2BIG;
    const int verdict = in_child([] {
        const std::set<int> before = open_fds();
        DEV_Delay_ms(1);
        int wake = -1;
        for (const auto &[fd, kind] : opened_since(before))
            if (kind == kEventfd)
                wake = fd;
        int refuses_writes[2];
        if (wake < 0 || ::pipe(refuses_writes) != 0 || ::dup2(refuses_writes[0], wake) != wake)
            return kSetupFailed;
        handle(SIGALRM, request_stop);
        const itimerval in_20ms{{0, 0}, {0, 20000}};
        setitimer(ITIMER_REAL, &in_20ms, nullptr);
        errno = kMark;
        while (DEV_Stop_Requested() == 0) {}
        return errno_now() == kMark ? 0 : kErrnoChanged;
    });
    EXPECT_EQ(verdict, 0);
}

// ---- Other signals -----------------------------------------------------------

struct OtherSignal {
    const char *name;
    int sig;
};

class DelayOtherSignals : public ::testing::TestWithParam<std::tuple<OtherSignal, Way>> {};

// A grandchild sends the signal every 20 ms into a 300 ms delay and then
// exits (which also raises SIGCHLD); the delay must last its whole length.
TEST_P(DelayOtherSignals, DoNotShortenTheWait) {
    const int sig = std::get<0>(GetParam()).sig;
    const Way way = std::get<1>(GetParam());
    const int verdict = in_child([sig, way] {
        if (!take(way))
            return kSetupFailed;
        handle(sig, count_signal);
        const pid_t waiter = ::getpid();
        const auto start = Clock::now();
        const pid_t sender = ::fork();
        if (sender == 0) {
            for (int i = 0; i < 10; ++i) {
                ::usleep(20000);
                ::kill(waiter, sig);
            }
            std::_Exit(0);
        }
        DEV_Delay_ms(300);
        const double took = ms_since(start);
        ::waitpid(sender, nullptr, 0);
        if (handler_runs == 0)
            return kNoHandlerRan;
        if (DEV_Stop_Requested() != 0)
            return kStopSeen;
        return took >= 300.0 ? 0 : kTooShort;
    });
    EXPECT_EQ(verdict, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, DelayOtherSignals,
                         ::testing::Combine(::testing::Values(OtherSignal{"SIGALRM", SIGALRM},
                                                              OtherSignal{"SIGCHLD", SIGCHLD},
                                                              OtherSignal{"SIGWINCH", SIGWINCH}),
                                            ::testing::Values(Way::Descriptor,
                                                              Way::SignalsBlocked)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    way_name(std::get<1>(param_info.param));
                         });

// ---- Fork children -----------------------------------------------------------

// The parent's descriptor is open when it forks. The child's stop request
// ends the child's wait and wakes no wait of the parent: the parent sleeps
// its whole delay, without a stop and without spinning (little CPU time).
TEST(DelayFork, AChildsStopEndsOnlyTheChildsWait) {
    const int verdict = in_child([] {
        DEV_Delay_ms(1);
        const pid_t child = ::fork();
        if (child == 0) {
            handle(SIGALRM, request_stop);
            const itimerval in_20ms{{0, 0}, {0, 20000}};
            setitimer(ITIMER_REAL, &in_20ms, nullptr);
            DEV_Delay_ms(60000);
            std::_Exit(DEV_Stop_Requested() != 0 ? 0 : kStopNotSeen);
        }
        const long before = voluntary_switches();
        const double cpu_before = cpu_ms();
        const auto start = Clock::now();
        DEV_Delay_ms(300);
        const double took = ms_since(start);
        const long switches = voluntary_switches() - before;
        const double cpu = cpu_ms() - cpu_before;
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return kGrandchildFailed;
        if (DEV_Stop_Requested() != 0)
            return kStopSeen;
        if (took < 300.0)
            return kTooShort;
        return switches <= 20 && cpu < 100.0 ? 0 : kTooManySwitches;
    });
    EXPECT_EQ(verdict, 0);
}

// ---- The waits' descriptors -----------------------------------------------------

TEST(DelayDescriptors, AnEventfdAndATimerfdCloseOnExecUntilModuleExit) {
    const std::set<int> before = open_fds();
    DEV_Delay_ms(0);
    EXPECT_EQ(open_fds(), before) << "a zero delay opened something";
    for (int round = 0; round < 2; ++round) { // a wait after DEV_ModuleExit opens anew
        SCOPED_TRACE(round);
        DEV_Delay_ms(1);
        DEV_Delay_ms(2);
        const std::map<int, std::string> opened = opened_since(before);
        std::multiset<std::string> kinds;
        for (const auto &[fd, kind] : opened) {
            kinds.insert(kind);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << ", " << kind;
        }
        EXPECT_EQ(kinds, (std::multiset<std::string>{kEventfd, kTimerfd}))
            << "two waits opened other descriptors";
        DEV_ModuleExit();
        EXPECT_EQ(open_fds(), before);
    }
}

// A handler's DEV_ModuleExit closes the descriptors under a wait that is
// asleep on them; the wait opens new ones (with the same numbers, the
// lowest free) and still ends at its own deadline, neither early nor never.
void module_exit(int) { DEV_ModuleExit(); }

TEST(DelayDescriptors, AModuleExitFromAHandlerLeavesTheWaitItsDeadline) {
    const int verdict = in_child(
        [] {
            handle(SIGALRM, module_exit);
            DEV_Delay_ms(1);
            const itimerval in_20ms{{0, 0}, {0, 20000}};
            setitimer(ITIMER_REAL, &in_20ms, nullptr);
            const auto start = Clock::now();
            DEV_Delay_ms(300);
            return ms_since(start) >= 300.0 ? 0 : kTooShort;
        },
        5s);
    EXPECT_EQ(verdict, 0);
}

} // namespace
