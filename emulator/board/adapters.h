// The board's I2C adapters as sysfs shows them: /sys/class/i2c-adapter and
// /sys/class/i2c-dev each list i2c-N for every bus of the board, with the
// adapter's read-only `name`; /sys/bus/i2c/devices/i2c-N is the same
// folder, as in the kernel. With --bus-khz the chip's adapter has a device
// tree node with the bus's clock (of_node/clock-frequency, big-endian Hz).
// The folders are kept under the GPIO backing
// directory (.i2c/), made once per process from the settings; without a
// backing directory the real ones are seen.
#pragma once

#include <optional>
#include <string>

namespace emuboard::adapters {

// The name of the adapter of the board's bus `index` (0: the chip's).
std::string name(int index);

// The board's bus number for "/dev/i2c-N" with N one of its buses: that
// bus's index, else nothing.
std::optional<int> bus_index(const char *path);

// Where a path under one of the two class folders is kept (the folders
// made if need be), or nothing when `path` is not under them.
std::optional<std::string> redirect(const char *path);

// Opens a file of the view kept at `target`: read-only as in sysfs (EACCES
// for writing), ENOENT for a file that is not there. A descriptor or -1.
int open(const std::string &target, int flags);

} // namespace emuboard::adapters
