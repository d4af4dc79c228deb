// ds3231ctl keep, the board's timekeeper, on the board's own time: what it
// measures and writes while the system clock is synchronized, what it
// leaves alone while not, and what a signal or a kill leaves behind.
#include "ctl_fixture.h"
#include "ds3231_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

using json = nlohmann::json;

constexpr const char *kLine = "gpiochip0:17";
// Natively the board's edges are exact; under qemu its reads of the
// host's clocks come late at random, and it runs a quarter as fast.
constexpr bool kExactEdges = BOARD_HOST_TOOLS != 0;
constexpr const char *kScale = kExactEdges ? "100" : "25";
// A stated 95 % interval may be missed; twice its half-width still
// catches a wrong sign or scale.
constexpr double kCoverage = 2.0;

// How often `part` occurs in `text`.
int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class Keep : public Ctl {
protected:
    void SetUp() override {
        fs::create_directory(lock_dir());
        // Every run in this test (the fixture's, the keeper) takes it there.
        ::setenv("DS3231CTL_LOCK_DIR", lock_dir().c_str(), 1);
    }
    std::string lock_dir() const { return file("lock"); }
    std::string record_file() const { return state_dir() + "/calibration.json"; }

    // The board with the square wave on line 17, on its own time.
    static std::vector<std::string> board(const char *sync, const char *ppm = "0") {
        return {"--int-gpio",   "17", "--time-scale", kScale,
                "--clock-sync", sync, "--drift-ppm",  ppm};
    }

    // The keeper on the board, started.
    testsupport::Child keep(const std::vector<std::string> &board_options,
                            const std::vector<std::string> &args = {},
                            const std::vector<std::string> &env = {}) const {
        std::vector<std::string> options{"--state", file("chip.state"), "--transcript",
                                         file("bus.log")};
        options.insert(options.end(), board_options.begin(), board_options.end());
        std::vector<std::string> program{DS3231CTL, "--sqw-line", kLine, "keep"};
        program.insert(program.end(), args.begin(), args.end());
        return testsupport::Child::spawn(testsupport::on_board(options, program), run_env(env));
    }

    // One start of the board's time for several launches, so that their
    // processes share one time line (the launcher keeps a given one).
    static std::string shared_epoch() { return shared_epoch(nullptr); }
    // The same, and the board's system time at that start (s).
    static std::string shared_epoch(double *start_s) {
        const auto ns = [](clockid_t id) {
            timespec t{};
            ::clock_gettime(id, &t);
            return static_cast<long long>(t.tv_sec) * ns_per_s + t.tv_nsec;
        };
        const long long real = ns(CLOCK_REALTIME);
        if (start_s != nullptr)
            *start_s = static_cast<double>(real) / ns_per_s;
        return "EMUBOARD_EPOCH=" + std::to_string(ns(CLOCK_MONOTONIC)) + " " +
               std::to_string(real) + " " + std::to_string(ns(CLOCK_BOOTTIME));
    }

    // The record, once `done` holds for it (null after `limit` without).
    template <typename Done>
    json record_when(Done done, std::chrono::seconds limit = std::chrono::seconds(40)) const {
        for (auto until = Clock::now() + limit; Clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            const json j = json::parse(read_file(record_file()), nullptr, false);
            if (!j.is_discarded() && done(j))
                return j;
        }
        return nullptr;
    }

    // Whether the metrics file `path` holds `line` within 20 s.
    static bool metrics_when(const std::string &path, const std::string &line) {
        for (auto until = Clock::now() + 20s; Clock::now() < until;
             std::this_thread::sleep_for(20ms))
            if (contains(read_file(path), line))
                return true;
        return false;
    }

    // The chip set `ahead` seconds ahead of the host's clock.
    void set_ahead(int ahead) const {
        set_chip("@" + std::to_string(std::time(nullptr) + ahead));
        clear_transcript();
    }

    // The values written to the control register, in order.
    std::vector<std::string> control_writes() const {
        std::vector<std::string> out;
        for (const std::string &line : transcript_lines())
            if (body(line).rfind("W 68 0e ", 0) == 0 && !contains(line, ";"))
                out.push_back(body(line).substr(8));
        return out;
    }
};

