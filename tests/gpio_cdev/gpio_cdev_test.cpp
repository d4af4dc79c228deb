// The character-device GPIO driver and the layer's pins on it, on the
// emulated board. The test runs on the board itself (it starts itself again
// under the launcher when it is not), so the driver's calls reach the board's
// /dev/gpiochip0; levels of inputs are driven by writing the board's line
// files, as anything outside a program can. Other processes on the same
// board are started for the cases that need a second consumer.
#include "board.h"
#include "gpio_chip.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLines = 64; // the board's line count for this test (main below)

fs::path board_dir() { return std::getenv("EMUBOARD_GPIO_DIR"); }

fs::path level_file(uint32_t offset) { return board_dir() / ".lines" / std::to_string(offset); }

// Drives an input from outside the program: the line's level file.
void drive(uint32_t offset, int level) {
    fs::create_directories(level_file(offset).parent_path());
    std::ofstream(level_file(offset), std::ios::trunc) << (level != 0 ? "1\n" : "0\n");
}

std::string level_of(uint32_t offset) { return testsupport::read_file(level_file(offset)); }

// One write to a sysfs control or attribute file: 0, or the errno.
int sysfs_write(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    return err;
}

uint64_t now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

struct Chip {
    gpio_chip c{-1};
    Chip() { EXPECT_EQ(gpio_chip_open(&c, "/dev/gpiochip0"), 0); }
    ~Chip() { gpio_chip_close(&c); }
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    gpio_line_info info(uint32_t offset) const {
        gpio_line_info i{};
        EXPECT_EQ(gpio_chip_line_info(&c, offset, &i), 0);
        return i;
    }
};

