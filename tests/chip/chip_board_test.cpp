// The chip handle on the emulated board, through its launcher: coherent
// reads at speed beside the per-register ones, every alarm mode with its
// flag and the INT pin, lost power, and the oscillator's rate from the
// aging register and the board's drift; the C example from a first
// power-up to its alarm.
#include "board.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::run;

const std::string chip_probe = CHIP_PROBE;
const std::string bus_probe = BUS_PROBE;
const std::string alarm_clock = ALARM_CLOCK_EXAMPLE;

std::string on_board(const std::vector<std::string> &options, const std::string &probe,
                     const std::vector<std::string> &steps) {
    std::vector<std::string> program{probe};
    program.insert(program.end(), steps.begin(), steps.end());
    const auto r = run(testsupport::on_board(options, program), {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// The words after `head` on the output line that starts with it.
std::vector<std::string> fields(const std::string &out, const std::string &head) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head + " ", 0) != 0 && line != head)
            continue;
        std::istringstream words(line.substr(head.size()));
        std::vector<std::string> v;
        for (std::string w; words >> w;)
            v.push_back(w);
        return v;
    }
    return {};
}

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" (UTC), -1 when it does not parse.
long long seconds_of(const std::string &date, const std::string &time) {
    std::tm tm{};
    std::istringstream in(date + " " + time);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    return in.fail() ? -1 : static_cast<long long>(timegm(&tm));
}

TEST(ChipOnBoard, CoherentReadsNeverTearWhereRegisterByRegisterReadsDo) {
    // A chip second per microsecond of real time: a carry of the minutes
    // every few dozen reads, so many land between two register reads.
    const std::string out = on_board({"--speed", "1000000"}, chip_probe, {"coherence", "4000"});
    const auto coherent = fields(out, "coherent");
    const auto per_register = fields(out, "per-register");
    ASSERT_EQ(coherent.size(), 2U) << out;
    ASSERT_EQ(per_register.size(), 2U) << out;
    EXPECT_EQ(coherent[1], "0") << "a one-transaction read went back in time";
    EXPECT_GT(std::stoi(per_register[1]), 0)
        << "register-by-register reads across carries are expected to tear";
}

// The library's conversion waits on the board's conversion time: the
// whole conversion when it ends in time, -ETIMEDOUT after 400 ms (its own
// conversion's limit and one more's) when it does not, and -EINTR at once when the cancel descriptor is readable: in
// the wait for its own conversion (CONV written), or in the wait for the
// one still running (nothing written).
TEST(ChipOnBoard, ConversionsWaitTheirTimeAndTheCancelDescriptorEndsThem) {
    struct Case {
        const char *conv_ms;
        int plain_rc;
        long long plain_min_ms;
        const char *cancelled_wrote;
    };
    for (const Case c : {Case{"150", 0, 100, "1"}, Case{"1000", -ETIMEDOUT, 400, "0"}}) {
        SCOPED_TRACE(c.conv_ms);
        const std::string out = on_board({"--conv-ms", c.conv_ms}, chip_probe, {"convert"});
        const auto plain = fields(out, "plain");
        const auto cancelled = fields(out, "cancelled");
        ASSERT_EQ(plain.size(), 3U) << out;
        ASSERT_EQ(cancelled.size(), 3U) << out;
        EXPECT_EQ(std::stoi(plain[0]), c.plain_rc);
        EXPECT_EQ(plain[1], "1") << "CONV was written";
        EXPECT_GE(std::stoll(plain[2]), c.plain_min_ms);
        EXPECT_LT(std::stoll(plain[2]), 5000) << "a wait that hangs";
        EXPECT_EQ(std::stoi(cancelled[0]), -EINTR);
        EXPECT_EQ(cancelled[1], c.cancelled_wrote);
        EXPECT_LT(std::stoll(cancelled[2]), 5000);
    }
}

