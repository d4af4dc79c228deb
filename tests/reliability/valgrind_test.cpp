// Programs of the project run whole on the emulated board under valgrind's
// memcheck: clock_demo interrupted after a few reports, and the GPIO example
// to its end. No memory error, no leak, and no descriptor open at exit
// beyond the standard three.
#include "board_run.h"
#include "report_check.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Memcheck {
    testsupport::Result result;
    std::string report;
};

testsupport::Child start_under_memcheck(const std::string &log,
                                        const std::vector<std::string> &program) {
    std::vector<std::string> memcheck{VALGRIND,
                                      "--tool=memcheck",
                                      "--track-fds=yes",
                                      "--error-exitcode=99",
                                      "--leak-check=full",
                                      "--log-file=" + log};
    memcheck.insert(memcheck.end(), program.begin(), program.end());
    return testsupport::Child::spawn(testsupport::on_board({}, memcheck));
}

// What memcheck says about errors, leaks and descriptors.
void expect_clean(const std::string &report) {
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    // Blocks still reachable at exit (the board's settings, the C++
    // runtime's emergency exception pool) are not leaks.
    const bool no_leaks =
        report.find("All heap blocks were freed -- no leaks are possible") != std::string::npos ||
        (report.find("definitely lost: 0 bytes") != std::string::npos &&
         report.find("indirectly lost: 0 bytes") != std::string::npos &&
         report.find("possibly lost: 0 bytes") != std::string::npos);
    EXPECT_TRUE(no_leaks) << report;

    std::smatch m;
    const std::regex summary(R"(FILE DESCRIPTORS: (\d+) open \((\d+) std\) at exit)");
    ASSERT_TRUE(std::regex_search(report, m, summary)) << report;
    EXPECT_EQ(m[2].str(), "3") << report;
    // Descriptors the test itself inherited and passed on are listed as
    // "<inherited from parent>"; any other is one the program left open.
    int own_open = 0;
    const std::regex entry(
        R"(Open (file descriptor|AF_\w+ socket) (\d+):[^\n]*\n[^\n]*?==\d+==\s+(\S[^\n]*))");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), entry);
         it != std::sregex_iterator(); ++it) {
        const int fd = std::stoi((*it)[2].str());
        if (fd > 2 && (*it)[3].str().find("<inherited from parent>") == std::string::npos)
            ++own_open;
    }
    EXPECT_EQ(own_open, 0) << report;
}

class Valgrind : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(VALGRIND, X_OK), 0) << "valgrind is not installed (" << VALGRIND << ")";
    }
    const testsupport::TempDir dir_{"reliability"};
};

TEST_F(Valgrind, ClockDemoRunIsCleanAndClosesEverything) {
    const std::string log = dir_.file("memcheck.log");
    auto child = start_under_memcheck(log, {reliability::clock_demo_path()});
    ASSERT_TRUE(child.wait_for_stdout("Celsius", 60s, 3)) << reliability::visible(child.out());
    child.send(SIGINT);
    const testsupport::Result r = child.wait(60s);
    const std::string report = reliability::read_file(log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << report; // 99: memcheck found errors

    reliability::Expectation expect;
    expect.startup = reliability::accepted_startup("Raspbian");
    const auto t = reliability::read_output(r.out, expect);
    EXPECT_EQ(t.error, "") << reliability::visible(r.out);
    EXPECT_GE(t.reports.size(), 3U);
    expect_clean(report);
}

TEST_F(Valgrind, GpioExampleIsCleanAndClosesEveryPinFile) {
    const std::string log = dir_.file("memcheck.log");
    auto child = start_under_memcheck(log, {GPIO_TOGGLE, "17"});
    const testsupport::Result r = child.wait(60s);
    const std::string report = reliability::read_file(log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << report;
    EXPECT_EQ(testsupport::count_of(r.out, "pin 17: wrote"), 4) << r.out;
    expect_clean(report);
}

} // namespace
