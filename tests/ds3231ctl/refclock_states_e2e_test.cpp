// What ds3231ctl refclock says when no sample can go out: chrony not there
// yet (no socket file, or one left by a chronyd that stopped, which
// refuses) is a wait said on standard error, not a failure; a pin taken from the square
// wave (INTCN set under the running refclock) is said as such.
#include "ctl_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

// Each refclock runs on the board's time, ten times the host's: a board
// second of samples every tenth of a host second.
const std::vector<std::string> kBoardTime{"--time-scale", "10"};

class RefclockStates : public Ctl {
protected:
    void SetUp() override { set_chip("@" + std::to_string(std::time(nullptr))); }

    // refclock on the board until it says `seen`, then a few board
    // seconds more, then SIGTERM.
    Result run_until(const std::vector<std::string> &args, const std::string &seen) const {
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        std::vector<std::string> options{"--state", file("chip.state")};
        options.insert(options.end(), kBoardTime.begin(), kBoardTime.end());
        testsupport::Child c = testsupport::Child::spawn(testsupport::on_board(options, program));
        EXPECT_TRUE(c.wait_for_stderr(seen, 15s)) << seen << "\n" << c.out() << c.err();
        std::this_thread::sleep_for(250ms); // 2.5 board s: more samples that cannot go
        c.send(SIGTERM);
        return c.wait(10s);
    }
};

// A datagram socket's file with nothing bound to it any more.
void leave_stale_socket(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    ::close(fd);
}

TEST_F(RefclockStates, NoChronyYetIsAWaitNotAFailure) {
    struct Case {
        bool stale; // a socket file left behind, else none
        int err;
    };
    for (const Case c : {Case{false, ENOENT}, Case{true, ECONNREFUSED}}) {
        const std::string sock = file(c.stale ? "stale.sock" : "missing.sock");
        if (c.stale)
            leave_stale_socket(sock);
        const Result r = run_until({"refclock", "--socket", sock}, "waiting for");
        EXPECT_EQ(r.term_signal, SIGTERM) << r.err; // ended by the signal, not failed
        EXPECT_TRUE(contains(r.err, "waiting for " + sock + " (" + std::strerror(c.err) + ")"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "is chronyd running")) << r.err;
        EXPECT_FALSE(contains(r.err, "failed")) << r.err;
    }
}

TEST_F(RefclockStates, INTCNSetUnderTheRunningRefclockIsSaidAsSuch) {
    const std::vector<std::string> board{"--int-gpio", "17"};
    const std::string sock = file("chrony.sock");
    std::vector<std::string> options{"--state", file("chip.state")};
    options.insert(options.end(), board.begin(), board.end());
    options.insert(options.end(), kBoardTime.begin(), kBoardTime.end());
    testsupport::Child c = testsupport::Child::spawn(testsupport::on_board(
        options, {DS3231CTL, "--sqw-line", "gpiochip0:17", "refclock", "--socket", sock}));
    ASSERT_TRUE(c.wait_for_stderr("waiting for", 15s)) << c.out() << c.err();
    // INTCN = 1, the rate bits left at 1 Hz: the pin gives no square wave;
    // by a program that does not take the chip's lock (refclock holds it).
    fs::create_directory(file("elsewhere"));
    const Result off = ctl({"sqw", "off"}, board, {"DS3231CTL_LOCK_DIR=" + file("elsewhere")});
    ASSERT_EQ(off.exit_code, 0) << off.err;
    std::this_thread::sleep_for(400ms); // 4 board s
    c.send(SIGTERM);
    const Result r = c.wait(10s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_TRUE(contains(r.err, "no longer gives the 1 Hz square wave")) << r.err;
    EXPECT_FALSE(contains(r.err, "reading the chip failed")) << r.err;
}

} // namespace
} // namespace ds3231ctl_e2e