struct AlarmCase {
    const char *what;
    int alarm;
    int mode, day, hour, minute, second;
    const char *fires; // the time of the match, from 2026-05-31 23:59:57 (a Sunday)
};

void PrintTo(const AlarmCase &c, std::ostream *os) { *os << c.what; }

class AlarmOnBoard : public ::testing::TestWithParam<AlarmCase> {};

// Modes as in ds3231_chip.h: 0 every second, 1 every minute, 2 seconds,
// 3 minutes, 4 hours, 5 date, 6 weekday.
const AlarmCase alarm_cases[] = {
    {"alarm 1 every second", 1, 0, 0, 0, 0, 0, "2026-05-31 23:59:58"},
    {"alarm 1 seconds", 1, 2, 0, 0, 0, 59, "2026-05-31 23:59:59"},
    {"alarm 1 minutes", 1, 3, 0, 0, 0, 1, "2026-06-01 00:00:01"},
    {"alarm 1 hours", 1, 4, 0, 0, 0, 2, "2026-06-01 00:00:02"},
    {"alarm 1 date", 1, 5, 1, 0, 0, 1, "2026-06-01 00:00:01"},
    {"alarm 1 weekday", 1, 6, 1, 0, 0, 0, "2026-06-01 00:00:00"},
    {"alarm 2 every minute", 2, 1, 0, 0, 0, 0, "2026-06-01 00:00:00"},
    {"alarm 2 minutes", 2, 3, 0, 0, 1, 0, "2026-06-01 00:01:00"},
    {"alarm 2 hours", 2, 4, 0, 0, 0, 0, "2026-06-01 00:00:00"},
    {"alarm 2 date", 2, 5, 1, 0, 0, 0, "2026-06-01 00:00:00"},
    {"alarm 2 weekday", 2, 6, 1, 0, 0, 0, "2026-06-01 00:00:00"},
};

TEST_P(AlarmOnBoard, FiresAtItsSecondHoldsItsFlagAndPullsTheIntPinLow) {
    const AlarmCase &c = GetParam();
    const std::string pin = "21";
    // 50 ms of real time per chip second: polls see every second.
    const std::string out =
        on_board({"--speed", "20", "--int-gpio", pin}, chip_probe,
                 {"alarm", std::to_string(c.alarm), std::to_string(c.mode), std::to_string(c.day),
                  std::to_string(c.hour), std::to_string(c.minute), std::to_string(c.second),
                  "2026", "5", "31", "23", "59", "57", pin});
    const auto clear = fields(out, "clear");
    const auto fired = fields(out, "fired");
    ASSERT_EQ(fired.size(), 3U) << out;
    ASSERT_EQ(clear.size(), 3U) << out;
    const std::string fires(c.fires);
    const long long at = seconds_of(fires.substr(0, 10), fires.substr(11));
    // The last poll without the flag read its time before a second of the
    // match, the first poll with it read its time after one: a flag set a
    // second early or late shows on one side, whatever the scheduling.
    EXPECT_GE(seconds_of(fired[0], fired[1]), at) << out;
    if (clear[0] != "none") {
        EXPECT_LT(seconds_of(clear[0], clear[1]), at) << out;
        EXPECT_EQ(clear[2], "1") << "INT high before the match\n" << out;
    }
    EXPECT_EQ(fired[2], "0") << "INT low while the flag and its enable are set\n" << out;
    EXPECT_EQ(fields(out, "kept"), std::vector<std::string>{"1"}) << out;
    EXPECT_EQ(fields(out, "cleared"), (std::vector<std::string>{"0", "1"})) << out;
}

INSTANTIATE_TEST_SUITE_P(EveryMode, AlarmOnBoard, ::testing::ValuesIn(alarm_cases),
                         [](const auto &p) { return "mode" + std::to_string(p.index); });

