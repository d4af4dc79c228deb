// Loaded into a program under test (LD_PRELOAD, ahead of the board's
// preload): when the program exits normally, writes to the file named by
// RELIABILITY_EXIT_REPORT how many descriptors beyond the standard three are
// still open and, for each, what it refers to and whether the emulated bus
// still answers on it. Descriptors the program inherited open (from whoever
// started the test) are not its own and are left out. A program that dies by
// a signal leaves no report.
//
// The report is written from a destructor at exit, after the program's own
// clean-up: it uses the C library and stack buffers, no C++ objects that
// may already be gone.
#include "open_fds.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTracked = 4096;
bool inherited[kTracked];

// The descriptors beyond the standard three.
template <typename F> void for_each_open_fd(F f) {
    testsupport::for_each_open_fd(0, [&f](int fd) {
        if (fd > 2)
            f(fd);
    });
}

__attribute__((constructor)) void note_inherited_descriptors() {
    for_each_open_fd([](int fd) {
        if (fd < kTracked)
            inherited[fd] = true;
    });
}

void append(char *buf, std::size_t size, std::size_t &used, const char *text) {
    const std::size_t n = std::strlen(text);
    if (used + n < size) {
        std::memcpy(buf + used, text, n);
        used += n;
    }
}

__attribute__((destructor)) void report_open_descriptors() {
    const char *path = std::getenv("RELIABILITY_EXIT_REPORT");
    if (path == nullptr || *path == '\0')
        return;
    // A transcript or state file the board keeps open is its own business.
    const char *own[] = {std::getenv("EMUBOARD_TRANSCRIPT"), std::getenv("EMUBOARD_STATE")};

    char report[4096];
    std::size_t used = 0;
    int others = 0;
    int buses = 0;
    for_each_open_fd([&](int fd) {
        if (fd < kTracked && inherited[fd])
            return;
        char link[64];
        char target[512] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (::readlink(link, target, sizeof target - 1) < 0)
            std::strcpy(target, "?");
        for (const char *p : own) {
            if (p != nullptr && std::strcmp(p, target) == 0)
                return;
        }
        ++others;
        unsigned long funcs = 0;
        const bool bus = ::ioctl(fd, I2C_FUNCS, &funcs) == 0;
        buses += bus ? 1 : 0;
        char line[640];
        std::snprintf(line, sizeof line, "fd %d -> %s%s\n", fd, target, bus ? " (bus)" : "");
        append(report, sizeof report, used, line);
    });

    char head[64];
    std::snprintf(head, sizeof head, "open %d bus %d\n", others, buses);
    const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    (void)!::write(out, head, std::strlen(head));
    (void)!::write(out, report, used);
    ::close(out);
}

} // namespace
