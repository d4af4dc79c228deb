// A small file's read, as the drivers read sysfs attributes: one read(2) of
// at most size - 1 bytes, kept with a terminator after them. Internal to the
// layer: not installed.
#pragma once

#include "fd_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace devlayer {

// The failed call's -errno, -EIO when errno was left at 0.
inline int negative_errno() { return errno != 0 ? -errno : -EIO; }

// The bytes read (text[got] is then '\0'), or -errno. size must be at least 1.
inline ssize_t read_attribute(const char *path, char *text, std::size_t size) {
    const FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return negative_errno();
    const ssize_t got = ::read(fd.get(), text, size - 1);
    if (got < 0)
        return negative_errno();
    text[got] = '\0';
    return got;
}

} // namespace devlayer
