// The serial port driver on a real pseudo-terminal pair: the driver opens the
// slave by path, the test reads the line settings back (the records handed to
// tcsetattr, tcgetattr on the slave, and stty as an outside reader) and plays
// the far end of the line on the master.
#include "dev_hardware_UART.h"

#include "pty.h"
#include "subprocess.h"
#include "termios_spy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using testing::Eq;
using testing::ExitedWithCode;
using uarttest::Pty;
using uarttest::StderrCapture;
using namespace std::chrono_literals;

// The flags the raw mode must leave cleared, as stty names them, with their
// termios field.
struct RawFlag {
    const char *name;
    tcflag_t termios::*field;
    tcflag_t bit;
};
constexpr std::array<RawFlag, 12> kRawFlags{{
    {"icanon", &termios::c_lflag, ICANON},
    {"echo", &termios::c_lflag, ECHO},
    {"echoe", &termios::c_lflag, ECHOE},
    {"isig", &termios::c_lflag, ISIG},
    {"opost", &termios::c_oflag, OPOST},
    {"onlcr", &termios::c_oflag, ONLCR},
    {"ocrnl", &termios::c_oflag, OCRNL},
    {"icrnl", &termios::c_iflag, ICRNL},
    {"inlcr", &termios::c_iflag, INLCR},
    {"ixon", &termios::c_iflag, IXON},
    {"ixoff", &termios::c_iflag, IXOFF},
    {"ixany", &termios::c_iflag, IXANY},
}};

// The framing a port is expected to have.
struct Framing {
    tcflag_t size; // CS5..CS8
    bool parenb;
    bool parodd;
    bool cstopb;
    bool inpck;
};

std::string flag_word(const char *name, bool on) { return (on ? "" : "-") + std::string(name); }

// Speed, framing, raw mode and VMIN/VTIME of one settings record. A Linux
// pseudo-terminal forces CS8, CREAD and no PARENB on what it takes, so data
// size, PARENB and CREAD are only judged where `sent` says the record is the
// one the driver handed to tcsetattr.
void expect_settings(const termios &t, speed_t speed, const Framing &f, bool sent) {
    EXPECT_EQ(cfgetispeed(&t), speed);
    EXPECT_EQ(cfgetospeed(&t), speed);
    if (sent) {
        EXPECT_EQ(t.c_cflag & CSIZE, f.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, f.parenb);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
    }
    EXPECT_EQ((t.c_cflag & PARODD) != 0, f.parodd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, f.cstopb);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, f.inpck);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    for (const RawFlag &r : kRawFlags)
        EXPECT_EQ(t.*(r.field) & r.bit, 0u) << r.name;
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 150);
}

// Checks the line through three readers: the last record the driver sent,
// the slave's settings by tcgetattr, and `stty -a` as an outside program.
void expect_line(const Pty &pty, speed_t speed, unsigned rate, const Framing &f) {
    ASSERT_FALSE(uarttest::applied_log().empty()) << "nothing was applied";
    const uarttest::Applied &last = uarttest::applied_log().back();
    EXPECT_EQ(last.action, TCSANOW);
    {
        SCOPED_TRACE("record sent by the driver");
        expect_settings(last.settings, speed, f, true);
    }
    {
        SCOPED_TRACE("settings of the slave");
        expect_settings(pty.attrs(), speed, f, false);
    }

    const uarttest::SttyView v = uarttest::stty_all(pty.slave());
    const auto has_word = [&](const std::string &w) { return v.words.count(w) == 1; };
    EXPECT_EQ(v.items.count("speed " + std::to_string(rate) + " baud"), 1u) << v.raw;
    EXPECT_EQ(v.items.count("min = 1"), 1u) << v.raw;
    EXPECT_EQ(v.items.count("time = 150"), 1u) << v.raw;
    EXPECT_TRUE(has_word(flag_word("parodd", f.parodd))) << v.raw;
    EXPECT_TRUE(has_word(flag_word("cstopb", f.cstopb))) << v.raw;
    EXPECT_TRUE(has_word(flag_word("inpck", f.inpck))) << v.raw;
    EXPECT_TRUE(has_word("clocal") && has_word("cread")) << v.raw;
    for (const RawFlag &r : kRawFlags)
        EXPECT_TRUE(has_word(flag_word(r.name, false))) << r.name << "\n" << v.raw;
}

constexpr Framing k8N1{CS8, false, false, false, false};

