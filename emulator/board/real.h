// The C library's own entry points behind the ones the preload interposes.
// The board does its own file work through these, never through the
// interposed names, so that it cannot recurse into itself.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace emuboard::real {

int open(const char *path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void *buf, std::size_t count);
ssize_t write(int fd, const void *buf, std::size_t count);

// Writes all of `count` bytes (retrying short writes and EINTR); false on failure.
bool write_all(int fd, const void *buf, std::size_t count);

} // namespace emuboard::real
