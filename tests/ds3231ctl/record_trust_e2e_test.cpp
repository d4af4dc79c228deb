// What ds3231ctl trusts on the emulated board: the chip's time before
// hctosys sets the system clock by it, and the calibration record before
// hctosys --correct-drift, status and metrics use its drift; the record of
// another chip, a damaged one and a state folder that cannot be written.
#include "ctl_fixture.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <optional>

namespace ds3231ctl_e2e {
namespace {

using nlohmann::json;

constexpr double kYear = 365.25 * 86400;

double now_s() { return static_cast<double>(std::time(nullptr)); }

// A measurement and the chip's last time write, as the record holds them.
struct Entry {
    double drift_ppm = 0;
    double uncertainty_ppm = 0.01;
    int aging = 0;
    double time = now_s() - 100; // its end
};

class Trust : public Ctl {
protected:
    std::string state_dir() const { return file("state"); }
    std::string record_file() const { return state_dir() + "/calibration.json"; }

    Result tool(const std::vector<std::string> &args,
                const std::vector<std::string> &board = {}) const {
        std::vector<std::string> a{"--state-dir", state_dir()};
        a.insert(a.end(), args.begin(), args.end());
        return ctl(a, board);
    }

    // A record of the chip at `bus` with one measurement and, when given,
    // the chip's last time write.
    void write_record(const Entry &m, std::optional<double> set_time, const char *by = "systohc",
                      const std::string &bus = "/dev/i2c-0", double ppm_per_step = 0.1) const {
        fs::create_directories(state_dir());
        json r = {{"version", 1},
                  {"bus", {{"path", bus}, {"adapter", "emuboard-i2c.0"}}},
                  {"address", 104},
                  {"ppm_per_step", ppm_per_step},
                  {"measurements",
                   {{{"time", m.time},
                     {"duration_s", 600.0},
                     {"edge", "sqw"},
                     {"drift_ppm", m.drift_ppm},
                     {"uncertainty_ppm", m.uncertainty_ppm},
                     {"temperature", 23.25},
                     {"aging", m.aging}}}},
                  {"aging_writes", json::array()}};
        if (set_time)
            r["set"] = {{"time", *set_time}, {"by", by}};
        std::ofstream(record_file()) << r.dump();
    }

    static json result(const Result &r) {
        const json j = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.out << r.err;
        return j.is_object() ? j : json::object();
    }

