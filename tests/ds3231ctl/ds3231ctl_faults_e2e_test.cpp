// ds3231ctl on the emulated board when things go wrong or stand in the
// way: a kernel driver holding the address, failures of the device, the bus
// and the chip and what their messages say, and signals during compare.
#include "ctl_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ds3231ctl_e2e;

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

// metrics under the kernel's driver: what its RTC device and hwmon file
// give, the chip up (exit 0), and none of the gauges only the registers
// give; through a stopped oscillator no offset, the chip still up.
TEST_F(Ctl, MetricsGoThroughTheKernelsRtcDevice) {
    const std::vector<std::string> driver{"--kernel-driver", "--temperature", "19.5"};
    ASSERT_EQ(ctl({"systohc"}, driver).exit_code, 0);
    const std::string d = "{device=\"/dev/i2c-0\"} ";
    const auto value = [&](const std::string &text, const std::string &name) {
        for (const std::string &line : lines_of(text))
            if (line.rfind(name + d, 0) == 0)
                return std::stod(line.substr(name.size() + d.size()));
        return std::nan("");
    };
    const Result r = ctl({"metrics"}, driver);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(value(r.out, "ds3231_up"), 1) << r.out;
    EXPECT_EQ(value(r.out, "ds3231_temperature_celsius"), 19.5) << r.out;
    EXPECT_EQ(value(r.out, "ds3231_oscillator_stopped"), 0) << r.out;
    EXPECT_LT(std::abs(value(r.out, "ds3231_offset_seconds")), 1.0) << r.out;
    EXPECT_FALSE(contains(r.out, "ds3231_aging_offset")) << r.out;
    EXPECT_FALSE(contains(r.out, "ds3231_alarm_fired")) << r.out;
    EXPECT_TRUE(contains(r.err, "/dev/rtc0")) << r.err;

    const Result lost = ctl({"metrics"}, {"--kernel-driver", "--power-loss", "60"});
    EXPECT_EQ(lost.exit_code, 0) << lost.err;
    EXPECT_EQ(value(lost.out, "ds3231_up"), 1) << lost.out;
    EXPECT_EQ(value(lost.out, "ds3231_oscillator_stopped"), 1) << lost.out;
    EXPECT_FALSE(contains(lost.out, "ds3231_offset_seconds")) << lost.out;

    // The driver's read of the status fails: the chip is down, exit 1.
    clear_transcript();
    ASSERT_EQ(ctl({"metrics"}, driver).exit_code, 0);
    const auto lines = transcript_lines();
    std::size_t status_read = 0;
    while (status_read < lines.size() && body(lines[status_read]).rfind("W 68 0f ;", 0) != 0)
        ++status_read;
    ASSERT_LT(status_read, lines.size()) << transcript();
    const Result failed =
        ctl({"metrics"}, {"--kernel-driver", "--fault", "xfer-eio", "--fault-skip",
                          std::to_string(status_read), "--fault-count", "1"});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_EQ(value(failed.out, "ds3231_up"), 0) << failed.out;
    EXPECT_TRUE(contains(failed.err, "/dev/rtc0 address 0x68") &&
                contains(failed.err, std::strerror(EIO)))
        << failed.err;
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
        "--kernel-driver",           "--fault",       "xfer-eio", "--fault-skip",
        std::to_string(status_read), "--fault-count", "1"};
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
// On the board's time, ten times the host's: a sample every two board
// seconds or so, and far more asked for than come before the signal.
TEST_F(Ctl, AnInterruptedCompareStillPrintsWhatItMeasured) {
    const std::vector<std::string> board{"--time-scale", "10"};
    const std::vector<std::string> compare{"compare", "--count", "100", "--interval", "1"};
    std::vector<std::string> json_compare{"--json"};
    json_compare.insert(json_compare.end(), compare.begin(), compare.end());
    ASSERT_EQ(ctl({"systohc"}).exit_code, 0);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        testsupport::Child text = spawn(compare, board);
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
        EXPECT_LT(samples, 100) << t.out;
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(samples) + 2) << t.out;
        EXPECT_TRUE(lines[lines.size() - 2].rfind("drift: ", 0) == 0 &&
                    contains(lines[lines.size() - 2], "(" + std::to_string(samples) + " samples)"))
            << t.out;
        EXPECT_EQ(lines.back().rfind("suggested aging offset: ", 0), 0U) << t.out;

        testsupport::Child json = spawn(json_compare, board);
        // 20 board seconds: ten samples or so, two at least on a loaded
        // machine or under a sanitizer (JSON comes at the end, so there is
        // nothing to wait for).
        std::this_thread::sleep_for(2s);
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
        EXPECT_LT(n, 100);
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
          "echo 0-0068 | sudo tee /sys/bus/i2c/devices/0-0068/driver/unbind", "--force"}},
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

// A write whose follow-up failed says the value was written; one that
// reached nothing says nothing changed.
TEST_F(Ctl, AFailedWriteTellsWrittenFromUnchanged) {
    set_chip("2026-12-22T05:41:07Z");
    // The offset is written, its conversion outlasts the chip's longest.
    const Result aging = ctl({"aging", "3"}, {"--conv-ms", "1000"});
    EXPECT_EQ(aging.exit_code, 1);
    EXPECT_TRUE(contains(aging.err, "The aging offset is written")) << aging.err;
    EXPECT_FALSE(contains(aging.err, "unknown")) << aging.err;
    const Result now = ctl({"aging"});
    EXPECT_EQ(now.exit_code, 0) << now.err;
    EXPECT_EQ(now.out, "3\n");
    // No chip answers: nothing was written.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"set", "2030-01-01T00:00:00Z"},
          std::vector<std::string>{"aging", "4"}}) {
        const Result r = ctl(args, {"--no-chip"});
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_TRUE(contains(r.err, "Nothing on the chip was changed")) << r.err;
        EXPECT_FALSE(contains(r.err, "may be wrong")) << r.err;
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

} // namespace