bool same_line(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// One pseudo-terminal per test; the port is ended and no descriptor may
// outlive the test.
class UartTest : public testing::Test {
protected:
    void SetUp() override {
        baseline_ = testsupport::open_fd_count();
        pty_ = std::make_unique<Pty>();
    }
    void TearDown() override {
        DEV_HARDWARE_UART_end();
        pty_.reset();
        EXPECT_EQ(testsupport::open_fd_count(), baseline_) << "a descriptor leaked";
    }
    Pty &pty() { return *pty_; }

private:
    int baseline_ = 0;
    std::unique_ptr<Pty> pty_;
};

TEST_F(UartTest, BeginOpensRawAt9600EightNoneOne) {
    StderrCapture err;
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    EXPECT_EQ(err.text(), "");
    expect_line(pty(), B9600, 9600, k8N1);
}

TEST_F(UartTest, SpeedSelectorsByConstantAndByRate) {
    struct Row {
        uint32_t selector;
        speed_t speed;
    };
    // Both selectors of every row; 0 and unlisted selectors give 9600.
    const std::array<Row, 41> rows{{
        {1, B50},
        {50, B50},
        {2, B75},
        {75, B75},
        {3, B110},
        {110, B110},
        {4, B134},
        {134, B134},
        {5, B150},
        {150, B150},
        {6, B200},
        {200, B200},
        {7, B300},
        {300, B300},
        {8, B600},
        {600, B600},
        {9, B1200},
        {1200, B1200},
        {10, B1800},
        {1800, B1800},
        {11, B2400},
        {2400, B2400},
        {12, B4800},
        {4800, B4800},
        {13, B9600},
        {9600, B9600},
        {14, B19200},
        {19200, B19200},
        {15, B38400},
        {38400, B38400},
        {4097, B57600},
        {57600, B57600},
        {4098, B115200},
        {115200, B115200},
        {4099, B230400},
        {230400, B230400},
        {0, B9600},
        {16, B9600},
        {4100, B9600},
        {9601, B9600},
        {0xFFFFFFFFu, B9600},
    }};
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    for (const Row &r : rows) {
        SCOPED_TRACE("selector " + std::to_string(r.selector));
        // Start from another speed so a call that changes nothing shows.
        DEV_HARDWARE_UART_setBaudrate(r.speed == B300 ? 2400 : 300);
        DEV_HARDWARE_UART_setBaudrate(r.selector);
        const termios t = pty().attrs();
        EXPECT_EQ(cfgetispeed(&t), r.speed);
        EXPECT_EQ(cfgetospeed(&t), r.speed);
    }
    // The speed change keeps the framing and raw mode; stty agrees.
    DEV_HARDWARE_UART_setBaudrate(134);
    expect_line(pty(), B134, 134, k8N1);
    DEV_HARDWARE_UART_setBaudrate(4099);
    expect_line(pty(), B230400, 230400, k8N1);
}

TEST_F(UartTest, FramingCases) {
    struct Case {
        int32_t databits, stopbits, parity;
        Framing expect;
    };
    // Applied one after another on the same port, so each case also shows
    // that it clears what the case before set.
    const std::array<Case, 8> cases{{
        {8, 1, 'O', {CS8, true, true, false, true}},
        {7, 1, 'E', {CS7, true, false, false, true}},
        {5, 2, 'S', {CS5, false, false, true, true}},
        {8, 1, 'n', {CS8, false, false, false, false}},
        {6, 2, 'o', {CS6, true, true, true, true}},
        {7, 2, 'e', {CS7, true, false, true, true}},
        {6, 1, 's', {CS6, false, false, false, true}},
        {8, 1, 'N', {CS8, false, false, false, false}},
    }};
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.databits) + "," + std::to_string(c.stopbits) + "," +
                     static_cast<char>(c.parity));
        StderrCapture err;
        EXPECT_EQ(DEV_HARDWARE_UART_Set(c.databits, c.stopbits, c.parity), 1);
        EXPECT_EQ(err.text(), "");
        expect_line(pty(), B9600, 9600, c.expect);
    }
}

TEST_F(UartTest, LowerAndUpperCaseNoParityGiveTheSameSettings) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    ASSERT_EQ(DEV_HARDWARE_UART_Set(7, 2, 'E'), 1);
    ASSERT_EQ(DEV_HARDWARE_UART_Set(8, 1, 'n'), 1);
    const termios lower = uarttest::applied_log().back().settings;
    ASSERT_EQ(DEV_HARDWARE_UART_Set(7, 2, 'E'), 1);
    ASSERT_EQ(DEV_HARDWARE_UART_Set(8, 1, 'N'), 1);
    EXPECT_TRUE(same_line(lower, uarttest::applied_log().back().settings));
}

