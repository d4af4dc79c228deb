// The open() and fsync() of sync_shim.h. This file includes no <fcntl.h>:
// its checked inline open() would clash with the definition here.
#include "sync_shim.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace sync_shim {
namespace {

// Passed to openat so that a relative path resolves against the working directory, as it does for
// open().
constexpr int kAtFdcwd = -100;                // AT_FDCWD
constexpr int kCreate = 0100;                 // O_CREAT
// Two bits, so a test must find both set: a plain O_DIRECTORY open has one of them and passes no
// mode.
constexpr int kTmpfile = 020000000 | 0200000; // O_TMPFILE (with O_DIRECTORY)

// Guards the four variables below, since the program under test may open and sync from several
// threads.
std::mutex lock;
bool recording = false;
std::string prefix_now;
std::vector<Opened> opens;
std::vector<std::string> syncs;

// Returns an empty string when the link can't be read. readlink() adds no terminating zero, so the
// string is built from the count n.
std::string path_of(int fd) {
    std::array<char, 64> link{};
    (void)std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(link.data(), target.data(), target.size() - 1);
    return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : std::string();
}

// Reads the mode only when the flags say the caller passed one, since fetching an absent variadic
// argument is undefined. Both open() and open64() come through here.
int open_through(const char *path, int flags, va_list args) {
    const unsigned mode =
        (flags & kCreate) != 0 || (flags & kTmpfile) == kTmpfile ? va_arg(args, unsigned) : 0U;
    // Goes straight to the kernel: calling open() here would come back to this shim. A failure
    // still gives -1 with errno set.
    const auto fd = static_cast<int>(::syscall(SYS_openat, kAtFdcwd, path, flags, mode));
    const std::lock_guard<std::mutex> hold(lock);
    // rfind at position 0 is a starts-with test on the path as the caller spelled it. The result
    // isn't looked at, so a failed open is noted too.
    if (recording && path != nullptr && std::string(path).rfind(prefix_now, 0) == 0)
        opens.push_back({path, flags});
    return fd;
}

} // namespace

void record(const std::string &prefix) {
    const std::lock_guard<std::mutex> hold(lock);
    prefix_now = prefix;
    opens.clear();
    syncs.clear();
    recording = true;
}

void stop() {
    const std::lock_guard<std::mutex> hold(lock);
    recording = false;
}

std::vector<Opened> opened() {
    const std::lock_guard<std::mutex> hold(lock);
    return opens;
}

std::vector<std::string> synced() {
    const std::lock_guard<std::mutex> hold(lock);
    return syncs;
}

} // namespace sync_shim

extern "C" {

// NOLINTBEGIN: the C library's names and variadic signatures
int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = sync_shim::open_through(path, flags, args);
    va_end(args);
    return fd;
}

// Code built for large files calls this name instead of open(), and would otherwise go unrecorded.
int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = sync_shim::open_through(path, flags, args);
    va_end(args);
    return fd;
}

int fsync(int fd) {
    {
        // The inner block frees the lock before the sync, so a slow disk doesn't hold up other
        // threads' calls.
        const std::lock_guard<std::mutex> hold(sync_shim::lock);
        if (sync_shim::recording) {
            // Looked up before the sync and whatever its result, so a file renamed later stays
            // listed under its name at this moment.
            std::string p = sync_shim::path_of(fd);
            if (p.rfind(sync_shim::prefix_now, 0) == 0)
                sync_shim::syncs.push_back(std::move(p));
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
// NOLINTEND
}
