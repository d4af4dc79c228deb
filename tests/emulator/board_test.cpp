// The emulated board seen from programs run through its launcher: the i2c
// tools, and board_probe doing plain system calls step by step.
#include "scratch.h"
#include "subprocess.h"

#include "ds3231_model.h"
#include "state_file.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run;

// Both paths come from macros fixed at compile time, so the tests never look for the launcher or
// the probe on PATH.
const std::string launcher = EMUBOARD_LAUNCHER;
const std::string probe = BOARD_PROBE;

// A scratch directory per test, removed afterwards.
class Board : public ::testing::Test {
protected:
    // This only forms a name. Tests that need the file or folder create it themselves, and several
    // count on names such as "no-dir" or "gone" staying absent.
    std::string path(const std::string &name) const { return dir_.file(name); }

    // The probe's output for `steps` under the launcher with `options`.
    std::string probe_out(const std::vector<std::string> &options,
                          const std::vector<std::string> &steps) {
        // The order matters: the options belong to the launcher, "--" ends them, and what follows
        // is the command with its arguments, here the probe with one argument per step.
        std::vector<std::string> argv{launcher};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(probe);
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto r = run(argv);
        // The probe's main returns 0 even when steps report an errno, so another status means that
        // the launcher refused or the program died. The check is an EXPECT because GoogleTest's
        // ASSERT macros need a function returning void.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    // GoogleTest builds a new fixture for each test and each parameter case, so state files and
    // transcripts do not leak between them. Within one test, several probe_out calls share the
    // directory, and so can share a chip.
    const testsupport::TempDir dir_{"board-test"};
};

// Every line gets a line feed, the last one too, just as the probe ends its own lines; an empty
// list gives an empty string.
std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

// ---- the i2c tools -------------------------------------------------------

// Debian's i2c-tools on PATH (in /usr/sbin), unless the board is built for
// another machine, whose preload the host's tools cannot load.
testsupport::HostTools i2c_tools(const std::vector<std::string> &names) {
    // The reason for skipping travels in the result's `missing` text. Callers test it and skip
    // before they index the result by a tool's name.
    if (BOARD_HOST_TOOLS == 0)
        return {{}, "the host's i2c-tools cannot load a board built for another machine"};
    return testsupport::find_host_tools(names, "i2c-tools");
}

TEST_F(Board, I2cdetectSeesOnlyTheClock) {
    const auto tools = i2c_tools({"i2cdetect"});
    if (!tools.missing.empty())
        GTEST_SKIP() << tools.missing;
    // The "-y" answers i2cdetect's confirmation prompt in advance; the "0" is the bus number, the
    // launcher's default bus.
    auto r = run({launcher, "--", tools["i2cdetect"], "-y", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Row 60 covers 0x60 to 0x6f, so eight empty fields stand before the clock's own address in
    // the ninth.
    EXPECT_NE(r.out.find("60: -- -- -- -- -- -- -- -- 68 -- -- -- -- -- -- --"), std::string::npos)
        << r.out;
    EXPECT_EQ(testsupport::count_of(r.out, " 68"), 1);
    // i2cdetect probes 0x08..0x77: all of them answer "--" but 0x68
    EXPECT_EQ(testsupport::count_of(r.out, "--"), 0x77 - 0x08);
}

TEST_F(Board, I2cToolsShareOneChipThroughTheStateFile) {
    const auto tools = i2c_tools({"i2cset", "i2cget", "i2cdump", "i2ctransfer"});
    if (!tools.missing.empty())
        GTEST_SKIP() << tools.missing;
    const std::string state = path("chip.state");
    // Each call is a separate process with a chip model in its own memory, so what one tool sees
    // of another's work can come only through the state file. args[0] picks the tool and is
    // replaced by its full path; the other arguments are passed on as they are.
    auto tool = [&](std::vector<std::string> args, bool with_state = true) {
        std::vector<std::string> argv{launcher};
        if (with_state) {
            argv.push_back("--state");
            argv.push_back(state);
        }
        argv.push_back("--");
        argv.push_back(tools[args[0]]);
        argv.insert(argv.end(), args.begin() + 1, args.end());
        auto r = run(argv);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
        // Standard error must be empty as well: a complaint by the board about the state file
        // would show up here even if the tool itself succeeded.
        EXPECT_EQ(r.err, "") << args[0] << " " << args.back();
        return r.out;
    };
    // Alarm 1 seconds (0x07) and minutes (0x08) do not move by themselves.
    tool({"i2cset", "-y", "0", "0x68", "0x08", "0x5a"});
    // "w2" sends two bytes in one message: the first sets the register pointer to 0x07, the second
    // is stored there.
    tool({"i2ctransfer", "-y", "0", "w2@0x68", "0x07", "0x21"});
    EXPECT_EQ(tool({"i2cget", "-y", "0", "0x68", "0x08"}), "0x5a\n");
    // Accesses that leave the pointer past the registers (0x14, 0x21, 0x20)
    // keep the chip for the next program.
    EXPECT_EQ(tool({"i2cget", "-y", "0", "0x68", "0x13"}), "0x00\n");
    // One combined transfer: the written byte sets the pointer to 0x07, and the two bytes read
    // come from 0x07 and 0x08, the values that i2ctransfer and i2cset stored earlier as separate
    // processes.
    EXPECT_EQ(tool({"i2ctransfer", "-y", "0", "w1@0x68", "0x07", "r2"}), "0x21 0x5a\n");
    tool({"i2cset", "-y", "0", "0x68", "0x20", "0x77"});
    std::string dump = tool({"i2cdump", "-y", "-r", "0x00-0x1f", "0", "0x68", "b"});
    // row 00: registers 0x00..0x0f; 0x07 and 0x08 are the 8th and 9th fields
    auto row = dump.find("\n00: ");
    ASSERT_NE(row, std::string::npos) << dump;
    // `row` is at the line feed before the label, so 5 skips "\n00: ". Each field takes three
    // characters, "xx ", so 7 * 3 = 21 skips registers 0x00 to 0x06, and the next five characters
    // are the fields of 0x07 and 0x08.
    EXPECT_EQ(dump.substr(row + 5 + 7 * 3, 5), "21 5a") << dump;
    EXPECT_EQ(tool({"i2cget", "-y", "0", "0x68", "0x08"}), "0x5a\n");

    // The file holds the chip as the last program left it: i2cget read 0x08.
    auto saved = emuboard::parse_state(read_file(state), 0, 0);
    // Without a parsed record the lines below would dereference an empty optional, hence ASSERT.
    // The two clock arguments may be 0 here because only registers and pointer are compared, not
    // instants.
    ASSERT_TRUE(saved.has_value()) << read_file(state);
    EXPECT_EQ(saved->regs[0x07], 0x21);
    EXPECT_EQ(saved->regs[0x08], 0x5a);
    // Reading a register moves the pointer on by one, so a read of 0x08 leaves 0x09.
    EXPECT_EQ(saved->pointer, 0x09);
    // Without the state file every process has a chip of its own, fresh from power-up.
    EXPECT_EQ(tool({"i2cget", "-y", "0", "0x68", "0x08"}, false), "0x00\n");
}

// ---- the bus through plain system calls ----------------------------------

struct ProbeCase {
    // The name becomes the last part of the test's name, so it must be unique in the suite and
    // made of letters, digits and underscores.
    const char *name;
    // Launcher options, placed before the "--".
    std::vector<std::string> options;
    std::vector<std::string> steps;
    // One entry per line of output, not per step: under a short read a single rdwr step prints two
    // lines, its bytes and then "rdwr returned 1".
    std::vector<std::string> expected;
};

// GoogleTest finds this overload through the argument's type. Without it, a failure message would
// show the struct as raw bytes instead of the case's name.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

// Board already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class BusCases : public Board, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(BusCases, AnswerAsTheKernelDoes) {
    const auto &c = GetParam();
    // The whole output is compared at once, so a missing, additional or reordered line fails the
    // case just as a wrong value does.
    EXPECT_EQ(probe_out(c.options, c.steps), joined(c.expected));
}

const std::string bus = "open:/dev/i2c-0";

// The steps of a case share one process, one descriptor and one chip, so their order counts. In
// "addresses" the first write comes before any slave address is set and gets ENXIO; 0x80 does not
// fit in seven bits and gets EINVAL; 0x50 is accepted, but nobody answers there. In
// "temperature_setting" -10.5 reads as f5 80: 0xf5 is -11 as a signed byte, and the top two bits
// of 0x80 add two quarters of a degree.
INSTANTIATE_TEST_SUITE_P(
    Board, BusCases,
    ::testing::Values(
        // The control register reads 0x1c after power-up.
        ProbeCase{"register_read",
                  {},
                  {bus, "slave:68", "write:0e", "read:1", "rdwr:68:0e:1", "smbus:byte-data:0e"},
                  {"open ok", "slave ok", "write 1", "read 1: 1c", "rdwr 1: 1c", "smbus 1: 1c"}},
        ProbeCase{"write_then_read_back",
                  {},
                  {bus, "slave:68", "write:08 5a 33", "write:08", "read:2"},
                  {"open ok", "slave ok", "write 3", "write 1", "read 2: 5a 33"}},
        ProbeCase{"addresses",
                  {},
                  {bus, "write:00", "slave:80", "slave:50", "write:00", "read:1", "rdwr:50:00:1",
                   "force:68", "read:1"},
                  {"open ok", "write ENXIO", "slave EINVAL", "slave ok", "write ENXIO",
                   "read ENXIO", "rdwr ENXIO", "force ok", "read 1: 00"}},
        ProbeCase{"other_bus_number",
                  {"--bus", "3"},
                  {"open:/dev/i2c-3", "slave:68", "write:0e", "read:1", "open:/dev/i2c-0"},
                  {"open ok", "slave ok", "write 1", "read 1: 1c", "open ENOENT"}},
        ProbeCase{"open_enoent", {"--fault", "open-enoent"}, {bus}, {"open ENOENT"}},
        ProbeCase{"open_eacces", {"--fault", "open-eacces"}, {bus}, {"open EACCES"}},
        ProbeCase{"slave_ebusy",
                  {"--fault", "slave-ebusy"},
                  {bus, "slave:68", "force:68", "write:0e", "read:1"},
                  {"open ok", "slave EBUSY", "force ok", "write 1", "read 1: 1c"}},
        ProbeCase{"xfer_eio",
                  {"--fault", "xfer-eio"},
                  {bus, "slave:68", "write:0e", "read:1", "rdwr:68:0e:1", "smbus:byte-data:0e"},
                  {"open ok", "slave ok", "write EIO", "read EIO", "rdwr EIO", "smbus EIO"}},
        ProbeCase{"short_read",
                  {"--fault", "short-read"},
                  {bus, "slave:68", "write:0e", "read:1", "smbus:byte-data:0e", "rdwr:68:0e:1"},
                  {"open ok", "slave ok", "write 1", "read 0:", "smbus 1: 00", "rdwr 1: 00",
                   "rdwr returned 1"}},
        // Two transfers pass, the next two fail, then the bus is healthy again.
        ProbeCase{
            "fault_window",
            {"--fault", "xfer-eio", "--fault-skip", "2", "--fault-count", "2"},
            {bus, "slave:68", "write:0e", "read:1", "write:0e", "read:1", "write:0e", "read:1"},
            {"open ok", "slave ok", "write 1", "read 1: 1c", "write EIO", "read EIO", "write 1",
             "read 1: 1c"}},
        ProbeCase{"temperature_setting",
                  {"--temperature", "-10.5"},
                  {bus, "slave:68", "write:11", "read:2"},
                  {"open ok", "slave ok", "write 1", "read 2: f5 80"}},
        ProbeCase{"functionality", {}, {bus, "funcs"}, {"open ok", "funcs eff0001"}},
        // An SMBus-only adapter refuses plain transfers before the bus (a
        // bad buffer is still found first), and answers SMBus.
        ProbeCase{"smbus_only",
                  {"--smbus-only"},
                  {bus, "funcs", "slave:68", "write:0e", "read:1", "rdwr:68:0e:1", "bad:write-null",
                   "smbus:byte-data:0e"},
                  {"open ok", "funcs eff0000", "slave ok", "write EOPNOTSUPP", "read EOPNOTSUPP",
                   "rdwr EOPNOTSUPP", "bad:write-null EFAULT", "smbus 1: 1c"}},
        ProbeCase{"malformed_arguments",
                  {},
                  {bus,
                   "slave:68",
                   "bad:rdwr-null",
                   "bad:rdwr-zero",
                   "bad:rdwr-msgs-null",
                   "bad:rdwr-43",
                   "bad:rdwr-len",
                   "bad:rdwr-nullbuf",
                   "bad:rdwr-badbuf",
                   "bad:smbus-null",
                   "bad:smbus-nodata",
                   "bad:smbus-size",
                   "bad:smbus-rw",
                   "bad:funcs-null",
                   "bad:read-null",
                   "bad:write-null",
                   "bad:read-readonly",
                   "bad:write-noaccess",
                   "bad:rdwr-readonly",
                   "bad:unknown-ioctl",
                   "read:1"},
                  {"open ok", "slave ok", "bad:rdwr-null EFAULT", "bad:rdwr-zero EINVAL",
                   "bad:rdwr-msgs-null EINVAL", "bad:rdwr-43 EINVAL", "bad:rdwr-len EINVAL",
                   "bad:rdwr-nullbuf EFAULT", "bad:rdwr-badbuf EFAULT", "bad:smbus-null EFAULT",
                   "bad:smbus-nodata EINVAL", "bad:smbus-size EINVAL", "bad:smbus-rw EINVAL",
                   "bad:funcs-null EFAULT", "bad:read-null EFAULT", "bad:write-null EFAULT",
                   "bad:read-readonly EFAULT", "bad:write-noaccess EFAULT",
                   "bad:rdwr-readonly EFAULT", "bad:unknown-ioctl ENOTTY",
                   // Reads into bad buffers still ran on the bus, as in the
                   // kernel: three moved the pointer to 0x03, the weekday.
                   "read 1: 01"}},
        ProbeCase{"other_files_pass_through",
                  {"--fault", "xfer-eio"},
                  {"tmpfile", "open:/dev/i2c-1", "open:/dev/null", "write:00", "read:1"},
                  {"tmpfile ok", "open ENOENT", "open ok", "write 1", "read 0:"}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Board, TranscriptListsEveryTransaction) {
    const std::string transcript = path("bus.log");
    // Six lines come from this run: open and slave make no transfer, so they leave no trace in the
    // transcript.
    probe_out({"--transcript", transcript},
              {bus, "slave:68", "write:0e 1c", "write:0e", "read:1", "rdwr:68:0e:1", "slave:50",
               "write:00", "rdwr:50:00:1"});
    // A second process on the same file must append: the expected text below holds the lines of
    // both runs in order.
    probe_out({"--transcript", transcript, "--fault", "xfer-eio"},
              {bus, "slave:68", "read:1", "rdwr:68:02:1"});
    // " ; " joins the messages of one I2C_RDWR, and "!ERRNO" ends a failed line. At 0x50 the
    // combined transfer stops at its unanswered write, so no read is listed; an injected EIO is
    // shown with the read it failed in.
    EXPECT_EQ(
        read_file(transcript),
        joined({"W 68 0e 1c", "W 68 0e", "R 68 1: 1c", "W 68 0e ; R 68 1: 1c", "W 50 00 !ENXIO",
                "W 50 00 !ENXIO", "R 68 1: !EIO", "W 68 02 ; R 68 1: !EIO"}));
}

TEST_F(Board, SpeedMakesTheClockRunFaster) {
    // 10000 chip seconds per second: after at least a quarter second the
    // chip has counted at least 2500 s from 00:00:00.
    auto out = probe_out({"--speed", "10000"},
                         {bus, "slave:68", "write:00 00 00 00", "sleep:250", "write:00", "read:3"});
    // The text up to the three register bytes is fixed, so its length tells where the hex values
    // begin.
    const std::string head = "open ok\nslave ok\nwrite 4\nwrite 1\nread 3: ";
    // This has to stop the test on a mismatch, because the next step reads from an offset of
    // head.size() into the same text.
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    unsigned ss = 0, mm = 0, hh = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + head.size(), "%x %x %x", &ss, &mm, &hh), 3) << out;
    // The time registers hold two decimal digits in four bits each: 0x41 gives 4 * 10 + 1 = 41.
    auto bcd = [](unsigned v) { return (v >> 4) * 10 + (v & 0x0F); };
    // The registers come in the order seconds, minutes, hours. The limit of 2500 s is 41 minutes
    // 40 seconds, so the earliest reading that passes is "40 41 00".
    const unsigned chip_seconds = bcd(hh) * 3600 + bcd(mm) * 60 + bcd(ss);
    EXPECT_GE(chip_seconds, 2500U) << out;
}

TEST_F(Board, ForkedChildLocksTheStateFileThroughAFileOfItsOwn) {
    // A lock taken through the parent's open file would not keep parent and
    // child apart: the child must open the state file again.
    const std::string state = path("chip.state");
    // The state path is one field of a step that the probe splits at colons, so it must not
    // contain a colon itself. The probe answers "shared" when the child finds the parent's file
    // offset of 77 on its descriptor, and "own" when it does not.
    EXPECT_EQ(probe_out({"--state", state}, {bus, "slave:68", "fork-state:" + state}),
              joined({"open ok", "slave ok", "fork-state own"}));
}

TEST_F(Board, AChipChangedByAnotherProcessIsReadFromTheStateFile) {
    // The parent's chip has seen the file; a child then changes alarm 1's
    // minutes through it, and the parent's next read shows the child's value.
    const std::string state = path("chip.state");
    // Each two-byte write leaves the pointer at 0x09, so "write:08" sets it back before each read.
    // The parent's last read would still give 11 if it trusted the chip in its own memory after
    // the child's write.
    EXPECT_EQ(probe_out({"--state", state}, {bus, "slave:68", "write:08 11", "write:08", "read:1",
                                             "fork-write:08 22", "write:08", "read:1"}),
              joined({"open ok", "slave ok", "write 2", "write 1", "read 1: 11", "fork-write ok",
                      "write 1", "read 1: 22"}));
}

// The EFAULT step comes first, so the board has already dealt with a fault in a copy of its own
// when the program's real one happens. The "pid" step after the crash is there to show that the
// program does not go on.
TEST_F(Board, FaultsOfTheProgramStillEndIt) {
    // The board watches its own copies for faults; the program's own faults
    // keep their default action.
    auto r = run({launcher, "--", probe, bus, "slave:68", "bad:read-readonly", "crash", "pid"});
    // A sanitizer's handler, where the program has one, reports and exits.
    const bool sanitizer_report = r.err.find("Sanitizer: SEGV") != std::string::npos;
    EXPECT_TRUE(r.term_signal == SIGSEGV || sanitizer_report) << r.out << r.err;
    // The probe's output is unbuffered, so lines printed before the crash survive it. A "pid" line
    // here would mean that the fault was swallowed.
    EXPECT_EQ(r.out, "open ok\nslave ok\nbad:read-readonly EFAULT\n");
}

// ---- the system clock ----------------------------------------------------

std::int64_t host_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened before the multiplication so that it runs in 64 bits; today's times,
    // about 1.8e18 ns, fit well below the limit of 9.2e18.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "@SECONDS.NANOSECONDS" at the end (clock lines) or start (transactions).
std::int64_t stamp_ns(const std::string &text) {
    long long sec = 0;
    long long nsec = 0;
    // The second number counts as nanoseconds only because stamps carry all nine digits:
    // "@5.000000020" gives 5000000020. A text without a stamp fails the test here but still
    // returns, since the function has a value to give.
    EXPECT_EQ(std::sscanf(text.c_str(), "@%lld.%9lld", &sec, &nsec), 2) << text;
    return sec * 1000000000 + nsec;
}

TEST_F(Board, SettingTheClockIsRecordedAndLeavesTheHostAlone) {
    const std::string transcript = path("bus.log");
    const std::int64_t before = host_now_ns();
    // 100000 s is more than 27 hours ahead, so a request that reached the host would break the 60
    // s limit below without doubt.
    const std::int64_t far = before / 1000000000 + 100000;
    auto out = probe_out({"--transcript", transcript},
                         {"settime:" + std::to_string(far), "settimeofday:" + std::to_string(far),
                          "setoffset:-1250000000", "setfreq"});
    const std::int64_t after = host_now_ns();
    EXPECT_EQ(out, "settime ok\nsettimeofday ok\nsetoffset ok\nsetfreq ok\n");
    EXPECT_LT(after - before, 60LL * 1000000000) << "the host's clock moved";
    const auto lines = testsupport::lines_of(read_file(transcript));
    ASSERT_EQ(lines.size(), 4U) << read_file(transcript);
    const std::string far_text = std::to_string(far) + ".000000000 @";
    // The offset is passed in the kernel's form, -1250000000 ns as -2 s plus 750000000 ns, and the
    // transcript must put it back together as -1.250000000. A frequency change has no amount of
    // time to show, so its line names the mode bits instead; 0x2 is ADJ_FREQUENCY.
    const std::vector<std::string> heads{"C clock_settime " + far_text,
                                         "C settimeofday " + far_text, "C adjtimex -1.250000000 @",
                                         "C adjtimex modes 0x2 @"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // size check above keeps heads[i] in range.
        ASSERT_EQ(lines[i].rfind(heads[i], 0), 0U) << lines[i];
        // The stamp after the "@" is the host's time of the call, not the time asked for. That it
        // lies between `before` and `after` also shows that a recorded clock_settime does not
        // shift the stamps of later lines.
        const std::int64_t at = stamp_ns(lines[i].substr(lines[i].find('@')));
        EXPECT_GE(at, before) << lines[i];
        EXPECT_LE(at, after) << lines[i];
    }
}

// The command-line prefix that runs a program without CAP_SYS_TIME (none
// when this process lacks it already); false when there is no way to drop it.
bool without_sys_time(std::vector<std::string> &prefix) {
    // CapEff is a mask of 16 hex digits after the eight characters "CapEff:\t". CAP_SYS_TIME is
    // bit 25, so the mask 0000000002000000 alone would count as having it. A text without the line
    // counts as not having it.
    const auto has_sys_time = [](const std::string &status) {
        const auto at = status.find("CapEff:\t");
        return at != std::string::npos &&
               ((std::stoull(status.substr(at + 8, 16), nullptr, 16) >> CAP_SYS_TIME) & 1) != 0;
    };
    // An unprivileged caller gets success with an empty prefix, so the test can put the result in
    // front of its command in both cases.
    prefix.clear();
    if (!has_sys_time(read_file("/proc/self/status")))
        return true;
    if (access("/usr/bin/setpriv", X_OK) != 0)
        return false;
    // A program run by root gains its capabilities anew at exec, limited by the bounding set, so
    // the capability has to go from there; it is taken from the inheritable set too. The last "--"
    // ends setpriv's own options, so that those of the launcher are not read as its own.
    prefix = {"/usr/bin/setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"};
    std::vector<std::string> check = prefix;
    check.insert(check.end(), {"/bin/cat", "/proc/self/status"});
    // A trial run settles whether the prefix works: setpriv may be refused the change itself, and
    // then the caller must skip the test rather than send real requests with the privilege still
    // held.
    const auto r = run(check);
    return r.exit_code == 0 && !has_sys_time(r.out);
}

TEST_F(Board, AllowSettimePassesTheRequestsToTheSystem) {
    // Without the privilege to set the clock, the system refuses what the
    // board lets through, and the board alone records and grants it.
    std::vector<std::string> argv;
    if (!without_sys_time(argv))
        GTEST_SKIP() << "cannot run a program without CAP_SYS_TIME here";
    const std::string transcript = path("bus.log");
    // The present time and an offset of 0 are asked for, so a request that got through after all
    // would hardly move the host's clock.
    const std::string now = std::to_string(host_now_ns() / 1000000000);
    argv.insert(argv.end(), {launcher, "--transcript", transcript});
    const std::vector<std::string> steps{probe, "settime:" + now, "settimeofday:" + now,
                                         "setoffset:0"};
    // Both runs share the start of the command line. The copy takes --allow-settime and its own
    // "--"; argv gets its "--" only later, for the run without the option.
    std::vector<std::string> allowed = argv;
    allowed.push_back("--allow-settime");
    allowed.push_back("--");
    allowed.insert(allowed.end(), steps.begin(), steps.end());
    const auto passed = run(allowed);
    EXPECT_EQ(passed.out, "settime EPERM\nsettimeofday EPERM\nsetoffset EPERM\n") << passed.err;
    // A request passed on is not recorded. No other step here uses the bus, so the transcript must
    // not even exist, and the second run starts with an empty one.
    EXPECT_FALSE(fs::exists(transcript)) << read_file(transcript);

    argv.push_back("--");
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto recorded = run(argv);
    EXPECT_EQ(recorded.out, "settime ok\nsettimeofday ok\nsetoffset ok\n") << recorded.err;
    // The same three requests without --allow-settime: granted by the board, with one line each.
    EXPECT_EQ(testsupport::lines_of(read_file(transcript)).size(), 3U) << read_file(transcript);
}

TEST_F(Board, ClockSyncSetsWhatAdjtimexReports) {
    // The first number is adjtimex's return value, the clock state; 0 is TIME_OK.
    EXPECT_EQ(probe_out({"--clock-sync", "synced"}, {"adjread"}), "adjread 0 unsync=0 ins=0\n");
    EXPECT_EQ(probe_out({"--clock-sync", "unsynced"}, {"adjread"}),
              "adjread " + std::to_string(TIME_ERROR) + " unsync=1 ins=0\n");
    EXPECT_EQ(probe_out({"--clock-sync", "leap-insert"}, {"adjread"}),
              "adjread " + std::to_string(TIME_INS) + " unsync=0 ins=1\n");
    // Without --clock-sync the probe must report what the host itself reports. A zeroed timex has
    // modes 0, which only reads and needs no privilege.
    timex tx{};
    const int state = adjtimex(&tx);
    EXPECT_EQ(probe_out({}, {"adjread"}),
              "adjread " + std::to_string(state) +
                  " unsync=" + ((tx.status & STA_UNSYNC) != 0 ? "1" : "0") +
                  " ins=" + ((tx.status & STA_INS) != 0 ? "1" : "0") + "\n");
}

TEST_F(Board, TranscriptTimesStampEachTransaction) {
    const std::string transcript = path("bus.log");
    const std::int64_t before = host_now_ns();
    probe_out({"--transcript", transcript, "--transcript-times"},
              {bus, "slave:68", "write:0e 1c", "sleep:20", "rdwr:68:0e:1"});
    const std::int64_t after = host_now_ns();
    const auto lines = testsupport::lines_of(read_file(transcript));
    // Only the write and the rdwr reach the bus; open, slave and sleep add no lines, and the next
    // two statements rely on exactly these two.
    ASSERT_EQ(lines.size(), 2U);
    const std::int64_t first = stamp_ns(lines[0]);
    const std::int64_t second = stamp_ns(lines[1]);
    // The stamp ends at the first space, so the rest of the line must read as it would without
    // --transcript-times.
    EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " W 68 0e 1c");
    EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " W 68 0e ; R 68 1: 1c");
    EXPECT_GE(first, before);
    // usleep waits at least the time given, so the stamps lie 20 ms = 20000000 ns or more apart.
    // Stamps taken together, for instance at exit, would be closer.
    EXPECT_GE(second - first, 20 * 1000000) << "the stamps are the transactions' own";
    EXPECT_LE(second, after);
}

