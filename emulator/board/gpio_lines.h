// The board's GPIO lines: one state per line behind both the sysfs files
// and the character device, shared by every process on the board through
// files next to the sysfs view (under the backing directory of
// /sys/class/gpio):
//
//   .lines/N        the line's level, "0\n" or "1\n". The board writes it
//                   for outputs; anything outside the program writes it to
//                   drive an input (in place: write and close). Absent: the
//                   line floats, and reads as its bias (pull-up 1, else 0).
//   .lines/N.use    who holds it through the character device:
//                   "PID FD FLAGS CONSUMER"; stale once that descriptor is gone
//   .lines/lock     taken (flock) around every claim and release
//   gpioB+N/        an export through sysfs holds the line; its value file
//                   is a link to .lines/N
//   gpiochipB/      base, label, ngpio of the chip, as sysfs shows them
//   .temperature    the chip's temperature in degrees C (as --temperature
//                   takes it), written by a test; the chip's conversions
//                   take it from the file's modification time on
//
// where B is the board's base for sysfs numbers (--gpio-base).
#pragma once

#include "../model/ds3231_model.h"

#include <cstdint>
#include <optional>
#include <string>

namespace emuboard::lines {

// The chip's settings, as the board was started with them.
long long base();
long long count();
const std::string &label();

// Nothing is emulated without a backing directory.
bool enabled();

std::string level_path(std::uint32_t offset);
// Another file of the lines' state directory.
std::string state_file(const std::string &name);

// Creates the chip's sysfs entry (gpiochipB with base, label, ngpio) and the
// .lines directory once per process. False when the directory cannot be
// made.
bool ensure_chip();

// An exclusive lock on the lines' state for the scope.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The level of a line: its level file, or the bias when nothing drives it.
int level(std::uint32_t offset, bool pull_up);
// Writes the level file (an output driving the line). False on failure.
bool drive(std::uint32_t offset, int level);

struct Holder {
    bool sysfs = false;      // exported through /sys/class/gpio
    bool cdev = false;       // requested through the character device
    std::uint64_t flags = 0; // the request's line flags (cdev)
    std::string consumer;    // "sysfs" for an export
    bool output = false;     // the line's direction
};

// Who holds a line now (a holder that is gone counts as none). Call with
// the lock held.
Holder holder(std::uint32_t offset);

// Records / removes a character-device holder. Call with the lock held.
bool claim(std::uint32_t offset, int fd, std::uint64_t flags, const std::string &consumer);
void release(std::uint32_t offset);

// The sysfs number of a line, and the line of a sysfs number (none when the
// number is not one of the chip's).
long long sysfs_number(std::uint32_t offset);
std::optional<std::uint32_t> offset_of_sysfs(long long number);

// The chip's settings of the board, with the temperature file (when GPIO
// is emulated) as the source of its conversions' temperature.
const ChipSettings &chip_settings();

} // namespace emuboard::lines
