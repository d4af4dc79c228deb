// The sysfs GPIO interface under "/sys/class/gpio", served from a backing
// directory with the kernel's answers to writes on its control and attribute
// files. Reads are served by the backing files themselves.
#pragma once

#include "fd_table.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace emuboard::gpio {

struct Target {
    std::string path;           // the file in the backing directory
    FdKind kind = FdKind::none; // which descriptors the board must watch
    std::int32_t pin = -1;
};

// For a path under /sys/class/gpio while a backing directory is set.
std::optional<Target> redirect(const char *path);

// Opens the backing file of a redirected path as sysfs would (never
// creating or truncating it) and watches what the board must answer; a
// descriptor, or -1 with errno.
int open(const Target &target, int flags, mode_t mode);

// A write on a watched descriptor: the byte count, or -1 with errno.
ssize_t write(FdKind kind, std::int32_t pin, const void *buf, std::size_t count);

} // namespace emuboard::gpio
