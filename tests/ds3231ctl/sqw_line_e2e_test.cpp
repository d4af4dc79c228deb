// ds3231ctl --sqw-line on the emulated board: the chip's second taken from
// the falling edge of its 1 Hz square wave on the GPIO line wired to
// INT/SQW, in a few bus transactions, the control register put back, and
// the failures that name the line.
#include "ctl_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

constexpr const char *kWired = "gpiochip0:17";
constexpr const char *kUnwired = "gpiochip0:18";
// Bounds that catch an edge taken from the wrong second, the rising edge
// or the register path's coarse reads; the benchmark measures the figure.
constexpr std::int64_t kEdgeBoundNs = 5 * ns_per_ms;

class SqwLine : public Ctl {
protected:
    const std::vector<std::string> board_{"--int-gpio", "17"};

    Result tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                const std::vector<std::string> &more_board = {}) const {
        std::vector<std::string> b = board_;
        b.insert(b.end(), more_board.begin(), more_board.end());
        return ctl(args, b, env);
    }

    // The bus transactions since the transcript was cleared (the system
    // clock's requests are not on the bus).
    std::vector<std::string> bus_lines() const {
        std::vector<std::string> out;
        for (const auto &l : transcript_lines())
            if (l.rfind("C ", 0) != 0)
                out.push_back(body(l));
        return out;
    }

    // The values written to the control register, in order.
    std::vector<unsigned> control_writes() const {
        std::vector<unsigned> out;
        unsigned v = 0;
        for (const auto &l : bus_lines())
            if (l.size() == std::string("W 68 0e 00").size() &&
                std::sscanf(l.c_str(), "W 68 0e %x", &v) == 1)
                out.push_back(v);
        return out;
    }

    // The control register as the chip holds it now, read by the tool.
    unsigned control_now() const {
        clear_transcript();
        const Result r = tool({"--json", "status"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        unsigned v = 0x100;
        for (const auto &l : bus_lines())
            if (std::sscanf(l.c_str(), "W 68 0e ; R 68 %*d: %x", &v) == 1)
                break;
        clear_transcript();
        return v;
    }

    // hctosys through the line, on a board with `more_board` too: how far
    // ahead of the host's clock it set the system clock, in ns (0, the
    // test failed, when it set none).
    std::int64_t hctosys_ahead_by(const std::vector<std::string> &more_board) const {
        clear_transcript();
        const Result h = tool({"--json", "--sqw-line", kWired, "hctosys"}, {}, more_board);
        EXPECT_EQ(h.exit_code, 0) << h.err;
        const auto requests = clock_requests(transcript_lines());
        if (requests.size() != 1U) {
            ADD_FAILURE() << "not one clock request: " << transcript();
            return 0;
        }
        return requested_ahead_ns(requests[0]);
    }

    // A chip whose time is `ahead_s` seconds ahead of the host's clock,
    // exactly as far as the write's stamp says: that offset in ns.
    std::int64_t chip_ahead_by(std::int64_t ahead_s) const {
        const std::int64_t target = static_cast<std::int64_t>(std::time(nullptr)) + ahead_s;
        clear_transcript();
        const Result r = tool({"set", "@" + std::to_string(target)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto writes = time_writes(transcript_lines());
        EXPECT_EQ(writes.size(), 1U) << transcript();
        const std::int64_t offset = writes.empty() ? 0 : target * ns_per_s - stamp_of(writes[0]);
        clear_transcript();
        return offset;
    }
};

// Decimals of the number after `key` in a JSON text.
std::size_t decimals_after(const std::string &text, const std::string &key) {
    const auto at = text.find("\"" + key + "\": ");
    const auto dot = text.find('.', at);
    const auto end = text.find_first_of(",}", at);
    return dot == std::string::npos || dot > end ? 0 : end - dot - 1;
}

// Each time command through the line, with the pin as a chip is found: the
// power-up value (alarms' pin, 1 Hz rate bits), a fast square wave kept on
// battery, or already 1 Hz. The control register ends as it was, the JSON
// says "sqw", a handful of transactions, the line named three ways. Each
// command on the board's time, ten times the host's: its wait for an edge
// is a tenth as long.
TEST_F(SqwLine, TimeCommandsTakeTheEdgeFromTheLineInAFewTransactions) {
    const std::vector<std::string> board_time{"--time-scale", "10"};
    struct Pin {
        std::vector<std::string> setup; // a ds3231ctl command, or none
        bool written;                   // the tool has to switch the pin
    };
    const std::vector<Pin> pins = {
        {{}, true},
        {{"sqw", "8192hz", "--battery"}, true},
        {{"sqw", "1hz"}, false},
    };
    struct Command {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *key; // a key only this command gives
    };
    const std::vector<Command> commands = {
        {{"--json", "--sqw-line", kWired, "hctosys"}, {}, "time"},
        {{"--json", "compare"}, {std::string("DS3231CTL_SQW_LINE=") + kWired}, "offset_ms"},
        {{"--json", "--sqw-line", "GPIO17", "systohc"}, {}, "verified_offset_ms"},
    };
    // A time hctosys takes: not before this build.
    set_chip("@" + std::to_string(std::time(nullptr)), board_);
    for (const Pin &pin : pins) {
        if (!pin.setup.empty()) {
            ASSERT_EQ(tool(pin.setup).exit_code, 0);
        }
        const unsigned before = control_now();
        ASSERT_LT(before, 0x100U);
        for (const Command &c : commands) {
            SCOPED_TRACE(testing::PrintToString(pin.setup) + " " + testing::PrintToString(c.args));
            clear_transcript();
            const Result r = tool(c.args, c.env, board_time);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(contains(r.out, "\"edge\": \"sqw\"") && contains(r.out, c.key)) << r.out;
            EXPECT_LE(bus_lines().size(), 6U) << transcript();
            const auto writes = control_writes();
            if (pin.written) {
                ASSERT_EQ(writes.size(), 2U) << transcript();
                EXPECT_EQ(writes[0] & 0x1FU, 0U) << "INTCN and the rate bits cleared";
                EXPECT_EQ(writes[0] & 0xC0U, before & 0xC0U) << "EOSC and BBSQW kept";
                EXPECT_EQ(writes[1], before & ~0x20U) << "put back as found";
            } else {
                EXPECT_TRUE(writes.empty()) << transcript();
            }
            EXPECT_EQ(control_now(), before);
        }
    }
}

// A chip set an exact offset ahead of the host: compare reports it to the
// microsecond's resolution, hctosys sets the system clock by it, systohc
// verifies the second it wrote.
TEST_F(SqwLine, CompareAndHctosysThroughTheLineMeasureAKnownOffset) {
    const std::int64_t offset = chip_ahead_by(1000);
    const Result c = tool({"--json", "--sqw-line", kWired, "compare"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    EXPECT_GE(decimals_after(c.out, "offset_ms"), 3U) << c.out;
    const double measured_ms = number_after(c.out, "offset_ms");
    EXPECT_NEAR(measured_ms, static_cast<double>(offset) / ns_per_ms,
                static_cast<double>(kEdgeBoundNs) / ns_per_ms)
        << c.out;

    EXPECT_LT(std::llabs(hctosys_ahead_by({}) - offset), kEdgeBoundNs) << transcript();

    const Result s = tool({"--json", "--sqw-line", kWired, "systohc"});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    // The chip's second began when the write reached it: up to write_ms
    // after the boundary on a loaded machine.
    EXPECT_LT(std::abs(number_after(s.out, "verified_offset_ms")),
              number_after(s.out, "write_ms") + kEdgeBoundNs / ns_per_ms)
        << s.out;
    EXPECT_GE(decimals_after(s.out, "verified_offset_ms"), 3U) << s.out;
}

// Edges stamped 9 ms late, as a GPIO expander on I2C stamps them in a
// threaded interrupt: the edge that switching INTCN off makes (the chip was
// set 150 ms before, so the switch falls in the low half of a second) is
// past any settling window, but it is no second boundary and is never
// taken. Each run measures the offset less the latency, within the usual
// bound.
TEST_F(SqwLine, EdgesStampedLateAreNeverPairedWithTheWrongSecond) {
    constexpr std::int64_t kLatencyNs = 9 * ns_per_ms;
    // Under qemu the board's own reads come late by milliseconds: there the
    // bound only tells a second's pairing (a whole second off) from the
    // right one.
    constexpr std::int64_t kBoundNs = BOARD_HOST_TOOLS != 0 ? kEdgeBoundNs : 250 * ns_per_ms;
    const std::vector<std::string> late{"--sqw-latency-us", "9000"};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::int64_t offset = chip_ahead_by(1000);
        std::this_thread::sleep_for(150ms);
        const Result c = tool({"--json", "--sqw-line", kWired, "compare"}, {}, late);
        ASSERT_EQ(c.exit_code, 0) << c.err;
        EXPECT_NEAR(number_after(c.out, "offset_ms"),
                    static_cast<double>(offset - kLatencyNs) / ns_per_ms,
                    static_cast<double>(kBoundNs) / ns_per_ms)
            << c.out;

        const std::int64_t again = chip_ahead_by(1000);
        std::this_thread::sleep_for(150ms);
        EXPECT_LT(std::llabs(hctosys_ahead_by(late) - again + kLatencyNs), kBoundNs)
            << transcript();
    }
}

// A signal while hctosys waits for an edge (on a line no edge comes to):
// the control register put back, the system clock untouched, the signal
// ends the tool.
TEST_F(SqwLine, ASignalDuringTheWaitPutsTheControlRegisterBack) {
    set_chip("2026-12-22T05:41:07Z", board_);
    const unsigned before = control_now();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        clear_transcript();
        std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                         file("bus.log")};
        options.insert(options.end(), board_.begin(), board_.end());
        testsupport::Child child = testsupport::Child::spawn(
            testsupport::on_board(options, {DS3231CTL, "--sqw-line", kUnwired, "hctosys"}));
        std::this_thread::sleep_for(600ms);
        ASSERT_EQ(control_writes().size(), 1U) << "the square wave started: " << transcript();
        child.send(sig);
        const Result r = child.wait(10s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, sig) << r.err;
        const auto writes = control_writes();
        ASSERT_EQ(writes.size(), 2U) << transcript();
        EXPECT_EQ(writes.back(), before & ~0x20U);
        EXPECT_TRUE(clock_requests(transcript_lines()).empty()) << transcript();
        EXPECT_EQ(control_now(), before);
    }
}

// Every way a run that holds the line can be ended from outside: each
// signal the tool catches, and its output's reader gone (the shell's
// `| true`), with SIGPIPE at its default and ignored (then the write fails
// with EPIPE). The control register is put back, and the run ends as the
// signal would: the shell sees 128+N. Each run on the board's time, ten
// times the host's.
class SqwLineEnded : public SqwLine, public ::testing::WithParamInterface<const char *> {
protected:
    // The command's words after the options: runs far longer than the
    // signal takes to come, however loaded the host.
    std::vector<std::string> command() const {
        const std::string c = GetParam();
        if (c == "drift")
            return {"drift", "--ignore-sync", "--duration", "150"};
        if (c == "refclock")
            return {"refclock", "--socket", file("chrony.sock"), "--interval", "1"};
        return {"compare", "--count", "200", "--interval", "1"};
    }

    // Started on the board, under /bin/sh running `script` with the tool's
    // command line as its arguments.
    testsupport::Child start(const std::string &script) const {
        std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                         file("bus.log")};
        options.insert(options.end(), board_.begin(), board_.end());
        options.insert(options.end(), {"--time-scale", "10"});
        std::vector<std::string> program{"/bin/sh",     "-c",         script,
                                         "sh",          DS3231CTL,    "--state-dir",
                                         file("state"), "--sqw-line", kWired};
        const auto words = command();
        program.insert(program.end(), words.begin(), words.end());
        return testsupport::Child::spawn(testsupport::on_board(options, program));
    }

    // True once the run has switched INT/SQW to the square wave.
    bool square_wave_started() const {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            if (!control_writes().empty())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_P(SqwLineEnded, PutsTheControlRegisterBackAndEndsAsTheSignalWould) {
    set_chip("@" + std::to_string(std::time(nullptr)), board_);
    fs::create_directories(file("state"));
    const unsigned before = control_now();
    ASSERT_EQ(before & 0x1FU, 0x1CU) << "INTCN and the rate bits as at power-up";
    const std::string status = R"(; echo "status $?" >&2)";
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        clear_transcript();
        testsupport::Child child = start(R"(exec "$@")");
        ASSERT_TRUE(square_wave_started()) << transcript() << child.err();
        std::this_thread::sleep_for(150ms); // 1.5 board seconds into the measurement
        child.send(sig);
        const Result r = child.wait(10s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, sig) << r.out << r.err;
        EXPECT_EQ(control_writes().size(), 2U) << transcript();
        EXPECT_EQ(control_now(), before) << r.err;
    }
    // A reader of standard output that goes away: refclock writes nothing
    // there (its log lines go to standard error).
    if (std::string_view(GetParam()) == "refclock")
        return;
    for (const char *pipe_signal : {"", "trap '' PIPE; "}) {
        SCOPED_TRACE(pipe_signal);
        clear_transcript();
        testsupport::Child child =
            start(std::string(pipe_signal) + R"({ "$@")" + status + "; } | true");
        const Result r = child.wait(20s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(contains(r.err, "status " + std::to_string(128 + SIGPIPE))) << r.err;
        EXPECT_EQ(control_writes().size(), 2U) << transcript();
        EXPECT_EQ(control_now(), before) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, SqwLineEnded, ::testing::Values("drift", "refclock", "compare"),
                         [](const auto &i) { return std::string(i.param); });

// An alarm interrupt on the pin: the square wave would silence it, so the
// run goes through the registers, says why, and leaves the pin alone.
TEST_F(SqwLine, AnEnabledAlarmInterruptKeepsThePin) {
    set_chip("2026-12-22T05:41:07Z", board_);
    for (const char *alarm : {"1", "2"}) {
        SCOPED_TRACE(alarm);
        ASSERT_EQ(tool({"alarm", "set", alarm, "every-minute", "--interrupt"}).exit_code, 0);
        const unsigned before = control_now();
        const Result r = tool({"--json", "--sqw-line", kWired, "compare"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\"edge\": \"i2c\"")) << r.out;
        EXPECT_TRUE(contains(r.err, std::string("alarm ") + alarm) && contains(r.err, "silence") &&
                    contains(r.err, kWired))
            << r.err;
        EXPECT_TRUE(control_writes().empty()) << transcript();
        EXPECT_LE(bus_lines().size(), 150U);
        EXPECT_EQ(control_now(), before);
        ASSERT_EQ(tool({"alarm", "disable", alarm}).exit_code, 0);
    }
}

// A line that cannot serve is an error naming it, exit 1, without falling
// back: one that does not exist, one another program holds, one the pin is
// not wired to. Only the unwired line got as far as the chip, and its
// control register is back as it was.
TEST_F(SqwLine, ALineThatCannotServeIsAnErrorNamingIt) {
    set_chip("2026-12-22T05:41:07Z", board_);
    const unsigned before = control_now();
    struct Case {
        const char *line;
        const char *hold; // a sysfs number exported first, or null
        const char *says;
        bool reaches_chip;
    };
    const std::vector<Case> cases = {
        {"RTC_SQW", nullptr, "no GPIO line RTC_SQW", false},
        {"gpiochip9:17", nullptr, "no GPIO line gpiochip9:17", false},
        {"gpiochip0:17", "17", "is busy", false},
        {"GPIO17", "17", "is busy", false},
        {kUnwired, nullptr, "not wired", true},
    };
    for (const Case &c : cases) {
        // The line is held by the host's shell exporting it through sysfs,
        // which cannot load a board built for another machine.
        if (c.hold != nullptr && BOARD_HOST_TOOLS == 0)
            continue;
        for (const char *command : {"hctosys", "compare", "systohc"}) {
            SCOPED_TRACE(std::string(c.line) + " " + command);
            clear_transcript();
            std::string program = std::string(DS3231CTL) + " --sqw-line " + c.line + " " + command;
            if (c.hold != nullptr)
                program = std::string("echo ") + c.hold + " > /sys/class/gpio/export && " + program;
            // On the board's time, ten times the host's: the unwired line's
            // 1.5 s wait for an edge is a tenth as long.
            std::vector<std::string> options{"--state",       file("chip.state"), "--transcript",
                                             file("bus.log"), "--time-scale",     "10"};
            options.insert(options.end(), board_.begin(), board_.end());
            const Result r =
                testsupport::run(testsupport::on_board(options, {"/bin/sh", "-c", program}));
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_TRUE(contains(r.err, c.line) && contains(r.err, c.says)) << r.err;
            EXPECT_TRUE(clock_requests(transcript_lines()).empty()) << transcript();
            if (!c.reaches_chip) {
                EXPECT_TRUE(control_writes().empty()) << transcript();
            }
            EXPECT_EQ(control_now(), before);
        }
    }
}

// Beside a kernel driver the control register is only read: the line
// serves once the pin gives 1 Hz, and until then the error says how.
TEST_F(SqwLine, BesideAKernelDriverTheControlRegisterIsOnlyRead) {
    set_chip("2026-12-22T05:41:07Z", board_);
    const std::vector<std::string> driver{"--kernel-driver"};
    clear_transcript();
    const Result refused = tool({"--sqw-line", kWired, "compare"}, {}, driver);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.err, "--force sqw 1hz") && contains(refused.err, kWired))
        << refused.err;
    EXPECT_TRUE(control_writes().empty()) << transcript();

    ASSERT_EQ(tool({"--force", "sqw", "1hz"}, {}, driver).exit_code, 0);
    clear_transcript();
    const Result r = tool({"--json", "--sqw-line", kWired, "compare"}, {}, driver);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\"edge\": \"sqw\"") && contains(r.out, "\"via\": \"rtc\""))
        << r.out;
    EXPECT_TRUE(control_writes().empty()) << transcript();
}

