// The calibration record: its file read back as written, the drift that
// hctosys may use, a damaged file or one of another version set aside as
// .bad with a fresh record, and a crash before the rename that leaves the
// old record whole.
#include "calibration_record.h"

#include "atomic_file.h"
#include "scratch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace ds3231ctl;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One aging write lies between the two measurements and inside neither: the first ends at
// ...067.25, the write is at ...070.5, and the second, 600.5 s long and ending at ...700.75,
// starts at ...100.25. The fractions are quarters and halves, which a double holds exactly.
CalibrationRecord sample_record() {
    CalibrationRecord r;
    r.bus_path = "/dev/i2c-1";
    r.adapter = "bcm2835 (i2c@7e804000)";
    r.address = 0x68;
    r.ppm_per_step = 0.0987;
    r.add_measurement({1797918067.25, 600, "sqw", -1.9873, 0.0123, 23.25, 0});
    r.add_aging_write({1797918070.5, 0, -20, "calibrate"});
    r.add_measurement({1797918700.75, 600.5, "i2c", 0.0312, 0.0456, 24.0, -20});
    r.note_set(1797919000.0, "systohc");
    // The second bin's uncertainty is infinite, a value JSON has no number for, so it takes the
    // file's null and the way back from it through the round trip.
    r.temperature_table.bins = {{46, 0.1234, 0.0211, 3900.5, 61, 0},
                                {50, 0, INFINITY, 0, 0, 0.0875}}; // a step noted, no data yet
    return r;
}

// Each test gets a folder of its own, so no record or .bad file carries over from one test to the
// next.
class Record : public ::testing::Test {
protected:
    std::string path() const { return record_path(dir_.path()); }
    // Puts raw text in place without going through save_record, so that a test can plant contents
    // the writer would not produce. The stream is a temporary: it is flushed and closed at the end
    // of the statement, before any load.
    void write(const std::string &text) const { std::ofstream(path()) << text; }
    const testsupport::TempDir dir_{"calibration-record"};
};

TEST_F(Record, SavedAndLoadedAsWritten) {
    const CalibrationRecord r = sample_record();
    ASSERT_EQ(save_record(path(), r), 0);
    CalibrationRecord back;
    // Starts at a value the test does not expect, so the check below passes only if load_record
    // sets it.
    RecordLoad found = RecordLoad::missing;
    std::string message;
    ASSERT_EQ(load_record(path(), back, found, message), 0);
    EXPECT_EQ(found, RecordLoad::loaded);
    EXPECT_TRUE(message.empty()) << message;
    // Comparing the two texts covers every field record_text writes at once; the checks after it
    // name single fields, so a failure there is easier to place.
    EXPECT_EQ(record_text(back), record_text(r));
    EXPECT_EQ(back.adapter, r.adapter);
    ASSERT_EQ(back.measurements.size(), 2U);
    EXPECT_EQ(back.measurements[1].edge, "i2c");
    EXPECT_DOUBLE_EQ(back.measurements[1].time, 1797918700.75);
    ASSERT_TRUE(back.set.has_value());
    EXPECT_EQ(back.set->by, "systohc");

    // The file's fields by their names, for the readers beside ds3231ctl.
    const auto j = nlohmann::json::parse(read_all(path()), nullptr, false);
    // The parse above is told not to throw: bad text gives a discarded value, which is no object
    // and stops the test here.
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["bus"]["path"], "/dev/i2c-1");
    // 0x68 in decimal, as JSON has no hexadecimal numbers.
    EXPECT_EQ(j["address"], 104);
    EXPECT_EQ(j["aging_writes"][0]["to"], -20);
    EXPECT_EQ(j["measurements"][0]["drift_ppm"], -1.9873);
    // Holds for the infinite uncertainty too: it must come back from null as infinity, which
    // equals itself, and not as NaN, which would not.
    EXPECT_EQ(back.temperature_table, r.temperature_table);
    EXPECT_EQ(j["temperature_table"]["version"], 1);
    EXPECT_EQ(j["temperature_table"]["bins"][0]["conversions"], 61);
    EXPECT_TRUE(j["temperature_table"]["bins"][1]["uncertainty_ppm"].is_null());
}

