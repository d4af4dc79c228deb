// ds3231ctl refclock on the emulated board against Debian's chronyd,
// started with -x (it never touches this machine's clock) and its own
// configuration, sockets and pid file in the test's folder; and the samples
// themselves, read from a socket of the test's own.
#include "chip_ahead.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

// chronyd and chronyc, or the reason to skip.
testsupport::HostTools chrony_tools() {
    if (BOARD_HOST_TOOLS == 0)
        return {{},
                "skipped under qemu: the host's chronyd reads samples in the host's layout, "
                "not in this build's"};
    if (::geteuid() != 0)
        return {{}, "chronyd is started as root here (-u root), and this is not root"};
    const char *path = std::getenv("PATH");
    return testsupport::find_host_tools({"chronyd", "chronyc"}, "chrony",
                                        std::string(path != nullptr ? path : "") +
                                            ":/usr/sbin:/sbin");
}

class Refclock : public ChipAhead {
protected:
    testsupport::Child refclock(const std::string &socket, const std::string &interval = "1",
                                const std::vector<std::string> &board = {}) {
        return spawn({"refclock", "--socket", socket, "--interval", interval}, board);
    }

    std::string sock() const { return file("rtc.sock"); }
};

class Chrony : public Refclock {
protected:
    void SetUp() override {
        tools_ = chrony_tools();
        if (!tools_.missing.empty())
            GTEST_SKIP() << tools_.missing;
        std::ofstream(file("chrony.conf"))
            << "refclock SOCK " << sock() << " refid RTC poll 1 filter 2\n"
            << "pidfile " << file("chronyd.pid") << "\n"
            << "bindcmdaddress " << file("chronyd.sock") << "\n"
            << "cmdport 0\n";
    }

    // chronyd in the foreground, not touching the clock, as root (the
    // folder is the test's own, mode 0700 as chronyd wants).
    testsupport::Child chronyd() const {
        return testsupport::Child::spawn(
            {tools_["chronyd"], "-x", "-d", "-u", "root", "-f", file("chrony.conf")});
    }

    std::string chronyc(const std::string &what) const {
        return testsupport::run({tools_["chronyc"], "-n", "-h", file("chronyd.sock"), what}).out;
    }

    // Until `chronyc sources` shows the chip selected; false at the deadline.
    bool wait_selected(std::chrono::seconds deadline = 40s) const {
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end) {
            if (chronyc("sources").find("#* RTC") != std::string::npos)
                return true;
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }

    // tracking's system time against chrony's: + the system clock is slow.
    double system_slow_by() const {
        const std::string t = chronyc("tracking");
        double v = 0;
        char which[8] = {};
        const std::size_t at = t.find("System time");
        if (at == std::string::npos ||
            std::sscanf(t.c_str() + at, "System time : %lf seconds %7s", &v, which) != 2)
            ADD_FAILURE() << t;
        return std::strcmp(which, "slow") == 0 ? v : -v;
    }

    testsupport::HostTools tools_;
};