// Synchronized: the chip's drift over the stretch it follows goes into the
// record, one entry that grows; SIGTERM ends it as the signal would, with
// the control register put back as it found it. With --no-trim the aging
// offset stays, past the span that a trim of this drift needs.
TEST_F(Keep, MeasuresTheDriftIntoTheRecordAndPutsTheControlRegisterBack) {
    set_ahead(0);
    testsupport::Child k = keep(board("synced", "3"), {"--max-offset-ms", "200", "--no-trim"});
    ASSERT_TRUE(k.wait_for_stderr("measuring the chip's drift", 20s)) << k.err();
    // 400 board seconds of edges: a few host seconds.
    const json rec = record_when([](const json &j) {
        return j.contains("measurements") && !j["measurements"].empty() &&
               j["measurements"].back().value("duration_s", 0.0) >= 400;
    });
    ASSERT_FALSE(rec.is_null()) << read_file(record_file()) << k.err();
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    const json &m = rec["measurements"];
    ASSERT_EQ(m.size(), 1U) << rec.dump(); // one stretch, its entry replaced as it grew
    const double u = m[0].value("uncertainty_ppm", -1.0);
    EXPECT_GT(u, 0) << rec.dump();
    EXPECT_NEAR(m[0].value("drift_ppm", 1e9), 3.0, kCoverage * u) << rec.dump();
    EXPECT_EQ(m[0].value("edge", ""), "sqw");
    EXPECT_EQ(m[0].value("aging", 99), 0);
    // The pin switched to 1 Hz, then back to what it was (INTCN, 0x1c).
    const std::vector<std::string> writes = control_writes();
    ASSERT_GE(writes.size(), 2U) << transcript();
    EXPECT_EQ(writes.front(), "00");
    EXPECT_EQ(writes.back(), "1c");
    for (const std::string &line : transcript_lines()) // no aging write
        EXPECT_FALSE(body(line).rfind("W 68 10 ", 0) == 0 && !contains(line, ";")) << line;
    // At most three transactions per edge (the time read, the registers
    // watched for other writers, and now and then the record's readings).
    const std::vector<std::string> lines = transcript_lines();
    const auto edges = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return body(l).rfind("W 68 00 ; R 68 7", 0) == 0;
    });
    EXPECT_GE(edges, 300) << transcript();
    EXPECT_LE(static_cast<double>(lines.size()), 3.0 * static_cast<double>(edges));
}