// The INT/SQW pin as a line of /dev/gpiochip0: --int-gpio names it by its
// sysfs number, so on a chip numbered from 512 pin 533 is line 21.
TEST(ChipOnBoard, IntPinGivesAFallingEdgeWhenTheAlarmFiresAndARisingOneWhenItsFlagClears) {
    struct Case {
        const char *base, *pin, *line;
    };
    for (const Case &c : {Case{"0", "21", "21"}, Case{"512", "533", "21"}}) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << ", pin " << c.pin);
        // 50 ms of real time per chip second: the match comes 100 ms after
        // the time is set, the next one three seconds later.
        const std::string out =
            on_board({"--speed", "20", "--gpio-base", c.base, "--int-gpio", c.pin}, chip_probe,
                     {"edges", c.line});
        // A falling edge (INT is active low), after the match, with the flag
        // set; then a rising edge once the flag is written 0.
        std::istringstream lines(out);
        std::vector<std::vector<std::string>> got;
        for (std::string line; std::getline(lines, line);)
            got.push_back(fields(line, line.substr(0, line.find(' '))));
        ASSERT_EQ(got.size(), 5U) << out;
        EXPECT_EQ(got[0], std::vector<std::string>{"1"}) << "high before the alarm\n" << out;
        EXPECT_EQ(got[1], (std::vector<std::string>{"0", "2", c.line})) << out;
        ASSERT_EQ(got[2].size(), 3U) << out;
        EXPECT_GE(seconds_of(got[2][0], got[2][1]), seconds_of("2026-05-31", "23:59:59")) << out;
        EXPECT_EQ(got[2][2], "1") << out;
        EXPECT_EQ(got[3], (std::vector<std::string>{"0", "1", c.line})) << out;
        EXPECT_EQ(got[4], std::vector<std::string>{"1"}) << out;
    }
}

class StateFile : public ::testing::Test {
protected:
    std::string state() const { return dir_.file("chip"); }
    const testsupport::TempDir dir_{"chip-board"};
};

TEST_F(StateFile, PowerLossSetsOsfAndLeavesTheTimeBehindUntilItIsSet) {
    const std::vector<std::string> chip{"open", "0", "chip", "0"};
    const auto steps = [&](std::vector<std::string> more) {
        more.insert(more.begin(), chip.begin(), chip.end());
        return more;
    };
    // A new state file is the chip's first power-up.
    std::string out =
        on_board({"--state", state()}, bus_probe,
                 steps({"lost", "settime", "2026", "6", "1", "12", "0", "0", "lost"}));
    EXPECT_EQ(out, "open 0\nchip 0\nlost 0 1\nsettime 0\nlost 0 0\n");
    out = on_board({"--state", state()}, bus_probe, steps({"lost"}));
    EXPECT_EQ(out, "open 0\nchip 0\nlost 0 0\n") << "kept in the file";
    // An hour without supply: an hour behind, OSF set, once for the run.
    out =
        on_board({"--state", state(), "--power-loss", "3600"}, bus_probe, steps({"lost", "time"}));
    EXPECT_EQ(fields(out, "lost"), (std::vector<std::string>{"0", "1"})) << out;
    const auto t = fields(out, "time");
    ASSERT_EQ(t.size(), 4U) << out;
    EXPECT_EQ(t[1], "2026-06-01") << out;
    EXPECT_EQ(t[3].substr(0, 7), "11:00:0") << out; // the runs took seconds, not ten
    out = on_board({"--state", state()}, bus_probe,
                   steps({"lost", "settime", "2026", "6", "1", "12", "0", "0", "lost"}));
    EXPECT_EQ(out, "open 0\nchip 0\nlost 0 1\nsettime 0\nlost 0 0\n");
}