TEST_F(UartTest, BadArgumentsReportTheFirstAndLeaveTheDevice) {
    struct Case {
        int32_t databits, stopbits, parity;
        const char *message;
    };
    const std::array<Case, 8> cases{{
        {9, 1, 'N', "Unsupported data size.\n"},
        {4, 1, 'N', "Unsupported data size.\n"},
        {9, 3, 'x', "Unsupported data size.\n"},
        {8, 1, 'x', "Unsupported parity.\n"},
        {8, 1, 0, "Unsupported parity.\n"},
        {8, 3, 'q', "Unsupported parity.\n"},
        {8, 3, 'N', "Unsupported stopbits.\n"},
        {8, 0, 'E', "Unsupported stopbits.\n"},
    }};
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A known state that none of the bad calls may reach the device with:
        // eight bits without parity, which a pseudo-terminal keeps exactly
        // (it forces CS8 and no parity, so other framings can be refused).
        ASSERT_EQ(DEV_HARDWARE_UART_Set(8, 2, 'N'), 1);
        const termios before = pty().attrs();
        uarttest::applied_log().clear();
        StderrCapture err;
        EXPECT_EQ(DEV_HARDWARE_UART_Set(c.databits, c.stopbits, c.parity), 0);
        EXPECT_EQ(err.text(), c.message);
        EXPECT_TRUE(uarttest::applied_log().empty()) << "a refused setting was applied";
        EXPECT_TRUE(same_line(before, pty().attrs()));
    }
}

TEST_F(UartTest, FailedSetChangesThatTheNextSpeedChangePutsInForce) {
    struct Case {
        int32_t databits, stopbits, parity; // accepted first
        Framing before;
        int32_t bad_databits, bad_stopbits, bad_parity; // fails at the stop bits
        Framing after;                                  // once the speed changes
    };
    // The terminal reads back 8 bits without parity whatever it was given,
    // so the second row is the one that shows the data size and parity
    // that the failed call left in the record.
    const std::array<Case, 2> cases{{
        {5, 2, 'O', {CS5, true, true, true, true}, 8, 3, 'N', {CS8, false, true, true, false}},
        {6, 1, 'O', {CS6, true, true, false, true}, 7, 3, 'E', {CS7, true, false, false, true}},
    }};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bad_databits) + "," + std::to_string(c.bad_stopbits) + "," +
                     static_cast<char>(c.bad_parity));
        DEV_HARDWARE_UART_begin(pty().slave().c_str());
        ASSERT_EQ(DEV_HARDWARE_UART_Set(c.databits, c.stopbits, c.parity), 1);
        const std::size_t applied = uarttest::applied_log().size();
        {
            StderrCapture err;
            EXPECT_EQ(DEV_HARDWARE_UART_Set(c.bad_databits, c.bad_stopbits, c.bad_parity), 0);
            EXPECT_EQ(err.text(), "Unsupported stopbits.\n");
        }
        EXPECT_EQ(uarttest::applied_log().size(), applied);
        // The device still has the earlier framing...
        expect_line(pty(), B9600, 9600, c.before);
        // ...until the speed change sends the changed record, with the stop
        // bits that the failed call never reached.
        DEV_HARDWARE_UART_setBaudrate(115200);
        expect_line(pty(), B115200, 115200, c.after);
    }
}

TEST_F(UartTest, BeginOnANonTerminalReportsAndKeepsThePortOpen) {
    const int file = ::memfd_create("not-a-terminal", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    {
        StderrCapture err;
        DEV_HARDWARE_UART_begin(path.c_str());
        EXPECT_EQ(err.text(), "tcsetattr fd: Inappropriate ioctl for device\n"
                              "tcgetattr fd: Inappropriate ioctl for device\n");
    }
    // The port is open all the same: a byte written lands in the file.
    DEV_HARDWARE_UART_writeByte('w');
    DEV_HARDWARE_UART_end();
    char back[4] = {};
    EXPECT_EQ(::pread(file, back, sizeof back, 0), 1);
    EXPECT_EQ(back[0], 'w');
    ::close(file);
}

TEST_F(UartTest, RefusedSettingsAreReported) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    {
        StderrCapture err;
        uarttest::fail_next_tcsetattr(EIO);
        DEV_HARDWARE_UART_setBaudrate(115200);
        EXPECT_EQ(err.text(), "tcsetattr fd: Input/output error\n");
    }
    const termios kept = pty().attrs();
    EXPECT_EQ(cfgetospeed(&kept), B9600);
    {
        StderrCapture err;
        uarttest::fail_next_tcsetattr(EIO);
        EXPECT_EQ(DEV_HARDWARE_UART_Set(7, 1, 'E'), 0);
        EXPECT_EQ(err.text(), "tcsetattr fd: Input/output error\n");
    }
}

