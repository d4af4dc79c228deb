// The I2C bus handle: in process where no bus is needed (finding an adapter
// by name, refusals before any transfer), and on the emulated board through
// bus_probe for the transfers and the kernel's answers.
#include "board.h"
#include "i2c_bus.h"
#include "scratch.h"
#include "subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::run;

const std::string probe = BUS_PROBE;

// A scratch folder of adapters, on a tmpfs (/dev/shm) when there is one:
// a tmpfs lists a folder's entries in an order that follows the order they
// were made in, so entries made in both orders are listed in both, and a
// lookup that depends on the order of the listing shows it. (ext4 lists
// them by a hash of the name, the same order whatever the creation order.)
class AdapterDir : public ::testing::Test {
protected:
    void adapter(const std::string &entry, const std::string &name) const {
        fs::create_directories(dir_ / entry);
        std::ofstream(dir_ / entry / "name") << name;
    }

    // The entries of the folder as a directory walk sees them.
    std::vector<std::string> listing() const {
        std::vector<std::string> entries;
        DIR *d = ::opendir(dir_.c_str());
        if (d == nullptr)
            return entries;
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                entries.emplace_back(e->d_name);
        ::closedir(d);
        return entries;
    }

    // Whether the folder lists `first` before `second`.
    bool listed_before(const std::string &first, const std::string &second) const {
        const std::vector<std::string> entries = listing();
        const auto a = std::find(entries.begin(), entries.end(), first);
        const auto b = std::find(entries.begin(), entries.end(), second);
        return a < b;
    }

private:
    static std::string scratch_parent() {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        return fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                   ? shm.string()
                   : fs::temp_directory_path().string();
    }
    static std::string make_scratch() {
        std::string pattern = scratch_parent() + "/i2c-adapters.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + " failed");
        return pattern;
    }

protected:
    ~AdapterDir() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path dir_ = make_scratch();
};

TEST_F(AdapterDir, FindsTheBusWithExactlyThatName) {
    adapter("i2c-0", "bcm2835 (i2c@7e205000)\n");
    adapter("i2c-11", "Synopsys DesignWare I2C adapter\n");
    adapter("i2c-2", "Synopsys DesignWare I2C adapter 2\n");
    adapter("i2c-x", "Synopsys DesignWare I2C adapter\n"); // no bus number
    adapter("i2c-1", "bcm2835 (i2c@7e804000)");            // without a line end
    adapter("not-i2c-5", "bcm2835");
    struct Case {
        const char *name;
        int rc;
        uint32_t number;
    };
    const Case cases[] = {
        {"Synopsys DesignWare I2C adapter", 0, 11},
        {"Synopsys DesignWare I2C adapter 2", 0, 2},
        {"bcm2835 (i2c@7e804000)", 0, 1},
        {"bcm2835 (i2c@7e205000)", 0, 0},
        {"bcm2835", -ENOENT, 99},
        {"Synopsys DesignWare I2C adapter 2\n", -ENOENT, 99},
        {"", -ENOENT, 99},
    };
    for (const Case &c : cases) {
        uint32_t n = 99;
        EXPECT_EQ(i2c_bus_find(dir_.c_str(), c.name, &n), c.rc) << c.name;
        EXPECT_EQ(n, c.number) << c.name;
    }
    uint32_t n = 0;
    EXPECT_EQ(i2c_bus_find((dir_ / "missing").c_str(), "x", &n), -ENOENT);
    EXPECT_EQ(i2c_bus_find(dir_.c_str(), nullptr, &n), -EINVAL);
    EXPECT_EQ(i2c_bus_find(dir_.c_str(), "x", nullptr), -EINVAL);
}