TEST_F(StateFile, AgingAndDriftMoveTheRateWithTheDataSheetsSign) {
    struct Case {
        int aging;         // applied by the last conversion
        const char *ppm;   // --drift-ppm
        double expect_ppm; // fast is positive
    };
    const Case cases[] = {
        {0, "0", 0}, {127, "0", -12.7}, {-128, "0", 12.8}, {0, "50", 50}, {100, "-30", -40},
    };
    constexpr long long span = 1'000'000; // seconds the chip was left alone
    const long long start = seconds_of("2026-01-01", "00:00:00");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "aging " << c.aging << ", drift " << c.ppm);
        const auto t0 = std::chrono::system_clock::now();
        const long long now_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        char aging_reg[3];
        std::snprintf(aging_reg, sizeof aging_reg, "%02x", static_cast<unsigned>(c.aging & 0xFF));
        std::ofstream(state()) << "emuboard-state 1\n"
                               << "regs 00 00 00 04 01 01 26 00 00 00 00 00 00 00 1c 00 "
                               << aging_reg << " 17 40\n"
                               << "pointer 0\nat_real_ns " << now_ns - span * 1'000'000'000
                               << "\nsubsecond_ns 0\nconversion_end_real_ns 0\n"
                               << "counted_seconds 0\naging_applied " << c.aging << "\n";
        const std::string out = on_board({"--state", state(), "--drift-ppm", c.ppm}, bus_probe,
                                         {"open", "0", "chip", "0", "time"});
        const double took =
            std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count();
        const auto t = fields(out, "time");
        ASSERT_EQ(t.size(), 4U) << out;
        const auto counted = static_cast<double>(seconds_of(t[1], t[3]) - start);
        const double expected = static_cast<double>(span) * (1 + c.expect_ppm * 1e-6);
        EXPECT_GE(counted, expected - 1) << out;
        EXPECT_LE(counted, expected + took + 1) << out;
    }
}

TEST_F(StateFile, TheExampleSetsALostClockThenWaitsForItsAlarm) {
    // A chip second per 100 ms: each poll of the example sees every second.
    const std::vector<std::string> board{"--state", state(), "--speed", "10"};
    for (const char *lost : {"yes", "no"}) {
        SCOPED_TRACE(std::string("lost power: ") + lost);
        const std::string out = on_board(board, alarm_clock, {"0", "3"});
        EXPECT_EQ(fields(out, "lost"), (std::vector<std::string>{"power:", lost})) << out;
        EXPECT_EQ(out.find("setting the chip from the system clock") != std::string::npos,
                  std::string(lost) == "yes")
            << out;
        const auto now = fields(out, "chip time");
        const auto at = fields(out, "alarm 1 at");
        const auto fired = fields(out, "alarm 1 fired, chip time");
        ASSERT_EQ(now.size(), 2U) << out;
        ASSERT_EQ(at.size(), 1U) << out;
        ASSERT_EQ(fired.size(), 2U) << out;
        const long long start = seconds_of(now[0], now[1]);
        EXPECT_EQ(seconds_of(now[0], at[0]) % 86400, (start + 3) % 86400) << out;
        const long long seen = seconds_of(fired[0], fired[1]);
        EXPECT_GE(seen, start + 3) << out;
        EXPECT_LE(seen, start + 5) << out;
    }
    // Control and status after it: alarm 1's enable and flag clear, OSF too.
    const auto regs = fields(
        on_board({"--state", state()}, bus_probe, {"open", "0", "select", "68", "xfer", "2", "0e"}),
        "xfer");
    ASSERT_EQ(regs.size(), 3U);
    EXPECT_EQ(std::stoul(regs[1], nullptr, 16) & 0x01U, 0U) << "A1IE left set";
    EXPECT_EQ(std::stoul(regs[2], nullptr, 16) & 0x81U, 0U) << "OSF or A1F left set";
}

TEST(ChipExample, ReportsAMissingChip) {
    const auto r = run(testsupport::on_board({"--no-chip"}, {alarm_clock, "0", "3"}), {},
                       std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("alarm_clock: read the lost-power flag: No such device or address"),
              std::string::npos)
        << r.err;
}

} // namespace
