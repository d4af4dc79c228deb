// SIGINT and SIGTERM while a command measures: the handler only notes the
// signal and writes a byte to a pipe (both async-signal-safe); the command
// looks at the note between its steps and waits on the pipe's read end, so
// a signal ends a wait at once. It then prints what it has and ends as the
// signal would have ended it.
#pragma once

#include <csignal>

namespace ds3231ctl {

class InterruptScope {
public:
    // Opens the pipe and catches SIGINT and SIGTERM (not one that was
    // ignored when the program started). One scope at a time.
    InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;
    // Puts the previous handlers back and closes the pipe.
    ~InterruptScope();

    // The signal that came, 0 while none did.
    int signal() const;
    bool requested() const { return signal() != 0; }
    // Readable once a signal came (-1 when the pipe could not be opened:
    // then only signal() tells). For waits that are to end at a signal.
    int fd() const { return read_fd_; }
    // Sleeps up to `ns`, less when a signal comes.
    void sleep(long long ns) const;
    // Ends the program as the signal that came would have ended it.
    [[noreturn]] void end_as_signalled() const;

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    bool int_caught_ = false;
    bool term_caught_ = false;
};

} // namespace ds3231ctl
