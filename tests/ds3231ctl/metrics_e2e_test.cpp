// ds3231ctl metrics --output read by Debian's node exporter: its text-file
// collector alone, on a free local port, at a folder of the test's own.
#include "chip_ahead.h"
#include "node_exporter.h"

#include <atomic>
#include <regex>

namespace ds3231ctl_e2e {
namespace {

// The value of the sample `name{labels}` in a scrape; NaN when absent.
double value_of(const std::string &text, const std::string &sample) {
    // The space after the sample name keeps a name from matching a longer one that starts with it.
    // Labels are compared as text, so they must be given in the order in which the exporter prints
    // them.
    for (const std::string &line : lines_of(text))
        if (line.rfind(sample + " ", 0) == 0)
            return std::stod(line.substr(sample.size() + 1));
    // NaN equals nothing and is neither greater nor less than a number, so a missing sample fails
    // the numeric checks of the tests instead of passing as 0.
    return std::nan("");
}

class NodeExporter : public ChipAhead {
protected:
    void SetUp() override {
        if (BOARD_HOST_TOOLS == 0)
            GTEST_SKIP() << "skipped under qemu: the test runs the host's node exporter beside "
                            "the board natively only";
        const auto tools = find_server("prometheus-node-exporter", "prometheus-node-exporter");
        if (!tools.missing.empty())
            GTEST_SKIP() << tools.missing;
        fs::create_directory(folder());
        exporter_ = std::make_unique<TextfileExporter>(tools["prometheus-node-exporter"], folder());
        ASSERT_TRUE(exporter_->answers()) << exporter_->err();
    }

    std::string scrape() const { return exporter_->scrape(); }
    std::string folder() const { return file("textfiles"); }
    std::string prom() const { return folder() + "/ds3231.prom"; }

    std::unique_ptr<TextfileExporter> exporter_;
};

// Appended to a metric's name to form the full sample; it fits the metrics whose only label is the
// device.
const std::string kDevice = "{device=\"/dev/i2c-0\"}";

TEST_F(NodeExporter, ShowsTheChipsGauges) {
    set_ahead(3);
    ASSERT_EQ(ctl({"aging", "-7"}).exit_code, 0);
    const Result r =
        ctl({"metrics", "--output", prom()}, {"--temperature", "31.5", "--clock-sync", "synced"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string s = scrape();
    EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_up" + kDevice), 1) << s;
    EXPECT_GT(value_of(s, "ds3231_offset_seconds" + kDevice), lowest_ - 0.005);
    EXPECT_LT(value_of(s, "ds3231_offset_seconds" + kDevice), highest_ + 0.005);
    EXPECT_EQ(value_of(s, "ds3231_temperature_celsius" + kDevice), 31.5);
    EXPECT_EQ(value_of(s, "ds3231_aging_offset" + kDevice), -7);
    EXPECT_EQ(value_of(s, "ds3231_oscillator_stopped" + kDevice), 0);
    EXPECT_EQ(value_of(s, "ds3231_alarm_fired{alarm=\"1\",device=\"/dev/i2c-0\"}"), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_system_clock_synchronized" + kDevice), 1);
    EXPECT_NEAR(value_of(s, "ds3231_last_success_timestamp_seconds" + kDevice), realtime_s(), 10);
    EXPECT_TRUE(std::isnan(value_of(s, "ds3231_drift_ratio" + kDevice))) << "no calibration record";
}

// With a calibration record its last measurement gives the drift gauges.
TEST_F(NodeExporter, TheDriftComesFromTheCalibrationRecord) {
    set_chip("2026-12-25T12:00:00Z");
    const std::string state = file("state");
    const std::vector<std::string> fast{"--drift-ppm", "500"};
    // 30 board seconds: margin above the shortest drift for a sample left
    // out on a loaded machine.
    std::vector<std::string> board_time = fast;
    board_time.insert(board_time.end(), {"--time-scale", "10"});
    const Result measured =
        ctl({"--state-dir", state, "drift", "--duration", "30", "--ignore-sync"}, board_time);
    ASSERT_EQ(measured.exit_code, 0) << measured.err;
    const Result r = ctl({"--state-dir", state, "metrics", "--output", prom()}, fast);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string s = scrape();
    EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
    // Ratios: 1e-06 is 1 ppm.
    const double ppm = value_of(s, "ds3231_drift_ratio" + kDevice) * 1e6;
    const double uncertainty = value_of(s, "ds3231_drift_uncertainty_ratio" + kDevice) * 1e6;
    EXPECT_GT(uncertainty, 0) << s;
    EXPECT_NEAR(ppm, 500, std::max(3 * uncertainty, 20.0)) << s;
    EXPECT_NEAR(value_of(s, "ds3231_drift_measured_timestamp_seconds" + kDevice), realtime_s(), 30);
}

// A chip that does not answer: ds3231_up 0, exit 1, and the last success
// of the file before kept.
TEST_F(NodeExporter, AChipThatDoesNotAnswerIsDownWithItsLastSuccessKept) {
    set_chip("2026-12-25T12:00:00Z");
    ASSERT_EQ(ctl({"metrics", "--output", prom()}).exit_code, 0);
    const double seen =
        value_of(testsupport::read_file(prom()), "ds3231_last_success_timestamp_seconds" + kDevice);
    const Result r = ctl({"metrics", "--output", prom()}, {"--no-chip"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No such device or address"), std::string::npos) << r.err;
    const std::string s = scrape();
    EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_up" + kDevice), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_last_success_timestamp_seconds" + kDevice), seen);
    EXPECT_TRUE(std::isnan(value_of(s, "ds3231_offset_seconds" + kDevice))) << s;
}

// Scrapes while the file is replaced again and again: each one finds the
// whole file, never a part of it and never none.
TEST_F(NodeExporter, AFileBeingReplacedIsNeverSeenHalfWritten) {
    set_chip("2026-12-25T12:00:00Z");
    ASSERT_EQ(ctl({"metrics", "--output", prom()}).exit_code, 0);
    std::atomic<bool> writing{true};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int i = 0; i < 4; ++i)
            if (ctl({"metrics", "--output", prom()}).exit_code == 0)
                ++writes;
        writing = false;
    });
    int scrapes = 0;
    while (writing) {
        const std::string s = scrape();
        ++scrapes;
        EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
        EXPECT_EQ(value_of(s, "ds3231_up" + kDevice), 1) << s;
        EXPECT_FALSE(std::isnan(value_of(s, "ds3231_system_clock_synchronized" + kDevice))) << s;
        if (::testing::Test::HasFailure())
            break;
    }
    writer.join();
    EXPECT_EQ(writes, 4);
    EXPECT_GT(scrapes, 10);
    // Nothing of the replacement is left beside the file.
    int files = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(folder()))
        ++files;
    EXPECT_EQ(files, 1);
}

} // namespace
} // namespace ds3231ctl_e2e
