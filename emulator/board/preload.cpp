// The emulated board as an LD_PRELOAD library: the file calls of the program
// under test are looked at here, and those on the I2C bus device,
// /etc/issue and /sys/class/gpio are answered by the board. Everything else
// goes to the C library untouched.

// The interposed names must be the plain ones, whatever the build asks for.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "board.h"
#include "bus.h"
#include "fd_table.h"
#include "gpio.h"
#include "real.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

namespace emuboard {

namespace {

// Set while dlsym runs: calls arriving then go straight to the kernel.
thread_local bool resolving = false;

void *next_symbol(const char *name) {
    resolving = true;
    void *sym = dlsym(RTLD_NEXT, name);
    resolving = false;
    return sym;
}

template <typename Fn> Fn resolved(std::atomic<Fn> &slot, const char *name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr && !resolving) {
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
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using exit_fn = void (*)(int);

std::atomic<open_fn> next_open{nullptr}, next_open64{nullptr};
std::atomic<openat_fn> next_openat{nullptr}, next_openat64{nullptr};
std::atomic<open2_fn> next_open_2{nullptr}, next_open64_2{nullptr};
std::atomic<openat2_fn> next_openat_2{nullptr}, next_openat64_2{nullptr};
std::atomic<close_fn> next_close{nullptr};
std::atomic<read_fn> next_read{nullptr};
std::atomic<write_fn> next_write{nullptr};
std::atomic<ioctl_fn> next_ioctl{nullptr}, next_ioctl_time64{nullptr};
std::atomic<dup_fn> next_dup{nullptr};
std::atomic<dup2_fn> next_dup2{nullptr};
std::atomic<dup3_fn> next_dup3{nullptr};
std::atomic<fcntl_fn> next_fcntl{nullptr}, next_fcntl64{nullptr}, next_fcntl_time64{nullptr};
std::atomic<exit_fn> next_exit{nullptr}, next_Exit{nullptr};

// A copy of a descriptor is the same file: it stays emulated (shells open
// a file and move it onto descriptor 1 before writing).
int copied(int from, int to) {
    if (to >= 0 && to != from) {
        auto &t = fd_table();
        t.forget(to);
        if (t.kind(from) != FdKind::none)
            t.track(to, t.kind(from), t.value(from));
    }
    return to;
}

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int sys_openat(int dirfd, const char *path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

enum class Entry { open, open64, openat, openat64, open_2, open64_2, openat_2, openat64_2 };

int pass_open(Entry entry, int dirfd, const char *path, int flags, mode_t mode) {
    switch (entry) {
    case Entry::open:
        if (auto fn = resolved(next_open, "open"))
            return fn(path, flags, mode);
        break;
    case Entry::open64:
        if (auto fn = resolved(next_open64, "open64"))
            return fn(path, flags, mode);
        break;
    case Entry::openat:
        if (auto fn = resolved(next_openat, "openat"))
            return fn(dirfd, path, flags, mode);
        break;
    case Entry::openat64:
        if (auto fn = resolved(next_openat64, "openat64"))
            return fn(dirfd, path, flags, mode);
        break;
    case Entry::open_2:
        if (auto fn = resolved(next_open_2, "__open_2"))
            return fn(path, flags);
        break;
    case Entry::open64_2:
        if (auto fn = resolved(next_open64_2, "__open64_2"))
            return fn(path, flags);
        break;
    case Entry::openat_2:
        if (auto fn = resolved(next_openat_2, "__openat_2"))
            return fn(dirfd, path, flags);
        break;
    case Entry::openat64_2:
        if (auto fn = resolved(next_openat64_2, "__openat64_2"))
            return fn(dirfd, path, flags);
        break;
    }
    return sys_openat(dirfd, path, flags, mode);
}

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Only these paths ever need the settings; checked before anything else so
// that early calls (from the C library or an allocator starting up) stay
// plain.
bool may_be_emulated(const char *path) {
    return path != nullptr && !resolving &&
           (starts_with(path, "/dev/i2c-") || std::strcmp(path, "/etc/issue") == 0 ||
            starts_with(path, "/sys/class/gpio"));
}

int fail(int err) {
    errno = err;
    return -1;
}

int open_issue(int flags) {
    const auto &s = settings();
    int fd = static_cast<int>(
        syscall(SYS_memfd_create, "issue", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0u));
    if (fd < 0)
        return -1;
    const std::string &text = *s.issue;
    if (!real::write_all(fd, text.data(), text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        int err = errno;
        real::close(fd);
        return fail(err);
    }
    return fd;
}

// The board's answer to an open, or false when the path is not its own.
bool emulated_open(const char *path, int flags, mode_t mode, int &result) {
    if (!may_be_emulated(path))
        return false;
    try {
        const auto &s = settings();
        if (path == "/dev/i2c-" + std::to_string(s.bus)) {
            result = bus::open_device(flags);
            return true;
        }
        if (std::strcmp(path, "/etc/issue") == 0) {
            if (s.issue_missing) {
                result = fail(ENOENT);
                return true;
            }
            if (!s.issue)
                return false;
            result = open_issue(flags);
            return true;
        }
        auto target = gpio::redirect(path);
        if (!target)
            return false;
        // sysfs files are never created or truncated by an open
        const int backing_flags = flags & ~(O_CREAT | O_TRUNC | O_EXCL);
        result = real::open(target->path.c_str(), backing_flags, mode);
        if (result >= 0 && target->kind != FdKind::none && (flags & O_ACCMODE) != O_RDONLY)
            fd_table().track(result, target->kind, target->pin);
        return true;
    } catch (const std::bad_alloc &) {
        result = fail(ENOMEM);
    } catch (...) {
        result = fail(EIO);
    }
    return true;
}

int open_entry(Entry entry, int dirfd, const char *path, int flags, mode_t mode) {
    int result = -1;
    if (emulated_open(path, flags, mode, result))
        return result;
    return pass_open(entry, dirfd, path, flags, mode);
}

int ioctl_entry(bool time64, int fd, unsigned long request, void *arg) {
    if (fd_table().kind(fd) == FdKind::bus) {
        try {
            return bus::ioctl(fd, request, arg);
        } catch (...) {
            return fail(EIO);
        }
    }
    if (time64) {
        if (auto fn = resolved(next_ioctl_time64, "__ioctl_time64"))
            return fn(fd, request, arg);
    }
    if (auto fn = resolved(next_ioctl, "ioctl"))
        return fn(fd, request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

void remove_rundir() {
    const auto &s = settings();
    if (s.rundir.empty() || s.rundir_owner != getpid())
        return;
    std::error_code ec;
    std::filesystem::remove_all(s.rundir, ec);
}

[[noreturn]] void exit_entry(std::atomic<exit_fn> &slot, const char *name, int status) {
    try {
        remove_rundir();
    } catch (...) {}
    if (auto fn = resolved(slot, name))
        fn(status);
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

__attribute__((destructor)) void at_exit_of_process() {
    try {
        remove_rundir();
    } catch (...) {}
}

} // namespace

FdTable &fd_table() {
    static FdTable table; // atomics only: nothing to destroy
    return table;
}

const Settings &settings() {
    // Never destroyed: calls may still arrive while the process exits.
    static const Settings *s = [] {
        auto *p = new Settings(settings_from_environment());
        for (const auto &problem : p->problems)
            warn(problem);
        return p;
    }();
    return *s;
}

void warn(std::string_view text) {
    std::string line = "emuboard: ";
    line += text;
    line += '\n';
    real::write_all(2, line.data(), line.size());
}

namespace {

// Copies through a pipe of its own: the kernel (or qemu-user, which lacks
// process_vm_readv) checks the addresses and answers EFAULT instead of the
// program crashing. A page at a time, which a pipe always holds.
bool copy_through_pipe(void *dst, const void *src, std::size_t n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::memcpy(dst, src, n); // no descriptors left to check with
        return true;
    }
    bool ok = true;
    auto *out = static_cast<char *>(dst);
    const auto *in = static_cast<const char *>(src);
    while (ok && n > 0) {
        const std::size_t chunk = std::min<std::size_t>(n, 4096);
        ok = real::write(p[1], in, chunk) == static_cast<ssize_t>(chunk) &&
             real::read(p[0], out, chunk) == static_cast<ssize_t>(chunk);
        in += chunk;
        out += chunk;
        n -= chunk;
    }
    real::close(p[0]);
    real::close(p[1]);
    return ok;
}

} // namespace

bool copy_from_user(void *dst, const void *src, std::size_t n) {
    if (n == 0)
        return true;
    if (src == nullptr)
        return false;
    iovec local{dst, n};
    iovec remote{const_cast<void *>(src), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(n))
        return true;
    if (got >= 0 || errno == EFAULT)
        return false;
    return copy_through_pipe(dst, src, n); // the system refuses it (ENOSYS, EPERM)
}

bool copy_to_user(void *dst, const void *src, std::size_t n) {
    if (n == 0)
        return true;
    if (dst == nullptr)
        return false;
    iovec local{const_cast<void *>(src), n};
    iovec remote{dst, n};
    ssize_t put = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (put == static_cast<ssize_t>(n))
        return true;
    if (put >= 0 || errno == EFAULT)
        return false;
    return copy_through_pipe(dst, src, n);
}

namespace real {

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

} // namespace real

} // namespace emuboard

using emuboard::Entry;

#define EMUBOARD_MODE_ARG(flags)                                                                   \
    mode_t mode = 0;                                                                               \
    if (emuboard::needs_mode(flags)) {                                                             \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));                                      \
        va_end(ap);                                                                                \
    }

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(Entry::open, AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(Entry::open64, AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(Entry::openat, dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(Entry::openat64, dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int __open_2(const char *path, int flags) {
    return emuboard::open_entry(Entry::open_2, AT_FDCWD, path, flags, 0);
}

__attribute__((visibility("default"))) int __open64_2(const char *path, int flags) {
    return emuboard::open_entry(Entry::open64_2, AT_FDCWD, path, flags, 0);
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char *path, int flags) {
    return emuboard::open_entry(Entry::openat_2, dirfd, path, flags, 0);
}

__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char *path, int flags) {
    return emuboard::open_entry(Entry::openat64_2, dirfd, path, flags, 0);
}

__attribute__((visibility("default"))) int close(int fd) {
    emuboard::fd_table().forget(fd);
    return emuboard::real::close(fd);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *buf, size_t count) {
    if (emuboard::fd_table().kind(fd) == emuboard::FdKind::bus) {
        try {
            return emuboard::bus::read(fd, buf, count);
        } catch (...) {
            return emuboard::fail(EIO);
        }
    }
    return emuboard::real::read(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t count) {
    const auto kind = emuboard::fd_table().kind(fd);
    if (kind != emuboard::FdKind::none) {
        try {
            if (kind == emuboard::FdKind::bus)
                return emuboard::bus::write(fd, buf, count);
            return emuboard::gpio::write(kind, emuboard::fd_table().value(fd), buf, count);
        } catch (...) {
            return emuboard::fail(EIO);
        }
    }
    return emuboard::real::write(fd, buf, count);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return emuboard::ioctl_entry(false, fd, request, arg);
}

__attribute__((visibility("default"))) int dup(int fd) {
    auto fn = emuboard::resolved(emuboard::next_dup, "dup");
    int r = fn != nullptr ? fn(fd) : static_cast<int>(syscall(SYS_dup, fd));
    return emuboard::copied(fd, r);
}

__attribute__((visibility("default"))) int dup2(int fd, int to) {
    auto fn = emuboard::resolved(emuboard::next_dup2, "dup2");
    int r = fn != nullptr ? fn(fd, to) : static_cast<int>(syscall(SYS_dup3, fd, to, 0));
    return emuboard::copied(fd, r);
}

__attribute__((visibility("default"))) int dup3(int fd, int to, int flags) {
    auto fn = emuboard::resolved(emuboard::next_dup3, "dup3");
    int r = fn != nullptr ? fn(fd, to, flags) : static_cast<int>(syscall(SYS_dup3, fd, to, flags));
    return emuboard::copied(fd, r);
}

static int fcntl_entry(int width, int fd, int cmd, void *arg) {
    emuboard::fcntl_fn fn = nullptr;
    if (width == 2)
        fn = emuboard::resolved(emuboard::next_fcntl_time64, "__fcntl_time64");
    if (fn == nullptr && width >= 1)
        fn = emuboard::resolved(emuboard::next_fcntl64, "fcntl64");
    if (fn == nullptr)
        fn = emuboard::resolved(emuboard::next_fcntl, "fcntl");
    int r = fn != nullptr ? fn(fd, cmd, arg) : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
        emuboard::copied(fd, r);
    return r;
}

__attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_entry(0, fd, cmd, arg);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_entry(1, fd, cmd, arg);
}

// glibc on 32-bit targets with 64-bit time routes fcntl here.
__attribute__((visibility("default"))) int __fcntl_time64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_entry(2, fd, cmd, arg);
}

// Programs that end with _exit (shells do) skip the destructors: the
// per-run directory goes here.
__attribute__((visibility("default"), noreturn)) void _exit(int status) {
    emuboard::exit_entry(emuboard::next_exit, "_exit", status);
}

__attribute__((visibility("default"), noreturn)) void _Exit(int status) {
    emuboard::exit_entry(emuboard::next_Exit, "_Exit", status);
}

// glibc on 32-bit targets with 64-bit time routes ioctl here.
__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return emuboard::ioctl_entry(true, fd, request, arg);
}

} // extern "C"
