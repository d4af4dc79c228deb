// The tool's signal policy. A command that changes the chip for a while or
// holds its line (the time commands, drift, calibrate, refclock) runs in
// an InterruptScope: SIGINT, SIGTERM, SIGHUP and SIGPIPE (and a write to a
// closed pipe, EPIPE, where SIGPIPE is ignored) ask it to stop. The
// handler only notes the signal and writes a byte to a pipe (both
// async-signal-safe); the command looks at the note between its steps and
// waits on the pipe's read end, so a signal ends a wait at once. It puts
// back what it changed and prints what it has; then, as the scope ends,
// the program ends as the signal would have ended it (a shell sees 128+N).
// The other commands leave the signals to their default actions. keep
// alone takes SIGHUP as a request to read its settings again: the handler
// only notes it, and the command looks at the note after each edge.
#pragma once

#include <csignal>

namespace ds3231ctl {

// What SIGHUP asks of the scope's command.
enum class Hangup { stops, reloads };

class InterruptScope {
public:
    // Opens the pipe and catches the signals (not one that was ignored
    // when the program started, as nohup does for SIGHUP). One scope at a
    // time.
    explicit InterruptScope(Hangup hangup = Hangup::stops);
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;
    // Puts the previous handlers back and closes the pipe. After a signal
    // it then ends the program as that signal would: declare the objects
    // that put the chip back (an EdgeSource) after the scope, so that
    // they are gone first.
    ~InterruptScope();

    // The signal that came, 0 while none did.
    int signal() const;
    bool requested() const { return signal() != 0; }
    // Readable once a signal came (-1 when the pipe could not be opened:
    // then only signal() tells). For waits that are to end at a signal.
    int fd() const { return read_fd_; }
    // With Hangup::reloads: whether a SIGHUP came since the last call.
    bool take_hangup() const;
    // Sleeps up to `ns`, less when a signal comes.
    void sleep(long long ns) const;

private:
    static constexpr int kCaught = 4;
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction old_[kCaught] {};
    bool caught_[kCaught] = {};
};

// A write to standard output or error failed with EPIPE: within a scope,
// the same as SIGPIPE arriving (where SIGPIPE is caught it has already
// come). Async-signal-safe.
void output_closed();

} // namespace ds3231ctl