TEST_F(UartTest, WritesReachTheMasterUnchanged) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    EXPECT_EQ(DEV_HARDWARE_UART_writeByte('A'), 0);
    const uint8_t block[] = {'b', '\n', '\r', 0x00, 0xFF};
    EXPECT_EQ(DEV_HARDWARE_UART_write(block, sizeof block), 0);
    // No output processing: the line feed is not turned into CR LF.
    EXPECT_EQ(pty().receive(6), std::string("Ab\n\r\0\xff", 6));
    EXPECT_EQ(pty().receive(1, 100ms), "");
}

TEST_F(UartTest, WriteOfNoBytesSendsNothing) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    const uint8_t block[] = {'x', 'y'};
    EXPECT_EQ(DEV_HARDWARE_UART_write(block, 0), 0);
    EXPECT_EQ(DEV_HARDWARE_UART_writeByte('Z'), 0);
    EXPECT_EQ(pty().receive(2, 300ms), "Z");
}

TEST_F(UartTest, ReadByteDeliversControlBytesAsData) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    // ^C, CR and XON would be signal, line end and flow control on a
    // cooked line.
    pty().send("\x03\r\x11\n");
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0x03);
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), '\r');
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0x11);
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), '\n');
}

TEST_F(UartTest, ReadReturnsWhatArrivedAndLeavesTheRestOfTheBuffer) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    pty().send("abc");
    ASSERT_TRUE(pty().wait_pending(3));
    std::array<uint8_t, 10> buf;
    buf.fill(0xEE);
    EXPECT_EQ(DEV_HARDWARE_UART_read(buf.data(), buf.size()), 0);
    const std::array<uint8_t, 10> expect{'a', 'b', 'c', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(buf, expect);
}

TEST_F(UartTest, ReadByteWaitsOnASilentLine) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    std::atomic<bool> returned{false};
    std::atomic<int> byte{-1};
    std::thread reader([&] {
        byte = DEV_HARDWARE_UART_readByte();
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "readByte returned without a byte";
    pty().send("Q");
    reader.join();
    EXPECT_EQ(byte.load(), 'Q');
}

TEST_F(UartTest, ReadByteGivesZeroWhenTheReadFails) {
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    pty().send("Z");
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 'Z');
    // With the far end gone the slave's read fails (EIO) at once.
    pty().close_master();
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0);
}

