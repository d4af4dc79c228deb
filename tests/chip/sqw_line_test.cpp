// A square-wave line by name over several GPIO chips: the GPIO driver's
// calls are answered here from a table of chips and their line names, so
// a name on two lines (of one chip or of two) and gaps in the chip numbers
// can be set up. Every chip opened is closed again.
#include "ds3231_sqw.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sets up made-up GPIO chips for ds3231_sqw_line_open and checks its result, its description and
// the line it requests. A test fills the global world and calls the function; the extern "C"
// functions below answer in the driver's place, looking chips up in world and recording there what
// was opened and requested. A chip's descriptor is kFdBase plus its number, and later calls find
// the chip again by it. The count of open chips has to be back at zero when a case ends.
struct FakeChip {
    int number; // /dev/gpiochipN
    std::vector<std::string> lines;
};

struct World {
    std::vector<FakeChip> chips;
    int open = 0;                                   // chips open now
    std::vector<std::pair<int, uint32_t>> requests; // chip number, offset
};

// Shared by the fakes and the tests, so each case assigns a whole new World first; otherwise
// requests and the open count would carry over from the case before.
World world;
constexpr int kFdBase = 1000;

// A handle with fd -1 matches no chip, so using one that was closed or never opened gives nullptr,
// which the callers turn into -EINVAL. The pointer leads into world.chips and holds only until
// world is assigned again.
const FakeChip *chip_of(const gpio_chip *chip) {
    for (const FakeChip &c : world.chips)
        if (chip != nullptr && chip->fd == kFdBase + c.number)
            return &c;
    return nullptr;
}

int open_number(gpio_chip *chip, int number) {
    for (const FakeChip &c : world.chips)
        if (c.number == number) {
            chip->fd = kFdBase + number;
            ++world.open;
            return 0;
        }
    // Marks the handle as not open, so that closing it after a failed open does not lower the
    // count.
    chip->fd = -1;
    return -ENOENT;
}

} // namespace

extern "C" int gpio_chip_open(gpio_chip *chip, const char *path) {
    int number = -1;
    if (std::sscanf(path, "/dev/gpiochip%d", &number) != 1)
        return -ENOENT;
    return open_number(chip, number);
}

extern "C" int gpio_chip_open_named(gpio_chip *chip, const char *name) {
    int number = -1;
    if (std::sscanf(name, "gpiochip%d", &number) != 1)
        return -ENOENT;
    return open_number(chip, number);
}

extern "C" void gpio_chip_close(gpio_chip *chip) {
    // Only an open handle counts: a second close finds fd -1 and leaves the count alone.
    if (chip->fd >= 0)
        --world.open;
    chip->fd = -1;
}

extern "C" int gpio_chip_get_info(const gpio_chip *chip, gpio_chip_info *info) {
    const FakeChip *c = chip_of(chip);
    if (c == nullptr)
        return -EINVAL;
    *info = gpio_chip_info{};
    // The same form that gpio_chip_open_named parses, so a name reported here can be used to open
    // the chip.
    std::snprintf(info->name, sizeof info->name, "gpiochip%d", c->number);
    info->lines = static_cast<uint32_t>(c->lines.size());
    return 0;
}

extern "C" int gpio_chip_line_info(const gpio_chip *chip, uint32_t offset, gpio_line_info *info) {
    const FakeChip *c = chip_of(chip);
    if (c == nullptr || offset >= c->lines.size())
        return -EINVAL;
    *info = gpio_line_info{};
    std::snprintf(info->name, sizeof info->name, "%s", c->lines[offset].c_str());
    info->offset = offset;
    return 0;
}

extern "C" int gpio_lines_request(const gpio_chip *chip, const uint32_t *offsets,
                                  uint32_t num_lines, const gpio_lines_config * /*config*/,
                                  gpio_lines *lines) {
    const FakeChip *c = chip_of(chip);
    if (c == nullptr || num_lines != 1)
        return -EINVAL;
    // Recorded only for a request that succeeds, which lets a test prove that an ambiguous name
    // took no line.
    world.requests.emplace_back(c->number, offsets[0]);
    // The test looks for this same 7 in lines.fd after a success.
    lines->fd = 7;
    lines->num_lines = 1;
    lines->offsets[0] = offsets[0];
    return 0;
}

namespace {

struct NameCase {
    const char *what;
    std::vector<FakeChip> chips;
    int result;
    std::string description;
    std::vector<std::pair<int, uint32_t>> requested;
};

TEST(SqwLineByName, ANameOnTwoLinesIsAnErrorNamingBothAndRequestsNothing) {
    // With RTC_SQW at offset 1 of chip 0 and offset 0 of chip 1, the description lists both as
    // "gpiochip0:1, gpiochip1:0" and no request is expected. In the gap case chips 1 and 2 do not
    // exist, so a search that stopped at the first missing number would never reach chip 3.
    const std::vector<NameCase> cases{
        {"one line", {{0, {"A", "B"}}, {1, {"C", "RTC_SQW"}}}, 0, "gpiochip1:1", {{1, 1}}},
        {"on two chips",
         {{0, {"A", "RTC_SQW"}}, {1, {"RTC_SQW"}}},
         -DS3231_SQW_AMBIGUOUS,
         "gpiochip0:1, gpiochip1:0",
         {}},
        {"twice on one chip",
         {{0, {"RTC_SQW", "B", "RTC_SQW"}}},
         -DS3231_SQW_AMBIGUOUS,
         "gpiochip0:0, gpiochip0:2",
         {}},
        {"past a gap in the chip numbers",
         {{0, {"A"}}, {3, {"RTC_SQW"}}},
         0,
         "gpiochip3:0",
         {{3, 0}}},
        {"a longer name is another", {{0, {"RTC_SQW2"}}, {1, {"RTC_SQ"}}}, -ENOENT, "", {}},
        {"no chips", {}, -ENOENT, "", {}},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        world = World{c.chips, 0, {}};
        gpio_lines lines{};
        char description[DS3231_SQW_DESCRIPTION_SIZE];
        // Filled with non-zero bytes, so the comparison below holds only if the call writes its
        // own terminator, even when the description is empty.
        std::memset(description, 'x', sizeof description);
        EXPECT_EQ(ds3231_sqw_line_open("RTC_SQW", "test", &lines, description, sizeof description),
                  c.result);
        EXPECT_EQ(std::string(description), c.description);
        EXPECT_EQ(world.requests, c.requested);
        // lines starts out with fd 0, so -1 after a failure shows that the call set it.
        EXPECT_EQ(lines.fd, c.result == 0 ? 7 : -1);
        EXPECT_EQ(world.open, 0) << "a chip was left open";
    }
}

TEST(SqwLineByName, AShortBufferGetsWhatFitsTerminated) {
    world = World{{{0, {"RTC_SQW"}}, {1, {"RTC_SQW"}}}, 0, {}};
    gpio_lines lines{};
    // "gpiochip0:0" is 11 characters and with its terminator fills these 12 bytes exactly, leaving
    // no room for the second line's place.
    char description[12];
    EXPECT_EQ(ds3231_sqw_line_open("RTC_SQW", nullptr, &lines, description, sizeof description),
              -DS3231_SQW_AMBIGUOUS);
    EXPECT_EQ(std::string(description), "gpiochip0:0");
    EXPECT_EQ(ds3231_sqw_line_open("", nullptr, &lines, nullptr, 0), -EINVAL);
    EXPECT_EQ(ds3231_sqw_line_open(nullptr, nullptr, &lines, nullptr, 0), -EINVAL);
    EXPECT_EQ(world.open, 0);
}

} // namespace