// --bus-khz: a time write (address, pointer, seven registers: 81 bits)
// reaches the chip at its seconds byte, 27 bits after the START, and the
// call returns when its last bit has passed; a read is taken at its
// address. Instantaneous by default.
TEST_F(Board, BusKhzTimesEachTransferByItsBits) {
    struct Case {
        const char *khz;
        std::int64_t take_ns; // the seconds byte's arrival after the START
        // At 100 kHz a bit takes 10000 ns: 27 bits are 270000 ns and 81 bits 810000 ns. At 400 kHz
        // it takes 2500 ns, giving 67500 and 202500. A byte counts nine bits, its acknowledge
        // included.
        std::int64_t end_ns;  // the write's last bit
    } const cases[] = {{"100", 270000, 810000}, {"400", 67500, 202500}, {"0", 0, 0}};
    for (const Case &c : cases) {
        // The transcript is appended to, so each speed needs its own file; in a shared one the
        // second pass would find two lines instead of one.
        const std::string transcript = path(std::string("bus-") + c.khz + ".log");
        // The two "clock" steps run inside the probe, right around the write, so the start-up of
        // launcher and program does not count towards the measured times.
        const std::string out =
            probe_out({"--transcript", transcript, "--transcript-times", "--bus-khz", c.khz},
                      {bus, "slave:68", "clock", "write:00 00 30 12 01 04 01 27", "clock"});
        std::int64_t before = 0;
        std::int64_t after = 0;
        ASSERT_EQ(std::sscanf(out.c_str(),
                              "open ok\nslave ok\nclock %" SCNd64 "\nwrite 8\nclock %" SCNd64,
                              &before, &after),
                  2)
            << out;
        const auto lines = testsupport::lines_of(read_file(transcript));
        ASSERT_EQ(lines.size(), 1U);
        const std::int64_t at = stamp_ns(lines[0]) - before;
        // Late by the call's own time and a loaded machine, never early.
        EXPECT_GE(at, c.take_ns) << c.khz;
        // The upper limit leaves 50 ms for a busy machine. It still catches a stamp that is wrong
        // by a whole unit, such as seconds for milliseconds.
        EXPECT_LT(at, c.take_ns + 50000000) << c.khz;
        EXPECT_GE(after - before, c.end_ns) << c.khz;
    }
}