TEST_F(UartTest, SecondBeginClosesTheFirstDescriptor) {
    Pty other;
    DEV_HARDWARE_UART_begin(other.slave().c_str());
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    // Nobody holds the first slave any more: its master sees the hang-up.
    pollfd p{other.master(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    DEV_HARDWARE_UART_writeByte('k');
    EXPECT_EQ(pty().receive(1), "k");
}

TEST_F(UartTest, SettingsCarryOverToTheNextPort) {
    // Mark the first port with a flag the driver never names, and let Set
    // read it into the record.
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    termios marked = pty().attrs();
    marked.c_lflag |= TOSTOP;
    pty().set_attrs(marked);
    ASSERT_EQ(DEV_HARDWARE_UART_Set(7, 2, 'E'), 1);
    DEV_HARDWARE_UART_setBaudrate(115200);
    termios previous = uarttest::applied_log().back().settings;
    DEV_HARDWARE_UART_end();

    Pty second;
    ASSERT_EQ(second.attrs().c_lflag & TOSTOP, 0u) << "a fresh terminal has no TOSTOP";
    uarttest::applied_log().clear();
    DEV_HARDWARE_UART_begin(second.slave().c_str());
    // The first record the new port receives is the previous port's, 7E2
    // and all, with the speed 9600.
    ASSERT_EQ(uarttest::applied_log().size(), 2u);
    cfsetispeed(&previous, B9600);
    cfsetospeed(&previous, B9600);
    EXPECT_TRUE(same_line(uarttest::applied_log().front().settings, previous));
    // The line settings then read that back from the device (the flag came
    // with it) and complete it to 8N1 raw.
    EXPECT_NE(second.attrs().c_lflag & TOSTOP, 0u);
    expect_line(second, B9600, 9600, k8N1);
    DEV_HARDWARE_UART_end();
}

TEST_F(UartTest, ClosedPortTouchesNoStaleDescriptor) {
    // The port gets the lowest free number; after end a file opened by the
    // program gets that same number.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    DEV_HARDWARE_UART_begin(pty().slave().c_str());
    DEV_HARDWARE_UART_end();
    const int file = ::memfd_create("bystander", MFD_CLOEXEC);
    ASSERT_EQ(file, probe) << "the scenario needs the reused number";
    const std::string content = "bystander data";
    ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);

    StderrCapture err;
    const uint8_t bytes[] = {'!', '!'};
    EXPECT_EQ(DEV_HARDWARE_UART_writeByte('!'), 0);
    EXPECT_EQ(DEV_HARDWARE_UART_write(bytes, sizeof bytes), 0);
    EXPECT_EQ(DEV_HARDWARE_UART_readByte(), 0);
    uint8_t buf[4] = {7, 7, 7, 7};
    EXPECT_EQ(DEV_HARDWARE_UART_read(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 7);
    DEV_HARDWARE_UART_setBaudrate(115200);
    EXPECT_EQ(DEV_HARDWARE_UART_Set(8, 1, 'N'), 0);
    DEV_HARDWARE_UART_end();
    EXPECT_EQ(err.text(), "");

    EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 0) << "something read from the file";
    char back[64] = {};
    EXPECT_EQ(::pread(file, back, sizeof back, 0), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(std::string(back), content);
    EXPECT_EQ(::close(file), 0) << "the file was closed behind the program's back";
}

TEST(UartDeathTest, BeginOnMissingPathReportsAndExits) {
    EXPECT_EXIT(DEV_HARDWARE_UART_begin("/nonexistent-uart-dir/ttyS9"), ExitedWithCode(1),
                Eq("Failed to open UART device.\n: No such file or directory\n"));
}

// The record at process start: the death test re-runs this test in a freshly
// started copy of the program, so nothing has touched the driver there yet.
TEST(UartFreshProcessDeathTest, BeforeFirstBeginAndFirstBegin) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Before any begin no descriptor is held, so not even the
            // program's standard input (number 0) is touched.
            const int file = ::memfd_create("stdin-stand-in", 0);
            if (file < 0 || ::write(file, "in", 2) != 2 || ::lseek(file, 0, SEEK_SET) != 0 ||
                ::dup2(file, 0) != 0)
                _exit(10);
            DEV_HARDWARE_UART_writeByte('x');
            uint8_t buf[2] = {};
            DEV_HARDWARE_UART_read(buf, 2);
            if (DEV_HARDWARE_UART_readByte() != 0 || DEV_HARDWARE_UART_Set(8, 1, 'N') != 0)
                _exit(11);
            DEV_HARDWARE_UART_setBaudrate(9600);
            DEV_HARDWARE_UART_end();
            char back[4] = {};
            if (::lseek(0, 0, SEEK_CUR) != 0 || ::pread(0, back, 4, 0) != 2 ||
                std::string(back) != "in")
                _exit(12);

            // The first begin sends the all-zero record with only the speed
            // set, so flags that the line settings do not name are gone:
            // a fresh terminal has IEXTEN and ECHOK and an interrupt key.
            if (!uarttest::applied_log().empty())
                _exit(16);
            Pty fresh;
            const termios initial = fresh.attrs();
            if ((initial.c_lflag & (IEXTEN | ECHOK)) != (IEXTEN | ECHOK) ||
                initial.c_cc[VINTR] == 0)
                _exit(13);
            DEV_HARDWARE_UART_begin(fresh.slave().c_str());
            termios zero{};
            cfsetispeed(&zero, B9600);
            cfsetospeed(&zero, B9600);
            if (uarttest::applied_log().size() != 2 ||
                !same_line(uarttest::applied_log().front().settings, zero))
                _exit(17);
            const termios after = fresh.attrs();
            if ((after.c_lflag & (IEXTEN | ECHOK)) != 0 || after.c_cc[VINTR] != 0)
                _exit(14);
            if (cfgetospeed(&after) != B9600)
                _exit(15);
            DEV_HARDWARE_UART_end();
            _exit(0);
        },
        ExitedWithCode(0), "");
}

} // namespace