TEST_F(Record, TheTemperatureTableIsOptionalAndOneOfANewerVersionIsLeftAsItIs) {
    CalibrationRecord r = sample_record();
    // Written before the table existed: no key, an empty table.
    r.temperature_table = {};
    std::string text = record_text(r);
    ASSERT_EQ(text.find("temperature_table"), std::string::npos);
    CalibrationRecord back;
    int version = 0;
    ASSERT_TRUE(parse_record(text, back, version));
    EXPECT_TRUE(back.temperature_table.bins.empty());
    EXPECT_EQ(back.measurements.size(), 2U);

    // A newer table: the rest of the record is read, the table is not, and
    // it is written back as it was.
    auto j = nlohmann::ordered_json::parse(record_text(sample_record()));
    // The table has a version apart from the record's. Only the table's is raised here, so the
    // record still loads and just its table is refused.
    j["temperature_table"]["version"] = 2;
    // A key the current table version does not have. It must survive the load and the save below,
    // so the refused table has to be carried along as it was read and not rebuilt from the empty
    // bins.
    j["temperature_table"]["curve"] = {1, 2, 3};
    write(j.dump(2));
    RecordLoad found = RecordLoad::missing;
    std::string message;
    ASSERT_EQ(load_record(path(), back, found, message), 0);
    EXPECT_EQ(found, RecordLoad::loaded) << message;
    EXPECT_EQ(back.measurements.size(), 2U);
    EXPECT_TRUE(back.temperature_table.bins.empty());
    EXPECT_NE(back.table_refused.find("version 2, newer than the 1"), std::string::npos)
        << back.table_refused;
    // A real change before the save, so the file is written from the loaded record with new
    // contents: two measurements become three.
    back.add_measurement({1797920000.0, 60, "sqw", 0.01, 0.02, 25.0, 0});
    ASSERT_EQ(save_record(path(), back), 0);
    const auto saved = nlohmann::ordered_json::parse(read_all(path()));
    EXPECT_EQ(saved["temperature_table"], j["temperature_table"]);
    EXPECT_EQ(saved["measurements"].size(), 3U);

    // A table of this version that does not read is a damaged record.
    const struct {
        // Each case overwrites one key of an otherwise good table. The two bins that share index 5
        // show that indexes must rise strictly: a duplicate counts as out of order.
        const char *what;
        const char *key;
        nlohmann::ordered_json value;
    } bad[] = {
        {"bins not a list", "bins", 5},
        {"bins out of order",
         "bins",
         {{{"index", 5},
           {"rate_ppm", 0},
           {"uncertainty_ppm", 1},
           {"seconds", 1},
           {"conversions", 1},
           {"ppm_per_step", 0}},
          {{"index", 5},
           {"rate_ppm", 0},
           {"uncertainty_ppm", 1},
           {"seconds", 1},
           {"conversions", 1},
           {"ppm_per_step", 0}}}},
        {"a bin without its rate",
         "bins",
         {{{"index", 5},
           {"uncertainty_ppm", 1},
           {"seconds", 1},
           {"conversions", 1},
           {"ppm_per_step", 0}}}},
        {"version 0", "version", 0},
    };
    for (const auto &b : bad) {
        auto d = nlohmann::ordered_json::parse(record_text(sample_record()));
        d["temperature_table"][b.key] = b.value;
        EXPECT_FALSE(parse_record(d.dump(), back, version)) << b.what;
    }
}

TEST_F(Record, MissingFileGivesAFreshRecordWithoutAWord) {
    // The record, the state and the message all start with leftovers, so the checks show that a
    // missing file clears each of them. It is not an error either: the call returns 0.
    CalibrationRecord r = sample_record();
    RecordLoad found = RecordLoad::loaded;
    std::string message = "x";
    ASSERT_EQ(load_record(path(), r, found, message), 0);
    EXPECT_EQ(found, RecordLoad::missing);
    EXPECT_TRUE(message.empty());
    EXPECT_TRUE(r.measurements.empty());
    EXPECT_FALSE(fs::exists(path() + ".bad"));
}

TEST_F(Record, DamagedOrUnknownVersionIsKeptAsBadAndStartsFresh) {
    const std::string good = record_text(sample_record());
    std::string other_version = good;
    // Both replacements swap exactly 12 characters, the length of the text searched for. The first
    // match must be the record's own version, not the temperature table's, or the load would
    // refuse the table alone.
    other_version.replace(other_version.find("\"version\": 1"), 12, "\"version\": 2");
    std::string wrong_kind = good;
    // Matches the second sample measurement, the one taken at aging -20, and turns its number into
    // a string: still valid JSON, but of the wrong type.
    wrong_kind.replace(wrong_kind.find("\"aging\": -20"), 12, "\"aging\": \"x\"");
    struct Case {
        std::string text;
        RecordLoad found;
    };
    const std::vector<Case> cases = {
        {good.substr(0, good.size() / 2), RecordLoad::damaged}, // cut short
        {"", RecordLoad::damaged},
        {"[1, 2]", RecordLoad::damaged},
        {"{\"version\": 1}", RecordLoad::damaged}, // fields missing
        {wrong_kind, RecordLoad::damaged},
        {other_version, RecordLoad::unknown_version},
    };
    for (const Case &c : cases) {
        // Removes the previous case's .bad, so the one compared below comes from this load.
        fs::remove(path() + ".bad");
        write(c.text);
        CalibrationRecord r = sample_record();
        RecordLoad found = RecordLoad::loaded;
        std::string message;
        ASSERT_EQ(load_record(path(), r, found, message), 0) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_TRUE(r.measurements.empty()) << c.text;
        EXPECT_EQ(read_all(path() + ".bad"), c.text);
        // The file is moved aside, not copied: the record's own name is free again for the next
        // save.
        EXPECT_FALSE(fs::exists(path())) << c.text;
        EXPECT_NE(message.find(".bad"), std::string::npos) << message;
        if (c.found == RecordLoad::unknown_version) {
            EXPECT_NE(message.find("version 2"), std::string::npos) << message;
        }
        // The read-only reader leaves such a file where it is.
        write(c.text);
        // Damage and an unknown version give the same error here; load_record is the one that
        // tells them apart.
        EXPECT_EQ(read_record_file(path(), r), -EBADMSG) << c.text;
        EXPECT_EQ(read_all(path()), c.text);
    }
}

