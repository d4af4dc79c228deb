#include "DEV_Config.h"
#include "dev_hardware_i2c.h"
#include "platform_check.h"
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A memory file with the given contents, rewound.
class MemFile {
public:
    explicit MemFile(const std::string &contents) : fd_(memfd_create("layer-test", 0)) {
        if (fd_ < 0)
            throw std::runtime_error("memfd_create failed");
        if (!contents.empty() &&
            ::write(fd_, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
            throw std::runtime_error("memfd write failed");
        ::lseek(fd_, 0, SEEK_SET);
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    ~MemFile() { ::close(fd_); }
    int fd() const { return fd_; }
    // A path that opens the same file with an offset of its own.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    std::string contents() const {
        std::string out(256, '\0');
        const ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    int fd_;
};

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// ---- I2C transfers ---------------------------------------------------------
// The bus device is a memory file: the register address lands at its start
// and the read takes the bytes after it, as the chip would send them.

TEST(I2cTransfers, WordIsFirstByteLowSecondByteHigh) {
    const MemFile bus(std::string("\xEE\x01\x02", 3));
    DEV_HARDWARE_I2C_begin(bus.path().c_str());
    EXPECT_EQ(I2C_Read_Word(0x11), 513);
    DEV_ModuleExit();
    EXPECT_EQ(bus.contents(), std::string("\x11\x01\x02", 3)); // one write of the address
}

TEST(I2cTransfers, BytesNotDeliveredCountAsZero) {
    struct Case {
        std::string after_address; // what the read can deliver
        uint8_t byte;
        uint16_t word;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"\x05", 5, 5},
        {"\xFF\x80", 0xFF, 0x80FF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_address.size());
        const MemFile bus("X" + c.after_address);
        DEV_HARDWARE_I2C_begin(bus.path().c_str());
        EXPECT_EQ(I2C_Read_Byte(0x02), c.byte);
        DEV_ModuleExit();
        DEV_HARDWARE_I2C_begin(bus.path().c_str());
        EXPECT_EQ(I2C_Read_Word(0x02), c.word);
        DEV_ModuleExit();
    }
}

TEST(I2cTransfers, WriteByteIsOneTwoByteWrite) {
    const MemFile bus("");
    DEV_HARDWARE_I2C_begin(bus.path().c_str());
    I2C_Write_Byte(0x0E, 0x3C);
    I2C_Write_Byte(0x00, 0x50);
    DEV_ModuleExit();
    EXPECT_EQ(bus.contents(), std::string("\x0E\x3C\x00\x50", 4));
}

// ---- Shut-down -------------------------------------------------------------

TEST(Shutdown, BeforeTheBusWasOpenedClosesNothing) {
    // Descriptor 0 must be open for this to show anything.
    ASSERT_NE(::fcntl(0, F_GETFD), -1) << "standard input is closed";
    const int before = testsupport::open_fd_count();
    DEV_ModuleExit();
    DEV_ModuleExit();
    EXPECT_NE(::fcntl(0, F_GETFD), -1) << "standard input was closed";
    EXPECT_EQ(testsupport::open_fd_count(), before);
}

TEST(Shutdown, LeavesNoDescriptorAndNoLaterTransferReachesAFile) {
    const int before = testsupport::open_fd_count();
    {
        const MemFile bus("");
        DEV_HARDWARE_I2C_begin(bus.path().c_str());
        EXPECT_EQ(testsupport::open_fd_count(), before + 2);
        DEV_ModuleExit();
        EXPECT_EQ(testsupport::open_fd_count(), before + 1);

        // The lowest free number is the one the bus had: a file that takes it
        // must see nothing of the transfers after the shut-down.
        const MemFile reused("");
        I2C_Write_Byte(0x00, 0x50);
        EXPECT_EQ(I2C_Read_Byte(0x00), 0);
        EXPECT_EQ(reused.contents(), "");
    }
    EXPECT_EQ(testsupport::open_fd_count(), before);
}

// ---- Shut-down from a signal handler ---------------------------------------
// A program's handler may end the module at any point of its main flow:
// here while the main flow transfers on the bus or holds errno. The child's
// exit code is its verdict; what it wrote on standard error is matched.

constexpr int kMark = E2BIG; // the interrupted code's errno
constexpr int kErrnoChanged = 10;
constexpr int kDescriptorLeft = 11;
constexpr int kTransferAfterExit = 12;
constexpr int kNoTransfer = 13;

volatile sig_atomic_t module_exit_ran = 0;

void module_exit_on_signal(int) {
    DEV_ModuleExit();
    module_exit_ran = 1;
}

// errno as it is now: read through a volatile, since the compiler would
// otherwise take the value the loop below stored, as a handler cannot
// change it in its eyes.
int errno_now() { return *static_cast<volatile int *>(&errno); }

std::vector<int> open_fds() {
    std::vector<int> fds;
    testsupport::for_each_open_fd(0, [&fds](int fd) { fds.push_back(fd); });
    return fds;
}

// Child body. The bus is open on a memory file and the waits hold their
// descriptors; a timer's handler runs DEV_ModuleExit 20 ms on. With
// close_fails the bus's number was closed behind the layer first, so its
// close fails (EBADF).
[[noreturn]] void shut_down_from_a_handler_during_work(bool close_fails) {
    const MemFile bus("");
    const std::vector<int> before = open_fds();
    DEV_HARDWARE_I2C_begin(bus.path().c_str());
    const std::vector<int> with_bus = open_fds();
    DEV_Delay_ms(1);
    if (close_fails) {
        for (const int fd : with_bus) // the one begin opened
            if (std::find(before.begin(), before.end(), fd) == before.end())
                ::close(fd);
    }
    struct sigaction action {};
    action.sa_handler = module_exit_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    const itimerval in_20ms{{0, 0}, {0, 20000}};
    setitimer(ITIMER_REAL, &in_20ms, nullptr);
    errno = kMark;
    do {
        const bool ran_before = module_exit_ran != 0;
        if (!close_fails)
            I2C_Write_Byte(0x00, 0x50); // a transfer that succeeds leaves errno alone
        // A transfer the handler cut short (its descriptor closed under it,
        // a window qemu makes wide) fails on its own account: its errno is
        // not the handler's. Without transfers every look counts.
        if (!close_fails && !ran_before && module_exit_ran != 0)
            errno = kMark;
        if (errno_now() != kMark)
            std::_Exit(kErrnoChanged);
    } while (module_exit_ran == 0);
    if (errno_now() != kMark)
        std::_Exit(kErrnoChanged);
    if (open_fds() != before)
        std::_Exit(kDescriptorLeft);
    const std::string sent = bus.contents();
    if (!close_fails && sent.empty())
        std::_Exit(kNoTransfer);
    I2C_Write_Byte(0x00, 0x50);
    std::_Exit(bus.contents() == sent ? 0 : kTransferAfterExit);
}

TEST(ShutdownFromASignalDeathTest, ClosesEverythingAndKeepsErrno) {
    EXPECT_EXIT(shut_down_from_a_handler_during_work(false), ::testing::ExitedWithCode(0), "^$");
}

TEST(ShutdownFromASignalDeathTest, AFailedBusCloseWritesPerrorsLine) {
    // perror's bytes, the error's text too, also from a signal handler.
    EXPECT_EXIT(shut_down_from_a_handler_during_work(true), ::testing::ExitedWithCode(0),
                "^Failed to close i2c device\\.\n: Bad file descriptor\n$");
}

// ---- Delay -----------------------------------------------------------------

TEST(Delay, ZeroReturnsAtOnce) {
    const auto start = Clock::now();
    DEV_Delay_ms(0);
    EXPECT_LT(elapsed_ms(start), 200);
}

TEST(Delay, ASecondLastsAtLeastASecond) {
    const auto start = Clock::now();
    DEV_Delay_ms(1000);
    const long ms = elapsed_ms(start);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1500);
}

void request_stop(int) { DEV_Request_Stop(); }

// Child body: a signal handler requests the stop 50 ms into a minute's delay.
[[noreturn]] void delay_until_a_signal_requests_the_stop() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    if (DEV_Stop_Requested() != 0)
        std::_Exit(2);
    const itimerval in_50ms{{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &in_50ms, nullptr);
    const auto start = Clock::now();
    DEV_Delay_ms(60000);
    std::_Exit(DEV_Stop_Requested() != 0 && elapsed_ms(start) < 5000 ? 0 : 1);
}

TEST(DelayDeathTest, AStopRequestFromASignalEndsTheDelay) {
    // In a child: the request cannot be taken back.
    EXPECT_EXIT(delay_until_a_signal_requests_the_stop(), ::testing::ExitedWithCode(0), "");
}

// ---- Platform check --------------------------------------------------------

struct IssueCase {
    const char *name;
    std::string issue;
    int result;
    std::string out;
};

void PrintTo(const IssueCase &c, std::ostream *os) { *os << c.name; }

const std::string kLong24 = "Raspbian" + std::string(16, 'x');

const IssueCase kIssueCases[] = {
    {"raspbian", "Raspbian GNU/Linux 11 \\n \\l\n", 'R', "Raspbian\r\n"},
    {"longer word with the prefix", "RaspbianOS x", 'R', "RaspbianOS\r\n"},
    {"capitals", "RASPBIAN x", 'J', "RASPBIAN\r\n"},
    {"other six", "Debian GNU/Linux", 'J', "Debian\r\n"},
    {"one byte off at the sixth", "Raspbxan x", 'J', "Raspbxan\r\n"},
    {"five characters", "Raspb x", 'J', "Raspb\r\n"},
    {"four characters", "Rasp x", -1, "Rasp\r\nUnrecognizable\r\n"},
    {"blank first", " Raspbian", -1, "\r\nUnrecognizable\r\n"},
    {"line feed is part of the word", "Rasp\nbian x", 'J', "Rasp\nbian\r\n"},
    {"line feed keeps a short word going", "Ras\nb x", 'J', "Ras\nb\r\n"},
    {"tab is part of the word", "Raspbi\tan x", 'R', "Raspbi\tan\r\n"},
    // The end of the file ends the word as a blank does.
    {"empty file", "", -1, "\r\nUnrecognizable\r\n"},
    {"end of file after the word", "Raspbian", 'R', "Raspbian\r\n"},
    {"end of file after five", "Raspb", 'J', "Raspb\r\n"},
    {"end of file after four", "Rasp", -1, "Rasp\r\nUnrecognizable\r\n"},
    // A word that fills the 24-byte buffer ends there; nothing more is read.
    {"24 bytes then a blank", kLong24 + " x", 'R', kLong24 + "\r\n"},
    {"longer than the buffer", kLong24 + "yyyyyyyy z", 'R', kLong24 + "\r\n"},
    {"longer than the buffer, other", std::string(40, 'A'), 'J', std::string(24, 'A') + "\r\n"},
    {"any byte values", std::string("\0\xff\x80\x01\x7f\xfe ", 7), 'J',
     std::string("\0\xff\x80\x01\x7f\xfe\r\n", 8)},
};

class PlatformCheck : public ::testing::TestWithParam<IssueCase> {};

TEST_P(PlatformCheck, ClassifiesTheFirstWordAndEchoesIt) {
    const IssueCase &c = GetParam();
    const MemFile issue(c.issue);
    testing::internal::CaptureStdout();
    const int result = devconfig::check_issue_word(issue.fd());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(result, c.result);
}

std::string issue_case_name(const ::testing::TestParamInfo<IssueCase> &param) {
    std::string name;
    for (const char ch : std::string(param.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Issue, PlatformCheck, ::testing::ValuesIn(kIssueCases), issue_case_name);

TEST(PlatformCheckReadFailure, GivesMinusOneWithoutALineEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    testing::internal::CaptureStdout();
    const int result = devconfig::check_issue_word(fds[1]); // reading a write end fails
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
