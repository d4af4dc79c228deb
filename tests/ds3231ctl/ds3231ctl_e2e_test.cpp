// ds3231ctl on the emulated board, through its launcher: each command's text
// and JSON, exit statuses, the bus transactions it makes (and does not make
// on bad input), the lost-power flow, the system clock requests it makes,
// and the alignment of both directions against the transcript's times.
#include "board.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::Result;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::int64_t ns_per_ms = 1000000;
// Alignment bounds that catch a tool that does not align at all (up to a
// second off) without judging the figure itself (the benchmark does).
constexpr std::int64_t alignment_bound_ns = 50 * ns_per_ms;

// A chip of its own per test: a state file, a transcript, the launcher.
class Ctl : public ::testing::Test {
protected:
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string transcript() const { return read_file(file("bus.log")); }
    std::vector<std::string> transcript_lines() const { return lines_of(transcript()); }
    void clear_transcript() const { fs::remove(file("bus.log")); }

    // emuboard --state --transcript [board] -- ds3231ctl [args]
    Result ctl(const std::vector<std::string> &args, const std::vector<std::string> &board = {},
               const std::vector<std::string> &env = {},
               std::chrono::milliseconds deadline = 20s) const {
        std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                         file("bus.log"), "--transcript-times"};
        options.insert(options.end(), board.begin(), board.end());
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        return testsupport::run(testsupport::on_board(options, program), env, deadline);
    }

    // The same, started: for a test that signals it while it runs.
    testsupport::Child spawn(const std::vector<std::string> &args) const {
        const std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                               file("bus.log")};
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        return testsupport::Child::spawn(testsupport::on_board(options, program));
    }

    // Sets the chip and expects it to work.
    void set_chip(const std::string &time, const std::vector<std::string> &board = {}) const {
        const Result r = ctl({"set", time}, board);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    const testsupport::TempDir dir_{"ds3231ctl-e2e"};
};

// The transcript line without its leading "@SECONDS.NANOSECONDS ".
std::string body(const std::string &line) {
    return line.rfind('@', 0) == 0 ? line.substr(line.find(' ') + 1) : line;
}

std::int64_t stamp_of(const std::string &text) {
    long long sec = 0;
    long long nsec = 0;
    if (std::sscanf(text.c_str(), "@%lld.%9lld", &sec, &nsec) != 2)
        throw std::runtime_error("no time stamp in '" + text + "'");
    return sec * ns_per_s + nsec;
}

// Writes of the seven time registers: "W 68 00" and seven bytes.
std::vector<std::string> time_writes(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (body(l).rfind("W 68 00 ", 0) == 0 &&
            body(l).size() == std::string("W 68 00").size() + 21)
            out.push_back(l);
    return out;
}

std::vector<std::string> clock_requests(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const auto &l : lines)
        if (l.rfind("C ", 0) == 0)
            out.push_back(l);
    return out;
}

