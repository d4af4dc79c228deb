// SIGINT and SIGTERM within an InterruptScope: noted, the pipe readable,
// and a blocking call of the command's ended with EINTR rather than
// restarted (a wait that is not on the pipe must still end).
#include "interruption.h"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using ds3231ctl::InterruptScope;

TEST(Interruption, ASignalEndsABlockingReadWithEINTR) {
    for (const int sig : {SIGINT, SIGTERM}) {
        const InterruptScope stop;
        int fds[2] = {-1, -1};
        ASSERT_EQ(::pipe(fds), 0);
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
        char byte = 0;
        const ssize_t n = ::read(fds[0], &byte, 1);
        const int err = errno;
        other.join();
        EXPECT_EQ(n, -1) << "the read was restarted after signal " << sig;
        EXPECT_EQ(err, EINTR) << sig;
        EXPECT_EQ(stop.signal(), sig);
        ASSERT_GE(stop.fd(), 0);
        char note = 0;
        EXPECT_EQ(::read(stop.fd(), &note, 1), 1) << "the pipe is readable";
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

} // namespace
