// The C library's own entry points behind the ones the preload interposes,
// found with dlsym(RTLD_NEXT) at their first use (the system call itself
// while dlsym runs or when there is none). The board does its own file work
// through these, never through the interposed names, so that it cannot
// recurse into itself.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace emuboard::real {

// True while this thread is inside dlsym: calls arriving then go straight
// to the kernel and are never emulated.
bool resolving();

// The C library's own `name` behind the preload (dlsym(RTLD_NEXT)), or
// nullptr when there is none or dlsym is running on this thread.
void *next(const char *name);

// next(name) as a function of type Fn, looked up once and kept in `slot`.
template <typename Fn> Fn next_fn(std::atomic<Fn> &slot, const char *name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(next(name));
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

// The open-family names the C library has; each one passes on to its own.
enum class OpenEntry { open, open64, openat, openat64, open_2, open64_2, openat_2, openat64_2 };

int open_as(OpenEntry entry, int dirfd, const char *path, int flags, mode_t mode);
int open(const char *path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void *buf, std::size_t count);
ssize_t write(int fd, const void *buf, std::size_t count);

// Writes all of `count` bytes (retrying short writes and EINTR); false on failure.
bool write_all(int fd, const void *buf, std::size_t count);

// `time64`: the __ioctl_time64 name of 32-bit targets with 64-bit time.
int ioctl(bool time64, int fd, unsigned long request, void *arg);
DIR *opendir(const char *path);
// fopen, or fopen64 when `large` (and the C library has it).
FILE *fopen(bool large, const char *path, const char *mode);
int dup(int fd);
int dup2(int fd, int to);
int dup3(int fd, int to, int flags);

// The fcntl names: plain, fcntl64, and __fcntl_time64.
enum class FcntlEntry { fcntl, fcntl64, fcntl_time64 };
int fcntl(FcntlEntry entry, int fd, int cmd, void *arg);

// A close-on-exec copy of `fd` at `lowest` or above (F_DUPFD_CLOEXEC).
int dup_above(int fd, int lowest);

// _exit (`upper` false) or _Exit.
[[noreturn]] void exit(bool upper, int status);

} // namespace emuboard::real
