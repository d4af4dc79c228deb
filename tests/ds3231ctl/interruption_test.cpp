// SIGINT and SIGTERM within an InterruptScope: noted, the pipe readable,
// a blocking call of the command's ended with EINTR rather than restarted
// (a wait that is not on the pipe must still end), and the program ended
// by the signal once the scope ends. Each case runs in a child of its own,
// which tells what it saw through a pipe before the scope ends it. In
// keep's scope SIGHUP is only noted: the read goes on, nothing ends.
#include "interruption.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

using ds3231ctl::Hangup;
using ds3231ctl::InterruptScope;

struct Seen {
    ssize_t n = 0;
    int err = 0;
    int signal = 0;
    ssize_t note = 0;
    bool hangup = false;
    bool hangup_again = false;
};

// In the child: a read that the signal should end, then the scope's end.
[[noreturn]] void child(int sig, int report, Hangup hangup) {
    {
        const InterruptScope stop(hangup);
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0)
            ::_exit(2);
        const pthread_t reader = ::pthread_self();
        // The signal to this thread while it reads; a byte later, so that a
        // read restarted after the handler still ends, with the byte.
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (void)::pthread_kill(reader, sig);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const char byte = 1;
            (void)::write(fds[1], &byte, 1);
        });
        Seen seen;
        char byte = 0;
        seen.n = ::read(fds[0], &byte, 1);
        seen.err = errno;
        other.join();
        seen.signal = stop.signal();
        char note = 0;
        seen.note = stop.fd() >= 0 ? ::read(stop.fd(), &note, 1) : -1;
        seen.hangup = stop.take_hangup();
        seen.hangup_again = stop.take_hangup();
        if (::write(report, &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen))
            ::_exit(3);
    }
    ::_exit(0); // after a stopping signal not reached: the scope's end ends the program
}

// The child's report and its wait status.
Seen run_child(int sig, Hangup hangup, int &status) {
    int report[2] = {-1, -1};
    EXPECT_EQ(::pipe(report), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        child(sig, report[1], hangup);
    }
    ::close(report[1]);
    Seen seen;
    const ssize_t got = ::read(report[0], &seen, sizeof seen);
    ::close(report[0]);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof seen)) << "the child said nothing, " << sig;
    return seen;
}

TEST(Interruption, ASignalEndsABlockingReadWithEINTRAndThenTheProgram) {
    for (const auto &[sig, hangup] :
         {std::pair{SIGINT, Hangup::stops}, std::pair{SIGTERM, Hangup::stops},
          std::pair{SIGHUP, Hangup::stops}, std::pair{SIGTERM, Hangup::reloads}}) {
        int status = 0;
        const Seen seen = run_child(sig, hangup, status);
        EXPECT_EQ(seen.n, -1) << "the read was restarted after signal " << sig;
        EXPECT_EQ(seen.err, EINTR) << sig;
        EXPECT_EQ(seen.signal, sig);
        EXPECT_EQ(seen.note, 1) << "the pipe is readable";
        EXPECT_FALSE(seen.hangup) << sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    }
}

TEST(Interruption, InKeepsScopeAHangupIsNotedOnceAndEndsNothing) {
    int status = 0;
    const Seen seen = run_child(SIGHUP, Hangup::reloads, status);
    EXPECT_EQ(seen.n, 1) << "the read went on to the byte";
    EXPECT_EQ(seen.signal, 0);
    EXPECT_EQ(seen.note, -1) << "the pipe stays empty";
    EXPECT_TRUE(seen.hangup);
    EXPECT_FALSE(seen.hangup_again);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
