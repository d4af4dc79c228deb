// The test support itself, where a fault would make other tests pass or
// fail for the wrong reason: the state a launched child starts in, its
// environment, the descriptor counts, the scratch and GPIO directories.
#include "launch.h"
#include "local_http.h"
#include "open_fds.h"
#include "scratch.h"
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bit of `sig` in a mask line of /proc/PID/status ("SigIgn:\t0000...").
bool has_signal(const std::string &status, const std::string &field, int sig) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return ((std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (sig - 1)) & 1U) !=
                   0;
    }
    ADD_FAILURE() << "no " << field << " in\n" << status;
    return true;
}

// A parent that ignores and blocks SIGINT, as a shell's background job
// does, still starts children that SIGINT stops.
TEST(Launch, ChildStartsWithSigintDefaultAndNothingBlocked) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved), 0);
    sigset_t block;
    sigset_t saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);

    const testsupport::Result r = testsupport::run({"/bin/cat", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    ::sigaction(SIGINT, &saved, nullptr);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(has_signal(r.out, "SigIgn", SIGINT));
    EXPECT_FALSE(has_signal(r.out, "SigBlk", SIGINT));
    EXPECT_FALSE(has_signal(r.out, "SigBlk", SIGTERM));
}

TEST(Launch, EnvironmentEntriesAddAndOverride) {
    const testsupport::Result r =
        testsupport::run({"/usr/bin/env"}, {"SUPPORT_TEST_ADDED=1 2", "PATH=/nowhere"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testsupport::lines_of(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SUPPORT_TEST_ADDED=1 2"), 1) << r.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PATH=/nowhere"), 1) << r.out;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("PATH=", 0) == 0; }),
              1)
        << r.out;
    EXPECT_THROW(testsupport::run({"/usr/bin/env"}, {"NO_EQUALS_SIGN"}), std::invalid_argument);
}

TEST(Launch, ExecFailureIsStatus127) {
    const testsupport::Result r = testsupport::run({"/nonexistent/program"});
    EXPECT_EQ(r.exit_code, 127);
}

// The child holds its three standard descriptors and whatever this process
// has open without close-on-exec; the pipes to it are not among them.
TEST(OpenFds, ChildHoldsOnlyWhatItShould) {
    int inherited = 0;
    testsupport::for_each_open_fd(0, [&inherited](int fd) {
        if (fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            ++inherited;
    });
    testsupport::Child child = testsupport::Child::spawn({"/bin/sleep", "10"});
    const std::string comm = "/proc/" + std::to_string(child.pid()) + "/comm";
    for (int i = 0; i < 500 && testsupport::read_file(comm) != "sleep\n"; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(testsupport::read_file(comm), "sleep\n");
    EXPECT_EQ(testsupport::open_fd_count(child.pid()), 3 + inherited);
    child.send(SIGINT);
    const testsupport::Result r = child.wait(5s);
    EXPECT_EQ(r.term_signal, SIGINT);
}

TEST(OpenFds, CountFollowsOpenAndClose) {
    const int before = testsupport::open_fd_count();
    ASSERT_GE(before, 3);
    EXPECT_EQ(testsupport::open_fd_count(::getpid()), before);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testsupport::open_fd_count(), before + 1);
    ::close(fd);
    EXPECT_EQ(testsupport::open_fd_count(), before);
    EXPECT_EQ(testsupport::open_fd_count(999999999), -1);
}

TEST(TempDir, OwnCanonicalDirectoryRemovedWithItsFiles) {
    std::string kept;
    {
        const testsupport::TempDir a("support-test");
        const testsupport::TempDir b("support-test");
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_EQ(fs::canonical(a.path()).string(), a.path());
        EXPECT_EQ(a.file("x"), a.path() + "/x");
        fs::create_directories(a.file("sub/deeper"));
        std::ofstream(a.file("sub/deeper/f")) << "data";
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(GpioDir, ControlFilesMadeOnceAndKept) {
    const testsupport::TempDir dir("support-test");
    const std::string gpio = dir.file("a/b/gpio");
    EXPECT_EQ(testsupport::make_gpio_dir(gpio), gpio);
    EXPECT_EQ(testsupport::read_file(gpio + "/export"), "");
    EXPECT_TRUE(fs::is_regular_file(gpio + "/unexport"));
    // What a run left there stays for the next one.
    std::ofstream(gpio + "/export") << "17";
    fs::create_directory(gpio + "/gpio17");
    testsupport::make_gpio_dir(gpio);
    EXPECT_EQ(testsupport::read_file(gpio + "/export"), "17");
    EXPECT_TRUE(fs::is_directory(gpio + "/gpio17"));
}

// Host programs are found as the shell finds them: the first folder of the
// search path with an executable file of the name wins; a file that is not
// executable, a folder of the name, or a folder not on the path does not
// count, and what is missing is named with the package to install.
TEST(HostTools, FirstExecutableOnThePathElseTheReasonToSkip) {
    const testsupport::TempDir dir("support-test");
    for (const char *sub : {"a", "b", "off", "b/folder"})
        fs::create_directories(dir.file(sub));
    auto program = [&](const std::string &path, fs::perms mode) {
        std::ofstream(dir.file(path)) << "#!/bin/sh\n";
        fs::permissions(dir.file(path), mode);
    };
    const fs::perms exec = fs::perms::owner_all;
    program("a/tool", exec);
    program("b/tool", exec);
    program("a/plain", fs::perms::owner_read | fs::perms::owner_write);
    program("b/plain", exec);
    program("off/elsewhere", exec);
    const std::string path = dir.file("a") + ":" + dir.file("b");

    const auto found = testsupport::find_host_tools({"tool", "plain"}, "pkg", path);
    EXPECT_EQ(found.missing, "");
    EXPECT_EQ(found["tool"], dir.file("a/tool"));
    EXPECT_EQ(found["plain"], dir.file("b/plain"));

    const auto some = testsupport::find_host_tools({"tool", "folder", "elsewhere"}, "pkg", path);
    EXPECT_EQ(some.paths.size(), 1U);
    EXPECT_EQ(some.missing, "folder, elsewhere not found on PATH (" + path +
                                "): install the Debian package pkg, or add the folder that "
                                "holds them to PATH");

    EXPECT_NE(testsupport::find_host_tools({"tool"}, "pkg", "").missing, "");
}

// A PromQL query as a URL's query value: its braces, quotes, spaces and
// operators encoded, so that the server reads the query back unchanged.
TEST(LocalHttp, QueryValuesArePercentEncoded) {
    struct Case {
        const char *text;
        const char *encoded;
    };
    const Case cases[] = {
        {"ds3231_up", "ds3231_up"},
        {"ALERTS{alertname=\"A b\"}", "ALERTS%7Balertname%3D%22A%20b%22%7D"},
        {"a+b-c.d_e~f/g%", "a%2Bb-c.d_e~f%2Fg%25"},
        {"\xc2\xb1", "%C2%B1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(testsupport::url_encoded(c.text), c.encoded) << c.text;
}

} // namespace