TEST_F(Record, CrashBeforeTheRenameLeavesTheOldRecord) {
    const CalibrationRecord old = sample_record();
    ASSERT_EQ(save_record(path(), old), 0);
    CalibrationRecord next = old;
    next.add_aging_write({1797920000.0, -20, -19, "aging"});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new record written whole, then the process dies before the
        // rename: no destructor, no commit.
        FileReplacement f;
        const bool ok = f.open(path().c_str(), 0644) == 0 && f.write(record_text(next)) == 0;
        // _exit skips the destructors of f and of the fixture as well as the exit handlers, and
        // keeps the child from running on into the rest of the tests. A failed check in the child
        // would be lost to the parent, so the outcome travels in the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Without this the test could pass with nothing written, since the old record would then be
    // intact anyway.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CalibrationRecord back;
    ASSERT_EQ(read_record_file(path(), back), 0);
    EXPECT_EQ(record_text(back), record_text(old));
    // The next save replaces it, the leftover temporary aside.
    ASSERT_EQ(save_record(path(), next), 0);
    ASSERT_EQ(read_record_file(path(), back), 0);
    EXPECT_EQ(back.aging_writes.size(), 2U);
}

TEST_F(Record, SavingCreatesTheStateFolder) {
    const std::string nested = dir_.path() + "/state";
    ASSERT_EQ(save_record(record_path(nested), sample_record()), 0);
    EXPECT_TRUE(fs::is_regular_file(nested + "/calibration.json"));
    // Just the last folder of the path is created: here its parent "no" is missing as well, and
    // the save fails.
    EXPECT_EQ(save_record(dir_.path() + "/no/such/calibration.json", sample_record()), -ENOENT);
}

// Only a measurement at the chip's aging offset now, with no aging write
// during it, is current; the newest such one.
TEST(RecordDrift, OnlyAMeasurementAtTheCurrentAgingIsCurrent) {
    // A measurement's time is its end, so it covers the span from time minus seconds up to time.
    CalibrationRecord r;
    EXPECT_EQ(r.current_drift(0), nullptr);
    r.add_measurement({1000, 100, "sqw", 1.0, 0.01, 25, 0}); // 900..1000 at 0
    r.add_aging_write({1010, 0, 10, "calibrate"});
    r.add_measurement({1200, 100, "sqw", 0.01, 0.01, 25, 10}); // 1100..1200 at 10
    r.add_aging_write({1210, 10, 0, "calibrate"});             // the best put back
    // A later write does not spoil an earlier measurement: with the offset back at 0, the one from
    // 900 to 1000 is current again. Offsets 8 and -14 were never measured.
    struct Case {
        int aging;
        double drift; // NaN: none current
    } const cases[] = {{0, 1.0}, {10, 0.01}, {8, NAN}, {-14, NAN}};
    for (const Case &c : cases) {
        const DriftMeasurement *m = r.current_drift(c.aging);
        if (std::isnan(c.drift)) {
            EXPECT_EQ(m, nullptr) << c.aging;
            EXPECT_NE(no_current_drift_text(r, c.aging).find(std::to_string(c.aging)),
                      std::string::npos);
        } else {
            ASSERT_NE(m, nullptr) << c.aging;
            EXPECT_DOUBLE_EQ(m->drift_ppm, c.drift) << c.aging;
        }
    }
    // A write during a measurement (another program's, noted by aging):
    // that measurement is of two rates, and the older one at 0 stands.
    r.add_measurement({1400, 100, "sqw", 5.0, 0.01, 25, 0});
    // Falls inside the 1300 to 1400 measurement and rules it out although the offset stays 0. It
    // is added after that measurement but dated before its end, so the times must decide, not the
    // order of adding.
    r.add_aging_write({1350, 0, 0, "aging"});
    ASSERT_NE(r.current_drift(0), nullptr);
    EXPECT_DOUBLE_EQ(r.current_drift(0)->drift_ppm, 1.0);
}

