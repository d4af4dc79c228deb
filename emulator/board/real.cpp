/*
 * Passes file calls on to the C library's own functions and uses the bare system call where a
 * function is not to be had. Each wrapper gets its pointer from resolved(), which looks the name
 * up at the first call and keeps it in an atomic slot, so no set-up call is needed. The lookup can
 * itself cause calls that land on the interposed names. For that time in_dlsym is set on the
 * thread, and a name not found yet gives null, which sends the wrapper to the kernel or, for
 * streams and directories, to ENOSYS. Other threads are not affected, as the flag is thread-local.
 */
#include "real.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace emuboard::real {

namespace {

// Set while dlsym runs: calls arriving then go straight to the kernel.
thread_local bool in_dlsym = false;

// RTLD_NEXT searches the objects loaded after this library, so it does not find the interposed
// function of the same name here. The flag is simply cleared afterwards, which is right only as
// long as callers do not enter with it set; resolved() and next() both check.
void *next_symbol(const char *name) {
    in_dlsym = true;
    void *sym = dlsym(RTLD_NEXT, name);
    in_dlsym = false;
    return sym;
}

// Needs no lock: two threads that find the slot empty look up the same name and store the same
// address. A pointer already found is returned even while dlsym runs. A name that does not exist
// leaves null in the slot and is looked up again at the next call.
template <typename Fn> Fn resolved(std::atomic<Fn> &slot, const char *name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr && !in_dlsym) {
        fn = reinterpret_cast<Fn>(next_symbol(name));
        slot.store(fn, std::memory_order_release);
    }
    return fn;
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using close_fn = int (*)(int);
using read_fn = ssize_t (*)(int, void *, std::size_t);
using write_fn = ssize_t (*)(int, const void *, std::size_t);
using ioctl_fn = int (*)(int, unsigned long, ...);
using dup_fn = int (*)(int);
using opendir_fn = DIR *(*)(const char *);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using exit_fn = void (*)(int);
using fopen_fn = FILE *(*)(const char *, const char *);

// Null means not found so far. The slots are initialised at compile time, so they can be used by
// calls that arrive before this library's constructors have run.
std::atomic<open_fn> next_open{nullptr}, next_open64{nullptr};
std::atomic<openat_fn> next_openat{nullptr}, next_openat64{nullptr};
std::atomic<open2_fn> next_open_2{nullptr}, next_open64_2{nullptr};
std::atomic<openat2_fn> next_openat_2{nullptr}, next_openat64_2{nullptr};
std::atomic<close_fn> next_close{nullptr};
std::atomic<read_fn> next_read{nullptr};
std::atomic<write_fn> next_write{nullptr};
std::atomic<ioctl_fn> next_ioctl{nullptr}, next_ioctl_time64{nullptr};
std::atomic<dup_fn> next_dup{nullptr};
std::atomic<opendir_fn> next_opendir{nullptr};
std::atomic<fopen_fn> next_fopen{nullptr}, next_fopen64{nullptr};
std::atomic<dup2_fn> next_dup2{nullptr};
std::atomic<dup3_fn> next_dup3{nullptr};
std::atomic<fcntl_fn> next_fcntl{nullptr}, next_fcntl64{nullptr}, next_fcntl_time64{nullptr};
std::atomic<exit_fn> next_exit{nullptr}, next_Exit{nullptr};

// openat with AT_FDCWD does the work of open, for which some architectures, arm64 among them, have
// no system call.
int sys_openat(int dirfd, const char *path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

} // namespace

bool resolving() { return in_dlsym; }

// A second dlsym started inside the first would clear the flag while the outer one is still
// running, so null is returned instead.
void *next(const char *name) { return in_dlsym ? nullptr : next_symbol(name); }

// Each name has its own slot so that a call reaches the variant the program used. The plain open
// names do not take `dirfd`, but the system call at the end does, so their callers must pass
// AT_FDCWD.
int open_as(OpenEntry entry, int dirfd, const char *path, int flags, mode_t mode) {
    switch (entry) {
    case OpenEntry::open:
        if (auto fn = resolved(next_open, "open"))
            return fn(path, flags, mode);
        break;
    case OpenEntry::open64:
        if (auto fn = resolved(next_open64, "open64"))
            return fn(path, flags, mode);
        break;
    case OpenEntry::openat:
        if (auto fn = resolved(next_openat, "openat"))
            return fn(dirfd, path, flags, mode);
        break;
    case OpenEntry::openat64:
        if (auto fn = resolved(next_openat64, "openat64"))
            return fn(dirfd, path, flags, mode);
        break;
    // The fortified names take no mode; from here on `mode` matters only if the system call has to
    // step in.
    case OpenEntry::open_2:
        if (auto fn = resolved(next_open_2, "__open_2"))
            return fn(path, flags);
        break;
    case OpenEntry::open64_2:
        if (auto fn = resolved(next_open64_2, "__open64_2"))
            return fn(path, flags);
        break;
    case OpenEntry::openat_2:
        if (auto fn = resolved(next_openat_2, "__openat_2"))
            return fn(dirfd, path, flags);
        break;
    case OpenEntry::openat64_2:
        if (auto fn = resolved(next_openat64_2, "__openat64_2"))
            return fn(dirfd, path, flags);
        break;
    }
    return sys_openat(dirfd, path, flags, mode);
}

int open(const char *path, int flags, mode_t mode) {
    if (auto fn = resolved(next_open, "open"))
        return fn(path, flags, mode);
    return sys_openat(AT_FDCWD, path, flags, mode);
}

int close(int fd) {
    if (auto fn = resolved(next_close, "close"))
        return fn(fd);
    return static_cast<int>(syscall(SYS_close, fd));
}

ssize_t read(int fd, void *buf, std::size_t count) {
    if (auto fn = resolved(next_read, "read"))
        return fn(fd, buf, count);
    return syscall(SYS_read, fd, buf, count);
}

ssize_t write(int fd, const void *buf, std::size_t count) {
    if (auto fn = resolved(next_write, "write"))
        return fn(fd, buf, count);
    return syscall(SYS_write, fd, buf, count);
}

// If 4 of 10 bytes are taken, `p` moves on by 4 and the loop tries the remaining 6. A result of 0
// counts as a failure, since repeating it might never end. A count of 0 succeeds without a call,
// and after a failure some of the bytes may already be written.
bool write_all(int fd, const void *buf, std::size_t count) {
    const char *p = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = real::write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

int ioctl(bool time64, int fd, unsigned long request, void *arg) {
    if (time64) {
        if (auto fn = resolved(next_ioctl_time64, "__ioctl_time64"))
            return fn(fd, request, arg);
    }
    // Also reached for a time64 call when the C library has no __ioctl_time64.
    if (auto fn = resolved(next_ioctl, "ioctl"))
        return fn(fd, request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

DIR *opendir(const char *path) {
    if (auto fn = resolved(next_opendir, "opendir"))
        return fn(path);
    errno = ENOSYS; // only while dlsym runs: nothing lists directories then
    return nullptr;
}

FILE *fopen(bool large, const char *path, const char *mode) {
    fopen_fn fn = large ? resolved(next_fopen64, "fopen64") : nullptr;
    if (fn == nullptr)
        fn = resolved(next_fopen, "fopen");
    if (fn != nullptr)
        return fn(path, mode);
    errno = ENOSYS; // only while dlsym runs: nothing opens streams then
    return nullptr;
}

int dup(int fd) {
    auto fn = resolved(next_dup, "dup");
    return fn != nullptr ? fn(fd) : static_cast<int>(syscall(SYS_dup, fd));
}

int dup2(int fd, int to) {
    auto fn = resolved(next_dup2, "dup2");
    // dup3 without flags takes the place of dup2, which has no system call on some architectures.
    return fn != nullptr ? fn(fd, to) : static_cast<int>(syscall(SYS_dup3, fd, to, 0));
}

int dup3(int fd, int to, int flags) {
    auto fn = resolved(next_dup3, "dup3");
    return fn != nullptr ? fn(fd, to, flags) : static_cast<int>(syscall(SYS_dup3, fd, to, flags));
}

// Tries the most specific name first and steps down: __fcntl_time64, then fcntl64, then fcntl,
// then the system call. A plain fcntl call skips the first two, so it is not given the large-file
// variant.
int fcntl(FcntlEntry entry, int fd, int cmd, void *arg) {
    fcntl_fn fn = nullptr;
    if (entry == FcntlEntry::fcntl_time64)
        fn = resolved(next_fcntl_time64, "__fcntl_time64");
    if (fn == nullptr && entry != FcntlEntry::fcntl)
        fn = resolved(next_fcntl64, "fcntl64");
    if (fn == nullptr)
        fn = resolved(next_fcntl, "fcntl");
    return fn != nullptr ? fn(fd, cmd, arg) : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}

// Asked for 512 or above, it gives 512 if that is free and otherwise the next free number. The
// interposed fcntl is not involved, so the copy is not entered in the descriptor table; the caller
// has to do that.
int dup_above(int fd, int lowest) {
    auto fn = resolved(next_fcntl, "fcntl");
    return fn != nullptr ? fn(fd, F_DUPFD_CLOEXEC, lowest)
                         : static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest));
}

void exit(bool upper, int status) {
    if (auto fn = upper ? resolved(next_Exit, "_Exit") : resolved(next_exit, "_exit"))
        fn(status);
    // exit_group ends all threads of the process, as _exit does; the plain exit system call would
    // end only the calling one.
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

} // namespace emuboard::real
