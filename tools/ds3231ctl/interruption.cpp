#include "interruption.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ds3231ctl {

namespace {

constexpr long long kNsPerS = 1000000000;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The handler's whole state: written in the handler, read in the program.
volatile std::sig_atomic_t caught_signal = 0;
volatile std::sig_atomic_t wake_fd = -1;
volatile std::sig_atomic_t in_scope = 0;
volatile std::sig_atomic_t hangup_noted = 0;

// The first signal is the one the program ends with.
void note(int sig) {
    if (caught_signal == 0)
        caught_signal = sig;
    const int fd = wake_fd;
    if (fd >= 0) {
        const int saved_errno = errno; // the interrupted code may be reading it
        const char byte = 1;
        (void)::write(fd, &byte, 1);
        errno = saved_errno;
    }
}

extern "C" void note_signal(int sig) { note(sig); }

// SIGHUP as a request to reload: a note, and the interrupted call goes on
// (SA_RESTART) where it can.
extern "C" void note_hangup(int /*sig*/) { hangup_noted = 1; }

// Catches `sig` unless it was ignored; true when caught, `old` the previous.
bool catch_signal(int sig, struct sigaction &old, Hangup hangup) {
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return false;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (sig == SIGHUP && hangup == Hangup::reloads) {
        sa.sa_handler = note_hangup;
        sa.sa_flags = SA_RESTART;
    } else {
        sa.sa_handler = note_signal;
        sa.sa_flags = 0; // no SA_RESTART: a sleep or a read ends with EINTR
    }
    return ::sigaction(sig, &sa, nullptr) == 0;
}

// Ends the program as `sig` would have ended it.
[[noreturn]] void end_as_signalled(int sig) {
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(sig);
    ::_exit(128 + sig); // not reached: the default action ends the program
}

} // namespace

InterruptScope::InterruptScope(Hangup hangup) {
    static_assert(sizeof kSignals / sizeof kSignals[0] == kCaught, "one saved action a signal");
    caught_signal = 0;
    hangup_noted = 0;
    in_scope = 1;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        wake_fd = fds[1];
    }
    for (int i = 0; i < kCaught; ++i)
        caught_[i] = catch_signal(kSignals[i], old_[i], hangup);
}

InterruptScope::~InterruptScope() {
    for (int i = 0; i < kCaught; ++i)
        if (caught_[i])
            (void)::sigaction(kSignals[i], &old_[i], nullptr);
    wake_fd = -1;
    in_scope = 0;
    if (write_fd_ >= 0)
        (void)::close(write_fd_);
    if (read_fd_ >= 0)
        (void)::close(read_fd_);
    if (const int sig = signal(); sig != 0)
        end_as_signalled(sig);
}

int InterruptScope::signal() const { return caught_signal; }

bool InterruptScope::take_hangup() const {
    if (hangup_noted == 0)
        return false;
    hangup_noted = 0; // one that comes between the two is taken with this one
    return true;
}

void InterruptScope::sleep(long long ns) const {
    // A fixed monotonic deadline: early wake-ups do not lengthen the sleep, and setting the system
    // clock does not move it.
    const long long end = [] {
        timespec t{};
        (void)clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * kNsPerS + t.tv_nsec;
    }() + ns;
    for (;;) {
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (static_cast<long long>(now.tv_sec) * kNsPerS + now.tv_nsec);
        // A signal landing between this test and ppoll has already left its byte in the pipe, so
        // ppoll returns at once. Nothing here reads the byte, so readiness persists.
        if (left <= 0 || requested())
            return;
        const timespec ts{static_cast<time_t>(left / kNsPerS), static_cast<long>(left % kNsPerS)};
        pollfd p{read_fd_, POLLIN, 0};
        (void)::ppoll(read_fd_ >= 0 ? &p : nullptr, read_fd_ >= 0 ? 1 : 0, &ts, nullptr);
    }
}

void output_closed() {
    if (in_scope != 0)
        note(SIGPIPE);
}

} // namespace ds3231ctl
