// The layer's pins on a GPIO character device. One request per held line,
// kept in a fixed table; the chip stays open while it is selected.
#include "gpio_backend.h"

#include "DEV_Config.h"
#include "gpio_chip.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kChipVariable = "DEV_GPIO_CHIP";
constexpr const char *kConsumer = "devlayer";
constexpr std::size_t kChipNameSize = 128; // a chip path, name or label

constexpr int kNoDescriptor = -1;

// DEV_ModuleExit may release the lines and close the chip from a signal
// handler at any point of the main flow: the descriptors it takes are
// lock-free atomics, each taken with an exchange, so each is closed once.
static_assert(std::atomic<int>::is_always_lock_free, "shared with a signal handler");

struct Held {
    std::atomic<int> fd{kNoDescriptor}; // the line's request; kNoDescriptor: a free slot
    std::uint16_t offset = 0;
};

// The selection: chosen[0] == '\0' means sysfs. `looked_at_env` turns true at
// the first pin call or selection, after which the environment is not read.
std::array<char, kChipNameSize> chosen{};
bool looked_at_env = false;
std::atomic<int> chip_fd{kNoDescriptor};
// The held lines. A slot's offset is set before its descriptor is
// published, so a release from a signal handler closes only whole entries.
// (A request that a handler's release interrupts before it is published
// stays open until the process ends.)
std::array<Held, DEV_GPIO_HELD_MAX> held{};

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
        if (h.fd.load() != kNoDescriptor && h.offset == offset)
            return &h;
    }
    return nullptr;
}

int open_chip() {
    if (chip_fd.load() != kNoDescriptor)
        return 0;
    gpio_chip opened{kNoDescriptor};
    if (const int r = gpio_chip_open_named(&opened, chosen.data()); r != 0)
        return r;
    chip_fd.store(opened.fd);
    return 0;
}

gpio_lines as_lines(const Held &h) {
    gpio_lines lines{};
    lines.fd = h.fd.load();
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
        if (h.fd.load() == kNoDescriptor) {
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
    const gpio_chip chip{chip_fd.load()};
    gpio_lines lines{};
    if (const int r = gpio_lines_request(&chip, &line, 1, &config, &lines); r != 0)
        return r;
    slot->offset = offset;
    slot->fd.store(lines.fd);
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
    // Each descriptor leaves its slot before it is closed: a release that
    // interrupts another (from a handler) closes each one once.
    for (auto &h : held) {
        gpio_lines lines{};
        lines.fd = h.fd.exchange(kNoDescriptor);
        gpio_lines_release(&lines);
    }
    gpio_chip taken{chip_fd.exchange(kNoDescriptor)};
    gpio_chip_close(&taken);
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
