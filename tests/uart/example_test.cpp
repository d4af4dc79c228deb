// The serial example against a peer: the test sits on the master side of a
// pseudo-terminal, takes the example's line and answers it.
#include "pty.h"
#include "subprocess.h"

#include <termios.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(SerialExample, SendsALineAt115200AndPrintsTheAnswer) {
    uarttest::Pty pty;
    auto child = testsupport::Child::spawn({SERIAL_ECHO_PROGRAM, pty.slave(), "ping 1"});
    EXPECT_EQ(pty.receive(7, 10s), "ping 1\n");

    // The line is set up as the example promises while it waits for us.
    const termios t = pty.attrs();
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));

    pty.send("pong\nleft over");
    const testsupport::Result r = child.wait(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "sent: ping 1\nreceived: pong\n");
    EXPECT_EQ(r.err, "");
}

TEST(SerialExample, MissingDeviceEndsWithStatusOne) {
    const testsupport::Result r =
        testsupport::run({SERIAL_ECHO_PROGRAM, "/nonexistent-uart-dir/ttyS9"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to open UART device.\n: No such file or directory\n");
}

} // namespace