TEST_F(Chrony, SelectsTheChipAndFindsTheSystemClockOffByItsOffset) {
    set_ahead(3);
    testsupport::Child daemon = chronyd();
    testsupport::Child ref = refclock(sock());
    ASSERT_TRUE(ref.wait_for_stderr("sending samples to " + sock(), 20s)) << ref.err();
    ASSERT_TRUE(wait_selected()) << chronyc("sources") << daemon.err();
    // Bounds: the offset given, widened by the edge's uncertainty (the
    // register path reads a quarter millisecond apart) and chrony's filter.
    const double slow = system_slow_by();
    EXPECT_GT(slow, lowest_ - 0.005);
    EXPECT_LT(slow, highest_ + 0.005);
    ref.send(SIGTERM);
    const Result r = ref.wait(10s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
}

// chronyd stops and comes back under a refclock that keeps running: the
// refclock waits for the socket and sends to the new one.
TEST_F(Chrony, ARestartedChronydGetsSamplesAgain) {
    set_ahead(2);
    testsupport::Child ref = refclock(sock());
    ASSERT_TRUE(ref.wait_for_stderr("waiting for " + sock(), 20s)) << ref.err(); // chrony after
    {
        testsupport::Child daemon = chronyd();
        ASSERT_TRUE(ref.wait_for_stderr("sending samples", 20s)) << ref.err();
        ASSERT_TRUE(wait_selected()) << chronyc("sources");
        daemon.send(SIGTERM);
        EXPECT_EQ(daemon.wait(10s).exit_code, 0);
    }
    ASSERT_TRUE(ref.wait_for_stderr("waiting for " + sock(), 20s, 2)) << ref.err();
    testsupport::Child daemon = chronyd();
    ASSERT_TRUE(ref.wait_for_stderr("sending samples", 20s, 2)) << ref.err();
    ASSERT_TRUE(wait_selected()) << chronyc("sources");
    const double slow = system_slow_by();
    EXPECT_GT(slow, lowest_ - 0.005);
    EXPECT_LT(slow, highest_ + 0.005);
}

// The example configuration as installed, its socket moved into the test's
// folder: chronyd takes it, and the chip's samples reach the source it
// names, which `local` keeps out of the selection.
TEST_F(Chrony, TheExampleConfigurationTakesTheSamples) {
    std::string example = read_file(CHRONY_EXAMPLE);
    const std::string installed_path = "/run/chrony.ds3231.sock";
    const std::size_t at = example.find("refclock SOCK " + installed_path + " ");
    ASSERT_NE(at, std::string::npos) << example;
    example.replace(at + 14, installed_path.size(), sock());
    std::ofstream(file("chrony.conf")) << example << "pidfile " << file("chronyd.pid") << "\n"
                                       << "bindcmdaddress " << file("chronyd.sock") << "\n"
                                       << "cmdport 0\n";
    set_ahead(1);
    testsupport::Child daemon = chronyd();
    testsupport::Child ref = refclock(sock());
    ASSERT_TRUE(ref.wait_for_stderr("sending samples to " + sock(), 20s)) << ref.err();
    // The first poll is 16 s after the start; then the reach (octal) is
    // not 0. `local` keeps the source out of the selection: state ?.
    const std::regex line(R"(\n(.)(.) RTC +0 +4 +([0-7]+) )");
    const auto end = Clock::now() + 45s;
    std::string sources;
    std::smatch m;
    while (Clock::now() < end) {
        sources = chronyc("sources");
        if (std::regex_search(sources, m, line) && m[3] != "0")
            break;
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(std::regex_search(sources, m, line)) << sources << daemon.err();
    EXPECT_EQ(m[1], "#") << sources;
    EXPECT_EQ(m[2], "?") << sources;
    EXPECT_NE(m[3], "0") << "no sample reached it\n" << sources;
    EXPECT_EQ(daemon.err().find("Could not"), std::string::npos) << daemon.err();
}

// keep with a socket is the refclock too, for a board whose system clock
// is not synchronized (the case it is for): a chronyd not there yet is
// said once and counted, not an error; once chronyd runs it takes each
// edge's sample as its reference clock, with the chip's offset.
TEST_F(Chrony, TheKeepersSamplesAreChronysReferenceClockWhileUnsynchronized) {
    set_ahead(2);
    const std::string prom = file("ds3231.prom");
    testsupport::Child k = testsupport::Child::spawn(
        testsupport::on_board(
            {"--state", file("chip.state"), "--int-gpio", "17", "--clock-sync", "unsynced"},
            {DS3231CTL, "--sqw-line", "gpiochip0:17", "keep", "--socket", sock(),
             "--metrics-output", prom, "--metrics-interval", "1"}),
        run_env());
    ASSERT_TRUE(k.wait_for_stderr("keep: waiting for " + sock(), 20s)) << k.err();
    ASSERT_TRUE(k.wait_for_stderr("not synchronized", 20s)) << k.err();
    std::this_thread::sleep_for(2500ms); // more samples with nobody there, said no more
    const std::regex unsent(R"(ds3231_keeper_refclock_unsent_total\{[^}]*\} ([0-9]+)\n)");
    std::smatch m;
    const std::string before = read_file(prom);
    ASSERT_TRUE(std::regex_search(before, m, unsent)) << before;
    EXPECT_GE(std::stoi(m[1]), 2) << before;
    testsupport::Child daemon = chronyd();
    ASSERT_TRUE(k.wait_for_stderr("keep: sending samples to " + sock(), 20s)) << k.err();
    ASSERT_TRUE(wait_selected()) << chronyc("sources") << daemon.err();
    // Through the line: the kernel's stamp of the edge, within a couple of
    // ms of the offset given, widened by chrony's filter.
    const double slow = system_slow_by();
    EXPECT_GT(slow, lowest_ - 0.005);
    EXPECT_LT(slow, highest_ + 0.005);
    // sourcestats: the samples it holds of RTC (NP) and their span, one a
    // second.
    const std::string stats = chronyc("sourcestats");
    const std::regex row(R"(\nRTC +([0-9]+) +([0-9]+) +([0-9]+) )");
    ASSERT_TRUE(std::regex_search(stats, m, row)) << stats;
    EXPECT_GE(std::stoi(m[1]), 2) << stats;
    EXPECT_GE(std::stoi(m[3]), 1) << stats;
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_EQ(testsupport::count_of(r.err, "keep: waiting for"), 1) << r.err;
}

// A socket of the test's own in chrony's place.
class Listener {
public:
    explicit Listener(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("bind " + path);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    // The next datagram within `deadline`, empty when none came.
    std::string next(std::chrono::milliseconds deadline) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1)
            return {};
        std::string d(256, '\0');
        const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return d;
    }

private:
    int fd_;
};

// After what was on its way when the chip changed, no sample for a few
// seconds; then SIGTERM ends the refclock, its standard error saying
// `why`.
void expect_silent_then_stopped(const Listener &chrony, testsupport::Child &ref,
                                const std::string &why, int time_scale = 1) {
    // 1.5 s, then 4 s without a sample, of the refclock's time.
    std::this_thread::sleep_for(1500ms / time_scale);
    while (!chrony.next(0ms).empty()) {}
    EXPECT_TRUE(chrony.next(4000ms / time_scale).empty()) << "a sample after: " << why;
    ref.send(SIGTERM);
    const Result r = ref.wait(10s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
}

template <typename T> T field(const std::string &d, std::size_t at) {
    T v{};
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
}

TEST_F(Refclock, SamplesCarryTheChipsOffsetAndStopAfterAPowerLoss) {
    set_ahead(-4);
    const Listener chrony(sock());
    testsupport::Child ref = refclock(sock());
    const std::string d = chrony.next(10s);
    // This machine's layout: a long seconds and microseconds, the offset
    // after them, the magic last.
    ASSERT_EQ(d.size(), 2 * sizeof(long) + 24) << ref.err();
    EXPECT_EQ(field<std::int32_t>(d, d.size() - 4), 0x534f434b);
    EXPECT_EQ(field<std::int32_t>(d, 2 * sizeof(long) + 8), 0); // not a pulse
    const auto sec = static_cast<double>(field<long>(d, 0));
    const auto usec = static_cast<double>(field<long>(d, sizeof(long)));
    EXPECT_NEAR(sec + usec / 1e6, realtime_s(), 1.5);
    const auto offset = field<double>(d, 2 * sizeof(long));
    EXPECT_GT(offset, lowest_ - 0.005);
    EXPECT_LT(offset, highest_ + 0.005);
    // A second sample follows; on a loaded machine a preempted read is
    // dropped, so this only tells a running refclock from a stopped one.
    ASSERT_FALSE(chrony.next(10s).empty()) << "a sample after the first";
    ref.send(SIGTERM);
    EXPECT_EQ(ref.wait(10s).term_signal, SIGTERM);
    while (!chrony.next(0ms).empty()) {}

    // The oscillator stood still: OSF set under a running refclock, this
    // one on the board's time, ten times the host's, so that its silence
    // after takes a tenth as long.
    constexpr int kScale = 10;
    testsupport::Child again = refclock(sock(), "1", {"--time-scale", std::to_string(kScale)});
    ASSERT_FALSE(chrony.next(10s).empty()) << again.err(); // it runs
    const Result lost = testsupport::run(
        testsupport::on_board({"--state", file("chip.state"), "--power-loss", "5"}, {"/bin/true"}));
    ASSERT_EQ(lost.exit_code, 0) << lost.err;
    expect_silent_then_stopped(chrony, again, "not valid", kScale);
}

// Through the square-wave line every falling edge is a sample, without
// --interval; none while INT/SQW does not give 1 Hz.
// On the board's time, ten times the host's: the edges are stamped on it
// exactly, whatever the host's latency.
TEST_F(Refclock, ThroughTheLineEachEdgeIsASampleAndNoneOffTheSquareWave) {
    set_ahead(2);
    const Listener chrony(sock());
    constexpr int kScale = 10;
    const std::vector<std::string> board{"--state", file("chip.state"), "--int-gpio",
                                         "17",      "--time-scale",     std::to_string(kScale)};
    testsupport::Child ref = testsupport::Child::spawn(testsupport::on_board(
        board, {DS3231CTL, "--sqw-line", "gpiochip0:17", "refclock", "--socket", sock()}));
    std::vector<double> stamps;
    for (int i = 0; i < 4; ++i) {
        const std::string d = chrony.next(5s);
        ASSERT_EQ(d.size(), 2 * sizeof(long) + 24) << ref.err();
        const auto sec = static_cast<double>(field<long>(d, 0));
        const auto usec = static_cast<double>(field<long>(d, sizeof(long)));
        stamps.push_back(sec + usec / 1e6);
        const auto offset = field<double>(d, 2 * sizeof(long));
        // The edge's stamp is the kernel's: within a couple of ms of the
        // offset given, where the register path is a quarter ms apart.
        EXPECT_GT(offset, lowest_ - 0.002);
        EXPECT_LT(offset, highest_ + 0.002);
    }
    for (std::size_t i = 1; i < stamps.size(); ++i)
        EXPECT_NEAR(stamps[i] - stamps[i - 1], 1.0, 0.1) << "one a second";

    // The pin is switched to 1024 Hz under the running refclock, by a
    // program that does not take the chip's lock (which refclock holds).
    fs::create_directory(file("elsewhere"));
    const Result changed =
        testsupport::run(testsupport::on_board(board, {DS3231CTL, "sqw", "1024hz"}),
                         {"DS3231CTL_LOCK_DIR=" + file("elsewhere")});
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    expect_silent_then_stopped(chrony, ref, "no longer gives the 1 Hz square wave", kScale);
}

// The kernel announces a leap second (an NTP client told it of one): the
// samples still carry none, as the chip knows no leap seconds and chrony
// would only hear its own announcement back.
TEST_F(Refclock, SamplesAnnounceNoLeapSecond) {
    set_ahead(1);
    const Listener chrony(sock());
    testsupport::Child ref = testsupport::Child::spawn(
        testsupport::on_board({"--state", file("chip.state"), "--clock-sync", "leap-insert"},
                              {DS3231CTL, "refclock", "--socket", sock(), "--interval", "1"}));
    for (int i = 0; i < 2; ++i) {
        const std::string d = chrony.next(10s);
        ASSERT_EQ(d.size(), 2 * sizeof(long) + 24) << ref.err();
        EXPECT_EQ(field<std::int32_t>(d, 2 * sizeof(long) + 12), 0) << "the leap field";
    }
}

// A chrony that stops reading (its socket's queue full) never blocks the
// refclock: the samples are dropped, which it says once, and it says when
// they get through again; its log lines are all on standard error. On the
// board's time, ten times the host's: the listener here only reads what
// came, whenever it came.
TEST_F(Refclock, AFullQueueDropsSamplesWithoutBlocking) {
    set_ahead(1);
    const Listener chrony(sock());
    testsupport::Child ref = refclock(sock(), "1", {"--time-scale", "10"});
    // The queue holds net.unix.max_dgram_qlen datagrams (10 by default),
    // one a board second.
    ASSERT_TRUE(ref.wait_for_stderr("samples are dropped", 60s)) << ref.err();
    std::this_thread::sleep_for(250ms); // more dropped ones (2.5 board seconds), said no more
    while (!chrony.next(0ms).empty()) {}
    ASSERT_TRUE(ref.wait_for_stderr("sending samples to " + sock(), 10s, 2)) << ref.err();
    EXPECT_FALSE(chrony.next(5s).empty()) << "samples again once chrony reads";
    ref.send(SIGTERM);
    const Result r = ref.wait(10s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err; // ends as the signal would
    EXPECT_EQ(testsupport::count_of(r.err, "samples are dropped"), 1) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
} // namespace ds3231ctl_e2e