// The chip's adapter shows the bus's clock as the kernel shows a device
// tree property, in both of its sysfs folders: of_node/clock-frequency,
// the Hz as a big-endian 32-bit number; an instantaneous bus has no node.
TEST_F(Board, BusKhzIsTheAdaptersClockFrequencyInSysfs) {
    const std::string gpio = testsupport::make_gpio_dir(path("gpio"));
    struct Case {
        const char *khz;
        // The text is as the probe escapes it. 400 kHz is 400000 Hz = 0x00061a80, highest byte
        // first, and 100 kHz is 100000 Hz = 0x000186a0. None of these bytes is printable, so all
        // of them show as \xHH. An empty text means that the file must not exist.
        std::string shown; // what both files read
    } const cases[] = {{"400", "\\x00\\x06\\x1a\\x80"}, {"100", "\\x00\\x01\\x86\\xa0"}, {"0", ""}};
    for (const Case &c : cases) {
        const std::vector<std::string> files{
            "rfile:/sys/class/i2c-adapter/i2c-0/of_node/clock-frequency",
            "rfile:/sys/bus/i2c/devices/i2c-0/of_node/clock-frequency",
            "rfile:/sys/bus/i2c/devices/i2c-0/name"};
        // The last file, the adapter's name, is left out of the loop because it is there at every
        // speed, also when the clock-frequency node is not.
        std::vector<std::string> expected;
        for (std::size_t i = 0; i + 1 < files.size(); ++i)
            expected.push_back(files[i] + (c.shown.empty() ? " ENOENT" : " = " + c.shown));
        expected.push_back(files.back() + " = emuboard-i2c.0\\n");
        EXPECT_EQ(probe_out({"--gpio-dir", gpio, "--bus-khz", c.khz}, files), joined(expected))
            << c.khz;
    }
}

