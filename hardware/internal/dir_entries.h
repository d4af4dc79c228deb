// A directory's entries read with getdents64 into a buffer on the stack, so
// a walk takes no memory from the heap (opendir would). Internal to the
// layer: not installed.
#pragma once

#include "sysfs_attribute.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace devlayer {

// Calls visit(name) for each entry of the open directory fd until it
// returns true. 1 when visit stopped the walk, 0 after the last entry, or
// -errno (-EIO for a malformed record).
template <typename Visit> int for_each_entry(int fd, Visit visit) {
    alignas(dirent64) std::array<char, 2048> entries{};
    for (;;) {
        const ssize_t got = ::getdents64(fd, entries.data(), entries.size());
        if (got < 0)
            return negative_errno();
        if (got == 0)
            return 0;
        for (ssize_t at = 0; at < got;) {
            dirent64 entry{};
            std::memcpy(&entry, entries.data() + at,
                        std::min(sizeof entry, static_cast<std::size_t>(got - at)));
            if (entry.d_reclen == 0)
                return -EIO;
            at += entry.d_reclen;
            entry.d_name[sizeof entry.d_name - 1] = '\0';
            if (visit(static_cast<const char *>(entry.d_name)))
                return 1;
        }
    }
}

} // namespace devlayer
