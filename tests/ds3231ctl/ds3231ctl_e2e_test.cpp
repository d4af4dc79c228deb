// ds3231ctl on the emulated board, through its launcher: each command's text
// and JSON, exit statuses, the bus transactions it makes (and does not make
// on bad input), the lost-power flow, the system clock requests it makes,
// and the alignment of both directions against the transcript's times
// (failures, the kernel's driver and signals: ds3231ctl_faults_e2e_test.cpp).
#include "ctl_fixture.h"
#include "zone_guard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ds3231ctl_e2e;

// ---- time ----------------------------------------------------------------

TEST_F(Ctl, SetIsOneWriteOfTheSevenRegistersAndShowReadsItBack) {
    // Each ctl call is a run of its own, so whatever a later command reads back must have been
    // kept by the emulated chip.
    const Result s = ctl({"set", "2026-12-22T05:41:07Z"});
    ASSERT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(s.out, "2026-12-22T05:41:07Z\n");
    const auto writes = time_writes(transcript_lines());
    ASSERT_EQ(writes.size(), 1U) << transcript();
    // Register pointer, then seconds .. year; weekday 2 (a Tuesday), 24-hour mode.
    EXPECT_EQ(body(writes[0]), "W 68 00 07 41 05 02 22 12 26");

    const Result show = ctl({"show"});
    EXPECT_EQ(show.exit_code, 0) << show.err;
    // The chip keeps running between the two commands, so one tick past the written second is
    // accepted.
    EXPECT_TRUE(show.out == "2026-12-22T05:41:07Z\n" || show.out == "2026-12-22T05:41:08Z\n")
        << show.out;
    EXPECT_EQ(show.err, "");

    const Result json = ctl({"--json", "show"});
    EXPECT_EQ(json.exit_code, 0);
    // The last digit of the seconds is left out of the prefix: the chip was set to :07 and may
    // have reached :08 or :09 by this third command.
    EXPECT_TRUE(json.out.rfind("{\"time\": \"2026-12-22T05:41:0", 0) == 0 &&
                contains(json.out, "Z\", \"lost_power\": false, \"via\": \"i2c\"}\n"))
        << json.out;

    // The zone is given as a POSIX rule, so the test needs no zone database. December falls
    // outside the summer period, so 05:41 UTC reads 06:41 with +01:00.
    const Result local = ctl({"--local", "show"}, {}, {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"});
    EXPECT_EQ(local.exit_code, 0);
    // The first 17 characters end at the colon after the minutes. The two digits of the seconds at
    // positions 17 and 18 are skipped, and the offset starts at 19.
    EXPECT_EQ(local.out.substr(0, 17), "2026-12-22T06:41:") << local.out;
    EXPECT_EQ(local.out.substr(19), "+01:00\n") << local.out;

    // Other forms of TIME: an offset, and seconds since the epoch.
    ASSERT_EQ(ctl({"set", "2100-03-01T00:59:59+01:00"}).out, "2100-02-28T23:59:59Z\n");
    // An hour back from 1 March 2100 is 28 February, because 2100 is no leap year. The registers
    // are BCD: weekday 07 is a Sunday, and month 82 is February with the century bit 0x80 set,
    // which together with year 00 means 2100.
    EXPECT_EQ(body(time_writes(transcript_lines()).back()), "W 68 00 59 59 23 07 28 82 00");
    ASSERT_EQ(ctl({"set", "@946684800"}).out, "2000-01-01T00:00:00Z\n");
}

TEST_F(Ctl, BadInputChangesNothingAndTouchesNoBus) {
    // A known valid time is stored first so that the last check can show it survived. The
    // transcript is cleared afterwards, or this write would count as bus traffic of the bad
    // commands.
    set_chip("2026-12-22T05:41:07Z");
    clear_transcript();
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    };
    // The cases mix errors of syntax, range, calendar and option use. 2026-02-30 has the right
    // form but no such day exists, and --if-synced is a real option given to the wrong command.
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
        // Status 2 is for a refused command line; the tests expect 1 for a failing device and 3
        // for a chip whose time is not valid.
        EXPECT_EQ(r.exit_code, 2) << c.args[0];
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // With --json the error goes to stdout as an object, whereas the loop above expects text on
    // stderr and an empty stdout.
    const Result json = ctl({"--json", "set", "2026-13-01T00:00:00Z"});
    EXPECT_EQ(json.exit_code, 2);
    EXPECT_TRUE(json.out.rfind("{\"error\": \"bad TIME", 0) == 0 &&
                contains(json.out, "\"errno\": " + std::to_string(EINVAL) + "}"))
        << json.out;
    // This has to come before the show below, which makes bus transactions itself.
    EXPECT_EQ(transcript(), "") << "bad input reached the bus";
    // Only the part down to the minute is compared, as the seconds have moved on since :07.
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
    // The option is given to this run alone. The stop flag stays set in the chip, so the compare
    // and hctosys runs below still meet it without the option.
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
    // A refusal has to come before any request to set the clock, so the exit status alone would
    // not be enough.
    EXPECT_TRUE(clock_requests(transcript_lines()).empty()) << "the system clock was set";

    // Writing the time is what makes the chip valid again; the show after it must find the flag
    // down and exit 0.
    const Result systohc = ctl({"systohc"});
    EXPECT_EQ(systohc.exit_code, 0) << systohc.err;
    const Result again = ctl({"--json", "show"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "\"lost_power\": false")) << again.out;
    EXPECT_EQ(ctl({"hctosys"}).exit_code, 0);
    // The transcript was not cleared in this test, so the count of one covers both hctosys runs:
    // none from the refused one, one from this.
    EXPECT_EQ(clock_requests(transcript_lines()).size(), 1U) << transcript();
}

TEST_F(Ctl, SystohcWritesAtTheSecondBoundaryAndHctosysSetsTheClockAtTheChipsEdge) {
    // A bus that takes its time, whose clock the adapter shows: the write
    // starts that early.
    const Result w = ctl({"--json", "systohc"},
                         {"--bus-khz", "100", "--gpio-dir", testsupport::make_gpio_dir(file("g"))});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    const auto writes = time_writes(transcript_lines());
    ASSERT_EQ(writes.size(), 1U) << transcript();
    const std::int64_t written = written_time(writes[0]);
    const std::int64_t at = stamp_of(writes[0]);
    // The chip's second started when the write arrived: after the written
    // second's boundary of the host's clock, and before the write returned
    // as the tool says (a loaded machine delays it).
    const auto where = w.out.find("\"write_ms\": ");
    ASSERT_NE(where, std::string::npos) << w.out;
    const double write_ms = std::strtod(w.out.c_str() + where + 12, nullptr);
    EXPECT_GE(at - written * ns_per_s, 0);
    EXPECT_LE(static_cast<double>(at - written * ns_per_s), write_ms * ns_per_ms) << w.out;
    EXPECT_LT(at - written * ns_per_s, alignment_bound_ns) << writes[0];

    const auto start = Clock::now();
    const Result h = ctl({"--json", "hctosys"});
    const auto took = Clock::now() - start;
    ASSERT_EQ(h.exit_code, 0) << h.err;
    EXPECT_TRUE(contains(h.out, "\"via\": \"i2c\"")) << h.out;
    const auto requests = clock_requests(transcript_lines());
    ASSERT_EQ(requests.size(), 1U) << transcript();
    // Stepped by the offset measured at the edge (ADJ_SETOFFSET): the
    // system clock then reads the chip's time, the written second plus
    // what passed since the write.
    EXPECT_TRUE(contains(h.out, "\"step\": \"setoffset\"")) << h.out;
    ASSERT_EQ(requests[0].rfind("C clock_adjtime ", 0), 0U) << requests[0];
    const std::int64_t host = stamp_of(requests[0].substr(requests[0].find('@')));
    const std::int64_t chip_then = written * ns_per_s + (host - at);
    const std::int64_t error = host + requested_ahead_ns(requests[0]) - chip_then;
    EXPECT_LT(std::llabs(error), alignment_bound_ns) << requests[0];
    EXPECT_LT(took, 5s) << "hctosys waits at most about a second for the edge";
}

// The write starts early by the bus's time up to the seconds byte, at the
// clock the adapter shows (the board's --bus-khz), --bus-khz or
// DS3231CTL_BUS_KHZ, else 100 kHz: on the board's instantaneous bus that
// default lands the chip's second 270 µs early. The chip's second (the
// transcript's moment of the write) lies from the boundary plus the board's
// bus time less the lead the tool reports to the boundary plus write_ms.
TEST_F(Ctl, SystohcStartsTheWriteEarlyByTheBusTimeOfItsSecondsByte) {
    struct Case {
        const char *what;
        const char *board_khz;
        std::int64_t board_ns; // the board's bus time to the seconds byte
        std::vector<std::string> args, env;
        double bus_khz;
        const char *from;
        std::int64_t lead_ns;
    } const cases[] = {
        {"the adapter's 100 kHz", "100", 270'000, {}, {}, 100, "sysfs", 270'000},
        {"the adapter's 400 kHz", "400", 67'500, {}, {}, 400, "sysfs", 67'500},
        {"no clock shown: 100 kHz", "0", 0, {}, {}, 100, "default", 270'000},
        {"--bus-khz 0: no lead", "100", 270'000, {"--bus-khz", "0"}, {}, 0, "option", 0},
        {"the setting over the adapter's",
         "400",
         67'500,
         {},
         {"DS3231CTL_BUS_KHZ=100"},
         100,
         "DS3231CTL_BUS_KHZ",
         270'000},
        {"the option over the setting",
         "400",
         67'500,
         {"--bus-khz", "400"},
         {"DS3231CTL_BUS_KHZ=100"},
         400,
         "option",
         67'500},
    };
    const std::string gpio = testsupport::make_gpio_dir(file("g"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_transcript();
        std::vector<std::string> args{"--json", "systohc"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result w = ctl(args, {"--bus-khz", c.board_khz, "--gpio-dir", gpio}, c.env);
        ASSERT_EQ(w.exit_code, 0) << w.err;
        EXPECT_NEAR(number_after(w.out, "bus_khz"), c.bus_khz, 1e-9) << w.out;
        EXPECT_TRUE(contains(w.out, std::string("\"bus_khz_from\": \"") + c.from + "\"")) << w.out;
        EXPECT_NEAR(number_after(w.out, "lead_ms") * ns_per_ms, static_cast<double>(c.lead_ns), 1)
            << w.out;
        const auto writes = time_writes(transcript_lines());
        ASSERT_EQ(writes.size(), 1U) << transcript();
        const std::int64_t off = stamp_of(writes[0]) - written_time(writes[0]) * ns_per_s;
        EXPECT_GE(off, c.board_ns - c.lead_ns) << writes[0];
        EXPECT_LE(static_cast<double>(off), number_after(w.out, "write_ms") * ns_per_ms) << w.out;
        EXPECT_LT(off, alignment_bound_ns) << writes[0];
    }
}

// Where the kernel lacks the relative step, hctosys says so and sets the
// clock to the chip's time instead.
TEST_F(Ctl, HctosysSetsTheTimeWhereTheKernelCannotStepByAnOffset) {
    const Result w = ctl({"systohc"});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    const auto writes = time_writes(transcript_lines());
    ASSERT_EQ(writes.size(), 1U) << transcript();
    const std::int64_t written = written_time(writes[0]);
    const std::int64_t at = stamp_of(writes[0]);
    clear_transcript();
    // The shim goes in front of the board's preload.
    const std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                           file("bus.log"), "--transcript-times"};
    const Result h = testsupport::run(
        testsupport::on_board(options, {"sh", "-c", "LD_PRELOAD=\"$0:$LD_PRELOAD\" exec \"$@\"",
                                        NO_STEP_SHIM, DS3231CTL, "--json", "hctosys"}),
        run_env(), 20s);
    ASSERT_EQ(h.exit_code, 0) << h.err;
    EXPECT_TRUE(contains(h.out, "\"step\": \"settime\"")) << h.out;
    EXPECT_TRUE(contains(h.err, "does not step the clock by an offset")) << h.err;
    const auto requests = clock_requests(transcript_lines());
    ASSERT_EQ(requests.size(), 1U) << transcript();
    ASSERT_EQ(requests[0].rfind("C clock_settime ", 0), 0U) << requests[0];
    const std::int64_t host = stamp_of(requests[0].substr(requests[0].find('@')));
    const std::int64_t error =
        host + requested_ahead_ns(requests[0]) - (written * ns_per_s + (host - at));
    EXPECT_LT(std::llabs(error), alignment_bound_ns) << requests[0];
}

TEST_F(Ctl, SystohcIfSyncedAsksTheKernel) {
    set_chip("2026-12-22T05:41:07Z");
    clear_transcript();
    const Result no = ctl({"systohc", "--if-synced"}, {"--clock-sync", "unsynced"});
    // An unsynchronized clock is a reason to skip the write, not a failure, so the status stays 0
    // and only the output tells that nothing was set.
    EXPECT_EQ(no.exit_code, 0) << no.err;
    EXPECT_TRUE(contains(no.out, "not synchronized")) << no.out;
    const Result no_json = ctl({"--json", "systohc", "--if-synced"}, {"--clock-sync", "unsynced"});
    EXPECT_EQ(no_json.out, "{\"synchronized\": false, \"set\": false}\n");
    // Only writes of the time are looked for. The one made by set_chip was cleared above, so both
    // skipped runs must have added none.
    EXPECT_TRUE(time_writes(transcript_lines()).empty()) << transcript();

    const Result yes = ctl({"--json", "systohc", "--if-synced"}, {"--clock-sync", "synced"});
    EXPECT_EQ(yes.exit_code, 0) << yes.err;
    EXPECT_TRUE(yes.out.rfind("{\"synchronized\": true, \"set\": true, \"time\": \"", 0) == 0)
        << yes.out;
    EXPECT_EQ(time_writes(transcript_lines()).size(), 1U);
}

TEST_F(Ctl, CompareMeasuresOffsetAndDrift) {
    const Result set = ctl({"--json", "systohc"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    const auto where = set.out.find("\"write_ms\": ");
    ASSERT_NE(where, std::string::npos) << set.out;
    const double write_ms = std::strtod(set.out.c_str() + where + 12, nullptr);
    const Result one = ctl({"--json", "compare"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    double offset = 1e9;
    ASSERT_EQ(std::sscanf(one.out.c_str(), "{\"offset_ms\": %lf", &offset), 1) << one.out;
    // The chip's second began up to write_ms after the system's (a loaded
    // machine delays the write: 57 ms was seen); compare's own edge adds
    // less than the alignment bound.
    EXPECT_LT(offset, 0.0 + alignment_bound_ns / ns_per_ms) << one.out;
    EXPECT_GT(offset, -write_ms - alignment_bound_ns / ns_per_ms) << set.out << one.out;

    // A chip 5000 ppm fast gains 5 ms a second, and the aging offset that
    // would slow it is as far as the register goes. Five samples: a loaded
    // machine may have one left out as read late, and a drift from two has
    // no uncertainty, which suggests nothing. On the board's time, ten times
    // the host's (what the host's latency adds, ten times over, stays tens
    // of ppm, natively and under qemu).
    const Result drift = ctl({"--json", "compare", "--count", "5", "--interval", "1"},
                             {"--drift-ppm", "5000", "--time-scale", "10"});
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
    // The temperature is an option of the emulated board for one run, so it is passed again each
    // time. The value covers both a negative reading and a quarter of a degree.
    const std::vector<std::string> board{"--temperature", "-7.25"};
    EXPECT_EQ(ctl({"32khz", "on"}, board).out, "on\n");
    EXPECT_EQ(ctl({"sqw", "1024hz", "--battery"}, board).out, "1024hz (on battery too)\n");
    EXPECT_EQ(ctl({"aging", "-3"}, board).out, "-3\n");
    EXPECT_EQ(ctl({"--json", "aging"}, board).out, "{\"aging\": -3}\n");
    EXPECT_EQ(ctl({"temp", "--convert"}, board).out, "-7.25 °C\n");
    EXPECT_EQ(ctl({"--json", "temp"}, board).out, "{\"temperature\": -7.25, \"via\": \"i2c\"}\n");

    const Result json = ctl({"--json", "status"}, board);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // The whole object is compared, so a changed key, order or number format fails here. The
    // switches and the aging offset come from the separate commands above, and an alarm nobody has
    // set has a null spec.
    EXPECT_EQ(json.out, "{\"lost_power\": false, \"busy\": false, \"output_32khz\": true, "
                        "\"intcn\": false, \"square_wave\": \"1024hz\", "
                        "\"battery_square_wave\": true, \"aging\": -3, \"temperature\": -7.25, "
                        "\"alarm1\": {\"fired\": false, \"interrupt\": false, \"spec\": null}, "
                        "\"alarm2\": {\"fired\": false, \"interrupt\": false, \"spec\": null}}\n");
    const Result text = ctl({"status"}, board);
    // The text form is checked line by line, so other lines may stand between these.
    for (const char *line : {"lost power (OSF):      no\n", "32 kHz output:         on\n",
                             "INTCN:                 0\n", "square wave:           1024hz\n",
                             "aging offset:          -3\n", "temperature:           -7.25 °C\n"})
        EXPECT_TRUE(contains(text.out, line)) << text.out;

    EXPECT_EQ(ctl({"sqw", "off"}).out, "off\n");
    EXPECT_EQ(ctl({"32khz", "off"}).out, "off\n");
    const Result after = ctl({"--json", "status"});
    // Turning the square wave off sets INTCN to true again; it was false while the 1024 Hz wave
    // was selected.
    EXPECT_TRUE(contains(after.out, "\"output_32khz\": false, \"intcn\": true, "
                                    "\"square_wave\": \"off\""))
        << after.out;
}

// ctest (its presets) points the tool's default state folder at one that
// cannot be made (beneath /dev/null), so a run that escaped the fixture's
// scratch folder reads no record and writes none, and a measurement says so
// loudly; the host's /var/lib/ds3231ctl is never the default under ctest.
TEST_F(Ctl, UnderCtestTheDefaultStateFolderIsNotTheHosts) {
    const char *const dir = std::getenv("DS3231CTL_STATE_DIR");
    ASSERT_NE(dir, nullptr) << "run the tests through ctest --preset NAME: its presets point "
                               "DS3231CTL_STATE_DIR away from the host's state folder";
    ASSERT_NE(fs::path(dir).lexically_normal(), fs::path("/var/lib/ds3231ctl"));
    ASSERT_FALSE(fs::exists(dir)) << dir << " exists: remove it";

    set_chip("@" + std::to_string(std::time(nullptr)));
    // The environment the test itself got, not the fixture's scratch folder:
    // two sets of the chip, each of which notes itself in the record where
    // there is one.
    for (const char *command : {"systohc", "set"}) {
        std::vector<std::string> program{DS3231CTL, command};
        if (std::string_view(command) == "set")
            program.emplace_back("@" + std::to_string(std::time(nullptr)));
        const Result r = testsupport::run(
            testsupport::on_board({"--state", file("chip.state"), "--clock-sync", "synced"},
                                  program),
            {}, 40s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.err, std::string(dir))) << command << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir)) << command;
    }
}

TEST_F(Ctl, AlarmsSetShowClearAndDisable) {
    set_chip("2026-12-22T05:41:07Z");
    // The hour is given with one digit and must come back as 07, since the answer uses the normal
    // form of the spec.
    const Result one =
        ctl({"--json", "alarm", "set", "1", "weekly", "3", "7:30:05", "--interrupt"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(
        one.out,
        "{\"alarm1\": {\"fired\": false, \"interrupt\": true, \"spec\": \"weekly 3 07:30:05\"}}\n");
    const Result two = ctl({"alarm", "set", "2", "every-minute"});
    EXPECT_EQ(two.out, "alarm 2: every-minute, interrupt off, not fired\n");
    // Setting an alarm again replaces its earlier spec; nothing of every-minute may remain.
    EXPECT_EQ(ctl({"alarm", "set", "2", "monthly", "31", "23:59"}).out,
              "alarm 2: monthly 31 23:59, interrupt off, not fired\n");
    // Disabling takes away only the interrupt. The spec stays, as the show below confirms for both
    // alarms.
    EXPECT_EQ(ctl({"alarm", "disable", "1"}).out,
              "alarm 1: weekly 3 07:30:05, interrupt off, not fired\n");
    const Result both = ctl({"alarm", "show"});
    EXPECT_EQ(both.out, "alarm 1: weekly 3 07:30:05, interrupt off, not fired\n"
                        "alarm 2: monthly 31 23:59, interrupt off, not fired\n");
    // Every second: fired a second later; clear takes the flag down (the
    // chip stands still for the clear, so it cannot fire again meanwhile).
    ASSERT_EQ(ctl({"alarm", "set", "1", "every-second"}).exit_code, 0);
    ::usleep(1200 * 1000);
    // The pause of 1.2 s before this is longer than the one second between two matches, so the
    // flag must be up by now.
    EXPECT_TRUE(contains(ctl({"alarm", "show", "1"}).out, "every-second, interrupt off, fired"));
    EXPECT_EQ(ctl({"--json", "alarm", "clear", "1"}, {"--speed", "0"}).out,
              "{\"alarm1\": {\"fired\": false, \"interrupt\": false, \"spec\": "
              "\"every-second\"}}\n");
}

// Local times with TZ in the tool's environment (Central Europe): --local
// alarms are converted into the chip's time (UTC) at the offset of their
// next match after the chip's present time, an offset in the SPEC fixes
// it, and a time the clocks skip or pass twice there, or a monthly alarm
// whose date would move, is refused with nothing written.
TEST_F(Ctl, LocalAlarmsAreStoredInTheChipsTime) {
    const std::vector<std::string> zone{std::string("TZ=") + ds3231ctl_test::central_europe};
    struct Case {
        const char *chip; // the chip's time when the alarm is set
        std::vector<std::string> args;
        const char *shown; // alarm show's spec; null: refused
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"2026-12-22T05:41:07Z",
         {"--local", "alarm", "set", "1", "daily", "07:30"},
         "daily 06:30:00",
         ""},
        {"2026-12-22T05:41:07Z",
         {"alarm", "set", "1", "daily", "07:30", "--local"},
         "daily 06:30:00",
         ""},
        {"2026-07-01T10:00:00Z",
         {"--local", "alarm", "set", "1", "daily", "07:30"},
         "daily 05:30:00",
         ""},
        {"2026-12-22T05:41:07Z",
         {"--local", "alarm", "set", "2", "weekly", "1", "00:30"},
         "weekly 7 23:30",
         ""},
        {"2026-12-22T05:41:07Z",
         {"--local", "alarm", "set", "1", "hourly", "15"},
         "hourly 15:00",
         ""},
        {"2026-12-22T05:41:07Z",
         {"--local", "alarm", "set", "1", "every-minute", "30"},
         "every-minute 30",
         ""},
        {"2026-12-22T05:41:07Z",
         {"alarm", "set", "1", "daily", "07:30+05:30"},
         "daily 02:00:00",
         ""},
        {"2026-12-22T05:41:07Z",
         {"--local", "alarm", "set", "1", "daily", "07:30Z"},
         "daily 07:30:00",
         ""},
        {"2026-12-22T05:41:07Z", {"alarm", "set", "1", "daily", "07:30"}, "daily 07:30:00", ""},
        {"2026-03-28T12:00:00Z",
         {"--local", "alarm", "set", "1", "daily", "02:30"},
         nullptr,
         "comes next on 2026-03-29, where the local time does not exist"},
        {"2026-03-28T12:00:00Z",
         {"--local", "alarm", "set", "1", "daily", "02:30+01:00"},
         "daily 01:30:00",
         ""},
        {"2026-10-24T12:00:00Z",
         {"--local", "alarm", "set", "2", "daily", "02:30"},
         nullptr,
         "daily 02:30+02:00 or daily 02:30+01:00"},
        {"2026-10-24T12:00:00Z",
         {"--local", "alarm", "set", "1", "hourly", "30"},
         "hourly 30:00",
         ""},
        {"2026-12-22T05:41:07Z",
         {"--local", "alarm", "set", "1", "monthly", "1", "00:30"},
         nullptr,
         "another date"},
        {"2026-12-22T05:41:07Z", {"alarm", "set", "1", "daily", "07:30+1"}, nullptr, "offset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " at " + c.chip);
        set_chip(c.chip);
        ASSERT_EQ(ctl({"alarm", "set", "1", "every-second"}).exit_code, 0);
        ASSERT_EQ(ctl({"alarm", "set", "2", "every-minute"}).exit_code, 0);
        clear_transcript();
        const Result r = ctl(c.args, {"--speed", "0"}, zone);
        if (c.shown == nullptr) {
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
            for (const std::string &line : transcript_lines()) // reads only
                EXPECT_TRUE(body(line).rfind("W ", 0) != 0 || contains(line, "; R ")) << line;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const int alarm = c.args[c.args[0] == "--local" ? 3 : 2] == "1" ? 1 : 2;
        EXPECT_TRUE(contains(r.out, "alarm " + std::to_string(alarm) + ": " + c.shown + ","))
            << r.out;
    }
}

// set --local: a local time the clocks skip or pass twice needs its offset.
TEST_F(Ctl, SetRefusesALocalTimeThatIsNotOneMoment) {
    const std::vector<std::string> zone{std::string("TZ=") + ds3231ctl_test::central_europe};
    set_chip("2026-12-22T05:41:07Z");
    clear_transcript();
    for (const char *t : {"2026-03-29T02:30:00", "2026-10-25T02:30:00"}) {
        const Result r = ctl({"--local", "set", t}, {}, zone);
        EXPECT_EQ(r.exit_code, 2) << t;
        EXPECT_TRUE(contains(r.err, "give it with an offset")) << r.err;
    }
    EXPECT_TRUE(transcript().empty()) << transcript();
    ASSERT_EQ(
        ctl({"--local", "set", "2026-10-25T02:30:00+01:00"}, {"--speed", "0"}, zone).exit_code, 0);
    EXPECT_EQ(ctl({"show"}, {"--speed", "0"}).out, "2026-10-25T01:30:00Z\n");
}

TEST_F(Ctl, AlarmWaitReturnsWhenAFastChipReachesTheAlarmOrAtItsTimeout) {
    // Every run that should see the fast chip gets this option, or the chip's pace would change
    // between the steps.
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
    // The alarm is due after 30 / 20 = 1.5 s, while the timeout is 20 s; a return within 10 s
    // therefore came from the alarm.
    EXPECT_LT(took, 10s) << "the wait did not follow the chip's pace";
    // Few transactions: the wait sleeps until the alarm is due instead of
    // polling (a poll every millisecond would make over a thousand).
    EXPECT_LT(transcript_lines().size(), 200U) << transcript();
    // The wait must clear the flag it reports. The comma matters: ", not fired" does not contain
    // ", fired". The next match is 60 chip seconds on, or 3 s at this speed.
    EXPECT_FALSE(contains(ctl({"alarm", "show", "1"}, fast).out, ", fired")) << "not cleared";

    // Hours away: the timeout ends the wait with status 1.
    ASSERT_EQ(ctl({"alarm", "set", "2", "daily", "23:00"}, fast).exit_code, 0);
    const auto late_start = Clock::now();
    // From about 05:41 to 23:00 is over 17 chip hours, still some 52 minutes at twenty times the
    // speed, so half a second cannot reach the alarm.
    const Result late = ctl({"--json", "alarm", "wait", "2", "--timeout", "0.5"}, fast);
    EXPECT_LT(Clock::now() - late_start, 5s);
    EXPECT_EQ(late.exit_code, 1);
    EXPECT_TRUE(contains(late.out, "did not fire within 0.500 s") &&
                contains(late.out, "\"errno\": " + std::to_string(ETIMEDOUT)))
        << late.out;
}

TEST_F(Ctl, DeviceFromTheEnvironmentAndTheCommandLine) {
    const std::vector<std::string> bus3{"--bus", "3"};
    EXPECT_EQ(ctl({"set", "2026-12-22T05:41:07Z"}, bus3, {"DS3231CTL_DEVICE=/dev/i2c-3"}).exit_code,
              0);
    // A bare bus number is accepted as well as a path. The set before it also makes the chip's
    // time valid; otherwise show would exit 3.
    EXPECT_EQ(ctl({"show"}, bus3, {"DS3231CTL_DEVICE=3"}).exit_code, 0);
    // The environment names a bus the board does not have, so success proves that the command line
    // took precedence.
    const Result wins =
        ctl({"--device", "/dev/i2c-3", "show"}, bus3, {"DS3231CTL_DEVICE=/dev/i2c-9"});
    EXPECT_EQ(wins.exit_code, 0) << wins.err;
    // The counterpart: without --device the same environment value is used and fails, so the run
    // above did not pass by ignoring the variable.
    const Result env_only = ctl({"show"}, bus3, {"DS3231CTL_DEVICE=/dev/i2c-9"});
    EXPECT_EQ(env_only.exit_code, 1);
    EXPECT_TRUE(contains(env_only.err, "/dev/i2c-9 address 0x68")) << env_only.err;
}

TEST_F(Ctl, HelpListsEveryCommandAndVersionAnswers) {
    const Result help = ctl({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The two leading spaces tie each name to an indented entry of the list, so a mention within a
    // sentence does not count.
    for (const char *cmd :
         {"show", "set TIME", "systohc", "hctosys", "compare", "status", "temp", "alarm show",
          "alarm set", "alarm clear", "alarm disable", "alarm wait", "aging", "sqw", "32khz"})
        EXPECT_TRUE(contains(help.out, "  " + std::string(cmd))) << cmd;
    const Result version = ctl({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version is a string literal from the build, joined to its neighbours by the
    // preprocessor's and compiler's normal literal concatenation.
    EXPECT_EQ(version.out, "ds3231ctl " DS3231CTL_VERSION "\n");
    EXPECT_EQ(transcript(), "") << "help and version touch no bus";
}

// Output that standard output does not take is lost: exit 1 and a message
// on standard error, never 0 in silence; a failure keeps its own status, and
// a run with nothing for standard output is not one.
TEST_F(Ctl, OutputThatStandardOutputDoesNotTakeIsAFailure) {
    set_chip("2026-12-22T05:41:07Z");
    const auto to_full = [&](const std::vector<std::string> &args) {
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
        for (const std::string &a : testsupport::on_board({"--state", file("chip.state")}, program))
            argv.push_back(a);
        return testsupport::run(argv, {}, 20s);
    };
    const std::string lost = "cannot write standard output: " + std::string(std::strerror(ENOSPC));
    const std::vector<std::vector<std::string>> writers{
        {"status"},  {"show"}, {"--json", "show"}, {"--json", "status"},
        {"metrics"}, {"temp"}, {"--help"},         {"--version"}};
    for (const auto &args : writers) {
        SCOPED_TRACE(args.back());
        const Result r = to_full(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(contains(r.err, lost)) << r.err;
    }
    const Result usage = to_full({"--json", "show", "--bogus"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_TRUE(contains(usage.err, lost)) << usage.err;
    const Result quiet = to_full({"metrics", "--output", file("ds3231.prom")});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

} // namespace