// ---- the kernel's RTC driver (--kernel-driver) ------------------------------

TEST_F(Board, KernelDriverGivesAnRtcDeviceAndItsSysfsFiles) {
    const std::string transcript = path("bus.log");
    // Both probe runs below use these options, so the second one continues with the chip that the
    // first left in the state file.
    const std::vector<std::string> board{
        "--kernel-driver", "--state",       path("chip"), "--transcript",
        transcript,        "--temperature", "-1.25"};
    // The client's folder is named by the bus number and the address in four hex digits: bus 0,
    // address 0x68.
    const std::string client = "/sys/bus/i2c/devices/0-0068";
    auto out =
        probe_out(board, {"rfile:" + client + "/uevent", "rfile:" + client + "/name",
                          "rfile:" + client + "/rtc/rtc0/dev", "rfile:/sys/class/rtc/rtc0/name",
                          "rfile:" + client + "/hwmon/hwmon0/temp1_input",
                          "rfile:" + client + "/rtc/rtc1/dev", "wfile:" + client + "/name:x"});
    // The temperature is given in thousandths of a degree, so -1.25 reads as -1250. There is one
    // RTC, so rtc1 does not exist, while a write to an existing read-only file gives EACCES.
    EXPECT_EQ(
        out,
        joined({"rfile:" + client + "/uevent = DRIVER=rtc-ds1307\\nMODALIAS=i2c:ds3231\\n",
                "rfile:" + client + "/name = ds3231\\n",
                "rfile:" + client + "/rtc/rtc0/dev = 253:0\\n",
                "rfile:/sys/class/rtc/rtc0/name = rtc-ds1307 0-0068\\n",
                "rfile:" + client + "/hwmon/hwmon0/temp1_input = -1250\\n",
                "rfile:" + client + "/rtc/rtc1/dev ENOENT", "wfile:" + client + "/name:x EACCES"}));

    // A fresh chip's oscillator-stop flag: the driver refuses the time until
    // it is set; the set clears the flag. Out of the chip's years: ERANGE.
    std::filesystem::remove(transcript);
    // The transcript was removed first, so its lines count from this run's first step. The refused
    // dates differ in kind: the year 2200 is a real date that the chip cannot hold, while 29
    // February 2026 is no date at all.
    out = probe_out(board, {"rtcread:/dev/rtc0", "rtcset:/dev/rtc0:2026:12:22:05:41:07",
                            "rtcread:/dev/rtc0", "rtcset:/dev/rtc0:2200:01:01:00:00:00",
                            "rtcset:/dev/rtc0:2026:02:29:00:00:00"});
    // The driver writes the weekday as tm_wday + 1 (Sunday = 1); the probe
    // gives tm_wday 0.
    EXPECT_EQ(out, joined({"rtcread EINVAL", "rtcset ok", "rtcread 2026-12-22 05:41:07 wday=0",
                           "rtcset ERANGE", "rtcset EINVAL"}));
    const auto lines = testsupport::lines_of(read_file(transcript));
    // The six lines checked below are those of the first three steps; later steps may add more,
    // hence "at least".
    ASSERT_GE(lines.size(), 6U) << read_file(transcript);
    // 0x88 is bit 7, the oscillator-stop flag, and bit 3. The next line is already the set, which
    // shows that the refused read never fetched the time registers.
    EXPECT_EQ(lines[0], "W 68 0f ; R 68 1: 88"); // the status first: OSF (and EN32kHz) set
    // After the pointer 00 come seconds 07, minutes 41, hours 05, weekday 01, day 22, month 12 and
    // year 26, each as two decimal digits.
    EXPECT_EQ(lines[1], "W 68 00 07 41 05 01 22 12 26");
    EXPECT_EQ(lines[2], "W 68 0f ; R 68 1: 88");
    // The status is read and written back with bit 7 cleared: 0x88 becomes 0x08. This comes after
    // the time is written, so the flag goes only once the registers hold a valid time.
    EXPECT_EQ(lines[3], "W 68 0f 08"); // OSF cleared, the other bits as they were
    EXPECT_EQ(lines[4], "W 68 0f ; R 68 1: 08");
    EXPECT_EQ(lines[5], "W 68 00 ; R 68 7: 07 41 05 01 22 12 26");
}

