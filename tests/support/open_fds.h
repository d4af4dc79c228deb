// The descriptors a process has open, from /proc/PID/fd. Only libc and stack
// buffers, so a preloaded probe running at exit and a fuzz target can use
// it as well as the tests.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

// Calls f(fd) for each descriptor open in process `pid` (0: this process),
// leaving out the one the listing itself holds. Returns how many there were,
// or -1 when the list cannot be read.
template <typename F> int for_each_open_fd(pid_t pid, F f) {
    char path[32] = "/proc/self/fd";
    if (pid != 0)
        std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    const int own = pid == 0 || pid == ::getpid() ? ::dirfd(dir) : -1;
    int count = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own)
            continue;
        ++count;
        f(fd);
    }
    ::closedir(dir);
    return count;
}

// Number of descriptors open in process `pid` (0: this process); -1 when
// the list cannot be read.
inline int open_fd_count(pid_t pid = 0) {
    return for_each_open_fd(pid, [](int) {});
}

} // namespace testsupport
