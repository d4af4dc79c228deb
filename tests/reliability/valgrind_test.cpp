// clock_demo's whole run on the emulated board under valgrind's memcheck,
// interrupted after a few reports: no memory error, no leak, and no
// descriptor open at exit beyond the standard three.
#include "board_run.h"
#include "report_check.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(Valgrind, ClockDemoRunIsCleanAndClosesEverything) {
    ASSERT_EQ(::access(VALGRIND, X_OK), 0) << "valgrind is not installed (" << VALGRIND << ")";
    reliability::ScratchDir dir;
    const std::string log = dir.file("memcheck.log");
    auto child = testsupport::Child::spawn(
        {reliability::launcher_path(), "--issue", "Raspbian GNU/Linux 11 \\n \\l\n", "--",
         VALGRIND, "--tool=memcheck", "--track-fds=yes", "--error-exitcode=99",
         "--leak-check=full",
         "--log-file=" + log, reliability::clock_demo_path()});
    ASSERT_TRUE(child.wait_for_stdout("Celsius", 60s, 3)) << reliability::visible(child.out());
    child.send(SIGINT);
    const testsupport::Result r = child.wait(60s);
    const std::string report = reliability::read_file(log);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << report; // 99: valgrind found errors

    reliability::Expectation expect;
    expect.startup = reliability::accepted_startup("Raspbian");
    const auto t = reliability::read_output(r.out, expect);
    EXPECT_EQ(t.error, "") << reliability::visible(r.out);
    EXPECT_GE(t.reports.size(), 3U);

    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    // No heap in the program, nothing lost in the board either. Blocks still
    // reachable at exit (the board's settings, the C++ runtime's emergency
    // exception pool) are not leaks.
    const bool no_leaks = report.find("All heap blocks were freed -- no leaks are possible") !=
                              std::string::npos ||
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
    const std::regex entry(R"(Open (file descriptor|AF_\w+ socket) (\d+):[^\n]*\n[^\n]*?==\d+==\s+(\S[^\n]*))");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), entry);
         it != std::sregex_iterator(); ++it) {
        const int fd = std::stoi((*it)[2].str());
        if (fd > 2 && (*it)[3].str().find("<inherited from parent>") == std::string::npos)
            ++own_open;
    }
    EXPECT_EQ(own_open, 0) << report;
}

} // namespace