// ---- /etc/issue -----------------------------------------------------------

TEST_F(Board, IssueComesFromTheSettingOrTheRealFile) {
    // The setting holds a backslash followed by n or l, which are codes for getty, and one real
    // line feed at the end. The probe does not double backslashes, so the code \n and the escaped
    // line feed look alike in the expected text.
    EXPECT_EQ(probe_out({"--issue", "Raspbian GNU/Linux 12 \\n \\l\n"}, {"rfile:/etc/issue"}),
              "rfile:/etc/issue = Raspbian GNU/Linux 12 \\n \\l\\n\n");
    EXPECT_EQ(probe_out({"--no-issue"}, {"rfile:/etc/issue"}), "rfile:/etc/issue ENOENT\n");
    // A host need not have the file; then there is nothing to compare with and this part is left
    // out.
    if (fs::exists("/etc/issue")) {
        std::string real = read_file("/etc/issue");
        std::string shown;
        for (char c : real)
            shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        EXPECT_EQ(probe_out({}, {"rfile:/etc/issue"}), "rfile:/etc/issue = " + shown + "\n");
    }
}

// ---- sysfs GPIO -------------------------------------------------------------

TEST_F(Board, GpioFollowsTheKernelsRules) {
    const std::string g = "/sys/class/gpio";
    // One process runs the whole life of a pin. Pin 17 starts as an input at 0, so writing its
    // value is refused until "out" is set; "low" and "high" set direction and level in one write.
    // A second export is EBUSY, 2048 is one past the default pins 0 to 2047, and pins not exported
    // give EINVAL at unexport and ENOENT at their files. "\\n" reaches the probe as backslash and
    // n, and it writes a line feed for it.
    auto out = probe_out({}, {"wfile:" + g + "/export:17",
                              "rfile:" + g + "/gpio17/direction",
                              "rfile:" + g + "/gpio17/value",
                              "wfile:" + g + "/export:17\\n",
                              "wfile:" + g + "/export:2048",
                              "wfile:" + g + "/export:x17",
                              "wfile:" + g + "/gpio17/value:1",
                              "wfile:" + g + "/gpio17/direction:sideways",
                              "wfile:" + g + "/gpio17/direction:out\\n",
                              "rfile:" + g + "/gpio17/value",
                              "wfile:" + g + "/gpio17/value:1",
                              "rfile:" + g + "/gpio17/value",
                              "wfile:" + g + "/gpio17/value:on",
                              "wfile:" + g + "/gpio17/direction:low",
                              "rfile:" + g + "/gpio17/value",
                              "wfile:" + g + "/gpio17/direction:high",
                              "rfile:" + g + "/gpio17/direction",
                              "rfile:" + g + "/gpio17/value",
                              "wfile:" + g + "/unexport:18",
                              "wfile:" + g + "/unexport:17",
                              "rfile:" + g + "/gpio17/value",
                              "wfile:" + g + "/gpio4/value:1",
                              "env:EMUBOARD_GPIO_DIR"});
    // The env step prints the per-run directory last. Its line is taken off before the comparison
    // because the directory's name cannot be written down in advance.
    auto rundir_at = out.find("env /");
    ASSERT_NE(rundir_at, std::string::npos) << out;
    // The 4 skips "env ": for "env /tmp/x" the line feed is 10 characters after the start, and 10
    // - 4 = 6 characters give "/tmp/x".
    const std::string rundir = out.substr(rundir_at + 4, out.find('\n', rundir_at) - rundir_at - 4);
    EXPECT_EQ(out.substr(0, rundir_at), joined({"wfile:" + g + "/export:17 ok",
                                                "rfile:" + g + "/gpio17/direction = in\\n",
                                                "rfile:" + g + "/gpio17/value = 0\\n",
                                                "wfile:" + g + "/export:17\\n EBUSY",
                                                "wfile:" + g + "/export:2048 EINVAL",
                                                "wfile:" + g + "/export:x17 EINVAL",
                                                "wfile:" + g + "/gpio17/value:1 EPERM",
                                                "wfile:" + g + "/gpio17/direction:sideways EINVAL",
                                                "wfile:" + g + "/gpio17/direction:out\\n ok",
                                                "rfile:" + g + "/gpio17/value = 0\\n",
                                                "wfile:" + g + "/gpio17/value:1 ok",
                                                "rfile:" + g + "/gpio17/value = 1\\n",
                                                "wfile:" + g + "/gpio17/value:on EINVAL",
                                                "wfile:" + g + "/gpio17/direction:low ok",
                                                "rfile:" + g + "/gpio17/value = 0\\n",
                                                "wfile:" + g + "/gpio17/direction:high ok",
                                                "rfile:" + g + "/gpio17/direction = out\\n",
                                                "rfile:" + g + "/gpio17/value = 1\\n",
                                                "wfile:" + g + "/unexport:18 EINVAL",
                                                "wfile:" + g + "/unexport:17 ok",
                                                "rfile:" + g + "/gpio17/value ENOENT",
                                                "wfile:" + g + "/gpio4/value:1 ENOENT"}));
    EXPECT_FALSE(fs::exists(rundir)) << "the per-run directory outlived the program";
}

TEST_F(Board, GpioDirectoryGivenIsKeptAndPinCountApplies) {
    const std::string gpio = testsupport::make_gpio_dir(path("gpio"));
    const std::string g = "/sys/class/gpio";
    // 32 pins from 0 on end at 31, so 32 is the first refused and 31 the last accepted.
    EXPECT_EQ(probe_out({"--gpio-dir", gpio, "--gpio-pins", "32"},
                        {"wfile:" + g + "/export:32", "wfile:" + g + "/export:31"}),
              joined({"wfile:" + g + "/export:32 EINVAL", "wfile:" + g + "/export:31 ok"}));
    // The export outlives the probe because the directory was given by the caller; one that the
    // board makes for a run is removed with it.
    EXPECT_EQ(read_file(gpio + "/gpio31/direction"), "in\n");
    // An input's level is whatever the line carries: the backing file.
    std::ofstream(gpio + "/gpio31/value") << "1\n";
    // A new process finds pin 31 still exported from the run before, and reads the level that the
    // test wrote straight into the backing file.
    EXPECT_EQ(probe_out({"--gpio-dir", gpio}, {"rfile:" + g + "/gpio31/value"}),
              "rfile:" + g + "/gpio31/value = 1\\n\n");
}