// Seconds since the epoch of the seven BCD time registers in a write line.
std::int64_t written_time(const std::string &line) {
    unsigned b[7] = {};
    const std::string w = body(line);
    if (std::sscanf(w.c_str(), "W 68 00 %x %x %x %x %x %x %x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6]) != 7)
        throw std::runtime_error("not a time write: " + line);
    const auto bcd = [](unsigned v) { return static_cast<int>((v >> 4) * 10 + (v & 0x0F)); };
    std::tm tm{};
    tm.tm_sec = bcd(b[0]);
    tm.tm_min = bcd(b[1]);
    tm.tm_hour = bcd(b[2] & 0x3F);
    tm.tm_mday = bcd(b[4]);
    tm.tm_mon = bcd(b[5] & 0x1F) - 1;
    tm.tm_year = 100 + bcd(b[6]) + ((b[5] & 0x80) != 0 ? 100 : 0);
    return static_cast<std::int64_t>(timegm(&tm));
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---- time ----------------------------------------------------------------

TEST_F(Ctl, SetIsOneWriteOfTheSevenRegistersAndShowReadsItBack) {
    const Result s = ctl({"set", "2026-12-22T05:41:07Z"});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.out, "2026-12-22T05:41:07Z\n");
    const auto writes = time_writes(transcript_lines());
    ASSERT_EQ(writes.size(), 1U) << transcript();
    // Register pointer, then seconds .. year; weekday 2 (a Tuesday), 24-hour mode.
    EXPECT_EQ(body(writes[0]), "W 68 00 07 41 05 02 22 12 26");

    const Result show = ctl({"show"});
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_TRUE(show.out == "2026-12-22T05:41:07Z\n" || show.out == "2026-12-22T05:41:08Z\n")
        << show.out;
    EXPECT_EQ(show.err, "");

    const Result json = ctl({"--json", "show"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_TRUE(json.out.rfind("{\"time\": \"2026-12-22T05:41:0", 0) == 0 &&
                contains(json.out, "Z\", \"lost_power\": false, \"via\": \"i2c\"}\n"))
        << json.out;

    const Result local = ctl({"--local", "show"}, {}, {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"});
    EXPECT_EQ(local.exit_code, 0);
    EXPECT_EQ(local.out.substr(0, 17), "2026-12-22T06:41:") << local.out;
    EXPECT_EQ(local.out.substr(19), "+01:00\n") << local.out;

    // Other forms of TIME: an offset, and seconds since the epoch.
    ASSERT_EQ(ctl({"set", "2100-03-01T00:59:59+01:00"}).out, "2100-02-28T23:59:59Z\n");
    EXPECT_EQ(body(time_writes(transcript_lines()).back()), "W 68 00 59 59 23 07 28 82 00");
    ASSERT_EQ(ctl({"set", "@946684800"}).out, "2000-01-01T00:00:00Z\n");
}

TEST_F(Ctl, BadInputChangesNothingAndTouchesNoBus) {
    set_chip("2026-12-22T05:41:07Z");
    clear_transcript();
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {{"set", "yesterday"}, "bad TIME 'yesterday'"},
        {{"set", "2200-01-01T00:00:00Z"}, "2000-2199"},
        {{"set", "2026-02-30T00:00:00Z"}, "no such day"},
        {{"alarm", "set", "2", "daily", "07:00:05"}, "alarm 2 has no seconds"},
        {{"alarm", "set", "1", "weekly", "8", "07:00"}, "weekday"},
        {{"aging", "200"}, "-128 to 127"},
        {{"sqw", "3hz"}, "bad square wave"},
        {{"frobnicate"}, "unknown command"},
        {{"--address", "0x99", "show"}, "bad address"},
        {{"temp", "--if-synced"}, "--if-synced belongs to the command systohc"},
    };
    for (const Case &c : cases) {
        const Result r = ctl(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args[0];
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Result json = ctl({"--json", "set", "2026-13-01T00:00:00Z"});
    EXPECT_EQ(json.exit_code, 2);
    EXPECT_TRUE(json.out.rfind("{\"error\": \"bad TIME", 0) == 0 &&
                contains(json.out, "\"errno\": " + std::to_string(EINVAL) + "}"))
        << json.out;
    EXPECT_EQ(transcript(), "") << "bad input reached the bus";
    EXPECT_EQ(ctl({"show"}).out.substr(0, 16), "2026-12-22T05:41");
}

TEST_F(Ctl, LostPowerShowExits3HctosysRefusesSystohcClears) {
    // A fresh chip has its oscillator-stop flag set.
    const Result fresh = ctl({"--json", "show"});
    EXPECT_EQ(fresh.exit_code, 3);
    EXPECT_TRUE(fresh.out.rfind("{\"time\": \"2000-01-01T00:00:0", 0) == 0 &&
                contains(fresh.out, "\"lost_power\": true"))
        << fresh.out;
    // A chip that was set, then stood without power for an hour: its time
    // is an hour behind, and flagged.
    set_chip("2026-12-22T05:41:07Z");
    const Result show = ctl({"--json", "show"}, {"--power-loss", "3600"});
    EXPECT_EQ(show.exit_code, 3);
    EXPECT_TRUE(show.out.rfind("{\"time\": \"2026-12-22T04:41:0", 0) == 0 &&
                contains(show.out, "\"lost_power\": true"))
        << show.out;
    EXPECT_TRUE(contains(show.err, "not valid") && contains(show.err, "ds3231ctl systohc"))
        << show.err;
    EXPECT_EQ(ctl({"compare"}).exit_code, 3);

    const Result refused = ctl({"hctosys"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_TRUE(contains(refused.err, "ds3231ctl systohc")) << refused.err;
    EXPECT_TRUE(clock_requests(transcript_lines()).empty()) << "the system clock was set";

    const Result systohc = ctl({"systohc"});
    EXPECT_EQ(systohc.exit_code, 0) << systohc.err;
    const Result again = ctl({"--json", "show"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "\"lost_power\": false")) << again.out;
    EXPECT_EQ(ctl({"hctosys"}).exit_code, 0);
    EXPECT_EQ(clock_requests(transcript_lines()).size(), 1U) << transcript();
}

TEST_F(Ctl, SystohcWritesAtTheSecondBoundaryAndHctosysSetsTheClockAtTheChipsEdge) {
    const Result w = ctl({"systohc"});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    const auto writes = time_writes(transcript_lines());
    ASSERT_EQ(writes.size(), 1U) << transcript();
    const std::int64_t written = written_time(writes[0]);
    const std::int64_t at = stamp_of(writes[0]);
    // The chip's second started when the write arrived: at the written
    // second's boundary of the host's clock, give or take the bound.
    EXPECT_GE(at - written * ns_per_s, 0);
    EXPECT_LT(at - written * ns_per_s, alignment_bound_ns) << writes[0];

    const auto start = Clock::now();
    const Result h = ctl({"--json", "hctosys"});
    const auto took = Clock::now() - start;
    ASSERT_EQ(h.exit_code, 0) << h.err;
    EXPECT_TRUE(contains(h.out, "\"via\": \"i2c\"")) << h.out;
    const auto requests = clock_requests(transcript_lines());
    ASSERT_EQ(requests.size(), 1U) << transcript();
    // "C clock_settime VALUE @HOST": the chip's time at HOST is the written
    // second plus what passed since the write.
    long long sec = 0;
    long long nsec = 0;
    ASSERT_EQ(std::sscanf(requests[0].c_str(), "C clock_settime %lld.%9lld", &sec, &nsec), 2)
        << requests[0];
    const std::int64_t host = stamp_of(requests[0].substr(requests[0].find('@')));
    const std::int64_t chip_then = written * ns_per_s + (host - at);
    const std::int64_t error = sec * ns_per_s + nsec - chip_then;
    EXPECT_LT(std::llabs(error), alignment_bound_ns) << requests[0];
    EXPECT_LT(took, 5s) << "hctosys waits at most about a second for the edge";
}

TEST_F(Ctl, SystohcIfSyncedAsksTheKernel) {
    set_chip("2026-12-22T05:41:07Z");
    clear_transcript();
    const Result no = ctl({"systohc", "--if-synced"}, {"--clock-sync", "unsynced"});
    EXPECT_EQ(no.exit_code, 0) << no.err;
    EXPECT_TRUE(contains(no.out, "not synchronized")) << no.out;
    const Result no_json = ctl({"--json", "systohc", "--if-synced"}, {"--clock-sync", "unsynced"});
    EXPECT_EQ(no_json.out, "{\"synchronized\": false, \"set\": false}\n");
    EXPECT_TRUE(time_writes(transcript_lines()).empty()) << transcript();

    const Result yes = ctl({"--json", "systohc", "--if-synced"}, {"--clock-sync", "synced"});
    EXPECT_EQ(yes.exit_code, 0) << yes.err;
    EXPECT_TRUE(yes.out.rfind("{\"synchronized\": true, \"set\": true, \"time\": \"", 0) == 0)
        << yes.out;
    EXPECT_EQ(time_writes(transcript_lines()).size(), 1U);
}

TEST_F(Ctl, CompareMeasuresOffsetAndDrift) {
    ASSERT_EQ(ctl({"systohc"}).exit_code, 0);
    const Result one = ctl({"--json", "compare"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    double offset = 1e9;
    ASSERT_EQ(std::sscanf(one.out.c_str(), "{\"offset_ms\": %lf", &offset), 1) << one.out;
    EXPECT_LT(std::abs(offset), 50.0) << one.out;

    // A chip 5000 ppm fast gains 5 ms a second, and the aging offset that
    // would slow it is as far as the register goes.
    const Result drift =
        ctl({"--json", "compare", "--count", "3", "--interval", "1"}, {"--drift-ppm", "5000"});
    ASSERT_EQ(drift.exit_code, 0) << drift.err;
    double ppm = 0;
    const auto at = drift.out.find("\"drift_ppm\": ");
    ASSERT_NE(at, std::string::npos) << drift.out;
    ASSERT_EQ(std::sscanf(drift.out.c_str() + at, "\"drift_ppm\": %lf", &ppm), 1);
    EXPECT_NEAR(ppm, 5000.0, 1500.0) << drift.out;
    EXPECT_TRUE(contains(drift.out, "\"suggested_aging\": 127")) << drift.out;
}

// ---- chip features -------------------------------------------------------

TEST_F(Ctl, StatusOutputsAgingAndTemperature) {
    set_chip("2026-12-22T05:41:07Z");
    const std::vector<std::string> board{"--temperature", "-7.25"};
    EXPECT_EQ(ctl({"32khz", "on"}, board).out, "on\n");
    EXPECT_EQ(ctl({"sqw", "1024hz", "--battery"}, board).out, "1024hz (on battery too)\n");
    EXPECT_EQ(ctl({"aging", "-3"}, board).out, "-3\n");
    EXPECT_EQ(ctl({"--json", "aging"}, board).out, "{\"aging\": -3}\n");
    EXPECT_EQ(ctl({"temp", "--convert"}, board).out, "-7.25 °C\n");
    EXPECT_EQ(ctl({"--json", "temp"}, board).out, "{\"temperature\": -7.25, \"via\": \"i2c\"}\n");

    const Result json = ctl({"--json", "status"}, board);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "{\"lost_power\": false, \"busy\": false, \"output_32khz\": true, "
                        "\"intcn\": false, \"square_wave\": \"1024hz\", "
                        "\"battery_square_wave\": true, \"aging\": -3, \"temperature\": -7.25, "
                        "\"alarm1\": {\"fired\": false, \"interrupt\": false, \"spec\": null}, "
                        "\"alarm2\": {\"fired\": false, \"interrupt\": false, \"spec\": null}}\n");
    const Result text = ctl({"status"}, board);
    for (const char *line : {"lost power (OSF):      no\n", "32 kHz output:         on\n",
                             "INTCN:                 0\n", "square wave:           1024hz\n",
                             "aging offset:          -3\n", "temperature:           -7.25 °C\n"})
        EXPECT_TRUE(contains(text.out, line)) << text.out;

    EXPECT_EQ(ctl({"sqw", "off"}).out, "off\n");
    EXPECT_EQ(ctl({"32khz", "off"}).out, "off\n");
    const Result after = ctl({"--json", "status"});
    EXPECT_TRUE(contains(after.out, "\"output_32khz\": false, \"intcn\": true, "
                                    "\"square_wave\": \"off\""))
        << after.out;
}

TEST_F(Ctl, AlarmsSetShowClearAndDisable) {
    set_chip("2026-12-22T05:41:07Z");
    const Result one =
        ctl({"--json", "alarm", "set", "1", "weekly", "3", "7:30:05", "--interrupt"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(
        one.out,
        "{\"alarm1\": {\"fired\": false, \"interrupt\": true, \"spec\": \"weekly 3 07:30:05\"}}\n");
    const Result two = ctl({"alarm", "set", "2", "every-minute"});
    EXPECT_EQ(two.out, "alarm 2: every-minute, interrupt off, not fired\n");
    EXPECT_EQ(ctl({"alarm", "set", "2", "monthly", "31", "23:59"}).out,
              "alarm 2: monthly 31 23:59, interrupt off, not fired\n");
    EXPECT_EQ(ctl({"alarm", "disable", "1"}).out,
              "alarm 1: weekly 3 07:30:05, interrupt off, not fired\n");
    const Result both = ctl({"alarm", "show"});
    EXPECT_EQ(both.out, "alarm 1: weekly 3 07:30:05, interrupt off, not fired\n"
                        "alarm 2: monthly 31 23:59, interrupt off, not fired\n");
    // Every second: fired a second later; clear takes the flag down (the
    // chip stands still for the clear, so it cannot fire again meanwhile).
    ASSERT_EQ(ctl({"alarm", "set", "1", "every-second"}).exit_code, 0);
    ::usleep(1200 * 1000);
    EXPECT_TRUE(contains(ctl({"alarm", "show", "1"}).out, "every-second, interrupt off, fired"));
    EXPECT_EQ(ctl({"--json", "alarm", "clear", "1"}, {"--speed", "0"}).out,
              "{\"alarm1\": {\"fired\": false, \"interrupt\": false, \"spec\": "
              "\"every-second\"}}\n");
}

TEST_F(Ctl, AlarmWaitReturnsWhenAFastChipReachesTheAlarmOrAtItsTimeout) {
    const std::vector<std::string> fast{"--speed", "20"};
    set_chip("2026-12-22T05:41:00Z", fast);
    // Thirty chip seconds ahead: a second and a half at this speed.
    ASSERT_EQ(ctl({"alarm", "set", "1", "every-minute", "30"}, fast).exit_code, 0);
    clear_transcript();
    const auto start = Clock::now();
    const Result r = ctl({"alarm", "wait", "1", "--timeout", "20"}, fast);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "alarm 1 fired: every-minute 30\n");
    EXPECT_LT(took, 10s) << "the wait did not follow the chip's pace";
    // Few transactions: the wait sleeps until the alarm is due instead of
    // polling (a poll every millisecond would make over a thousand).
    EXPECT_LT(transcript_lines().size(), 200U) << transcript();
    EXPECT_FALSE(contains(ctl({"alarm", "show", "1"}, fast).out, ", fired")) << "not cleared";

    // Hours away: the timeout ends the wait with status 1.
    ASSERT_EQ(ctl({"alarm", "set", "2", "daily", "23:00"}, fast).exit_code, 0);
    const auto late_start = Clock::now();
    const Result late = ctl({"--json", "alarm", "wait", "2", "--timeout", "0.5"}, fast);
    EXPECT_LT(Clock::now() - late_start, 5s);
    EXPECT_EQ(late.exit_code, 1);
    EXPECT_TRUE(contains(late.out, "did not fire within 0.500 s") &&
                contains(late.out, "\"errno\": " + std::to_string(ETIMEDOUT)))
        << late.out;
}

// ---- the kernel's RTC driver holding the address -------------------------

TEST_F(Ctl, TimeCommandsGoThroughTheKernelsRtcDevice) {
    const std::vector<std::string> driver{"--kernel-driver", "--temperature", "19.5"};
    const Result set = ctl({"--json", "set", "2026-12-22T05:41:07Z"}, driver);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "{\"time\": \"2026-12-22T05:41:07Z\", \"via\": \"rtc\"}\n");
    EXPECT_TRUE(contains(set.err, "rtc-ds1307") && contains(set.err, "/dev/rtc0")) << set.err;
    // The driver's write: the seven registers from the seconds on.
    EXPECT_EQ(time_writes(transcript_lines()).size(), 1U) << transcript();

    const Result show = ctl({"--json", "show"}, driver);
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_TRUE(show.out.rfind("{\"time\": \"2026-12-22T05:41:0", 0) == 0 &&
                contains(show.out, "\"lost_power\": false, \"via\": \"rtc\"}"))
        << show.out;
    EXPECT_EQ(ctl({"--json", "temp"}, driver).out, "{\"temperature\": 19.50, \"via\": \"rtc\"}\n");

    clear_transcript();
    ASSERT_EQ(ctl({"systohc"}, driver).exit_code, 0);
    const auto writes = time_writes(transcript_lines());
    ASSERT_EQ(writes.size(), 1U) << transcript();
    EXPECT_LT(stamp_of(writes[0]) - written_time(writes[0]) * ns_per_s, alignment_bound_ns);
    const Result cmp = ctl({"--json", "compare"}, driver);
    EXPECT_EQ(cmp.exit_code, 0) << cmp.err;
    EXPECT_TRUE(contains(cmp.out, "\"via\": \"rtc\"")) << cmp.out;
    const Result h = ctl({"--json", "hctosys"}, driver);
    EXPECT_EQ(h.exit_code, 0) << h.err;
    EXPECT_EQ(clock_requests(transcript_lines()).size(), 1U) << transcript();

    // A chip that lost power: the driver refuses its time, and so do we.
    const Result lost = ctl({"show"}, {"--kernel-driver", "--power-loss", "60"});
    EXPECT_EQ(lost.exit_code, 3);
    EXPECT_TRUE(contains(lost.err, "ds3231ctl systohc")) << lost.err;
    EXPECT_EQ(ctl({"hctosys"}, {"--kernel-driver"}).exit_code, 3);

    // --force takes the chip itself beside the driver.
    const Result forced = ctl({"--json", "--force", "show"}, {"--kernel-driver"});
    EXPECT_TRUE(contains(forced.out, "\"via\": \"i2c\"")) << forced.out;
    EXPECT_EQ(forced.exit_code, 3);
}

// A read of the kernel's RTC device that fails with EIO is a failure (exit
// 1), not a valid time and not a chip that lost power.
TEST_F(Ctl, AFailedReadOfTheKernelsRtcDeviceIsAFailure) {
    const std::vector<std::string> driver{"--kernel-driver"};
    set_chip("2026-12-22T05:41:07Z", driver);
    // The driver's read of the time starts with the status register: the
    // fault hits that transfer, and the time read after it works.
    clear_transcript();
    ASSERT_EQ(ctl({"show"}, driver).exit_code, 0);
    const auto lines = transcript_lines();
    std::size_t status_read = 0;
    while (status_read < lines.size() && body(lines[status_read]).rfind("W 68 0f ;", 0) != 0)
        ++status_read;
    ASSERT_LT(status_read, lines.size()) << transcript();
    const std::vector<std::string> board{
        "--kernel-driver", "--fault", "xfer-eio", "--fault-skip", std::to_string(status_read),
        "--fault-count", "1"};
    clear_transcript();
    for (const auto &args : {std::vector<std::string>{"show"}, std::vector<std::string>{"hctosys"},
                             std::vector<std::string>{"compare"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = ctl(args, board);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "/dev/rtc0 address 0x68") &&
                    contains(r.err, std::strerror(EIO)))
            << r.err;
    }
    EXPECT_TRUE(clock_requests(transcript_lines()).empty()) << "hctosys set the clock";
    const Result json = ctl({"--json", "show"}, board);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_TRUE(json.out.rfind("{\"error\": \"/dev/rtc0 address 0x68: ", 0) == 0 &&
                contains(json.out, "\"errno\": " + std::to_string(EIO) + "}\n"))
        << json.out;
}

// ---- signals -------------------------------------------------------------

// compare --count stopped by SIGINT or SIGTERM, its output in a pipe: what
// it measured is printed (the JSON complete), and the signal still ends it.
TEST_F(Ctl, AnInterruptedCompareStillPrintsWhatItMeasured) {
    ASSERT_EQ(ctl({"systohc"}).exit_code, 0);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        testsupport::Child text = spawn({"compare", "--count", "10", "--interval", "1"});
        ASSERT_TRUE(text.wait_for_stdout(" ms\n", 15s, 2)) << text.out() << text.err();
        text.send(sig);
        const Result t = text.wait(10s);
        EXPECT_FALSE(t.timed_out);
        EXPECT_EQ(t.term_signal, sig) << t.err;
        const auto lines = lines_of(t.out);
        int samples = 0;
        while (samples < static_cast<int>(lines.size()) &&
               lines[static_cast<std::size_t>(samples)].find(" ms") != std::string::npos)
            ++samples;
        EXPECT_GE(samples, 2) << t.out;
        EXPECT_LT(samples, 10) << t.out;
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(samples) + 2) << t.out;
        EXPECT_TRUE(lines[lines.size() - 2].rfind("drift: ", 0) == 0 &&
                    contains(lines[lines.size() - 2],
                             "(" + std::to_string(samples) + " samples)"))
            << t.out;
        EXPECT_EQ(lines.back().rfind("suggested aging offset: ", 0), 0U) << t.out;

        testsupport::Child json = spawn({"--json", "compare", "--count", "10", "--interval", "1"});
        std::this_thread::sleep_for(3500ms); // three samples or so; JSON comes at the end
        json.send(sig);
        const Result j = json.wait(10s);
        EXPECT_FALSE(j.timed_out);
        EXPECT_EQ(j.term_signal, sig) << j.err;
        EXPECT_EQ(j.out.rfind("{\"offset_ms\": ", 0), 0U) << j.out;
        EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << j.out;
        EXPECT_TRUE(contains(j.out, "\"drift_ppm\": ") &&
                    contains(j.out, "\"suggested_aging\": ") &&
                    j.out.ends_with(", \"via\": \"i2c\"}\n"))
            << j.out;
        int n = 0;
        const auto at = j.out.find("\"samples\": ");
        ASSERT_NE(at, std::string::npos) << j.out;
        ASSERT_EQ(std::sscanf(j.out.c_str() + at, "\"samples\": %d", &n), 1);
        EXPECT_GE(n, 2);
        EXPECT_LT(n, 10);
    }
}

// ---- errors --------------------------------------------------------------

TEST_F(Ctl, FailuresNameDeviceAddressErrnoAndFix) {
    struct Case {
        const char *name;
        std::vector<std::string> board;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no device",
         {"--fault", "open-enoent"},
         {"show"},
         {},
         {"/dev/i2c-0 address 0x68", std::strerror(ENOENT), "modprobe i2c-dev", "i2cdetect -l"}},
        {"no such bus",
         {},
         {"--bus", "4", "show"},
         {},
         {"/dev/i2c-4 address 0x68", std::strerror(ENOENT), "i2cdetect -l"}},
        {"permission",
         {"--fault", "open-eacces"},
         {"status"},
         {},
         {"/dev/i2c-0 address 0x68", std::strerror(EACCES), "i2c group"}},
        {"no chip",
         {"--no-chip"},
         {"show"},
         {},
         {"/dev/i2c-0 address 0x68", std::strerror(ENXIO), "wiring", "i2cdetect -y 0"}},
        {"no chip at the address",
         {},
         {"--address", "0x57", "show"},
         {},
         {"/dev/i2c-0 address 0x57", std::strerror(ENXIO), "i2cdetect -y 0"}},
        {"address from the environment",
         {},
         {"temp"},
         {"DS3231CTL_ADDRESS=0x50"},
         {"address 0x50", std::strerror(ENXIO)}},
        {"address busy, chip-only command",
         {"--fault", "slave-ebusy"},
         {"status"},
         {},
         {"address 0x68", std::strerror(EBUSY), "/unbind", "--force"}},
        {"address busy, chip-only command",
         {"--kernel-driver"},
         {"aging"},
         {},
         {"address 0x68", std::strerror(EBUSY), "rtc-ds1307",
          "echo 0-0068 | sudo tee /sys/bus/i2c/drivers/rtc-ds1307/unbind", "--force"}},
        {"address busy, no kernel RTC device",
         {"--fault", "slave-ebusy"},
         {"show"},
         {},
         {"address 0x68", std::strerror(EBUSY), "--force"}},
        {"transfer fails in a write",
         {"--fault", "xfer-eio"},
         {"set", "2026-12-22T05:41:07Z"},
         {},
         {"address 0x68", std::strerror(EIO), "may be wrong"}},
        {"an adapter without plain I2C",
         {"--smbus-only"},
         {"show"},
         {},
         {"/dev/i2c-0 address 0x68: the bus adapter cannot make plain I2C transfers",
          std::strerror(EOPNOTSUPP), "only SMBus"}},
        {"a device from the environment",
         {},
         {"show"},
         {"DS3231CTL_DEVICE=bogus"},
         {"bogus address 0x68", std::strerror(ENOENT),
          "The device bogus came from the environment (DS3231CTL_DEVICE)"}},
        {"a bus number from the environment",
         {},
         {"status"},
         {"DS3231CTL_DEVICE=7"},
         {"/dev/i2c-7 address 0x68", std::strerror(ENOENT), "(DS3231CTL_DEVICE)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = ctl(c.args, c.board, c.env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        for (const auto &part : c.expected)
            EXPECT_TRUE(contains(r.err, part)) << "no '" << part << "' in: " << r.err;
    }
    const Result json = ctl({"--json", "status"}, {"--fault", "open-enoent"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_TRUE(json.out.rfind("{\"error\": \"/dev/i2c-0 address 0x68: ", 0) == 0 &&
                contains(json.out, "\"errno\": " + std::to_string(ENOENT) + "}\n"))
        << json.out;
    // --force takes the address beside the kernel's driver.
    const Result forced = ctl({"--force", "status"}, {"--fault", "slave-ebusy"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    // The device from the command line is not blamed on the environment,
    // nor is an opened device "cannot open".
    const Result given = ctl({"--device", "bogus", "show"}, {}, {"DS3231CTL_DEVICE=/dev/i2c-0"});
    EXPECT_EQ(given.exit_code, 1);
    EXPECT_FALSE(contains(given.err, "environment")) << given.err;
    EXPECT_FALSE(contains(ctl({"show"}, {"--smbus-only"}).err, "cannot open")) << "smbus-only";
}

// A write that fails says what it may have left on the chip: only a failed
// time write speaks of the time.
TEST_F(Ctl, AFailedWriteSaysWhatItMayHaveLeft) {
    set_chip("2026-12-22T05:41:07Z");
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"alarm", "set", "1", "daily", "07:30"}, "The alarm may be half set now"},
        {{"alarm", "clear", "2"}, "The alarm's flag may still be set"},
        {{"alarm", "disable", "1"}, "The alarm's interrupt may not have changed"},
        {{"aging", "3"}, "The aging offset is unknown now"},
        {{"sqw", "1hz"}, "The INT/SQW pin's setting is unknown now"},
        {{"32khz", "on"}, "The 32 kHz output's setting is unknown now"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Result r = ctl(c.args, {"--fault", "xfer-eio"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, std::strerror(EIO))) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(contains(r.err, "time may be wrong")) << r.err;
    }
}

// The answer's form is the parser's: --json after `--` is a word, and a
// refused command line that holds --json is answered in JSON.
TEST_F(Ctl, JsonIsWhatTheParserSaw) {
    const Result word = ctl({"--", "--json"});
    EXPECT_EQ(word.exit_code, 2);
    EXPECT_EQ(word.out, "");
    EXPECT_TRUE(contains(word.err, "unknown command '--json'")) << word.err;
    const Result value = ctl({"--device", "--json", "show"});
    EXPECT_EQ(value.exit_code, 1);
    EXPECT_EQ(value.out, "");
    EXPECT_TRUE(contains(value.err, "--json address 0x68")) << value.err;
    const Result refused = ctl({"set", "yesterday", "--json"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(refused.out.rfind("{\"error\": \"bad TIME 'yesterday'", 0) == 0) << refused.out;
    EXPECT_EQ(refused.err, "");
}

TEST_F(Ctl, DeviceFromTheEnvironmentAndTheCommandLine) {
    const std::vector<std::string> bus3{"--bus", "3"};
    EXPECT_EQ(ctl({"set", "2026-12-22T05:41:07Z"}, bus3, {"DS3231CTL_DEVICE=/dev/i2c-3"}).exit_code,
              0);
    EXPECT_EQ(ctl({"show"}, bus3, {"DS3231CTL_DEVICE=3"}).exit_code, 0);
    const Result wins =
        ctl({"--device", "/dev/i2c-3", "show"}, bus3, {"DS3231CTL_DEVICE=/dev/i2c-9"});
    EXPECT_EQ(wins.exit_code, 0) << wins.err;
    const Result env_only = ctl({"show"}, bus3, {"DS3231CTL_DEVICE=/dev/i2c-9"});
    EXPECT_EQ(env_only.exit_code, 1);
    EXPECT_TRUE(contains(env_only.err, "/dev/i2c-9 address 0x68")) << env_only.err;
}

TEST_F(Ctl, HelpListsEveryCommandAndVersionAnswers) {
    const Result help = ctl({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char *cmd :
         {"show", "set TIME", "systohc", "hctosys", "compare", "status", "temp", "alarm show",
          "alarm set", "alarm clear", "alarm disable", "alarm wait", "aging", "sqw", "32khz"})
        EXPECT_TRUE(contains(help.out, "  " + std::string(cmd))) << cmd;
    const Result version = ctl({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "ds3231ctl " DS3231CTL_VERSION "\n");
    EXPECT_EQ(transcript(), "") << "help and version touch no bus";
}

} // namespace