// Two or three adapters of one name: refused, whichever of them the walk
// meets first. Each name's buses are made in the opposite order to the
// previous name's, and the folder must list them both ways (lower number
// first for some names, higher first for others), or the test has not
// shown what it is for.
TEST_F(AdapterDir, RefusesANameThatSeveralAdaptersHave) {
    adapter("i2c-1", "unique");
    struct Pair {
        std::string name;
        std::string low;
        std::string high;
    };
    std::vector<Pair> pairs;
    for (int g = 0; g < 8; ++g) {
        const Pair pair{"Synopsys DesignWare I2C adapter " + std::to_string(g),
                        "i2c-" + std::to_string(3 + g), "i2c-" + std::to_string(20 + g)};
        const bool low_first = g % 2 == 0;
        adapter(low_first ? pair.low : pair.high, pair.name + "\n");
        adapter(low_first ? pair.high : pair.low, pair.name + "\n");
        pairs.push_back(pair);
    }
    const std::string three = "three of them";
    for (const char *entry : {"i2c-40", "i2c-15", "i2c-31"})
        adapter(entry, three + "\n");

    int lower_first = 0;
    for (const Pair &pair : pairs)
        lower_first += listed_before(pair.low, pair.high) ? 1 : 0;
    ASSERT_GT(lower_first, 0) << "the folder never lists the lower bus first";
    ASSERT_LT(lower_first, static_cast<int>(pairs.size()))
        << "the folder never lists the higher bus first";

    std::vector<std::string> names{three};
    for (const Pair &pair : pairs)
        names.push_back(pair.name);
    for (const std::string &name : names) {
        uint32_t n = 99;
        EXPECT_EQ(i2c_bus_find(dir_.c_str(), name.c_str(), &n), -ENOTUNIQ) << name;
        EXPECT_EQ(n, 99U) << name;
    }
    uint32_t n = 99;
    EXPECT_EQ(i2c_bus_find(dir_.c_str(), "unique", &n), 0);
    EXPECT_EQ(n, 1U);
}

TEST(I2cBus, RefusesBeforeAnyTransferAndLeavesNoDescriptor) {
    const int before = testsupport::open_fd_count();
    i2c_bus bus = I2C_BUS_CLOSED;
    // Not an i2c-dev device: I2C_FUNCS is refused (ENOTTY from the kernel;
    // qemu-user answers an ioctl it does not know with ENOSYS), nothing
    // stays open.
    const int rc = i2c_bus_open_path(&bus, "/dev/null");
    EXPECT_TRUE(rc == -ENOTTY || rc == -ENOSYS) << rc;
    EXPECT_EQ(bus.fd, -1);
    EXPECT_EQ(i2c_bus_open_path(&bus, "/nonexistent/i2c-0"), -ENOENT);
    EXPECT_EQ(testsupport::open_fd_count(), before);

    const uint8_t byte = 0;
    uint8_t in = 0;
    EXPECT_EQ(i2c_bus_select(&bus, 0x68, 0), -EBADF);
    EXPECT_EQ(i2c_bus_write(&bus, &byte, 1), -EBADF);
    EXPECT_EQ(i2c_bus_write_read(&bus, &byte, 1, &in, 1), -EBADF);
    EXPECT_EQ(i2c_bus_close(&bus), 0) << "closing a closed handle is no error";
    EXPECT_EQ(i2c_bus_select(&bus, 0x80, 0), -EINVAL);
    EXPECT_EQ(i2c_bus_select(&bus, 0x68, 0x2), -EINVAL);
    EXPECT_EQ(i2c_bus_open_path(nullptr, "/dev/null"), -EINVAL);
}

// The probe's output under the launcher.
std::string on_board(const std::vector<std::string> &options,
                     const std::vector<std::string> &steps) {
    std::vector<std::string> program{probe};
    program.insert(program.end(), steps.begin(), steps.end());
    const auto r = run(testsupport::on_board(options, program));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

struct BoardCase {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    const char *out;
};

void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.what; }

class OnBoard : public ::testing::TestWithParam<BoardCase> {};

TEST_P(OnBoard, ProbeSeesTheKernelsAnswers) {
    const BoardCase &c = GetParam();
    EXPECT_EQ(on_board(c.options, c.steps), c.out);
}

