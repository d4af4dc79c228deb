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

// Nothing answers a whole line: the example gives up after its timeout with
// status 3 and says what it got. A line that hangs up reads as NUL bytes,
// which are no answer either.
TEST(SerialExample, GivesUpAfterItsTimeout) {
    const struct {
        const char *name;
        const char *reply; // what the far end sends, without a line feed
        bool hang_up;      // the far end closes after its reply
        const char *received;
    } cases[] = {
        {"silent peer", "", false, ""},
        {"half a line", "par", false, "par"},
        {"hang-up", "", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uarttest::Pty pty;
        const auto started = std::chrono::steady_clock::now();
        auto child =
            testsupport::Child::spawn({SERIAL_ECHO_PROGRAM, "-t", "1", pty.slave(), "ping"});
        ASSERT_EQ(pty.receive(5, 10s), "ping\n");
        pty.send(c.reply);
        if (c.hang_up)
            pty.close_master();
        const testsupport::Result r = child.wait(20s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "sent: ping\n");
        EXPECT_EQ(r.err, std::string(SERIAL_ECHO_PROGRAM) + ": no answer within 1 s (received \"" +
                             c.received + "\")\n");
        EXPECT_GE(took, 900ms) << "gave up before its timeout";
    }
}

// A timeout that is not whole seconds from 0 to a day is refused before the
// device is opened: nothing is sent.
TEST(SerialExample, BadTimeoutIsAUsageError) {
    for (const char *t : {"", "x", "-1", "1.5", "5s", "86401", "99999999999999999999"}) {
        SCOPED_TRACE(t);
        uarttest::Pty pty;
        const testsupport::Result r =
            testsupport::run({SERIAL_ECHO_PROGRAM, "-t", t, pty.slave(), "ping"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("-t takes whole seconds from 0 to 86400"), std::string::npos) << r.err;
        EXPECT_EQ(pty.receive(1, 100ms), "");
    }
    const testsupport::Result r = testsupport::run({SERIAL_ECHO_PROGRAM, "-t"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
}

TEST(SerialExample, MissingDeviceEndsWithStatusOne) {
    const testsupport::Result r =
        testsupport::run({SERIAL_ECHO_PROGRAM, "/nonexistent-uart-dir/ttyS9"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to open UART device.\n: No such file or directory\n");
}

} // namespace