// Without a line the register path stays, with a quieter bus.
TEST_F(SqwLine, TheRegisterPathStaysWithinItsBusBudget) {
    ASSERT_EQ(ctl({"systohc"}).exit_code, 0);
    for (const char *command : {"compare", "hctosys"}) {
        SCOPED_TRACE(command);
        clear_transcript();
        const Result r = ctl({"--json", command});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\"edge\": \"i2c\"")) << r.out;
        EXPECT_LE(bus_lines().size(), 150U) << command;
    }
    // Found where the fine reads are, not by the coarse ones alone (16 ms
    // apart). Under qemu, which runs the ARM builds, the write and the
    // reads are each late by tens of milliseconds: there only a gross error
    // shows. The best of three runs: a run preempted on a loaded machine
    // is late once, where coarse reads alone would be off in every run.
    const double bound_ms =
        BOARD_HOST_TOOLS != 0 ? static_cast<double>(kEdgeBoundNs) / ns_per_ms : 250.0;
    double best_ms = 1e9;
    std::string seen;
    for (int i = 0; i < 3; ++i) {
        const Result c = ctl({"--json", "compare"});
        best_ms = std::min(best_ms, std::abs(number_after(c.out, "offset_ms")));
        seen += c.out;
    }
    EXPECT_LT(best_ms, bound_ms) << seen;
}

} // namespace
} // namespace ds3231ctl_e2e