struct Lines {
    gpio_lines l{};
    int result = 0;
    Lines(const Chip &chip, std::vector<uint32_t> offsets, uint64_t flags, uint64_t values = 0,
          const char *consumer = "gpio-test") {
        const gpio_lines_config config{consumer, flags, values, 0};
        result = gpio_lines_request(&chip.c, offsets.data(), static_cast<uint32_t>(offsets.size()),
                                    &config, &l);
    }
    ~Lines() { gpio_lines_release(&l); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;

    uint64_t get(uint64_t mask) const {
        uint64_t bits = ~0ULL;
        EXPECT_EQ(gpio_lines_get(&l, mask, &bits), 0);
        return bits;
    }
};

// Runs the layer probe on this board (or on the board the launcher options
// make): one output line per operation.
std::vector<std::string> layer(const std::vector<std::string> &ops,
                               const std::vector<std::string> &env = {},
                               const std::vector<std::string> &board = {}) {
    std::vector<std::string> args;
    for (const auto &op : ops) {
        std::size_t start = 0;
        while (start < op.size()) {
            const std::size_t end = op.find(' ', start);
            args.push_back(op.substr(start, end - start));
            start = end == std::string::npos ? op.size() : end + 1;
        }
    }
    std::vector<std::string> argv{GPIO_LAYER_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!board.empty())
        argv = testsupport::on_board(board, argv);
    const testsupport::Result r = testsupport::run(argv, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return testsupport::lines_of(r.out);
}

// A fresh board directory (sysfs control files only) for a board of its own.
struct FreshBoard {
    testsupport::TempDir scratch{"gpio_cdev"};
    const fs::path dir{testsupport::make_gpio_dir(scratch.path())};
};

// ---- The driver ----------------------------------------------------------------

// The chip is found by path, by name, by label and by a line's name; what
// is not a chip or not there is told apart.
TEST(GpioChip, FoundByPathNameLabelAndLineName) {
    gpio_chip c{-1};
    gpio_chip_info info{};
    ASSERT_EQ(gpio_chip_open_named(&c, "gpiochip0"), 0);
    ASSERT_EQ(gpio_chip_get_info(&c, &info), 0);
    EXPECT_STREQ(info.name, "gpiochip0");
    EXPECT_STREQ(info.label, "emuboard-gpio");
    EXPECT_EQ(info.lines, kLines);
    gpio_chip_close(&c);
    EXPECT_EQ(c.fd, -1);

    EXPECT_EQ(gpio_chip_open_by_label(&c, "emuboard-gpio"), 0);
    gpio_chip_close(&c);
    EXPECT_EQ(gpio_chip_open_named(&c, "emuboard-gpio"), 0);
    gpio_chip_close(&c);
    uint32_t offset = 0;
    EXPECT_EQ(gpio_chip_open_by_line_name(&c, "GPIO17", &offset), 0);
    EXPECT_EQ(offset, 17U);
    EXPECT_EQ(gpio_chip_find_line(&c, "GPIO63", &offset), 0);
    EXPECT_EQ(offset, 63U);
    EXPECT_EQ(gpio_chip_find_line(&c, "GPIO64", &offset), -ENOENT);
    gpio_chip_close(&c);

    EXPECT_EQ(gpio_chip_open_by_label(&c, "no-such-label"), -ENOENT);
    EXPECT_EQ(gpio_chip_open_by_line_name(&c, "GPIO99", &offset), -ENOENT);
    EXPECT_EQ(gpio_chip_open(&c, "/dev/gpiochip7"), -ENOENT);
    EXPECT_EQ(gpio_chip_open(&c, "/dev/null"), -ENOTTY);
    EXPECT_EQ(c.fd, -1);
}

// Line info follows who holds a line, through either interface.
TEST(GpioChip, LineInfoShowsHolderDirectionAndFlags) {
    const Chip chip;
    gpio_line_info free_line = chip.info(3);
    EXPECT_STREQ(free_line.name, "GPIO3");
    EXPECT_STREQ(free_line.consumer, "");
    EXPECT_EQ(free_line.flags, GPIO_LINE_INPUT);
    {
        const Lines out(chip, {3}, GPIO_LINE_OUTPUT | GPIO_LINE_ACTIVE_LOW | GPIO_LINE_OPEN_DRAIN,
                        0, "blinker");
        ASSERT_EQ(out.result, 0);
        const gpio_line_info held = chip.info(3);
        EXPECT_STREQ(held.consumer, "blinker");
        EXPECT_EQ(held.flags,
                  GPIO_LINE_USED | GPIO_LINE_OUTPUT | GPIO_LINE_ACTIVE_LOW | GPIO_LINE_OPEN_DRAIN);
        const Lines in(chip, {4}, GPIO_LINE_INPUT | GPIO_LINE_BIAS_PULL_UP | GPIO_LINE_EDGE_BOTH, 0,
                       nullptr);
        ASSERT_EQ(in.result, 0);
        EXPECT_STREQ(chip.info(4).consumer, "?"); // the kernel's name for "none given"
        EXPECT_EQ(chip.info(4).flags,
                  GPIO_LINE_USED | GPIO_LINE_INPUT | GPIO_LINE_BIAS_PULL_UP | GPIO_LINE_EDGE_BOTH);
    }
    EXPECT_STREQ(chip.info(3).consumer, "");
    EXPECT_EQ(chip.info(3).flags, GPIO_LINE_INPUT);

    ASSERT_EQ(sysfs_write("/sys/class/gpio/export", "5"), 0);
    ASSERT_EQ(sysfs_write("/sys/class/gpio/gpio5/direction", "out"), 0);
    EXPECT_STREQ(chip.info(5).consumer, "sysfs");
    EXPECT_EQ(chip.info(5).flags, GPIO_LINE_USED | GPIO_LINE_OUTPUT);
    ASSERT_EQ(sysfs_write("/sys/class/gpio/unexport", "5"), 0);
    EXPECT_EQ(chip.info(5).flags, GPIO_LINE_INPUT);

    gpio_line_info past{};
    EXPECT_EQ(gpio_chip_line_info(&chip.c, kLines, &past), -EINVAL);
}

// Requests the kernel refuses are refused, and leave every line free.
TEST(GpioChip, BadRequestsAreRefusedAndHoldNothing) {
    const Chip chip;
    const struct {
        const char *what;
        std::vector<uint32_t> offsets;
        uint64_t flags;
        int result;
    } cases[] = {
        {"no lines", {}, GPIO_LINE_INPUT, -EINVAL},
        {"past the chip", {kLines}, GPIO_LINE_INPUT, -EINVAL},
        {"a line twice", {6, 6}, GPIO_LINE_INPUT, -EINVAL},
        {"in and out", {6}, GPIO_LINE_INPUT | GPIO_LINE_OUTPUT, -EINVAL},
        {"no direction", {6}, 0, -EINVAL},
        {"edges on an output", {6}, GPIO_LINE_OUTPUT | GPIO_LINE_EDGE_RISING, -EINVAL},
        {"drive on an input", {6}, GPIO_LINE_INPUT | GPIO_LINE_OPEN_SOURCE, -EINVAL},
        {"both drives",
         {6},
         GPIO_LINE_OUTPUT | GPIO_LINE_OPEN_DRAIN | GPIO_LINE_OPEN_SOURCE,
         -EINVAL},
        {"two biases",
         {6},
         GPIO_LINE_INPUT | GPIO_LINE_BIAS_PULL_UP | GPIO_LINE_BIAS_DISABLED,
         -EINVAL},
        {"USED is not a request flag", {6}, GPIO_LINE_INPUT | GPIO_LINE_USED, -EINVAL},
        {"unknown flag", {6}, GPIO_LINE_INPUT | (1ULL << 40), -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Lines l(chip, c.offsets, c.flags);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.l.fd, -1);
        EXPECT_EQ(chip.info(6).flags, GPIO_LINE_INPUT);
    }
    std::vector<uint32_t> too_many(GPIO_CHIP_LINES_MAX + 1);
    for (uint32_t i = 0; i < too_many.size(); ++i)
        too_many[i] = i % kLines;
    EXPECT_EQ(Lines(chip, too_many, GPIO_LINE_INPUT).result, -E2BIG);
}

// Outputs take their initial levels at once and follow set; get gives
// logical levels (active-low inverts), the line files the physical ones;
// inputs refuse set; a reconfigured line keeps being held.
TEST(GpioChip, ValuesSetGetActiveLowAndReconfigure) {
    const Chip chip;
    {
        const Lines out(chip, {10, 11, 12}, GPIO_LINE_OUTPUT, 0b101);
        ASSERT_EQ(out.result, 0);
        EXPECT_EQ(out.get(0b111), 0b101U);
        EXPECT_EQ(level_of(10) + level_of(11) + level_of(12), "1\n0\n1\n");
        ASSERT_EQ(gpio_lines_set(&out.l, 0b011, 0b010), 0);
        EXPECT_EQ(out.get(0b111), 0b110U);
        EXPECT_EQ(out.get(0b100), 0b100U);
        EXPECT_EQ(gpio_lines_set(&out.l, 0, 0), -EINVAL);
        EXPECT_EQ(gpio_lines_set(&out.l, 0b1000, 0), -EINVAL); // no fourth line

        // To inputs: the lines now read what drives them.
        ASSERT_EQ(gpio_lines_reconfigure(&out.l, GPIO_LINE_INPUT, 0), 0);
        drive(10, 0);
        drive(11, 1);
        drive(12, 0);
        EXPECT_EQ(out.get(0b111), 0b010U);
        EXPECT_EQ(gpio_lines_set(&out.l, 0b001, 1), -EPERM);
        EXPECT_EQ(chip.info(11).flags, GPIO_LINE_USED | GPIO_LINE_INPUT);
        EXPECT_EQ(gpio_lines_reconfigure(&out.l, GPIO_LINE_INPUT | GPIO_LINE_OUTPUT, 0), -EINVAL);
    }
    {
        const Lines low(chip, {13}, GPIO_LINE_OUTPUT | GPIO_LINE_ACTIVE_LOW, 1);
        ASSERT_EQ(low.result, 0);
        EXPECT_EQ(level_of(13), "0\n"); // active: driven low
        EXPECT_EQ(low.get(1), 1U);
        ASSERT_EQ(gpio_lines_set(&low.l, 1, 0), 0);
        EXPECT_EQ(level_of(13), "1\n");
    }
    {
        // An input nothing drives reads as its bias.
        std::error_code ec;
        fs::remove(level_file(14), ec);
        const Lines up(chip, {14}, GPIO_LINE_INPUT | GPIO_LINE_BIAS_PULL_UP);
        ASSERT_EQ(up.result, 0);
        EXPECT_EQ(up.get(1), 1U);
    }
}

// Edges made by writing a line's level reach the request with the kernel's
// sequence numbers and a time stamp on the request's clock; a wait with
// nothing coming ends at its timeout.
TEST(GpioChip, EdgeEventsFromDrivenLevels) {
    const Chip chip;
    drive(20, 0);
    drive(21, 0);
    const Lines both(chip, {20, 21}, GPIO_LINE_INPUT | GPIO_LINE_EDGE_BOTH);
    ASSERT_EQ(both.result, 0);
    gpio_edge_event e{};
    EXPECT_EQ(gpio_lines_read_event(&both.l, 0, &e), -ETIMEDOUT);
    EXPECT_EQ(gpio_lines_read_event(&both.l, 50, &e), -ETIMEDOUT);

    const struct {
        uint32_t line;
        int level;
        uint32_t kind;
        uint32_t seqno;
        uint32_t line_seqno;
    } steps[] = {
        {20, 1, GPIO_EDGE_RISING, 1, 1},
        {21, 1, GPIO_EDGE_RISING, 2, 1},
        {20, 0, GPIO_EDGE_FALLING, 3, 2},
        {21, 0, GPIO_EDGE_FALLING, 4, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.seqno);
        const uint64_t before = now_ns(CLOCK_MONOTONIC);
        drive(s.line, s.level);
        ASSERT_EQ(gpio_lines_read_event(&both.l, 5000, &e), 0);
        const uint64_t after = now_ns(CLOCK_MONOTONIC);
        EXPECT_EQ(e.kind, s.kind);
        EXPECT_EQ(e.offset, s.line);
        EXPECT_EQ(e.seqno, s.seqno);
        EXPECT_EQ(e.line_seqno, s.line_seqno);
        // The file's time has the coarse clock's steps: a second of slack.
        EXPECT_GE(e.timestamp_ns + 1000000000ULL, before);
        EXPECT_LE(e.timestamp_ns, after);
    }
    EXPECT_EQ(gpio_lines_read_event(&both.l, 0, &e), -ETIMEDOUT);

    // Rising only, on the wall clock: the falling edge makes no event.
    drive(22, 1);
    const Lines rising(chip, {22},
                       GPIO_LINE_INPUT | GPIO_LINE_EDGE_RISING | GPIO_LINE_EVENT_CLOCK_REALTIME);
    ASSERT_EQ(rising.result, 0);
    drive(22, 0);
    EXPECT_EQ(gpio_lines_read_event(&rising.l, 100, &e), -ETIMEDOUT);
    const uint64_t before = now_ns(CLOCK_REALTIME);
    drive(22, 1);
    ASSERT_EQ(gpio_lines_read_event(&rising.l, 5000, &e), 0);
    EXPECT_EQ(e.kind, GPIO_EDGE_RISING);
    EXPECT_EQ(e.seqno, 1U);
    EXPECT_GE(e.timestamp_ns + 1000000000ULL, before);
    EXPECT_LE(e.timestamp_ns, now_ns(CLOCK_REALTIME));
}

// A line held through one interface is busy for the other and for other
// processes, until it is given back; a holder that ended holds nothing.
TEST(GpioChip, BusyBothWaysAndAcrossProcesses) {
    const Chip chip;
    {
        const Lines held(chip, {30}, GPIO_LINE_OUTPUT);
        ASSERT_EQ(held.result, 0);
        EXPECT_EQ(sysfs_write("/sys/class/gpio/export", "30"), EBUSY);
        EXPECT_FALSE(fs::exists(board_dir() / "gpio30"));
        EXPECT_EQ(Lines(chip, {30}, GPIO_LINE_INPUT).result, -EBUSY);
        // Another process on the board: the layer's request says why.
        EXPECT_EQ(layer({"use gpiochip0", "mode 30 0", "read 30"}),
                  (std::vector<std::string>{"0", "-16", "255"}));
    }
    EXPECT_EQ(layer({"use gpiochip0", "mode 30 1", "read 30"}),
              (std::vector<std::string>{"0", "0", "0"}));

    ASSERT_EQ(sysfs_write("/sys/class/gpio/export", "31"), 0);
    EXPECT_EQ(Lines(chip, {31}, GPIO_LINE_INPUT).result, -EBUSY);
    EXPECT_EQ(Lines(chip, {29, 31}, GPIO_LINE_INPUT).result, -EBUSY);
    EXPECT_EQ(chip.info(29).flags, GPIO_LINE_INPUT); // nothing of the failed request stays
    ASSERT_EQ(sysfs_write("/sys/class/gpio/unexport", "31"), 0);
    EXPECT_EQ(Lines(chip, {31}, GPIO_LINE_INPUT).result, 0);
}

// Both views show one level: what sysfs drives, the character device reads
// after, and the other way round.
TEST(GpioChip, SysfsAndCharacterDeviceShareLevels) {
    const Chip chip;
    ASSERT_EQ(sysfs_write("/sys/class/gpio/export", "40"), 0);
    ASSERT_EQ(sysfs_write("/sys/class/gpio/gpio40/direction", "high"), 0);
    ASSERT_EQ(sysfs_write("/sys/class/gpio/unexport", "40"), 0);
    {
        const Lines in(chip, {40}, GPIO_LINE_INPUT);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.get(1), 1U);
    }
    {
        const Lines out(chip, {41}, GPIO_LINE_OUTPUT, 1);
        ASSERT_EQ(out.result, 0);
    }
    ASSERT_EQ(sysfs_write("/sys/class/gpio/export", "41"), 0);
    EXPECT_EQ(testsupport::read_file(board_dir() / "gpio41" / "value"), "1\n");
    drive(41, 0); // an input's level comes from outside, in sysfs too
    EXPECT_EQ(testsupport::read_file(board_dir() / "gpio41" / "value"), "0\n");
    ASSERT_EQ(sysfs_write("/sys/class/gpio/unexport", "41"), 0);
}

// Version 1 of the interface: line info and line handles over the same
// lines and holders, with the kernel's checks of a handle's flags.
TEST(GpioChip, Version1InfoAndHandles) {
    const Chip chip;
    const Lines held(chip, {24}, GPIO_LINE_OUTPUT | GPIO_LINE_ACTIVE_LOW | GPIO_LINE_BIAS_PULL_UP,
                     0, "blinker");
    ASSERT_EQ(held.result, 0);
    gpioline_info info{};
    info.line_offset = 24;
    ASSERT_EQ(::ioctl(chip.c.fd, GPIO_GET_LINEINFO_IOCTL, &info), 0);
    EXPECT_EQ(info.flags, GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT | GPIOLINE_FLAG_ACTIVE_LOW |
                              GPIOLINE_FLAG_BIAS_PULL_UP);
    EXPECT_STREQ(info.name, "GPIO24");
    EXPECT_STREQ(info.consumer, "blinker");
    info.line_offset = kLines;
    EXPECT_EQ(::ioctl(chip.c.fd, GPIO_GET_LINEINFO_IOCTL, &info), -1);
    EXPECT_EQ(errno, EINVAL);

    const auto request = [&](std::vector<uint32_t> offsets, uint32_t flags,
                             std::vector<uint8_t> values, gpiohandle_request &h) {
        h = {};
        std::copy(offsets.begin(), offsets.end(), h.lineoffsets);
        std::copy(values.begin(), values.end(), h.default_values);
        h.lines = static_cast<uint32_t>(offsets.size());
        h.flags = flags;
        std::strcpy(h.consumer_label, "handle");
        return ::ioctl(chip.c.fd, GPIO_GET_LINEHANDLE_IOCTL, &h) == 0 ? 0 : -errno;
    };
    const struct {
        const char *what;
        std::vector<uint32_t> offsets;
        uint32_t flags;
        int result;
    } refused[] = {
        {"no lines", {}, GPIOHANDLE_REQUEST_INPUT, -EINVAL},
        {"both directions", {25}, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT, -EINVAL},
        {"open drain on an input",
         {25},
         GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN,
         -EINVAL},
        {"both drives",
         {25},
         GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE,
         -EINVAL},
        {"bias without a direction", {25}, GPIOHANDLE_REQUEST_BIAS_PULL_UP, -EINVAL},
        {"two biases",
         {25},
         GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
             GPIOHANDLE_REQUEST_BIAS_PULL_DOWN,
         -EINVAL},
        {"unknown flag", {25}, GPIOHANDLE_REQUEST_INPUT | (1U << 8), -EINVAL},
        {"past the chip", {kLines}, GPIOHANDLE_REQUEST_INPUT, -EINVAL},
        {"a held line", {24}, GPIOHANDLE_REQUEST_INPUT, -EBUSY},
    };
    gpiohandle_request h{};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(c.offsets, c.flags, {}, h), c.result);
        EXPECT_EQ(chip.info(25).flags, GPIO_LINE_INPUT);
    }

    ASSERT_EQ(request({25, 26}, GPIOHANDLE_REQUEST_OUTPUT, {1, 0}, h), 0);
    EXPECT_EQ(level_of(25) + level_of(26), "1\n0\n");
    EXPECT_STREQ(chip.info(26).consumer, "handle");
    EXPECT_EQ(Lines(chip, {26}, GPIO_LINE_INPUT).result, -EBUSY);
    gpiohandle_data d{};
    d.values[0] = 0;
    d.values[1] = 1;
    ASSERT_EQ(::ioctl(h.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d), 0);
    EXPECT_EQ(level_of(25) + level_of(26), "0\n1\n");

    gpiohandle_config config{};
    config.flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW;
    ASSERT_EQ(::ioctl(h.fd, GPIOHANDLE_SET_CONFIG_IOCTL, &config), 0);
    drive(25, 1);
    drive(26, 0);
    d = {};
    ASSERT_EQ(::ioctl(h.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d), 0);
    EXPECT_EQ(d.values[0], 0); // active-low: a high line reads 0
    EXPECT_EQ(d.values[1], 1);
    EXPECT_EQ(::ioctl(h.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d), -1);
    EXPECT_EQ(errno, EPERM);
    std::array<char, sizeof(gpio_v2_line_event)> event{};
    EXPECT_EQ(::read(h.fd, event.data(), event.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(h.fd);
    EXPECT_EQ(chip.info(25).flags, GPIO_LINE_INPUT);
    EXPECT_EQ(chip.info(26).flags, GPIO_LINE_INPUT);
}

// Line events of version 1: the kernel's refusals, then one input line's
// edges read as gpioevent_data on the monotonic clock (active-low
// inverting them) and its level.
TEST(GpioChip, Version1LineEvents) {
    const Chip chip;
    const Lines held(chip, {30}, GPIO_LINE_INPUT, 0, "holder");
    ASSERT_EQ(held.result, 0);
    const auto request = [&](uint32_t offset, uint32_t handle, uint32_t events,
                             gpioevent_request &e) {
        e = {};
        e.lineoffset = offset;
        e.handleflags = handle;
        e.eventflags = events;
        std::strcpy(e.consumer_label, "watcher");
        return ::ioctl(chip.c.fd, GPIO_GET_LINEEVENT_IOCTL, &e) == 0 ? 0 : -errno;
    };
    const struct {
        const char *what;
        uint32_t offset;
        uint32_t handle;
        uint32_t events;
        int result;
    } refused[] = {
        {"past the chip", kLines, GPIOHANDLE_REQUEST_INPUT, GPIOEVENT_REQUEST_BOTH_EDGES, -EINVAL},
        {"an output", 31, GPIOHANDLE_REQUEST_OUTPUT, GPIOEVENT_REQUEST_BOTH_EDGES, -EINVAL},
        {"open drain", 31, GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIOEVENT_REQUEST_RISING_EDGE, -EINVAL},
        {"open source", 31, GPIOHANDLE_REQUEST_OPEN_SOURCE, GPIOEVENT_REQUEST_RISING_EDGE, -EINVAL},
        {"two biases", 31, GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_DISABLE,
         GPIOEVENT_REQUEST_RISING_EDGE, -EINVAL},
        {"an unknown handle flag", 31, 1U << 8, GPIOEVENT_REQUEST_RISING_EDGE, -EINVAL},
        {"an unknown event flag", 31, 0, 1U << 2, -EINVAL},
        {"a held line", 30, GPIOHANDLE_REQUEST_INPUT, GPIOEVENT_REQUEST_BOTH_EDGES, -EBUSY},
    };
    gpioevent_request e{};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(c.offset, c.handle, c.events, e), c.result);
        EXPECT_EQ(chip.info(31).flags, GPIO_LINE_INPUT);
    }

    drive(31, 0);
    ASSERT_EQ(request(31, GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIOEVENT_REQUEST_BOTH_EDGES, e), 0);
    EXPECT_STREQ(chip.info(31).consumer, "watcher");
    EXPECT_EQ(Lines(chip, {31}, GPIO_LINE_INPUT).result, -EBUSY);
    gpiohandle_data d{};
    ASSERT_EQ(::ioctl(e.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d), 0);
    EXPECT_EQ(d.values[0], 1); // active-low: a low line reads 1
    EXPECT_EQ(::ioctl(e.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d), -1);
    EXPECT_EQ(errno, EINVAL);

    gpioevent_data ev{};
    EXPECT_EQ(::read(e.fd, &ev, sizeof ev - 1), -1);
    EXPECT_EQ(errno, EINVAL);
    for (const auto &[level, id] :
         {std::pair{1, GPIOEVENT_EVENT_FALLING_EDGE}, std::pair{0, GPIOEVENT_EVENT_RISING_EDGE}}) {
        const uint64_t before = now_ns(CLOCK_MONOTONIC);
        drive(31, level);
        pollfd p{e.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        ASSERT_EQ(::read(e.fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        EXPECT_EQ(ev.id, static_cast<uint32_t>(id));
        // The file's time has the coarse clock's steps: a second of slack.
        EXPECT_GE(ev.timestamp + 1000000000ULL, before);
        EXPECT_LE(ev.timestamp, now_ns(CLOCK_MONOTONIC));
    }

    ::close(e.fd);
    EXPECT_EQ(chip.info(31).flags, GPIO_LINE_INPUT);
}

// Before opening it, a program finds the chip as a kernel's: a character
// device whose number its sysfs device file tells, listed in /dev.
TEST(GpioChip, FoundAsADeviceBeforeItIsOpened) {
    struct stat st {};
    ASSERT_EQ(::lstat("/dev/gpiochip0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(::stat("/dev/gpiochip0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    std::array<char, 32> text{};
    const int fd = ::open("/sys/bus/gpio/devices/gpiochip0/dev", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(got)),
              std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "\n");
    EXPECT_EQ(::open("/sys/bus/gpio/devices/gpiochip0/dev", O_WRONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::access("/dev/gpiochip0", R_OK | W_OK), 0);
    EXPECT_EQ(::access("/sys/bus/gpio/devices/gpiochip0/dev", R_OK), 0);
    EXPECT_EQ(::access("/dev/gpiochip1", F_OK), -1); // the board has one chip

    dirent **list = nullptr;
    const int n = ::scandir(
        "/dev", &list,
        [](const dirent *e) { return std::strncmp(e->d_name, "gpiochip", 8) == 0 ? 1 : 0; },
        alphasort);
    ASSERT_GE(n, 0);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.emplace_back(list[i]->d_name);
        std::free(list[i]);
    }
    std::free(list);
    EXPECT_EQ(names, std::vector<std::string>{"gpiochip0"});
}

// ---- The layer's pins on both backends ---------------------------------------

// One sequence of layer calls gives the same levels on sysfs and on the
// chip: outputs read back what was written, an input reads what drives it,
// a pin never set up reads 255, writes to an input change nothing.
TEST(GpioLayer, SameLevelsOnSysfsAndOnTheChip) {
    const std::vector<std::string> ops{"mode 50 1",  "read 50",    "write 50 1", "read 50",
                                       "write 50 0", "read 50",    "mode 51 0",  "read 51",
                                       "write 51 0", "read 51",    "mode 51 1",  "read 51",
                                       "read 52",    "write 52 1", "read 52",    "exit"};
    const std::vector<std::string> expected{"0", "0", "-", "1", "-",   "0", "0",   "1",
                                            "-", "1", "0", "0", "255", "-", "255", "-"};
    drive(51, 1);
    const auto on_sysfs = layer(ops);
    // Give the pins back before the chip's turn, as the next program finds them.
    for (const char *pin : {"50", "51"})
        ASSERT_EQ(sysfs_write("/sys/class/gpio/unexport", pin), 0);
    drive(51, 1);
    const auto on_chip = layer(ops, {"DEV_GPIO_CHIP=gpiochip0"});
    EXPECT_EQ(on_sysfs, expected);
    EXPECT_EQ(on_chip, expected);

    // DEV_ModuleExit gave the chip's lines back.
    const Chip chip;
    EXPECT_EQ(chip.info(50).flags, GPIO_LINE_INPUT);
    EXPECT_EQ(chip.info(51).flags, GPIO_LINE_INPUT);
}

// The layer holds a fixed number of lines; one more fails with its reason
// and reads 255, and a line it holds changes direction in place.
TEST(GpioLayer, FullTableAndDirectionChanges) {
    std::vector<std::string> ops{"use emuboard-gpio"};
    std::vector<std::string> expected{"0"};
    for (int i = 0; i < 32; ++i) {
        ops.push_back("mode " + std::to_string(i) + " 1");
        expected.emplace_back("0");
    }
    ops.insert(ops.end(), {"mode 40 1", "read 40", "mode 5 0", "read 5", "mode 5 1", "write 5 1",
                           "read 5", "use nothing-here", "mode 6 1", "read 6", "use -"});
    expected.insert(expected.end(),
                    {"-28", "255", "0", "0", "0", "-", "1", "-2", "-2", "255", "0"});
    drive(5, 0);
    EXPECT_EQ(layer(ops), expected);
}

// A program's signal handler runs DEV_ModuleExit while lines are held: the
// lines are given back at once (the chip shows the line free while the
// program still runs), a later read fails as on a line never requested,
// and the pins can be requested again.
TEST(GpioLayer, ModuleExitFromASignalHandlerGivesTheLinesBack) {
    EXPECT_EQ(layer({"use gpiochip0", "mode 30 1", "mode 31 0", "exit-on-signal 30", "read 31",
                     "mode 30 1", "read 30", "mode 31 0", "exit"}),
              (std::vector<std::string>{"0", "0", "0", "255 free", "255", "0", "0", "0", "-"}));
}

// With sysfs numbers from 512, exporting the board's pin number fails, the
// chip's line of that number works, and the layer tells the sysfs number.
TEST(GpioLayer, MovedSysfsNumbering) {
    const FreshBoard board;
    const std::vector<std::string> options{"--gpio-base", "512",        "--gpio-pins",
                                           "58",          "--gpio-dir", board.dir.string()};
    // Each operation and what the layer (or the kernel, for "export") gives.
    const std::vector<std::pair<std::string, std::string>> steps{
        {"export 17", "-22"}, // the board's pin number is no sysfs number here
        {"mode 17 1", "-2"},  // so gpio17/ never appears
        {"read 17", "255"},
        {"sysfs gpiochip0 17", "529"},
        {"sysfs emuboard-gpio 0", "512"},
        {"sysfs gpiochip0 58", "-22"},
        {"sysfs gpiochip3 1", "-2"},
        {"export 570", "-22"}, // past the chip's last line (569)
        {"use gpiochip0", "0"},
        {"mode 17 1", "0"}, // line 17 of the chip
        {"write 17 1", "-"},
        {"read 17", "1"},
        {"use -", "0"},      // back to sysfs; the line is given back
        {"mode 529 1", "0"}, // the same line by its sysfs number
        {"write 529 1", "-"},
        {"read 529", "1"},
    };
    std::vector<std::string> ops;
    std::vector<std::string> expected;
    for (const auto &[op, result] : steps) {
        ops.push_back(op);
        expected.push_back(result);
    }
    EXPECT_EQ(layer(ops, {}, options), expected);
    EXPECT_FALSE(fs::exists(board.dir / "gpio17"));
    EXPECT_TRUE(fs::exists(board.dir / "gpio529"));
    EXPECT_EQ(testsupport::read_file(board.dir / "gpiochip512" / "base"), "512\n");
    EXPECT_EQ(testsupport::read_file(board.dir / "gpiochip512" / "ngpio"), "58\n");
}

// The chip's label is a board setting, and a chip is found by it.
TEST(GpioLayer, LabelIsABoardSetting) {
    const FreshBoard board;
    EXPECT_EQ(layer({"use pinctrl-test", "mode 2 1", "write 2 1", "read 2", "use emuboard-gpio"},
                    {}, {"--gpio-label", "pinctrl-test", "--gpio-dir", board.dir.string()}),
              (std::vector<std::string>{"0", "0", "-", "1", "-2"}));
}

// The example's character-device mode.
TEST(GpioExample, ChipMode) {
    const testsupport::Result r = testsupport::run({GPIO_TOGGLE, "--chip", "gpiochip0", "17"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "line 17 of gpiochip0: sysfs GPIO 17\n"
                     "line 17: output\n"
                     "line 17: wrote 1, read 1\n"
                     "line 17: wrote 0, read 0\n"
                     "line 17: wrote 1, read 1\n"
                     "line 17: wrote 0, read 0\n"
                     "line 17: released\n");
    EXPECT_EQ(r.err, "");
    const Chip chip;
    EXPECT_EQ(chip.info(17).flags, GPIO_LINE_INPUT); // given back at the end
}

// On sysfs numbered from 512 the example's pin 17 is no sysfs number: it
// says so and how to find the number, and stops.
TEST(GpioExample, SysfsPinThatIsNoNumberHere) {
    const FreshBoard board;
    const testsupport::Result r = testsupport::run(testsupport::on_board(
        {"--gpio-base", "512", "--gpio-dir", board.dir.string()}, {GPIO_TOGGLE, "17"}));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "pin 17: cannot make it an output: No such file or directory (is it this "
                     "kernel's sysfs number? --chip gpiochip0 17 tells the number of line 17)\n");
    EXPECT_FALSE(fs::exists(board.dir / "gpio17"));
}

// ---- Debian's gpiod tools (version 1 of the interface) on the board -------------

// Debian's gpiod tools on PATH, unless the board is built for another
// machine, whose preload the host's tools cannot load.
testsupport::HostTools gpiod_tools() {
    if (BOARD_HOST_TOOLS == 0)
        return {{}, "the host's gpiod tools cannot load a board built for another machine"};
    return testsupport::find_host_tools({"gpiodetect", "gpioinfo", "gpioget", "gpioset"}, "gpiod");
}

testsupport::Result gpiod(const std::string &tool, const std::vector<std::string> &args) {
    std::vector<std::string> argv{gpiod_tools()[tool]};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv);
}

// gpioinfo's line for `offset`.
std::string info_line(const std::string &listing, uint32_t offset) {
    const std::string start =
        "\tline " + std::string(offset < 10 ? "  " : " ") + std::to_string(offset) + ":";
    for (const auto &line : testsupport::lines_of(listing))
        if (line.rfind(start, 0) == 0)
            return line;
    return "";
}

// The tools find the chip, list its lines with their holders, drive and
// read lines, and meet the same holders as the character device and sysfs.
TEST(GpiodTools, FindListDriveAndReadTheChip) {
    if (const auto tools = gpiod_tools(); !tools.missing.empty())
        GTEST_SKIP() << tools.missing;
    EXPECT_EQ(gpiod("gpiodetect", {}).out, "gpiochip0 [emuboard-gpio] (64 lines)\n");

    const Chip chip;
    const Lines held(chip, {3}, GPIO_LINE_OUTPUT | GPIO_LINE_ACTIVE_LOW, 0, "blinker");
    ASSERT_EQ(held.result, 0);
    ASSERT_EQ(sysfs_write("/sys/class/gpio/export", "5"), 0);
    ASSERT_EQ(sysfs_write("/sys/class/gpio/gpio5/direction", "out"), 0);
    const testsupport::Result info = gpiod("gpioinfo", {"emuboard-gpio"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(testsupport::lines_of(info.out).front(), "gpiochip0 - 64 lines:");
    EXPECT_EQ(info_line(info.out, 3),
              "\tline   3:      \"GPIO3\"    \"blinker\"  output   active-low [used]");
    EXPECT_EQ(info_line(info.out, 4),
              "\tline   4:      \"GPIO4\"       unused   input  active-high ");
    EXPECT_EQ(info_line(info.out, 5),
              "\tline   5:      \"GPIO5\"      \"sysfs\"  output  active-high [used]");

    // Lines held elsewhere are busy for the tools.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"gpiochip0", "3"}, {"gpiochip0", "5"}}) {
        const testsupport::Result r = gpiod("gpioget", args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Device or resource busy"), std::string::npos) << r.err;
    }
    ASSERT_EQ(sysfs_write("/sys/class/gpio/unexport", "5"), 0);

    // What the tools drive, the line files show; what drives an input, they read.
    EXPECT_EQ(gpiod("gpioset", {"gpiochip0", "10=1", "11=0"}).exit_code, 0);
    EXPECT_EQ(level_of(10) + level_of(11), "1\n0\n");
    EXPECT_EQ(chip.info(10).flags, GPIO_LINE_INPUT); // given back when it ended
    drive(12, 1);
    drive(13, 0);
    EXPECT_EQ(gpiod("gpioget", {"gpiochip0", "12", "13"}).out, "1 0\n");
    EXPECT_EQ(gpiod("gpioget", {"--active-low", "gpiochip0", "12"}).out, "0\n");
}

// While a tool holds a line, the character device and sysfs find it busy;
// once it ends, the line is free.
TEST(GpiodTools, ALineAToolHoldsIsBusyForTheOthers) {
    if (const auto tools = gpiod_tools(); !tools.missing.empty())
        GTEST_SKIP() << tools.missing;
    const Chip chip;
    testsupport::Child set =
        testsupport::Child::spawn({gpiod_tools()["gpioset"], "--mode=signal", "gpiochip0", "20=1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((chip.info(20).flags & GPIO_LINE_USED) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    EXPECT_STREQ(chip.info(20).consumer, "gpioset");
    EXPECT_EQ(chip.info(20).flags, GPIO_LINE_USED | GPIO_LINE_OUTPUT);
    EXPECT_EQ(level_of(20), "1\n");
    EXPECT_EQ(Lines(chip, {20}, GPIO_LINE_INPUT).result, -EBUSY);
    EXPECT_EQ(sysfs_write("/sys/class/gpio/export", "20"), EBUSY);
    set.send(SIGTERM);
    // gpioset takes SIGTERM for its end once it has set up its handling,
    // which a loaded machine may not have let it do yet: either way it ends.
    const testsupport::Result ended = set.wait();
    EXPECT_TRUE(ended.exit_code == 0 || ended.term_signal == SIGTERM)
        << ended.exit_code << " " << ended.term_signal << " " << ended.err;
    EXPECT_EQ(chip.info(20).flags, GPIO_LINE_INPUT);
    EXPECT_EQ(Lines(chip, {20}, GPIO_LINE_INPUT).result, 0);
}

} // namespace

int main(int argc, char **argv) {
    // On the board, or start again on a board of its own (listing the tests
    // needs none).
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (std::getenv("EMUBOARD_GPIO_DIR") == nullptr && !listing) {
        std::vector<std::string> program(argv, argv + argc);
        program[0] = GPIO_CDEV_TEST;
        std::vector<std::string> args =
            testsupport::on_board({"--gpio-pins", std::to_string(kLines)}, program);
        std::vector<char *> cargv;
        for (auto &a : args)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        std::perror("gpio_cdev_test: cannot start the board's launcher");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