// A chip seconds off is rewritten at the system clock's second boundary,
// once while it runs (and a last time at SIGTERM), noted in the record as
// keep's write; afterwards it agrees with the system clock within what a
// write at a boundary reaches.
TEST_F(Keep, RewritesAChipThatIsOffTheSystemClock) {
    set_ahead(3);
    testsupport::Child k = keep(board("synced"), {"--max-offset-ms", "200"});
    ASSERT_TRUE(k.wait_for_stderr("its time was rewritten", 20s)) << k.err();
    const json rec = record_when([](const json &j) { return j.contains("set"); });
    ASSERT_FALSE(rec.is_null()) << k.err();
    EXPECT_EQ(rec["set"].value("by", ""), "keep");
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_EQ(count_of(r.err, "its time was rewritten"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "written a last time"), 1) << r.err;
    EXPECT_EQ(time_writes(transcript_lines()).size(), 2U) << r.err;
    const Result c = ctl({"--json", "--sqw-line", kLine, "compare"}, board("synced"));
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const json j = json::parse(c.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.out;
    // Put right: no longer the 3 s it was. The write's own lateness is
    // scaled with the board's time (a loaded host's 4 ms are 400 ms here),
    // so the bound tells a rewrite from none, not its precision.
    EXPECT_LT(std::abs(j.value("offset_ms", 1e9)), 1500) << c.out;
}

// SIGTERM (a shutdown): while synchronized a last write of the chip's
// time, even within the bound, before the control register is put back;
// while not, the chip's time is left as it is. The signal ends it either
// way.
TEST_F(Keep, SigtermWritesTheChipALastTimeOnlyWhileSynchronized) {
    struct Case {
        const char *sync;
        const char *running; // its line once it runs
        bool written;
    };
    for (const Case &c : {Case{"synced", "measuring the chip's drift", true},
                          Case{"unsynced", "not synchronized: nothing measured", false}}) {
        set_ahead(3);
        testsupport::Child k = keep(board(c.sync), {"--max-offset-ms", "5000"});
        ASSERT_TRUE(k.wait_for_stderr(c.running, 20s)) << k.err();
        std::this_thread::sleep_for(300ms); // 30 board seconds, nothing written
        ASSERT_EQ(time_writes(transcript_lines()), std::vector<std::string>{}) << c.sync;
        k.send(SIGTERM);
        const Result r = k.wait(20s);
        EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
        const std::vector<std::string> lines = transcript_lines();
        const std::vector<std::string> writes = time_writes(lines);
        ASSERT_EQ(writes.size(), c.written ? 1U : 0U) << c.sync << "\n" << r.err;
        // The control register put back last, after the time write.
        const auto last_control = std::find_if(lines.rbegin(), lines.rend(), [](const auto &l) {
            return body(l).rfind("W 68 0e ", 0) == 0;
        });
        ASSERT_NE(last_control, lines.rend()) << c.sync;
        EXPECT_EQ(body(*last_control), "W 68 0e 1c") << c.sync;
        if (c.written) {
            EXPECT_LT(std::find(lines.begin(), lines.end(), writes.back()), last_control.base())
                << transcript();
            const json rec = json::parse(read_file(record_file()), nullptr, false);
            ASSERT_TRUE(rec.is_object()) << read_file(record_file());
            EXPECT_EQ(rec["set"].value("by", ""), "keep") << rec.dump();
        }
        const Result cmp = ctl({"--json", "--sqw-line", kLine, "compare"}, board("synced"));
        ASSERT_EQ(cmp.exit_code, 0) << cmp.err;
        const json j = json::parse(cmp.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << cmp.out;
        // Written: no longer the 3 s it was (the bound as in the rewrite's
        // test); left alone: still what set_ahead gave it, 2 to 3 s ahead
        // (a whole second 3 s on from the host's, less the set's own time).
        const double off_ms = j.value("offset_ms", 1e9);
        if (c.written) {
            EXPECT_LT(std::abs(off_ms), 1500) << cmp.out;
        } else {
            EXPECT_GT(off_ms, 1500) << cmp.out;
            EXPECT_LT(off_ms, 3100) << cmp.out;
        }
    }
}

// Not synchronized: no time written however far off the chip is, nothing
// measured against the system clock; the stderr line says why.
TEST_F(Keep, WritesAndMeasuresNothingWhileTheSystemClockIsNotSynchronized) {
    set_ahead(3);
    testsupport::Child k = keep(board("unsynced", "3"));
    ASSERT_TRUE(k.wait_for_stderr("not synchronized: nothing measured", 20s)) << k.err();
    // 500 board seconds: a synchronized run has rewritten and measured by then.
    std::this_thread::sleep_for(kExactEdges ? 5s : 20s);
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_EQ(time_writes(transcript_lines()), std::vector<std::string>{}) << r.err;
    const json rec = json::parse(read_file(record_file()), nullptr, false);
    if (!rec.is_discarded()) {
        EXPECT_EQ(rec.value("measurements", json::array()).size(), 0U) << rec.dump();
        EXPECT_FALSE(rec.contains("set")) << rec.dump();
    }
}

// It holds the chip's lock for its life: a set beside it is refused (75);
// killed, it leaves the lock free and the record whole.
TEST_F(Keep, HoldsTheLockAndAKillLeavesTheRecordWholeAndTheLockFree) {
    set_ahead(0);
    testsupport::Child k = keep(board("synced", "3"), {"--max-offset-ms", "200"});
    ASSERT_TRUE(k.wait_for_stderr("measuring the chip's drift", 20s)) << k.err();
    const Result refused = ctl({"--wait", "0", "set", "2027-01-01T00:00:00Z"});
    EXPECT_EQ(refused.exit_code, 75) << refused.err;
    EXPECT_TRUE(contains(refused.err, "keep --max-offset-ms 200 (pid ")) << refused.err;
    ASSERT_FALSE(record_when([](const json &j) {
                     return j.contains("measurements") && !j["measurements"].empty();
                 }).is_null())
        << k.err();
    k.send(SIGKILL);
    (void)k.wait(20s);
    const json rec = json::parse(read_file(record_file()), nullptr, false);
    EXPECT_FALSE(rec.is_discarded()) << read_file(record_file());
    const Result after = ctl({"--wait", "0", "set", "2027-01-01T00:00:00Z"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
}

// Other programs' writes (ones that do not take the chip's lock: another
// lock folder): an aging offset and a time it did not write are each said
// once, counted in the metrics file the keeper writes from its own state
// (down once it ends), the measurement restarts at the new offset, and
// the time is put right at once. Every launch on one time line, as
// programs on one board.
// Without --metrics-output the file is ds3231.prom in the folder that
// DS3231CTL_METRICS_DIR names, as its unit (and the hourly unit) has it.
TEST_F(Keep, WritesItsMetricsIntoTheMetricsFolderOfTheEnvironment) {
    set_ahead(0);
    fs::create_directory(file("metrics"));
    testsupport::Child k = keep(board("synced", "3"), {"--metrics-interval", "1"},
                                {"DS3231CTL_METRICS_DIR=" + file("metrics")});
    EXPECT_TRUE(metrics_when(file("metrics") + "/ds3231.prom",
                             "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n"))
        << k.err();
}

// SIGHUP reads the settings again from the defaults file (a scratch one
// here) and applies them at once, saying what changed (an option of the
// command line stays, as the settings' own test shows); a bad or missing
// file keeps what was. It ends nothing.
TEST_F(Keep, SighupReadsTheDefaultsFileAgainAndAppliesIt) {
    set_ahead(3);
    fs::create_directory(file("metrics"));
    const std::string config = file("ds3231ctl.defaults");
    const std::string prom = file("metrics") + "/ds3231.prom";
    std::ofstream(config) << "# nothing yet\n";
    testsupport::Child k =
        keep(board("synced"), {"--config", config},
             {"DS3231CTL_KEEP_MAX_OFFSET_MS=5000", "DS3231CTL_KEEP_METRICS_INTERVAL=30"});
    ASSERT_TRUE(k.wait_for_stderr("measuring the chip's drift", 20s)) << k.err();
    std::this_thread::sleep_for(500ms); // 50 board seconds: the chip 3 s off is left alone
    EXPECT_FALSE(contains(k.err(), "rewritten")) << k.err();
    std::ofstream(config) << "DS3231CTL_METRICS_DIR=" << file("metrics") << "\n"
                          << "DS3231CTL_KEEP_METRICS_INTERVAL=1\n"
                          << "DS3231CTL_KEEP_MAX_OFFSET_MS=200\n";
    k.send(SIGHUP);
    ASSERT_TRUE(k.wait_for_stderr("keep: SIGHUP: read " + config +
                                      ": max offset 5000 -> 200 ms, metrics (none) -> " + prom +
                                      ", metrics interval 30 -> 1 s\n",
                                  20s))
        << k.err();
    ASSERT_TRUE(k.wait_for_stderr("its time was rewritten", 20s)) << k.err();
    ASSERT_TRUE(metrics_when(prom, "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n")) << k.err();

    std::ofstream(config) << "DS3231CTL_KEEP_METRICS_INTERVAL=soon\n";
    k.send(SIGHUP);
    ASSERT_TRUE(k.wait_for_stderr("bad DS3231CTL_KEEP_METRICS_INTERVAL 'soon'", 20s)) << k.err();
    EXPECT_TRUE(contains(k.err(), "the settings stay as they were")) << k.err();
    fs::remove(prom);
    EXPECT_TRUE(metrics_when(prom, "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n"))
        << "still written each second";
    fs::remove(config);
    k.send(SIGHUP);
    ASSERT_TRUE(k.wait_for_stderr(config + ": cannot read it (No such file or directory)", 20s))
        << k.err();
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_EQ(count_of(r.err, "keep: SIGHUP"), 3) << r.err;
}

// While the keeper holds the chip and its metrics file (in
// DS3231CTL_METRICS_DIR) is fresh, `metrics` prints that file, saying so,
// without a bus transaction, and `status` adds the keeper's line to the
// registers it reads; a keeper killed leaves the lock free and its file
// stale, and `metrics` reads the chip again. On the board's real time: the
// file's age is judged against the host's clock.
TEST_F(Keep, MetricsAndStatusAreServedFromTheRunningKeepersFile) {
    set_ahead(0);
    fs::create_directory(file("metrics"));
    const std::string prom = file("metrics") + "/ds3231.prom";
    const std::vector<std::string> env{"DS3231CTL_METRICS_DIR=" + file("metrics")};
    testsupport::Child k =
        keep({"--int-gpio", "17", "--clock-sync", "synced"}, {"--metrics-interval", "1"}, env);
    ASSERT_TRUE(metrics_when(prom, "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n")) << k.err();
    // A transcript of its own for each single read beside the keeper.
    const auto beside = [&](const std::string &command, const std::string &log) {
        return testsupport::run(
            testsupport::on_board({"--state", file("chip.state"), "--transcript", file(log)},
                                  {DS3231CTL, command}),
            run_env(env), 20s);
    };
    const Result served = beside("metrics", "served.log");
    EXPECT_EQ(served.exit_code, 0) << served.err;
    EXPECT_EQ(served.out.rfind("# ds3231ctl metrics: from " + prom + ", written ", 0), 0U)
        << served.out;
    EXPECT_TRUE(contains(served.out, "(no bus transaction)\n")) << served.out;
    EXPECT_TRUE(contains(served.out, "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n")) << served.out;
    EXPECT_TRUE(contains(served.out, "ds3231_foreign_writes_total{device=\"/dev/i2c-0\"} 0\n"));
    EXPECT_EQ(read_file(file("served.log")), "") << "no bus transaction";

    const Result status = beside("status", "status.log");
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(contains(status.out, "keeper:                ds3231ctl --sqw-line gpiochip0:17 "
                                     "keep --metrics-interval 1 (pid "))
        << status.out;
    EXPECT_TRUE(contains(status.out, "0 writes by other programs (its " + prom)) << status.out;
    EXPECT_TRUE(contains(status.out, "aging offset:          0\n")) << status.out;

    k.send(SIGKILL);
    (void)k.wait(20s);
    ASSERT_TRUE(contains(read_file(prom), "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n"))
        << "the killed keeper's last file stays";
    const Result read = beside("metrics", "read.log");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_FALSE(contains(read.out, "# ds3231ctl metrics: from")) << read.out;
    EXPECT_FALSE(contains(read.out, "ds3231_keeper_up")) << read.out;
    EXPECT_TRUE(contains(read.out, "ds3231_up{device=\"/dev/i2c-0\"} 1\n")) << read.out;
    EXPECT_FALSE(lines_of(read_file(file("read.log"))).empty()) << "the chip read on its bus";
    const Result alone = beside("status", "status2.log");
    EXPECT_FALSE(contains(alone.out, "keeper:")) << alone.out;
}

TEST_F(Keep, NoticesAnotherProgramsAgingAndTimeWritesOnce) {
    set_ahead(0);
    fs::create_directory(file("other-lock"));
    const std::vector<std::string> env{shared_epoch()};
    const std::string prom = file("ds3231.prom");
    testsupport::Child k =
        keep(board("synced", "3"),
             {"--max-offset-ms", "200", "--metrics-output", prom, "--metrics-interval", "1"}, env);
    ASSERT_TRUE(k.wait_for_stderr("measuring the chip's drift", 20s)) << k.err();
    ASSERT_TRUE(metrics_when(prom, "ds3231_keeper_up{device=\"/dev/i2c-0\"} 1\n")) << k.err();
    EXPECT_TRUE(metrics_when(prom, "ds3231_foreign_writes_total{device=\"/dev/i2c-0\"} 0\n"));
    ASSERT_FALSE(record_when([](const json &j) {
                     return j.contains("measurements") && !j["measurements"].empty();
                 }).is_null())
        << k.err();
    const Result aging =
        ctl({"--lock-dir", file("other-lock"), "aging", "5"}, board("synced"), env);
    ASSERT_EQ(aging.exit_code, 0) << aging.err;
    ASSERT_TRUE(k.wait_for_stderr("the aging offset is 5, not the 0 it was", 20s)) << k.err();
    // The next stretch's entry is at the new offset.
    const json rec = record_when([](const json &j) {
        return j.contains("measurements") && j["measurements"].back().value("aging", 0) == 5;
    });
    EXPECT_FALSE(rec.is_null()) << read_file(record_file()) << k.err();

    const Result set = ctl({"--lock-dir", file("other-lock"), "set", "2030-01-01T00:00:00Z"},
                           board("synced"), env);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    ASSERT_TRUE(k.wait_for_stderr("which its drift does not explain", 20s)) << k.err();
    // The rewrite right after it (one at the start too when the chip was
    // off by more then).
    const int rewrites_before =
        count_of(k.err().substr(0, k.err().find("which its drift does not explain")),
                 "its time was rewritten");
    ASSERT_TRUE(k.wait_for_stderr("its time was rewritten", 20s, rewrites_before + 1)) << k.err();
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    // Each said once: two foreign writes in all.
    EXPECT_EQ(count_of(r.err, "another program wrote the chip"), 2) << r.err;
    const std::string last = read_file(prom);
    EXPECT_TRUE(contains(last, "ds3231_foreign_writes_total{device=\"/dev/i2c-0\"} 2\n")) << last;
    EXPECT_TRUE(contains(last, "ds3231_keeper_up{device=\"/dev/i2c-0\"} 0\n")) << last;
    EXPECT_TRUE(contains(last, "ds3231_aging_offset{device=\"/dev/i2c-0\"} 5\n")) << last;
    const Result shown = ctl({"show"}, board("synced"), env);
    EXPECT_FALSE(contains(shown.out, "2030-")) << shown.out;
}

// The board's aging step at `celsius` (emulator/README.md, The chip's rate).
double model_step(double celsius) {
    const double x = (celsius - 25) / 65;
    return 0.1 * (1 + x * x);
}

// The newest of the record's measurements at `aging` noted by `until`.
json measurement_at(const json &rec, int aging, double until) {
    json found;
    for (const json &m : rec["measurements"])
        if (m.value("aging", 999) == aging && m.value("time", 0.0) <= until)
            found = m;
    return found;
}

// While synchronized the keeper trims the aging offset of a chip at
// +1.3 ppm, at 60 °C, where a step moves it by 0.129 ppm, not the 0.1 it
// starts from: a first trim by 0.1 ppm a step, the step learned from the
// drift before and after it, a second trim once the rest is measured that
// brings the chip within the uncertainty it states. Each trim and the
// drift it came from are in the record; the register holds the last.
TEST_F(Keep, TrimsTheAgingOffsetAndLearnsTheStep) {
    set_ahead(0);
    std::vector<std::string> chip = board("synced", "1.3");
    chip.insert(chip.end(), {"--temperature", "60"});
    // Longer than a stretch a trim needs (a conversion's wait, then 320 s).
    constexpr double kRestS = 480;
    testsupport::Child k = keep(chip, {"--max-offset-ms", "200", "--trim-rest", "480"});
    const json rec = record_when(
        [](const json &j) { return j.contains("aging_writes") && j["aging_writes"].size() >= 2; },
        80s);
    ASSERT_FALSE(rec.is_null()) << read_file(record_file()) << k.err();
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    const double step = model_step(60);
    const json &writes = rec["aging_writes"];
    const json first = writes[0];
    const json second = writes[1];
    EXPECT_EQ(first.value("by", ""), "keep");
    EXPECT_EQ(second.value("by", ""), "keep");
    EXPECT_EQ(first.value("from", 99), 0);
    // The first trim, from the drift it states, by the default 0.1 ppm a step.
    const json before = measurement_at(rec, 0, first.value("time", 0.0));
    ASSERT_TRUE(before.is_object()) << rec.dump();
    EXPECT_GE(before.value("duration_s", 0.0), 320) << rec.dump();
    const double u0 = before.value("uncertainty_ppm", 1e9);
    const int to0 = first.value("to", 0);
    EXPECT_NEAR(to0, 13, kCoverage * u0 / 0.1 + 1) << rec.dump();
    // The second, after the rest measured, from the drift at the first's offset.
    EXPECT_EQ(second.value("from", 99), to0);
    // The record's times are the notes', after each write's conversion, whose
    // wait a loaded host stretches (scaled with the board's time).
    EXPECT_GE(second.value("time", 0.0) - first.value("time", 0.0), kRestS - 10) << rec.dump();
    const json after = measurement_at(rec, to0, second.value("time", 0.0));
    ASSERT_TRUE(after.is_object()) << rec.dump();
    const double u1 = after.value("uncertainty_ppm", 1e9);
    EXPECT_NEAR(after.value("drift_ppm", 1e9), 1.3 - to0 * step, kCoverage * u1) << rec.dump();
    // The step learned from the two: exact edges state it well enough to
    // learn; under qemu, when they do not, the default stays.
    const double learned = rec.value("ppm_per_step", 0.0);
    if (kExactEdges || learned != 0.1) {
        EXPECT_NEAR(learned, step, kCoverage * std::hypot(u0, u1) / to0 + 1e-4) << rec.dump();
    }
    // Left within what the drift it came from states, and half a step.
    const int to1 = second.value("to", 0);
    EXPECT_LE(std::abs(1.3 - to1 * step), kCoverage * u1 + step / 2) << rec.dump() << r.err;
    const json last = json::parse(read_file(record_file()), nullptr, false);
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(ctl({"aging"}, chip).out,
              std::to_string(last["aging_writes"].back().value("to", 999)) + "\n");
    EXPECT_TRUE(contains(r.err, "aging " + std::to_string(to0) + " written")) << r.err;
}

// Another program's aging write during the measurement: the keeper says
// so, and trims only from a stretch that begins once a conversion took the
// offset over and spans its conversions: at the other's offset, to what
// cancels the drift there. A trim from the stretch the write spoiled would
// come at about 320 s and over-correct by the offset it did not measure.
TEST_F(Keep, AnAgingWriteByAnotherProgramIsNeverTrimmedFrom) {
    set_ahead(0);
    double start = 0;
    const std::vector<std::string> env{shared_epoch(&start)};
    std::vector<std::string> chip = board("synced", "1.3");
    chip.insert(chip.end(), {"--foreign-write", "aging@250=3"});
    testsupport::Child k = keep(chip, {"--max-offset-ms", "200"}, env);
    const json rec = record_when(
        [](const json &j) { return j.contains("aging_writes") && !j["aging_writes"].empty(); },
        60s);
    ASSERT_FALSE(rec.is_null()) << read_file(record_file()) << k.err();
    k.send(SIGTERM);
    const Result r = k.wait(20s);
    const std::size_t noticed = r.err.find("the aging offset is 3, not the 0 it was");
    ASSERT_NE(noticed, std::string::npos) << r.err;
    EXPECT_LT(noticed, r.err.find(" written (")) << r.err;
    const json trim = rec["aging_writes"][0];
    EXPECT_EQ(trim.value("by", ""), "keep");
    EXPECT_EQ(trim.value("from", 99), 3) << rec.dump();
    // The write at 250 s, a conversion later, then the conversions a trim needs.
    EXPECT_GE(trim.value("time", 0.0) - start, 250 + 64 + 320) << rec.dump();
    const json from = measurement_at(rec, 3, trim.value("time", 0.0));
    ASSERT_TRUE(from.is_object()) << rec.dump();
    const double u = from.value("uncertainty_ppm", 1e9);
    const double step = model_step(23.25);
    EXPECT_NEAR(from.value("drift_ppm", 1e9), 1.3 - 3 * step, kCoverage * u) << rec.dump();
    EXPECT_NEAR(trim.value("to", 0), 3 + (1.3 - 3 * step) / 0.1, kCoverage * u / 0.1 + 1)
        << rec.dump();
}

} // namespace
} // namespace ds3231ctl_e2e