const BoardCase board_cases[] = {
    {"a session",
     {},
     {"open", "0", "cloexec", "select", "68", "xfer", "7", "00", "write", "0e", "1c", "close"},
     "open 0\ncloexec 0 1\nselect 0\nxfer 0 00 00 00 01 01 01 00\nwrite 0\nclose 0\n"},
    {"a combined read is one transaction from the register written",
     {},
     {"open", "0", "select", "68", "write", "10", "f6", "xfer", "2", "10", "xfer", "1", "0e"},
     "open 0\nselect 0\nwrite 0\nxfer 0 f6 17\nxfer 0 1c\n"},
    {"no address selected",
     {},
     {"open", "0", "write", "00", "xfer", "1", "00"},
     "open 0\nwrite EDESTADDRREQ\nxfer EDESTADDRREQ\n"},
    {"nobody at the address",
     {},
     {"open", "0", "select", "50", "xfer", "1", "00", "write", "00", "01"},
     "open 0\nselect 0\nxfer ENXIO\nwrite ENXIO\n"},
    {"a kernel driver holds the address",
     {"--fault", "slave-ebusy"},
     {"open", "0", "select", "68", "xfer", "1", "0e", "select", "68", "force", "xfer", "1", "0e"},
     "open 0\nselect EBUSY\nxfer EDESTADDRREQ\nselect 0\nxfer 0 1c\n"},
    {"transfers fail",
     {"--fault", "xfer-eio"},
     {"open", "0", "select", "68", "xfer", "1", "00", "write", "00", "01"},
     "open 0\nselect 0\nxfer EIO\nwrite EIO\n"},
    {"a read that comes back short",
     {"--fault", "short-read"},
     {"open", "0", "select", "68", "xfer", "7", "00", "chip", "0", "time", "lost"},
     "open 0\nselect 0\nxfer EIO\nchip 0\ntime EIO\nlost EIO\n"},
    {"the device cannot be opened",
     {"--fault", "open-eacces"},
     {"open", "0", "close"},
     "open EACCES\nclose 0\n"},
    {"two handles at once", {}, {"two-handles"}, "two-handles 0 0 1c ENXIO distinct\n"},
    {"one bus by default, found by its adapter's name",
     {},
     {"find", "emuboard-i2c.0", "find", "emuboard-i2c.1", "open", "1"},
     "find 0 0\nfind ENOENT\nopen ENOENT\n"},
    {"a board without the chip",
     {"--no-chip"},
     {"open", "0", "select", "68", "xfer", "1", "00", "chip", "0", "time"},
     "open 0\nselect 0\nxfer ENXIO\nchip 0\ntime ENXIO\n"},
    {"an adapter that speaks only SMBus",
     {"--smbus-only"},
     {"open", "0", "chip", "0"},
     "open EOPNOTSUPP\nchip EBADF\n"}, // nothing stays open
    {"a kernel driver bound to the chip",
     {"--kernel-driver"},
     {"open", "0", "select", "68", "select", "50", "chip", "68", "chip", "68", "force", "time"},
     "open 0\nselect EBUSY\nselect 0\nchip EBUSY\nchip 0\ntime 0 2000-01-01 1 00:00:00\n"},
    {"the chip handle: a missing chip and a held address",
     {"--fault", "slave-ebusy", "--fault-count", "1"},
     {"open", "0", "chip", "68", "chip", "68", "force", "time", "chip", "50", "time"},
     "open 0\nchip EBUSY\nchip 0\ntime 0 2000-01-01 1 00:00:00\nchip 0\ntime ENXIO\n"},
    {"setting the time clears the lost-power flag",
     {},
     {"open", "0",  "chip", "0",       "lost", "settime", "2100", "2", "28", "23",
      "59",   "59", "lost", "settime", "2100", "2",       "29",   "0", "0",  "0"},
     "open 0\nchip 0\nlost 0 1\nsettime 0\nlost 0 0\nsettime EINVAL\n"},
    {"a failed status read after the time write",
     {"--fault", "xfer-eio", "--fault-skip", "1"},
     {"open", "0", "chip", "0", "settime", "2026", "1", "1", "0", "0", "0"},
     "open 0\nchip 0\nsettime EIO\n"},
};

