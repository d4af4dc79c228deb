// The square-wave line: CHIP:OFFSET or a line name that exactly one line
// of all the chips carries, requested for stamped falling edges.
#include "ds3231_sqw.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kRequestFlags =
    GPIO_LINE_INPUT | GPIO_LINE_EDGE_FALLING | GPIO_LINE_EVENT_CLOCK_REALTIME;

// A line found: its chip's name and its offset.
struct Found {
    char chip[GPIO_CHIP_NAME_SIZE] = {};
    uint32_t offset = 0;
};

void describe(char *out, size_t size, const Found &a, const Found *b) {
    if (out == nullptr || size == 0)
        return;
    if (b == nullptr)
        (void)std::snprintf(out, size, "%s:%u", a.chip, static_cast<unsigned>(a.offset));
    else
        (void)std::snprintf(out, size, "%s:%u, %s:%u", a.chip, static_cast<unsigned>(a.offset),
                            b->chip, static_cast<unsigned>(b->offset));
}

// The decimal offset after the last colon, when there is one; chip_len is
// the length of the text before it.
bool split_offset(const char *text, size_t *chip_len, uint32_t *offset) {
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text || colon[1] == '\0')
        return false;
    uint64_t value = 0;
    for (const char *c = colon + 1; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > UINT32_MAX)
            return false;
    }
    *chip_len = static_cast<size_t>(colon - text);
    *offset = static_cast<uint32_t>(value);
    return true;
}

// Opens CHIP and checks OFFSET is one of its lines.
int open_chip_line(const char *text, size_t chip_len, uint32_t offset, gpio_chip *chip,
                   Found *found) {
    std::array<char, 256> name{};
    if (chip_len >= name.size())
        return -ENOENT;
    std::memcpy(name.data(), text, chip_len);
    if (const int err = gpio_chip_open_named(chip, name.data()); err != 0)
        return err;
    gpio_chip_info info{};
    if (const int err = gpio_chip_get_info(chip, &info); err != 0)
        return err;
    if (offset >= info.lines)
        return -ENOENT;
    std::memcpy(found->chip, info.name, sizeof found->chip);
    found->offset = offset;
    return 0;
}

// Looks at every line of every chip for `line_name`; keeps the chip of the
// first open in `chip`. -ENOENT for none, -ENOTUNIQ (both in found) for two.
int find_named_line(const char *line_name, gpio_chip *chip, std::array<Found, 2> &found) {
    int seen = 0;
    for (int i = 0; i < GPIO_CHIP_SEARCH_MAX && seen < 2; ++i) {
        char path[32] = {};
        (void)std::snprintf(path, sizeof path, "/dev/gpiochip%d", i);
        gpio_chip candidate{-1};
        if (gpio_chip_open(&candidate, path) != 0)
            continue;
        gpio_chip_info info{};
        bool keep = false;
        if (gpio_chip_get_info(&candidate, &info) == 0) {
            for (uint32_t offset = 0; offset < info.lines && seen < 2; ++offset) {
                gpio_line_info line{};
                if (gpio_chip_line_info(&candidate, offset, &line) != 0 ||
                    std::strncmp(line.name, line_name, sizeof line.name) != 0)
                    continue;
                std::memcpy(found[seen].chip, info.name, sizeof found[seen].chip);
                found[seen].offset = offset;
                keep = keep || seen == 0;
                ++seen;
            }
        }
        if (keep)
            *chip = candidate;
        else
            gpio_chip_close(&candidate);
    }
    if (seen == 0)
        return -ENOENT;
    return seen == 1 ? 0 : -DS3231_SQW_AMBIGUOUS;
}

} // namespace

extern "C" int ds3231_sqw_line_open(const char *line, const char *consumer, gpio_lines *lines,
                                    char *description, size_t description_size) {
    if (line == nullptr || *line == '\0' || lines == nullptr)
        return -EINVAL;
    if (description != nullptr && description_size != 0)
        description[0] = '\0';
    lines->fd = -1;
    gpio_chip chip{-1};
    std::array<Found, 2> found{};
    size_t chip_len = 0;
    uint32_t offset = 0;
    int err = split_offset(line, &chip_len, &offset)
                  ? open_chip_line(line, chip_len, offset, &chip, &found[0])
                  : find_named_line(line, &chip, found);
    if (err == -DS3231_SQW_AMBIGUOUS)
        describe(description, description_size, found[0], &found[1]);
    if (err == 0) {
        const gpio_lines_config config{consumer, kRequestFlags, 0, 0};
        err = gpio_lines_request(&chip, &found[0].offset, 1, &config, lines);
        if (err == 0)
            describe(description, description_size, found[0], nullptr);
    }
    gpio_chip_close(&chip);
    return err;
}
