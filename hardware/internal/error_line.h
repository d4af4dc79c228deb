// The drivers' failure line on standard error: the bytes perror(what)
// writes ("what: <text of errno>\n", the text in the locale's language), in
// one write(2) of a line built on the stack. perror itself opens a stream
// on a duplicate of the descriptor for each call and formats through it,
// which touches memory the layer needs nowhere else. errno is kept.
// Internal to the layer: not installed.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace devlayer {

inline void error_line(const char *what) {
    const int err = errno;
    char line[256];
    std::size_t used = 0;
    const auto append = [&line, &used](const char *text) {
        const std::size_t room = sizeof line - 1 - used; // one byte kept for the line end
        std::size_t n = std::strlen(text);
        if (n > room)
            n = room;
        std::copy_n(text, n, line + used);
        used += n;
    };
    if (what != nullptr && *what != '\0') {
        append(what);
        append(": ");
    }
    append(std::strerror(err));
    line[used++] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, used);
    errno = err;
}

} // namespace devlayer
