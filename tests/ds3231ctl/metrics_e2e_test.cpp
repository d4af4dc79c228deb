// ds3231ctl metrics --output read by Debian's node exporter: its text-file
// collector alone, on a free local port, at a folder of the test's own.
#include "chip_ahead.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>

namespace ds3231ctl_e2e {
namespace {

// A port nobody listens on now (the kernel's choice for port 0).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The order matters: bind makes the kernel pick the port, and only then can getsockname read
    // it back into the same structure.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    // The socket is closed by now, so that the exporter can listen on the number returned.
    return ntohs(a.sin_port);
}

// The body of GET /metrics, "" when the exporter does not answer.
std::string scrape(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        // HTTP/1.0 without keep-alive lets the server close the connection after its reply, which
        // is what ends the read loop below; no content length has to be parsed.
        const std::string get = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (::write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size())) {
            char buf[8192];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (fd >= 0)
        ::close(fd);
    // The headers end at the first empty line, and the body starts four characters after it
    // begins. A reply without that line counts as no answer.
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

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

// Runs an exporter for each test and waits until it answers. The tests then write prom() with ctl
// and read the result back through scrape and value_of.
class NodeExporter : public ChipAhead {
protected:
    void SetUp() override {
        if (BOARD_HOST_TOOLS == 0)
            GTEST_SKIP() << "skipped under qemu: the test runs the host's node exporter beside "
                            "the board natively only";
        // getenv may return null, from which no std::string may be built, hence the check below.
        // /usr/bin is added at the end of the search path.
        const char *path = std::getenv("PATH");
        const auto tools =
            testsupport::find_host_tools({"prometheus-node-exporter"}, "prometheus-node-exporter",
                                         std::string(path != nullptr ? path : "") + ":/usr/bin");
        if (!tools.missing.empty())
            GTEST_SKIP() << tools.missing;
        // The folder is made before the exporter starts, which is told to read it.
        fs::create_directory(folder());
        port_ = free_port();
        exporter_ = std::make_unique<testsupport::Child>(
            testsupport::Child::spawn({tools["prometheus-node-exporter"],
                                       "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                       "--collector.disable-defaults", "--collector.textfile",
                                       "--collector.textfile.directory=" + folder()}));
        // A started process does not listen at once, so it is polled every 100 ms for up to 20 s.
        // The assertion after the loop scrapes once more and ends the test with the exporter's
        // stderr if there is still no answer.
        const auto end = Clock::now() + 20s;
        while (scrape(port_).empty() && Clock::now() < end)
            std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(scrape(port_).empty()) << exporter_->err();
    }

    std::string folder() const { return file("textfiles"); }
    // The text-file collector reads only files whose names end in .prom.
    std::string prom() const { return folder() + "/ds3231.prom"; }

    int port_ = 0;
    // Stays empty when SetUp skips before the exporter is started.
    std::unique_ptr<testsupport::Child> exporter_;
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
    const std::string s = scrape(port_);
    // Zero means that the collector could read and parse the file, so the values below come from a
    // file it accepted.
    EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_up" + kDevice), 1) << s;
    // The offset has to lie between the fixture's two limits, with 5 ms allowed on either side.
    EXPECT_GT(value_of(s, "ds3231_offset_seconds" + kDevice), lowest_ - 0.005);
    EXPECT_LT(value_of(s, "ds3231_offset_seconds" + kDevice), highest_ + 0.005);
    EXPECT_EQ(value_of(s, "ds3231_temperature_celsius" + kDevice), 31.5);
    EXPECT_EQ(value_of(s, "ds3231_aging_offset" + kDevice), -7);
    EXPECT_EQ(value_of(s, "ds3231_oscillator_stopped" + kDevice), 0);
    // This sample has a second label, so it is written out in full instead of using kDevice.
    EXPECT_EQ(value_of(s, "ds3231_alarm_fired{alarm=\"1\",device=\"/dev/i2c-0\"}"), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_system_clock_synchronized" + kDevice), 1);
    EXPECT_NEAR(value_of(s, "ds3231_last_success_timestamp_seconds" + kDevice), realtime_s(), 10);
    EXPECT_TRUE(std::isnan(value_of(s, "ds3231_drift_ppm" + kDevice))) << "no calibration record";
}

// With a calibration record its last measurement gives the drift gauges.
TEST_F(NodeExporter, TheDriftComesFromTheCalibrationRecord) {
    set_chip("2026-12-25T12:00:00Z");
    const std::string state = file("state");
    const std::vector<std::string> fast{"--drift-ppm", "500"};
    const Result measured =
        ctl({"--state-dir", state, "drift", "--duration", "10", "--ignore-sync"}, fast);
    ASSERT_EQ(measured.exit_code, 0) << measured.err;
    const Result r = ctl({"--state-dir", state, "metrics", "--output", prom()}, fast);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string s = scrape(port_);
    EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
    const double ppm = value_of(s, "ds3231_drift_ppm" + kDevice);
    const double uncertainty = value_of(s, "ds3231_drift_uncertainty_ppm" + kDevice);
    EXPECT_GT(uncertainty, 0) << s;
    // The tolerance follows the tool's own uncertainty but is at least 20 ppm: an uncertainty of 4
    // gives 20, one of 10 gives 30.
    EXPECT_NEAR(ppm, 500, std::max(3 * uncertainty, 20.0)) << s;
    EXPECT_NEAR(value_of(s, "ds3231_drift_measured_timestamp_seconds" + kDevice), realtime_s(), 30);
}

// A chip that does not answer: ds3231_up 0, exit 1, and the last success
// of the file before kept.
TEST_F(NodeExporter, AChipThatDoesNotAnswerIsDownWithItsLastSuccessKept) {
    set_chip("2026-12-25T12:00:00Z");
    // This good run leaves the file from which the next one has to take over the time of the last
    // success.
    ASSERT_EQ(ctl({"metrics", "--output", prom()}).exit_code, 0);
    const double seen =
        value_of(testsupport::read_file(prom()), "ds3231_last_success_timestamp_seconds" + kDevice);
    const Result r = ctl({"metrics", "--output", prom()}, {"--no-chip"});
    // The run fails and yet replaces the file, as the scrape below must see ds3231_up at 0 with no
    // parse error.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No such device or address"), std::string::npos) << r.err;
    const std::string s = scrape(port_);
    EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_up" + kDevice), 0) << s;
    EXPECT_EQ(value_of(s, "ds3231_last_success_timestamp_seconds" + kDevice), seen);
    // An offset from the earlier file would be stale, so it must be absent, not repeated.
    EXPECT_TRUE(std::isnan(value_of(s, "ds3231_offset_seconds" + kDevice))) << s;
}

// Scrapes while the file is replaced again and again: each one finds the
// whole file, never a part of it and never none.
TEST_F(NodeExporter, AFileBeingReplacedIsNeverSeenHalfWritten) {
    set_chip("2026-12-25T12:00:00Z");
    // The file exists before the first scrape, so a missing sample in the loop can only come from
    // a replacement.
    ASSERT_EQ(ctl({"metrics", "--output", prom()}).exit_code, 0);
    std::atomic<bool> writing{true};
    std::atomic<int> writes{0};
    // The thread only counts the runs that succeeded; the count is checked in the main thread
    // after the join.
    std::thread writer([&] {
        for (int i = 0; i < 4; ++i)
            if (ctl({"metrics", "--output", prom()}).exit_code == 0)
                ++writes;
        writing = false;
    });
    int scrapes = 0;
    while (writing) {
        const std::string s = scrape(port_);
        ++scrapes;
        EXPECT_EQ(value_of(s, "node_textfile_scrape_error"), 0) << s;
        EXPECT_EQ(value_of(s, "ds3231_up" + kDevice), 1) << s;
        EXPECT_FALSE(std::isnan(value_of(s, "ds3231_system_clock_synchronized" + kDevice))) << s;
        // One failure is enough, as further scrapes would repeat the whole text. Leaving the loop
        // still leads to the join, without which destroying the running thread would end the
        // program.
        if (::testing::Test::HasFailure())
            break;
    }
    writer.join();
    EXPECT_EQ(writes, 4);
    // Guards against a run in which hardly any scrape fell within the writes, which would prove
    // nothing.
    EXPECT_GT(scrapes, 10);
    // Nothing of the replacement is left beside the file.
    int files = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(folder()))
        ++files;
    // Exactly the .prom file may remain; a leftover temporary file would raise the count.
    EXPECT_EQ(files, 1);
}

} // namespace
} // namespace ds3231ctl_e2e