TEST(RecordDrift, CorrectionOnlyFromACurrentPhysicalDriftSinceTheLastWrite) {
    // Builds a record with one measurement, from 400 to 1000, and at most one noted write of the
    // chip's time.
    const auto record = [](double ppm, double u, int aging, std::optional<ChipSet> set) {
        CalibrationRecord r;
        r.add_measurement({1000, 600, "sqw", ppm, u, 25, aging});
        r.set = std::move(set);
        return r;
    };
    const ChipSet systohc{2000, "systohc"};
    struct Case {
        const char *what;
        CalibrationRecord r;
        int aging;
        double chip_s;
        // The correction is the drift times the time since the write, with the sign turned. For
        // the first case 12000 - 2000 = 10000 s at 20 ppm is 0.2 s gained, so -0.2; for the second
        // 105000 - 5000 = 100000 s at -2 ppm is 0.2 s lost, so +0.2.
        double seconds; // NaN: refused
        const char *why;
    } const cases[] = {
        {"20 ppm fast over 10000 s", record(20, 0.01, 0, systohc), 0, 12000, -0.2, ""},
        {"slow, from a set", record(-2, 0.1, 3, ChipSet{5000, "set"}), 3, 105000, 0.2, ""},
        {"measured at another aging", record(-14 * 0.1, 0.01, -14, systohc), 8, 12000, NAN,
         "aging offset 8"},
        {"beyond a DS3231's rate", record(-300, 0.5, 0, systohc), 0, 12000, NAN, "20 ppm"},
        {"an uncertainty beyond it", record(1, 50, 0, systohc), 0, 12000, NAN, "20 ppm"},
        {"a NaN drift", record(NAN, 0.1, 0, systohc), 0, 12000, NAN, "20 ppm"},
        {"no write noted", record(1, 0.1, 0, std::nullopt), 0, 12000, NAN, "last written"},
        {"a chip time before the write", record(1, 0.1, 0, systohc), 0, 1999, NAN, "before"},
    };
    for (const Case &c : cases) {
        DriftCorrection k;
        std::string why;
        const bool ok = drift_correction(c.r, c.aging, c.chip_s, k, why);
        EXPECT_EQ(ok, !std::isnan(c.seconds)) << c.what << ": " << why;
        if (ok) {
            EXPECT_NEAR(k.seconds, c.seconds, 1e-9) << c.what;
            // The set is there to dereference, because a record without one is refused and does
            // not reach this branch.
            const double elapsed = c.chip_s - c.r.set->time;
            EXPECT_NEAR(k.uncertainty_s, c.r.measurements[0].uncertainty_ppm * 1e-6 * elapsed,
                        1e-12)
                << c.what;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
            // A refusal leaves the correction at 0 seconds.
            EXPECT_EQ(k.seconds, 0) << c.what;
        }
    }
}

TEST(RecordStep, TheStepsRangeIsChecked) {
    for (const double ppm : {0.02, 0.0987, 0.12, 1.0})
        EXPECT_TRUE(plausible_ppm_per_step(ppm)) << ppm;
    // NaN makes every ordered comparison false, so the range check has to be put so that a failed
    // comparison refuses. The cast is needed because NAN is a float and the list must have one
    // type.
    for (const double ppm : {0.001, 0.0, -0.1, 1.5, static_cast<double>(NAN)})
        EXPECT_FALSE(plausible_ppm_per_step(ppm)) << ppm;
}

TEST(RecordGoodTime, MeasurementsAndSystohcOnlyNotSetsTime) {
    CalibrationRecord r;
    // 0 stands for no good time known.
    EXPECT_EQ(r.latest_good_time(), 0);
    r.add_measurement({1000, 10, "sqw", 0, 0.1, 25, 0});
    // Later than the measurement, yet it does not count: the result stays 1000.
    r.add_aging_write({3000, 0, 1, "aging"});
    EXPECT_EQ(r.latest_good_time(), 1000);
    r.note_set(4102444800, "set"); // 2100: what was set is no proof of the time
    EXPECT_EQ(r.latest_good_time(), 1000);
    // Earlier than the time noted by "set", but it replaces that note and is newer than the
    // measurement, so 2000 is the answer.
    r.note_set(2000, "systohc");
    EXPECT_EQ(r.latest_good_time(), 2000);
}

} // namespace