TEST_F(Board, ShellRedirectionsReachTheGpioFiles) {
    if (BOARD_HOST_TOOLS == 0)
        GTEST_SKIP() << "the host's shell cannot load a board built for another machine";
    // The shell opens the file, moves it onto descriptor 1 and writes there;
    // it ends with _exit, which must still remove the per-run directory.
    auto r = run({launcher, "--", "/bin/sh", "-c",
                  "echo 5 > /sys/class/gpio/export && echo high > /sys/class/gpio/gpio5/direction"
                  " && cat /sys/class/gpio/gpio5/value; echo 5 > /sys/class/gpio/export ||"
                  " echo refused; echo \"$EMUBOARD_GPIO_DIR\""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Starting at size - 2 passes over the final line feed, so the one before the last line is
    // found. In "1\nrefused\n/tmp/x\n", 17 characters long, the search from 15 stops at 9, and the
    // first 10 characters are the lines before the directory.
    const auto lines = r.out.substr(0, r.out.rfind('\n', r.out.size() - 2) + 1);
    // The 1 is the level set by "high". The second export of pin 5 fails, so the shell runs the
    // branch after "||".
    EXPECT_EQ(lines, "1\nrefused\n");
    const std::string rundir = r.out.substr(lines.size(), r.out.size() - lines.size() - 1);
    // An empty name would make the check below pass without showing anything, since no such path
    // exists.
    EXPECT_FALSE(rundir.empty());
    EXPECT_FALSE(fs::exists(rundir)) << rundir;
}

TEST_F(Board, RunDirectoriesOfKilledCommandsGoAtTheNextLaunch) {
    // With TMPDIR inside the scratch directory, the per-run directories of this test's launches
    // lie together there, apart from those of other boards on the machine.
    const std::vector<std::string> env{"TMPDIR=" + dir_.path()};
    auto rundir_in = [](const std::string &out) {
        const auto at = out.find("env /");
        return at == std::string::npos ? std::string()
                                       : out.substr(at + 4, out.find('\n', at) - at - 4);
    };
    // Ended by SIGPIPE, as in `emuboard -- i2cdump ... | head -1`: no exit
    // code of its own runs, and the directory stays behind at first.
    auto killed = run({launcher, "--", probe, "env:EMUBOARD_GPIO_DIR", "epipe"}, env);
    // The write to the pipe without a reader must kill the probe: SIGPIPE keeps its default action
    // under the board.
    EXPECT_EQ(killed.term_signal, SIGPIPE) << killed.out;
    const std::string orphan = rundir_in(killed.out);
    ASSERT_FALSE(orphan.empty()) << killed.out;
    // The leftover directory has to be there at this point, or its absence later would prove
    // nothing about the clean-up.
    EXPECT_TRUE(fs::exists(orphan));

    auto live = testsupport::Child::spawn(
        {launcher, "--", probe, "env:EMUBOARD_GPIO_DIR", "sleep:30000"}, env);
    // The env line shows that the second command is past its set-up and sleeping, so its directory
    // is in use when the next launch cleans up. Without the wait the two could race.
    ASSERT_TRUE(live.wait_for_stdout("env ")) << live.err();
    const std::string in_use = rundir_in(live.out());
    ASSERT_FALSE(in_use.empty()) << live.out();

    // The "pid" step touches nothing of the board, so the clean-up seen afterwards comes from the
    // launch alone.
    auto next = run({launcher, "--", probe, "pid"}, env);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_FALSE(fs::exists(orphan)) << "the killed command's directory outlived the next launch";
    EXPECT_TRUE(fs::exists(in_use)) << "a running command's directory was taken away";
    live.send(SIGTERM); // its directory stays in the test's own, removed with it
    EXPECT_EQ(live.wait().term_signal, SIGTERM);
}

// ---- the launcher -----------------------------------------------------------

TEST_F(Board, LauncherExecsInPlaceAndPrependsThePreload) {
    // The inherited LD_PRELOAD names the same library, so the expected value shows it twice: the
    // launcher's entry in front, a colon, then the old value unchanged.
    auto child = testsupport::Child::spawn({launcher, "--", probe, "pid", "env:LD_PRELOAD"},
                                           {"LD_PRELOAD=" + std::string(EMUBOARD_PRELOAD)});
    const pid_t pid = child.pid();
    auto r = child.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The probe reports the same pid that the test spawned, so the launcher became the program by
    // exec and did not fork. Signals and the exit status therefore reach the caller directly.
    EXPECT_EQ(r.out, "pid " + std::to_string(pid) + "\nenv " + EMUBOARD_PRELOAD + ":" +
                         EMUBOARD_PRELOAD + "\n");
}

TEST_F(Board, LauncherRefusesBadUsage) {
    // Among these are a missing command, an unknown option, an option without its value and values
    // out of range: 20.1 lies between the chip's quarter-degree steps, and 1e300 is a number but
    // no usable speed.
    const std::vector<std::vector<std::string>> bad = {{
                                                           "--",
                                                       },
                                                       {},
                                                       {"--frobnicate", "--", probe},
                                                       {"--fault", "melt", "--", probe},
                                                       {"--temperature", "20.1", "--", probe},
                                                       {"--speed", "fast", "--", probe},
                                                       {"--speed", "1e300", "--", probe},
                                                       {"--fault-count", "-1", "--", probe},
                                                       {"--state"}};
    for (const auto &args : bad) {
        std::vector<std::string> argv{launcher};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run(argv);
        // Status 2 is kept for what the launcher itself refuses, so callers can tell it from 127
        // for a command that is not found.
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(no arguments)" : args[0]);
        EXPECT_NE(r.err.find("usage: emuboard"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Help that was asked for goes to standard output with status 0; after bad usage the text goes
    // to standard error.
    auto help = run({launcher, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--transcript FILE"), std::string::npos);
    EXPECT_EQ(run({launcher, "--", path("no-such-program")}).exit_code, 127);
}

TEST_F(Board, LauncherKeepsTheIntPinOnTheChipsLines) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> environment;
        const char *range; // in the message; nullptr: accepted
    };
    // The range runs from the base to base + pins - 1, with base 0 and 2048 pins by default. Base
    // 512 gives 512 to 2559, so 21 is too low and 533 fits; base 4096 gives 4096 to 6143, which
    // makes 5000 valid. Options and environment settings are mixed to show that the check uses the
    // final values of both.
    const Case cases[] = {
        {{"--int-gpio", "5000"}, {}, "from 0 to 2047"},
        {{"--int-gpio", "2048"}, {}, "from 0 to 2047"},
        {{"--int-gpio", "2047"}, {}, nullptr},
        {{"--gpio-pins", "32", "--int-gpio", "32"}, {}, "from 0 to 31"},
        {{"--gpio-pins", "32", "--int-gpio", "31"}, {}, nullptr},
        // The base may come after the pin; a pin below it is no line.
        {{"--int-gpio", "21", "--gpio-base", "512"}, {}, "from 512 to 2559"},
        {{"--int-gpio", "533", "--gpio-base", "512"}, {}, nullptr},
        {{"--gpio-base", "512"}, {"EMUBOARD_INT_GPIO=5000"}, "from 512 to 2559"},
        {{"--int-gpio", "5000"}, {"EMUBOARD_GPIO_BASE=4096"}, nullptr},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &o : c.options)
            what += o + " ";
        for (const auto &e : c.environment)
            what += e + " ";
        // The loop's messages do not name the case, so the trace adds its options and environment
        // to each failure.
        SCOPED_TRACE(what);
        std::vector<std::string> argv{launcher};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", probe, "pid"});
        const auto r = run(argv, c.environment);
        if (c.range == nullptr) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "") << "the command ran";
        // The message names the option even when the number came from EMUBOARD_INT_GPIO.
        EXPECT_EQ(
            r.err.rfind("emuboard: --int-gpio wants a whole number " + std::string(c.range), 0), 0U)
            << r.err;
        EXPECT_NE(r.err.find("usage: emuboard"), std::string::npos) << r.err;
    }
}

TEST_F(Board, LauncherChecksPathsBeforeRunning) {
    const std::string gpio_empty = path("gpio-empty");
    fs::create_directory(gpio_empty);
    std::ofstream(path("plain")).close();
    // The temperatures go from 20 down to 10, so the refusal must point to the second line.
    std::ofstream(path("falling.residual")) << "20 0.1\n10 0.2\n";
    struct Case {
        std::vector<std::string> options;
        std::string message; // after "emuboard: "
    };
    const Case cases[] = {
        {{"--transcript", path("no-dir/bus.log")},
         "--transcript " + path("no-dir/bus.log") + ": there is no directory " + path("no-dir")},
        {{"--transcript", dir_.path()}, "--transcript " + dir_.path() + ": it is a directory"},
        {{"--state", path("no-dir/chip")},
         "--state " + path("no-dir/chip") + ": there is no directory " + path("no-dir")},
        {{"--gpio-dir", path("no-gpio")}, "--gpio-dir " + path("no-gpio") + ": it does not exist"},
        {{"--gpio-dir", path("plain")}, "--gpio-dir " + path("plain") + ": it is not a directory"},
        {{"--gpio-dir", gpio_empty},
         "--gpio-dir " + gpio_empty + ": it has no file export (as /sys/class/gpio has)"},
        {{"--preload", path("no-such.so")},
         "--preload " + path("no-such.so") + ": it does not exist"},
        {{"--tcxo-residual", path("no-such.residual")},
         "--tcxo-residual " + path("no-such.residual") + ": it cannot be read"},
        {{"--tcxo-residual", path("falling.residual")},
         "--tcxo-residual " + path("falling.residual") + ": line 2: the temperatures must rise"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{launcher};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", probe, "pid"});
        auto r = run(argv);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        // The text is compared in full, so the usage lines that follow a badly formed command line
        // must not appear for a path that cannot be used.
        EXPECT_EQ(r.err, "emuboard: " + c.message + "\n");
        EXPECT_EQ(r.out, "") << "the command ran: " << c.message;
    }
    // Inherited settings are checked as well.
    auto r = run({launcher, "--", probe, "pid"}, {"EMUBOARD_STATE=" + path("no-dir/chip")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "emuboard: --state " + path("no-dir/chip") + ": there is no directory " +
                         path("no-dir") + "\n");
    // Two coefficients are given where the cubic form needs four.
    r = run({launcher, "--", probe, "pid"}, {"EMUBOARD_TCXO_RESIDUAL=cubic:1,2"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "emuboard: --tcxo-residual cubic:1,2: it is not cubic:A0,A1,A2,A3 (four "
                     "numbers, ppm, each within +-1000)\n");
}

TEST_F(Board, PreloadWarnsOncePerProcessAboutFilesItCannotUse) {
    // Without the launcher nothing is checked before the program runs: the
    // files go missing under it. A GPIO backing directory without export
    // fails silently, as a kernel without the sysfs interface does.
    const std::string gone = path("gone");
    // The probe is started directly, with the preload and its settings in the environment. Two
    // transfers each way and two exports give each problem a chance to be reported more than once.
    auto r = run({probe, bus, "slave:68", "write:0e", "read:1", "write:0e", "read:1",
                  "wfile:/sys/class/gpio/export:17", "wfile:/sys/class/gpio/export:18"},
                 {"LD_PRELOAD=" + std::string(EMUBOARD_PRELOAD), "EMUBOARD_STATE=" + gone + "/chip",
                  "EMUBOARD_TRANSCRIPT=" + gone + "/bus.log", "EMUBOARD_GPIO_DIR=" + gone});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Opening the bus and setting the address need no state file, so they succeed; each transfer
    // does need it and fails with EIO.
    EXPECT_EQ(r.out, joined({"open ok", "slave ok", "write EIO", "read EIO", "write EIO",
                             "read EIO", "wfile:/sys/class/gpio/export:17 ENOENT",
                             "wfile:/sys/class/gpio/export:18 ENOENT"}));
    const auto lines = testsupport::lines_of(r.err);
    // Six steps failed, but just two lines may appear: one for the state file, one for the
    // transcript, and none for the GPIO directory.
    ASSERT_EQ(lines.size(), 2U) << r.err;
    EXPECT_EQ(lines[0],
              "emuboard: cannot use the state file " + gone + "/chip: No such file or directory");
    EXPECT_EQ(lines[1], "emuboard: cannot append to the transcript " + gone +
                            "/bus.log: No such file or directory");
}

TEST_F(Board, DamagedStateFileIsReportedAndReplaced) {
    const std::string state = path("chip.state");
    // The first line is that of a state file of this version, and only the registers are cut
    // short. That makes it a damaged file of the board's own, which may be replaced; content
    // without such a first line is refused and left alone.
    std::ofstream(state) << "emuboard-state 1\nregs 00\n";
    auto r = run({launcher, "--state", state, "--", probe, bus, "slave:68", "write:0e", "read:1",
                  "write:08 5a", "write:08", "read:1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, joined({"open ok", "slave ok", "write 1", "read 1: 1c", "write 2", "write 1",
                             "read 1: 5a"}));
    // The file is replaced by a good record at the first transfer, so the later ones find nothing
    // to report.
    EXPECT_EQ(r.err,
              "emuboard: state file " + state + " is not readable, the chip starts afresh\n");
    auto saved = emuboard::parse_state(read_file(state), 0, 0);
    ASSERT_TRUE(saved.has_value()) << read_file(state);
    EXPECT_EQ(saved->regs[0x08], 0x5a);
}

// ---- what a state file may be --------------------------------------------------

// A state record of this board holding 0x5a in alarm 1's minutes (0x08).
std::string state_with_alarm_minutes() {
    emuboard::ChipState st;
    st.regs[0x08] = 0x5a;
    // The second argument is the monotonic clock and the third the wall clock at the time of
    // saving.
    return emuboard::format_state(st, 0, host_now_ns());
}

// The board writes only an empty file or a state file of its own version,
// and follows a link in a world-writable sticky directory only when it is
// the user's (or the directory owner's): everything else is refused by the
// launcher (status 2) and by the preload used without it (EIO), and its
// bytes stay as they were.
TEST_F(Board, StateFileThatIsNotTheBoardsIsRefusedAndLeftAlone) {
    // The seed is fixed, so every run tests the same bytes and a failure can be repeated.
    std::mt19937 rng(8893);
    // With exactly the length of a record, this content cannot be told apart by its size; the
    // board has to look at the bytes.
    std::string garbage(emuboard::kStateRecordSize, '\0');
    for (char &c : garbage)
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    std::string text;
    for (int i = 0; text.size() < 8893; ++i)
        text += "line " + std::to_string(i) + " of somebody's file\n";
    // The loop stops at the first line that passes the size, and the cut brings the text to a
    // known length other than a record's.
    text.resize(8893);
    const std::string record = state_with_alarm_minutes();
    // Cutting at "counted_seconds" drops that line and the one after it, which leaves the shorter
    // form of an older record.
    const std::string older = record.substr(0, record.find("counted_seconds"));
    // Only the version line changes; everything from its line feed on stays a valid record, so the
    // refusal can be due to the version alone.
    const std::string newer = "emuboard-state 2" + record.substr(record.find('\n'));

    const std::string sticky = path("sticky");
    fs::create_directory(sticky);
    // The mode is set explicitly because the process's umask limits what create_directory gives.
    // 01777 is world-writable with the sticky bit, as /tmp has.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const bool root = geteuid() == 0;

    struct Case {
        const char *name;
        const std::string *content; // the file's bytes; nullptr: a FIFO
        const char *link;           // a symbolic link to the file in the sticky directory
        bool link_of_nobody;        // owned by another user (else this one)
        bool link_to_directory;     // to the file's directory, named on the way to the file
        const char *refusal;        // what the message says; nullptr: the file is used
        const char *alarm;          // alarm 1's minutes as the program reads them, when used
    };
    // The cases hold pointers to these strings, so each needs a named object that lives as long as
    // the table.
    const std::string empty;
    const Case cases[] = {
        {"another_size", &text, nullptr, false, false, "not a state file of the board", nullptr},
        {"garbage_of_the_record_size", &garbage, nullptr, false, false,
         "not a state file of the board", nullptr},
        {"unknown_version", &newer, nullptr, false, false,
         "another version (emuboard-state 2), which this board does not read", nullptr},
        {"fifo", nullptr, nullptr, false, false, "not a regular file", nullptr},
        {"link_of_another_user", &record, "chip", true, false, "symbolic link", nullptr},
        {"directory_link_of_another_user", &record, "dir", true, true, "symbolic link", nullptr},
        {"empty", &empty, nullptr, false, false, nullptr, "00"},
        {"state", &record, nullptr, false, false, nullptr, "5a"},
        {"older_state_of_another_length", &older, nullptr, false, false, nullptr, "5a"},
        {"link_of_the_user", &record, "mine", false, false, nullptr, "5a"},
        {"directory_link_of_the_user", &record, "my-dir", false, true, nullptr, "5a"},
    };
    const std::vector<std::string> steps{bus, "slave:68", "write:08", "read:1"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.link_of_nobody && !root) {
            // A note is printed instead of GTEST_SKIP, which would end the test and drop the
            // remaining cases.
            std::printf("(%s not tried: only root can give a link to another user)\n", c.name);
            continue;
        }
        const std::string folder = path(c.name);
        fs::create_directory(folder);
        const std::string file = folder + "/chip.state";
        if (c.content == nullptr) {
            // A FIFO that nobody else has open makes a plain open for reading wait for a writer,
            // so a board that did not check the file's type first could hang here.
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(file, std::ios::binary) << *c.content;
        }
        std::string state = file;
        if (c.link != nullptr) {
            const std::string link = sticky + "/" + c.link;
            ASSERT_EQ(symlink((c.link_to_directory ? folder : file).c_str(), link.c_str()), 0);
            if (c.link_of_nobody) {
                // lchown changes the owner of the link itself; chown would follow it and change
                // the file instead.
                ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0) << std::strerror(errno);
            }
            // A link to the folder is tested with the file's name added, so it stands in the
            // middle of the path and not at its end.
            state = c.link_to_directory ? link + "/chip.state" : link;
        }
        std::vector<std::string> argv{launcher, "--state", state, "--", probe};
        argv.insert(argv.end(), steps.begin(), steps.end());
        const auto launched = run(argv);
        std::vector<std::string> direct{probe};
        direct.insert(direct.end(), steps.begin(), steps.end());
        if (c.refusal == nullptr) {
            EXPECT_EQ(launched.exit_code, 0) << launched.err;
            EXPECT_EQ(launched.err, "");
            EXPECT_EQ(launched.out, joined({"open ok", "slave ok", "write 1",
                                            "read 1: " + std::string(c.alarm)}));
            const auto saved = emuboard::parse_state(read_file(file), 0, 0);
            ASSERT_TRUE(saved.has_value()) << read_file(file);
            // The record is read from the file's real path, so this also shows that the board
            // wrote through the link. The pointer 0x09 is what reading 0x08 leaves.
            EXPECT_EQ(saved->pointer, 0x09);
            // A shorter older record and an empty file have grown to the full fixed size after the
            // first use.
            EXPECT_EQ(fs::file_size(file), emuboard::kStateRecordSize);
            continue;
        }
        const std::string head = "emuboard: --state " + state + ": ";
        EXPECT_EQ(launched.exit_code, 2) << launched.err;
        EXPECT_EQ(launched.out, "") << "the command ran";
        EXPECT_EQ(launched.err.rfind(head, 0), 0U) << launched.err;
        EXPECT_NE(launched.err.find(c.refusal), std::string::npos) << launched.err;
        EXPECT_NE(launched.err.find(": name a "), std::string::npos)
            << "the message does not say what to do: " << launched.err;
        // The preload started without the launcher refuses it too.
        const auto alone =
            run(direct, {"LD_PRELOAD=" + std::string(EMUBOARD_PRELOAD), "EMUBOARD_STATE=" + state});
        EXPECT_EQ(alone.exit_code, 0) << alone.err;
        EXPECT_EQ(alone.out, joined({"open ok", "slave ok", "write EIO", "read EIO"}));
        // head ends in ": ", so taking the launcher's message from two characters before its end
        // keeps that separator. From there on, launcher and preload must give the same reason and
        // advice.
        EXPECT_EQ(alone.err, "emuboard: cannot use the state file " + state +
                                 launched.err.substr(head.size() - 2));
        // The FIFO is left out: it has no stored bytes to compare, and reading it would wait for a
        // writer.
        if (c.content != nullptr) {
            EXPECT_EQ(read_file(file), *c.content) << "the file was changed";
        }
    }
}

// ---- the state file format ----------------------------------------------------

// Every state the chip reaches, saved and loaded with the same clocks,
// comes back field for field; loaded on other clocks, its instants move by
// the difference only.
std::int64_t fake_now_ns = 0;
// The chip model takes its clock as a plain function, so the time it returns is kept in a global
// that the test moves forward.
std::int64_t fake_now() { return fake_now_ns; }

void expect_round_trip(const emuboard::ChipState &st, const std::string &what) {
    constexpr std::int64_t mono = 7'000'000'000, real = 1'798'000'000'000'000'000;
    // Saving and loading use the same pair of clocks, so the instants must come back unshifted, to
    // the nanosecond.
    auto back = emuboard::parse_state(emuboard::format_state(st, mono, real), mono, real);
    // This ASSERT leaves only the helper, not the test that called it; callers that loop have to
    // check for failure themselves.
    ASSERT_TRUE(back.has_value()) << what << "\n" << emuboard::format_state(st, mono, real);
    EXPECT_EQ(back->regs, st.regs) << what;
    EXPECT_EQ(back->pointer, st.pointer) << what;
    EXPECT_EQ(back->at_ns, st.at_ns) << what;
    EXPECT_EQ(back->subsecond_ns, st.subsecond_ns) << what;
    EXPECT_EQ(back->conversion_end_ns, st.conversion_end_ns) << what;
    EXPECT_EQ(back->counted_seconds, st.counted_seconds) << what;
    EXPECT_EQ(back->aging_applied, st.aging_applied) << what;
}

TEST(StateFile, EveryStateTheChipReachesRoundTrips) {
    std::mt19937 rng(20240611);
    auto pick = [&rng](unsigned lo, unsigned hi) {
        return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
    };
    fake_now_ns = 1'000'000'000;
    emuboard::ChipSettings settings;
    // At this speed the largest step of 0.3 s is 300 chip seconds, so minutes and hours roll over
    // many times during the run.
    settings.speed = 1000;
    emuboard::Ds3231Model chip(settings, &fake_now);
    // Every pointer, register content the bus can write, conversions and
    // time passing.
    for (unsigned step = 0; step < 4000; ++step) {
        // The values 3 and 4 both let time pass, so that happens in about two steps of five.
        const unsigned what = pick(0, 4);
        // The first 256 steps take the step number as the register and later ones a random byte,
        // so pointers past the last register occur too.
        const auto reg = static_cast<std::uint8_t>(step < 256 ? step : pick(0, 0xFF));
        if (what == 0) {
            // The first byte sets the pointer and the rest, none to four, are stored from there
            // on; with none, only the pointer changes.
            std::vector<std::uint8_t> bytes{reg};
            for (unsigned n = pick(0, 4); n > 0; --n)
                bytes.push_back(static_cast<std::uint8_t>(pick(0, 0xFF)));
            chip.write(bytes);
        } else if (what == 1) {
            // Up to 30 bytes are read, more than the chip's 19 registers, so long reads run past
            // the last one; a length of 0 occurs too.
            std::vector<std::uint8_t> out(pick(0, 30));
            chip.write(std::vector<std::uint8_t>{reg});
            chip.read(out);
        } else if (what == 2) {
            chip.write(std::vector<std::uint8_t>{emuboard::ds3231::REG_CONTROL,
                                                 emuboard::ds3231::CONTROL_CONV});
        } else {
            fake_now_ns += pick(0, 300'000'000);
        }
        expect_round_trip(chip.state(), "step " + std::to_string(step));
        // Stopping at the first failed step keeps the report short, since each further step could
        // fail for the same reason.
        if (HasFailure())
            return;
    }
    // The extremes of each field.
    emuboard::ChipState st;
    st.regs.fill(0xFF);
    st.pointer = 0xFF;
    // Instants are saved as wall-clock times. 2^62 is about 4.6e18, and the difference of some
    // 1.8e18 between the helper's clocks still fits into 63 bits; the type's maximum would
    // overflow.
    st.at_ns = std::int64_t{1} << 62;
    st.subsecond_ns = 999'999'999;
    st.conversion_end_ns = (std::int64_t{1} << 62) + 125'000'000;
    st.counted_seconds = std::int64_t{1} << 62;
    st.aging_applied = -128;
    expect_round_trip(st, "all fields at their largest");
}

TEST(StateFile, RoundTripsAcrossClocksAndRejectsDamage) {
    emuboard::ChipState st;
    // Each register gets a value of its own, so swapped or shifted registers would show in the
    // comparison.
    for (std::size_t i = 0; i < st.regs.size(); ++i)
        st.regs[i] = static_cast<std::uint8_t>(0xA0 + i);
    st.pointer = 0x12;
    st.at_ns = 5'000'000'000;
    st.subsecond_ns = 123'456'789;
    st.conversion_end_ns = 5'100'000'000;
    // Saved while monotonic 6 s = wall 1000 s; loaded after a reboot where
    // monotonic 2 s = wall 1010 s: every instant keeps its wall-clock time.
    const std::string text = emuboard::format_state(st, 6'000'000'000, 1'000'000'000'000);
    auto back = emuboard::parse_state(text, 2'000'000'000, 1'010'000'000'000);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->regs, st.regs);
    EXPECT_EQ(back->pointer, st.pointer);
    // At saving, wall minus monotonic was 1000 - 6 = 994 s, and at loading it is 1010 - 2 = 1008
    // s, so instants move back by 14 s. The 5 s here meant wall 999 s and becomes -9 s: an instant
    // before the last boot is negative.
    EXPECT_EQ(back->at_ns, st.at_ns - 14'000'000'000);
    EXPECT_EQ(back->subsecond_ns, st.subsecond_ns);
    EXPECT_EQ(back->conversion_end_ns, st.conversion_end_ns - 14'000'000'000);

    st.conversion_end_ns = 0; // idle stays idle
    // The clock difference changes from 77 to 99 ns, which would move a real instant by -22. The 0
    // means that no conversion is running and must not be moved.
    auto idle = emuboard::parse_state(emuboard::format_state(st, 0, 77), 0, 99);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->conversion_end_ns, 0);

    // A file without the last two lines: the aging register is in effect.
    std::string older = text.substr(0, text.find("counted_seconds"));
    auto old_file = emuboard::parse_state(older, 0, 0);
    ASSERT_TRUE(old_file.has_value()) << older;
    EXPECT_EQ(old_file->counted_seconds, 0);
    // Register 0x10 holds 0xA0 + 0x10 = 0xB0, which is -80 as a signed byte.
    EXPECT_EQ(old_file->aging_applied, static_cast<std::int8_t>(st.regs[0x10]));

    // Each entry is wrong in one way. 128 is one more than a signed byte holds, a count cannot be
    // negative, and text after the last known line is refused too. An empty text is no record for
    // parse_state, although the board accepts an empty state file as a fresh chip.
    for (std::string damaged :
         {std::string(), text.substr(0, text.find("at_real_ns") + 5), // cut short
          "emuboard-state 2" + text.substr(text.find('\n')), text + "extra line\n",
          older + "aging_applied 128\n", older + "counted_seconds -1\n"})
        EXPECT_FALSE(emuboard::parse_state(damaged, 0, 0).has_value()) << damaged;
}

} // namespace
