// The layer's pins on a GPIO character device. One request per held line,
// kept in a fixed table; the chip stays open while it is selected.
#include "gpio_backend.h"

#include "DEV_Config.h"
#include "gpio_chip.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kChipVariable = "DEV_GPIO_CHIP";
constexpr const char *kConsumer = "devlayer";
constexpr std::size_t kChipNameSize = 128; // a chip path, name or label

struct Held {
    int fd = -1; // the line's request; -1: a free slot
    std::uint16_t offset = 0;
};

// The selection: chosen[0] == '\0' means sysfs. `looked_at_env` turns true at
// the first pin call or selection, after which the environment is not read.
std::array<char, kChipNameSize> chosen{};
bool looked_at_env = false;
gpio_chip chip{-1};
// The held lines. Slots are filled before their descriptor is published, so
// a release from a signal handler closes only whole entries.
std::array<Held, DEV_GPIO_HELD_MAX> held{};
volatile sig_atomic_t releasing = 0;

void read_environment() {
    if (looked_at_env)
        return;
    looked_at_env = true;
    const char *v = std::getenv(kChipVariable);
    if (v != nullptr && std::strlen(v) < chosen.size())
        std::strcpy(chosen.data(), v);
}

Held *find_held(std::uint16_t offset) {
    for (auto &h : held) {
        if (h.fd >= 0 && h.offset == offset)
            return &h;
    }
    return nullptr;
}

int open_chip() {
    if (chip.fd >= 0)
        return 0;
    return gpio_chip_open_named(&chip, chosen.data());
}

gpio_lines as_lines(const Held &h) {
    gpio_lines lines{};
    lines.fd = h.fd;
    lines.num_lines = 1;
    lines.offsets[0] = h.offset;
    return lines;
}

std::uint64_t direction(std::uint16_t mode) {
    return mode == 0 ? GPIO_LINE_INPUT : GPIO_LINE_OUTPUT;
}

} // namespace

bool devconfig::chip_selected() {
    read_environment();
    return chosen[0] != '\0';
}

int devconfig::chip_mode(std::uint16_t offset, std::uint16_t mode) {
    // A line this process holds changes direction in place; an output
    // starts low, as sysfs "out" does.
    if (Held *h = find_held(offset)) {
        const gpio_lines lines = as_lines(*h);
        return gpio_lines_reconfigure(&lines, direction(mode), 0);
    }
    Held *slot = nullptr;
    for (auto &h : held) {
        if (h.fd < 0) {
            slot = &h;
            break;
        }
    }
    if (slot == nullptr)
        return -ENOSPC;
    if (const int r = open_chip(); r != 0)
        return r;
    gpio_lines_config config{};
    config.consumer = kConsumer;
    config.flags = direction(mode);
    const uint32_t line = offset;
    gpio_lines lines{};
    if (const int r = gpio_lines_request(&chip, &line, 1, &config, &lines); r != 0)
        return r;
    slot->offset = offset;
    slot->fd = lines.fd;
    return 0;
}

int devconfig::chip_write(std::uint16_t offset, std::uint8_t value) {
    const Held *h = find_held(offset);
    if (h == nullptr)
        return -EPERM; // not requested: as writing a pin sysfs has not exported
    const gpio_lines lines = as_lines(*h);
    return gpio_lines_set(&lines, 1, value != 0 ? 1 : 0);
}

int devconfig::chip_read(std::uint16_t offset) {
    const Held *h = find_held(offset);
    if (h == nullptr)
        return -EPERM;
    const gpio_lines lines = as_lines(*h);
    std::uint64_t bits = 0;
    if (const int r = gpio_lines_get(&lines, 1, &bits); r != 0)
        return r;
    return static_cast<int>(bits & 1);
}

void devconfig::release_chip_lines() {
    if (releasing != 0)
        return; // a signal handler's release interrupted this one
    releasing = 1;
    for (auto &h : held) {
        const int fd = h.fd;
        h.fd = -1;
        if (fd >= 0) {
            gpio_lines lines{};
            lines.fd = fd;
            gpio_lines_release(&lines);
        }
    }
    gpio_chip_close(&chip);
    releasing = 0;
}

extern "C" int32_t DEV_GPIO_Use_Chip(const char *name) {
    looked_at_env = true;
    devconfig::release_chip_lines();
    chosen[0] = '\0';
    if (name == nullptr || *name == '\0')
        return 0;
    if (std::strlen(name) >= chosen.size())
        return -ENAMETOOLONG;
    std::strcpy(chosen.data(), name);
    return open_chip();
}

extern "C" int32_t DEV_GPIO_Sysfs_Number(const char *name, uint16_t Line) {
    gpio_chip c{-1};
    if (const int r = gpio_chip_open_named(&c, name); r != 0)
        return r;
    int32_t number = -1;
    const int r = gpio_chip_sysfs_number(&c, Line, &number);
    gpio_chip_close(&c);
    return r != 0 ? r : number;
}
