// The drivers' failure line on standard error: the bytes perror(what)
// writes ("what: <text of errno>\n"), in one write(2) of a line built on
// the stack. perror itself opens a stream on a duplicate of the descriptor
// for each call and formats through it, which touches memory the layer
// needs nowhere else. errno is kept. Internal to the layer: not installed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace devlayer {

// A line of at most 255 bytes and its end, filled by appending; whatever
// does not fit is cut. Only stores to its own bytes: async-signal-safe.
class ErrorLine {
public:
    constexpr void append(const char *text) {
        for (; text != nullptr && *text != '\0' && used_ < sizeof line_ - 1; ++text)
            line_[used_++] = *text;
    }
    // The number in decimal, '-' first when negative.
    constexpr void append_number(int value) {
        char digits[12] = {};
        std::size_t count = 0;
        const bool negative = value < 0;
        // Through unsigned: the most negative int has no positive.
        unsigned magnitude =
            negative ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            digits[count++] = '-';
        char reversed[sizeof digits + 1] = {};
        for (std::size_t i = 0; i < count; ++i)
            reversed[i] = digits[count - 1 - i];
        append(reversed);
    }
    // perror's start: what and ": ", nothing for an empty what.
    constexpr void begin(const char *what) {
        if (what != nullptr && *what != '\0') {
            append(what);
            append(": ");
        }
    }
    // The line's end; then the whole line.
    constexpr const char *end(std::size_t &length) {
        line_[used_++] = '\n';
        length = used_;
        return line_;
    }

private:
    char line_[256] = {};
    std::size_t used_ = 0;
};

// The line `build` makes equals `want`: for the checks below.
template <typename Build> constexpr bool line_is(Build build, const char *want) {
    ErrorLine line;
    build(line);
    std::size_t n = 0;
    const char *bytes = line.end(n);
    std::size_t i = 0;
    for (; i < n && want[i] != '\0'; ++i)
        if (bytes[i] != want[i])
            return false;
    return i == n && want[i] == '\0';
}
static_assert(line_is(
    [](ErrorLine &l) {
        l.begin("Failed to close i2c device.\n");
        l.append("Unknown error ");
        l.append_number(0);
    },
    "Failed to close i2c device.\n: Unknown error 0\n"));
static_assert(line_is([](ErrorLine &l) { l.append_number(2147483647); }, "2147483647\n"));
static_assert(line_is([](ErrorLine &l) { l.append_number(-2147483647 - 1); }, "-2147483648\n"));
static_assert(line_is(
    [](ErrorLine &l) {
        l.begin("");
        l.append("text");
    },
    "text\n"));

inline void write_line(ErrorLine &line) {
    std::size_t n = 0;
    const char *bytes = line.end(n);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, bytes, n);
}

// perror(what) for errno, the text in the locale's language as perror's.
inline void error_line(const char *what) {
    const int err = errno;
    ErrorLine line;
    line.begin(what);
    line.append(std::strerror(err));
    write_line(line);
    errno = err;
}

// The same line for `err`, async-signal-safe: the C library's untranslated
// text (strerrordesc_np only indexes a table, where strerror may allocate
// and reads the locale), which is perror's in the C locale, and
// "Unknown error N" as strerror says for a number without a text.
inline void error_line_in_handler(const char *what, int err) {
    const int saved = errno;
    ErrorLine line;
    line.begin(what);
    if (const char *text = strerrordesc_np(err); text != nullptr) {
        line.append(text);
    } else {
        line.append("Unknown error ");
        line.append_number(err);
    }
    write_line(line);
    errno = saved;
}

} // namespace devlayer