// Two buses, the chip's (3) and an empty one after it (4), each found by its
// adapter's name and used at once through two handles whose transfers
// interleave: each handle keeps its own bus and its own address.
TEST(I2cBus, TwoHandlesOnTwoBusesKeepTheirOwnBusAndAddress) {
    const std::string out = on_board({"--bus", "3", "--buses", "2"}, {"find",   "emuboard-i2c.1",
                                                                      "find",   "emuboard-i2c.0",
                                                                      "open",   "3",
                                                                      "funcs",  "use",
                                                                      "1",      "open",
                                                                      "4",      "funcs",
                                                                      "select", "68",
                                                                      "use",    "0",
                                                                      "select", "50",
                                                                      "xfer",   "1",
                                                                      "0e",     "use",
                                                                      "1",      "xfer",
                                                                      "1",      "0e",
                                                                      "write",  "0e",
                                                                      "00",     "use",
                                                                      "0",      "select",
                                                                      "68",     "xfer",
                                                                      "1",      "0e",
                                                                      "use",    "1",
                                                                      "xfer",   "1",
                                                                      "0e",     "close",
                                                                      "use",    "0",
                                                                      "xfer",   "1",
                                                                      "0e"});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 22U) << out;
    // The same adapter functionality on both buses.
    EXPECT_EQ(lines[3].substr(0, 8), "funcs 0 ") << out;
    EXPECT_EQ(lines[3], lines[6]) << out;
    lines.erase(lines.begin() + 6);
    lines.erase(lines.begin() + 3);
    const std::vector<std::string> expected{
        "find 0 4", "find 0 3",   "open 0",      // handle 0 on the chip's bus
        "use 0",    "open 0",     "select 0",    // handle 1 on bus 4 at 0x68
        "use 0",    "select 0",   "xfer ENXIO",  // handle 0 at 0x50: nobody
        "use 0",    "xfer ENXIO", "write ENXIO", // 0x68 on bus 4: nobody
        "use 0",    "select 0",   "xfer 0 1c",   // 0x68 on bus 3: the chip
        "use 0",    "xfer ENXIO", "close 0",     "use 0", "xfer 0 1c"}; // each kept its own
    EXPECT_EQ(lines, expected) << out;
}

#if BOARD_HOST_TOOLS
// i2cdetect -l lists the board's adapters (it looks for them through the
// sysfs mount in /proc/mounts); the empty bus shows nobody at 0x68.
TEST(I2cdetect, ListsEveryBusAndFindsNobodyOnTheEmptyOne) {
    const auto tools = testsupport::find_host_tools({"i2cdetect"}, "i2c-tools");
    if (!tools.missing.empty())
        GTEST_SKIP() << tools.missing;
    const auto listed = run({testsupport::launcher_path(), "--bus", "3", "--buses", "2", "--",
                             tools["i2cdetect"], "-l"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::istringstream in(listed.out);
    std::vector<std::string> buses;
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string bus, kind, name;
        words >> bus >> kind >> name;
        buses.push_back(bus + " " + kind + " " + name);
    }
    EXPECT_EQ(buses,
              (std::vector<std::string>{"i2c-3 i2c emuboard-i2c.0", "i2c-4 i2c emuboard-i2c.1"}))
        << listed.out;
    const auto empty = run({testsupport::launcher_path(), "--bus", "3", "--buses", "2", "--",
                            tools["i2cdetect"], "-y", "4"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    const auto row = empty.out.find("\n60: ");
    ASSERT_NE(row, std::string::npos) << empty.out;
    EXPECT_EQ(empty.out.substr(row + 5 + 8 * 3, 3), "-- ") << empty.out;
}

// What i2cdetect shows at 0x68: the chip, nothing, or an address in use.
TEST(I2cdetect, ShowsTheChipItsAbsenceOrTheKernelsHold) {
    struct Case {
        const char *option;
        const char *row; // the 0x60 row from 0x68 on
    };
    const auto tools = testsupport::find_host_tools({"i2cdetect"}, "i2c-tools");
    if (!tools.missing.empty())
        GTEST_SKIP() << tools.missing;
    for (const Case c :
         {Case{"--speed=1", "68 "}, Case{"--no-chip", "-- "}, Case{"--kernel-driver", "UU "}}) {
        const auto r =
            run({testsupport::launcher_path(), c.option, "--", tools["i2cdetect"], "-y", "0"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto row = r.out.find("\n60: ");
        ASSERT_NE(row, std::string::npos) << r.out;
        // "60: " then eight cells of three characters before 0x68.
        EXPECT_EQ(r.out.substr(row + 5 + 8 * 3, 3), c.row) << c.option << "\n" << r.out;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Bus, OnBoard, ::testing::ValuesIn(board_cases),
                         [](const auto &p) { return "case" + std::to_string(p.index); });

} // namespace
