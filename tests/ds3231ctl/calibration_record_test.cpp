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

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace ds3231ctl;
namespace fs = std::filesystem;

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a test
// that cares whether the file exists has to ask separately.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    return r;
}

// googletest builds a new fixture object for each test, so each one works in a temporary folder of
// its own and no record is carried from one test to the next.
class Record : public ::testing::Test {
protected:
    std::string path() const { return record_path(dir_.path()); }
    // The stream is a temporary that is closed at the end of the statement, so the whole text is
    // in the file before the next call reads it. An existing file is truncated first.
    void write(const std::string &text) const { std::ofstream(path()) << text; }
    const testsupport::TempDir dir_{"calibration-record"};
};

TEST_F(Record, SavedAndLoadedAsWritten) {
    const CalibrationRecord r = sample_record();
    ASSERT_EQ(save_record(path(), r), 0);
    CalibrationRecord back;
    // Starts at a value other than the one expected, so that the check below shows load_record set
    // it.
    RecordLoad found = RecordLoad::missing;
    std::string message;
    ASSERT_EQ(load_record(path(), back, found, message), 0);
    EXPECT_EQ(found, RecordLoad::loaded);
    EXPECT_TRUE(message.empty()) << message;
    // Comparing the texts covers every field that record_text writes, but a field it left out
    // would be missing from both sides. The checks on single fields below compare against the
    // record itself or against literals.
    EXPECT_EQ(record_text(back), record_text(r));
    EXPECT_EQ(back.adapter, r.adapter);
    ASSERT_EQ(back.measurements.size(), 2U);
    EXPECT_EQ(back.measurements[1].edge, "i2c");
    EXPECT_DOUBLE_EQ(back.measurements[1].time, 1797918700.75);
    ASSERT_TRUE(back.set.has_value());
    EXPECT_EQ(back.set->by, "systohc");

    // The file's fields by their names, for the readers beside ds3231ctl.
    const auto j = nlohmann::json::parse(read_all(path()), nullptr, false);
    // The parse above runs with exceptions off, so text that is not JSON gives a discarded value,
    // which fails here instead of throwing.
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["bus"]["path"], "/dev/i2c-1");
    // The address is stored as a plain number, so 0x68 reads as 104.
    EXPECT_EQ(j["address"], 104);
    EXPECT_EQ(j["aging_writes"][0]["to"], -20);
    EXPECT_EQ(j["measurements"][0]["drift_ppm"], -1.9873);
}

TEST_F(Record, MissingFileGivesAFreshRecordWithoutAWord) {
    // The record, the state and the message all start with the opposite of what is expected, which
    // shows that load_record resets all three when there is no file.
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
    // The count 12 is the length of the text searched for, here and for the aging value below.
    // Both depend on record_text putting one space after the colon; if the text were not found,
    // replace would throw std::out_of_range.
    other_version.replace(other_version.find("\"version\": 1"), 12, "\"version\": 2");
    std::string wrong_kind = good;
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
        // Removes what the previous case set aside, so that the .bad file checked below comes from
        // this case.
        fs::remove(path() + ".bad");
        write(c.text);
        CalibrationRecord r = sample_record();
        RecordLoad found = RecordLoad::loaded;
        std::string message;
        ASSERT_EQ(load_record(path(), r, found, message), 0) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
        EXPECT_TRUE(r.measurements.empty()) << c.text;
        EXPECT_EQ(read_all(path() + ".bad"), c.text);
        // The file is moved, not copied: nothing is left under the record's own name until the
        // next save.
        EXPECT_FALSE(fs::exists(path())) << c.text;
        EXPECT_NE(message.find(".bad"), std::string::npos) << message;
        if (c.found == RecordLoad::unknown_version) {
            EXPECT_NE(message.find("version 2"), std::string::npos) << message;
        }
        // The read-only reader leaves such a file where it is.
        write(c.text);
        // load_record has moved the file away, so it is written again first. This reader gives
        // -EBADMSG for damage and for an unknown version alike.
        EXPECT_EQ(read_record_file(path(), r), -EBADMSG) << c.text;
        EXPECT_EQ(read_all(path()), c.text);
    }
}

TEST_F(Record, CrashBeforeTheRenameLeavesTheOldRecord) {
    const CalibrationRecord old = sample_record();
    ASSERT_EQ(save_record(path(), old), 0);
    CalibrationRecord next = old;
    // Gives the new record two aging writes against the old one's one, which is how the last check
    // tells them apart.
    next.add_aging_write({1797920000.0, -20, -19, "aging"});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new record written whole, then the process dies before the
        // rename: no destructor, no commit.
        FileReplacement f;
        // The child makes no test assertions; it reports through its exit status, and the parent
        // requires 0, so a failed open or write cannot pass for a crash at the right moment.
        const bool ok = f.open(path().c_str(), 0644) == 0 && f.write(record_text(next)) == 0;
        // _exit also keeps the child from returning into googletest, where it would go on running
        // tests as a second process.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // The parent waits before it reads, so the child's write is over by then.
    ASSERT_EQ(waitpid(child, &status, 0), child);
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
    // Only the record's own folder is created. Here its parent is missing too, and the save fails
    // with -ENOENT.
    EXPECT_EQ(save_record(dir_.path() + "/no/such/calibration.json", sample_record()), -ENOENT);
}

// A measurement counts only if its whole span lies after the last aging write. Its time is the end
// of the span: 1000 less 100 s starts at 900, before the write at 950, so it is dropped, while
// 1100 less 100 s starts at 1000 and is used.
TEST(RecordDrift, TheMeasurementAfterTheLastAgingWriteOnly) {
    CalibrationRecord r;
    EXPECT_EQ(r.drift_since_last_write(), nullptr);
    r.add_measurement({1000, 100, "sqw", 1.0, 0.01, 25, 0}); // 900..1000
    ASSERT_NE(r.drift_since_last_write(), nullptr);
    r.add_aging_write({950, 0, 10, "aging"}); // during it
    EXPECT_EQ(r.drift_since_last_write(), nullptr);
    r.add_measurement({1100, 100, "sqw", 0.01, 0.01, 25, 10}); // 1000..1100
    ASSERT_NE(r.drift_since_last_write(), nullptr);
    EXPECT_DOUBLE_EQ(r.drift_since_last_write()->drift_ppm, 0.01);
}

} // namespace