    // The system clock hctosys asked for minus the host's time of the
    // request, in seconds; NaN without exactly one request.
    double requested_offset_s() const {
        const auto requests = clock_requests(transcript_lines());
        if (requests.size() != 1)
            return NAN;
        return static_cast<double>(requested_ahead_ns(requests[0])) / ns_per_s;
    }
};

constexpr double kBound = static_cast<double>(alignment_bound_ns) / ns_per_s;

// After the demo's 2099-12-31, after the chip's wrap from 2199 to 2000,
// and two days before what the record measured: nothing set without
// --any-time. On the board's time, ten times the host's: each command's
// wait for the chip's second is a tenth as long.
TEST_F(Trust, HctosysRefusesAnImplausibleChipTimeUnlessTold) {
    const std::vector<std::string> board{"--time-scale", "10"};
    struct Case {
        const char *what;
        std::string chip;
        bool record; // a measurement made now in the record
    } const cases[] = {
        {"the demo's 2099", "2099-12-31T23:59:50Z", false},
        {"the wrap to 2000", "2000-01-01T00:00:05Z", false},
        {"before the record's last good time",
         "@" + std::to_string(static_cast<std::int64_t>(now_s() - 2 * 86400)), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state_dir());
        ASSERT_EQ(tool({"set", c.chip}, board).exit_code, 0);
        // A measurement that ended now: later than this build, however
        // recent the build.
        if (c.record)
            write_record({0, 0.01, 0, now_s()}, std::nullopt);
        clear_transcript();
        const Result refused = tool({"hctosys"}, board);
        EXPECT_EQ(refused.exit_code, 3) << refused.err;
        EXPECT_TRUE(contains(refused.err, "ds3231ctl systohc") &&
                    contains(refused.err, "--any-time") && contains(refused.err, "left as it is"))
            << refused.err;
        if (c.record) {
            EXPECT_TRUE(contains(refused.err, "calibration record")) << refused.err;
        }
        EXPECT_TRUE(clock_requests(transcript_lines()).empty()) << transcript();
        const Result taken = tool({"--json", "hctosys", "--any-time"}, board);
        EXPECT_EQ(taken.exit_code, 0) << taken.err;
        EXPECT_EQ(clock_requests(transcript_lines()).size(), 1U) << transcript();
    }
}

// Each command on the board's time, ten times the host's: its wait for the
// chip's second is a tenth as long.
TEST_F(Trust, CorrectDriftOnlyFromACurrentPhysicalDriftSinceTheLastWrite) {
    const std::vector<std::string> board{"--time-scale", "10"};
    ASSERT_EQ(tool({"systohc"}, board).exit_code, 0);
    const double now = now_s();
    const auto hctosys = [&] {
        clear_transcript();
        return tool({"--json", "hctosys", "--correct-drift"}, board);
    };
    {
        SCOPED_TRACE("10 ppm fast at the chip's aging, set 10000 s ago");
        write_record({10, 0.01, 0}, now - 10000);
        const Result r = hctosys();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json j = result(r);
        EXPECT_NEAR(j.value("drift_correction_s", 0.0), -0.1, 0.005) << r.out;
        EXPECT_NEAR(j.value("drift_correction_uncertainty_s", 0.0), 0.0001, 0.00005) << r.out;
        EXPECT_NEAR(requested_offset_s(), -0.1, kBound) << transcript();
    }
    ASSERT_EQ(tool({"aging", "8"}, board).exit_code, 0);
    {
        SCOPED_TRACE("measured at -14, the chip at 8");
        write_record({-1.4, 0.01, -14}, now - 10000);
        const Result r = hctosys();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(result(r)["drift_correction_s"].is_null()) << r.out;
        EXPECT_TRUE(contains(r.err, "aging offset 8") && contains(r.err, "as it is")) << r.err;
        EXPECT_NEAR(requested_offset_s(), 0, kBound) << transcript();
    }
    {
        SCOPED_TRACE("-300 ppm, set five years ago");
        write_record({-300, 0.5, 8}, now - 5 * kYear);
        const Result r = hctosys();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(result(r)["drift_correction_s"].is_null()) << r.out;
        EXPECT_TRUE(contains(r.err, "20 ppm")) << r.err;
        EXPECT_NEAR(requested_offset_s(), 0, kBound) << transcript();
    }
    {
        SCOPED_TRACE("set after the last systohc");
        write_record({10, 0.01, 8}, now - 10000);
        ASSERT_EQ(tool({"set", "@" + std::to_string(static_cast<std::int64_t>(now_s()))}, board)
                      .exit_code,
                  0);
        const json rec = json::parse(read_file(record_file()));
        EXPECT_EQ(rec["set"]["by"], "set") << rec.dump();
        const Result r = hctosys();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Counted from the set, seconds ago: at most 10 ppm of them.
        const double c = result(r).value("drift_correction_s", 1.0);
        EXPECT_LE(c, 0) << r.out;
        EXPECT_GT(c, -0.001) << r.out;
    }
}

TEST_F(Trust, ADamagedRecordIsSaidDamagedAndWhereItWillBeKept) {
    ASSERT_EQ(tool({"systohc"}).exit_code, 0);
    fs::create_directories(state_dir());
    std::ofstream(record_file()) << "{\"version\": 1, \"bus\": ";
    const Result status = tool({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(contains(status.out, "last calibration:      none: ") &&
                contains(status.out, "is damaged") && contains(status.out, "calibration.json.bad"))
        << status.out;
    const Result h = tool({"hctosys", "--correct-drift"});
    EXPECT_EQ(h.exit_code, 0) << h.err;
    EXPECT_TRUE(contains(h.err, "is damaged") && contains(h.err, "calibration.json.bad")) << h.err;
    // Read only: the file stays for drift or calibrate to set aside.
    EXPECT_EQ(read_file(record_file()), "{\"version\": 1, \"bus\": ");
}

TEST_F(Trust, AnotherChipsRecordIsNeverLost) {
    // The chip on bus 1, the record of the one on bus 0 in the same folder.
    write_record({1.5, 0.01, 0}, now_s() - 10, "systohc", "/dev/i2c-0");
    const std::string before = read_file(record_file());
    const std::vector<std::string> bus1{"--bus", "1"};
    const auto on_bus1 = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--bus", "1"});
        return tool(args, bus1);
    };
    for (const auto &args : {std::vector<std::string>{"systohc"}, {"aging", "3"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = on_bus1(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "the chip at /dev/i2c-0 0x68") &&
                    contains(r.err, "not noted") && contains(r.err, "--state-dir"))
            << r.err;
    }
    clear_transcript();
    const Result drift = on_bus1({"drift", "--duration", "10", "--ignore-sync"});
    EXPECT_EQ(drift.exit_code, 2) << drift.err;
    EXPECT_TRUE(contains(drift.err, "nothing measured")) << drift.err;
    for (const auto &l : transcript_lines())
        EXPECT_EQ(l.rfind("C ", 0), 0U) << "a bus transaction: " << l;
    const Result status = on_bus1({"--json", "status"});
    EXPECT_TRUE(result(status)["last_calibration"].is_null()) << status.out;
    EXPECT_EQ(read_file(record_file()), before);
    EXPECT_FALSE(fs::exists(record_file() + ".bad"));
}

TEST_F(Trust, AMissingOrUnwritableStateFolderIsSaid) {
    // No folder: the write stands, and the note says it is not recorded.
    const Result set = tool({"systohc"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(contains(set.err, "the chip's time was set") && contains(set.err, "does not exist"))
        << set.err;
    const Result aging = tool({"aging", "3"});
    EXPECT_EQ(aging.exit_code, 0) << aging.err;
    EXPECT_TRUE(contains(aging.err, "the aging offset was set to 3") &&
                contains(aging.err, "does not exist"))
        << aging.err;
    EXPECT_FALSE(fs::exists(state_dir()));
    // A record that cannot be replaced (a folder in its place; root may
    // write any file).
    fs::create_directories(record_file());
    const Result unwritable = tool({"systohc"});
    EXPECT_EQ(unwritable.exit_code, 0) << unwritable.err;
    EXPECT_TRUE(contains(unwritable.err, "cannot read") &&
                contains(unwritable.err, "the chip's time was set") &&
                contains(unwritable.err, "not noted"))
        << unwritable.err;
    EXPECT_TRUE(fs::is_directory(record_file()));
    EXPECT_FALSE(fs::exists(record_file() + ".bad"));
}

TEST_F(Trust, MetricsAndStatusShowOnlyTheDriftAtTheCurrentAging) {
    ASSERT_EQ(tool({"systohc"}).exit_code, 0);
    write_record({1.5, 0.01, 0}, now_s() - 10);
    const auto drift_lines = [&] {
        const Result m = tool({"metrics"});
        EXPECT_EQ(m.exit_code, 0) << m.err;
        std::string lines;
        for (const auto &l : lines_of(m.out))
            if (l.rfind("ds3231_drift_ratio{", 0) == 0)
                lines += l + "\n";
        return lines;
    };
    EXPECT_TRUE(contains(drift_lines(), "} 0.000001500")) << drift_lines();
    EXPECT_EQ(result(tool({"--json", "status"}))["last_calibration"].value("drift_ppm", 0.0), 1.5);
    ASSERT_EQ(tool({"aging", "5"}).exit_code, 0);
    EXPECT_EQ(drift_lines(), "");
    const Result status = tool({"status"});
    EXPECT_TRUE(contains(status.out, "last calibration:      none: ") &&
                contains(status.out, "aging offset 5"))
        << status.out;
    EXPECT_TRUE(result(tool({"--json", "status"}))["last_calibration"].is_null());
}

} // namespace
} // namespace ds3231ctl_e2e
