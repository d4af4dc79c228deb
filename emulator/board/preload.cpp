// The emulated board as an LD_PRELOAD library: the interposed entry points.
// The file calls of the program under test are looked at here, and those on
// the I2C bus device, /etc/issue and /sys/class/gpio are answered by the
// board. Everything else goes to the C library untouched.

// The interposed names must be the plain ones, whatever the build asks for.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "adapters.h"
#include "board.h"
#include "bus.h"
#include "fd_table.h"
#include "gpio.h"
#include "gpio_cdev.h"
#include "issue.h"
#include "kernel_rtc.h"
#include "real.h"
#include "rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace emuboard {

namespace {

using real::FcntlEntry;
using real::OpenEntry;

// A copy of a descriptor is the same file: it stays emulated (shells open
// a file and move it onto descriptor 1 before writing).
int copied(int from, int to) {
    // A failed call arrives here as -1 and goes back unchanged, with errno as the C library set
    // it. dup2(5, 5) is left alone too: forgetting 5 as the target would wipe the entry that is
    // about to be read as the source.
    if (to >= 0 && to != from) {
        auto &t = fd_table();
        // The old entry of `to` goes even when `from` is a plain file. Otherwise a plain file
        // moved onto a number that once held the bus would still be answered as the bus.
        t.forget(to);
        const FdKind kind = t.kind(from);
        if (kind == FdKind::bus || kind == FdKind::rtc || kind == FdKind::timer ||
            is_gpio(kind)) // board_own stays its own
            t.track(to, kind, t.value(from));
    }
    return to;
}

// O_TMPFILE includes the O_DIRECTORY bit on Linux, so the whole mask is compared. Testing for any
// common bit would make a plain O_DIRECTORY open look as if it carried a mode argument.
bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Only these paths ever need the settings; checked before anything else so
// that early calls (from the C library or an allocator starting up) stay
// plain.
bool may_be_emulated(const char *path) {
    // A match here only means that the settings are worth consulting; emulated_open may still
    // decline the path. A null path is left for the C library to answer.
    return path != nullptr && !real::resolving() &&
           (starts_with(path, "/dev/i2c-") || std::strcmp(path, "/etc/issue") == 0 ||
            starts_with(path, "/sys/class/gpio") || starts_with(path, "/dev/gpiochip") ||
            starts_with(path, "/sys/bus/gpio/") || starts_with(path, "/dev/rtc") ||
            starts_with(path, "/sys/bus/i2c/devices/") || starts_with(path, "/sys/class/rtc/") ||
            starts_with(path, "/sys/class/i2c-"));
}

// The board's answer to an open, or false when the path is not its own.
bool emulated_open(const char *path, int flags, mode_t mode, int &result) {
    // On false the caller ignores `result` and makes the real call. On true `result` is final, a
    // descriptor or -1 with errno set.
    if (!may_be_emulated(path))
        return false;
    // The callers are C entry points of the program under test, so no exception may leave them;
    // each one becomes an errno value instead.
    try {
        const auto &s = settings();
        // The first owner that recognises the path wins, so the order of these checks matters
        // where prefixes overlap, as they do under /sys/bus.
        if (auto index = adapters::bus_index(path)) {
            result = bus::open_device(*index, flags);
            return true;
        }
        if (auto target = adapters::redirect(path)) {
            result = adapters::open(*target, flags);
            return true;
        }
        // Without the kernel driver setting an RTC path is not claimed here and falls on to the
        // checks below.
        if (s.kernel_driver && kernel_rtc::owns(path)) {
            result = kernel_rtc::open(path, flags);
            return true;
        }
        if (std::strcmp(path, "/etc/issue") == 0) {
            // Three cases: set as missing, the open fails with ENOENT; no text configured, the
            // machine's real file is opened; otherwise the configured text is served.
            if (s.issue_missing) {
                result = fail(ENOENT);
                return true;
            }
            if (!s.issue)
                return false;
            result = open_issue(*s.issue, flags);
            return true;
        }
        if (cdev::open(path, flags, result))
            return true;
        if (cdev::is_device_file(path)) {
            result = cdev::open_device_file(flags);
            return true;
        }
        auto target = gpio::redirect(path);
        if (!target)
            return false;
        result = gpio::open(*target, flags, mode);
        return true;
    } catch (const std::bad_alloc &) {
        result = fail(ENOMEM);
    } catch (...) {
        result = fail(EIO);
    }
    // Reached only after an exception. The path still counts as the board's, so a failure inside
    // the emulation never falls back to opening the real device.
    return true;
}

// The emulated paths are all absolute, and openat ignores `dirfd` for those, so the board needs
// the path alone. `entry` and `dirfd` matter only to the real call, which goes out under the same
// name the program used.
int open_entry(OpenEntry entry, int dirfd, const char *path, int flags, mode_t mode) {
    int result = -1;
    if (emulated_open(path, flags, mode, result))
        return result;
    return real::open_as(entry, dirfd, path, flags, mode);
}

// The descriptor's tracked kind picks the handler, with the GPIO character device asked after the
// bus and the RTC. `time64` serves only the fall-through to the C library.
int ioctl_entry(bool time64, int fd, unsigned long request, void *arg) {
    const FdKind kind = fd_table().kind(fd);
    if (kind == FdKind::bus || kind == FdKind::rtc) {
        try {
            return kind == FdKind::bus ? bus::ioctl(fd, request, arg)
                                       : kernel_rtc::ioctl(fd, request, arg);
        } catch (...) {
            return fail(EIO);
        }
    }
    if (cdev::owns(fd)) {
        try {
            return cdev::ioctl(fd, request, arg);
        } catch (...) {
            return fail(EIO);
        }
    }
    return real::ioctl(time64, fd, request, arg);
}

int fcntl_entry(FcntlEntry entry, int fd, int cmd, void *arg) {
    // The real call comes first because the number of the copy is known only from its result. For
    // commands other than the two duplicating ones the table stays as it is.
    int r = real::fcntl(entry, fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
        copied(fd, r);
    return r;
}

// Streams on the adapters' sysfs files (i2cdetect -l reads their names so)
// are streams on the board's files; every other stream is the C library's.
FILE *fopen_entry(bool large, const char *path, const char *mode) {
    // glibc's fopen opens its file by an internal call that does not pass through the interposed
    // open, so streams need this check of their own.
    if (may_be_emulated(path) && mode != nullptr) {
        try {
            if (auto target = adapters::redirect(path)) {
                // For example "re" gives O_RDONLY with O_CLOEXEC, and "w" gives O_WRONLY. The `e`
                // has to be applied here because fdopen ignores it.
                const bool reading = mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
                const int fd = adapters::open(
                    *target, (reading ? O_RDONLY : O_WRONLY) |
                                 (std::strchr(mode, 'e') != nullptr ? O_CLOEXEC : 0));
                if (fd < 0)
                    return nullptr;
                // On success the stream owns the descriptor and fclose closes it. On failure it is
                // still ours to close, and errno is kept across that close so that the caller sees
                // fdopen's reason.
                FILE *f = ::fdopen(fd, mode);
                if (f == nullptr) {
                    const int err = errno;
                    real::close(fd);
                    errno = err;
                }
                return f;
            }
        } catch (...) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return real::fopen(large, path, mode);
}

// Whatever the cleanup throws is dropped: the process must still end, with the status the program
// gave.
[[noreturn]] void exit_entry(bool upper, int status) {
    try {
        remove_rundir();
    } catch (...) {}
    real::exit(upper, status);
}

} // namespace

} // namespace emuboard

// The mode is read only when the flags say the caller passed one, since fetching an absent
// variadic argument is undefined. It is fetched as unsigned int because narrower types are
// promoted in a variadic call. The macro declares `mode` in the function body, so it must stand
// there as a statement of its own, once.
#define EMUBOARD_MODE_ARG(flags)                                                                   \
    mode_t mode = 0;                                                                               \
    if (emuboard::needs_mode(flags)) {                                                             \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));                                      \
        va_end(ap);                                                                                \
    }

// The argument is taken as a pointer-sized value whatever the request. An integer, such as the
// lowest number F_DUPFD may return, travels in `arg` to the real call.
#define EMUBOARD_POINTER_ARG(last)                                                                 \
    va_list ap;                                                                                    \
    va_start(ap, last);                                                                            \
    void *arg = va_arg(ap, void *);                                                                \
    va_end(ap);

extern "C" {

using emuboard::real::FcntlEntry;
using emuboard::real::OpenEntry;

// Default visibility exports the name even from a build that hides symbols; without it the
// program's calls would not bind to this library.
__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(OpenEntry::open, AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(OpenEntry::open64, AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(OpenEntry::openat, dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char *path, int flags, ...) {
    EMUBOARD_MODE_ARG(flags)
    return emuboard::open_entry(OpenEntry::openat64, dirfd, path, flags, mode);
}

// Fortified glibc headers call the `_2` names for opens without a mode argument, so there is none
// to fetch and 0 is passed.
__attribute__((visibility("default"))) int __open_2(const char *path, int flags) {
    return emuboard::open_entry(OpenEntry::open_2, AT_FDCWD, path, flags, 0);
}

__attribute__((visibility("default"))) int __open64_2(const char *path, int flags) {
    return emuboard::open_entry(OpenEntry::open64_2, AT_FDCWD, path, flags, 0);
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char *path, int flags) {
    return emuboard::open_entry(OpenEntry::openat_2, dirfd, path, flags, 0);
}

__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char *path, int flags) {
    return emuboard::open_entry(OpenEntry::openat64_2, dirfd, path, flags, 0);
}

__attribute__((visibility("default"))) int close(int fd) {
    // The entry must go before the real close. Once the number is free another thread may be given
    // it by an open, and a late forget would erase that new file's entry.
    emuboard::fd_table().forget(fd);
    try {
        // An exception here is swallowed so that the descriptor is closed in any case.
        emuboard::cdev::closing(fd);
    } catch (...) {}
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
    // Unlike write, this has no branch for the sysfs GPIO kinds; unless cdev claims the
    // descriptor, their reads go to the open file itself.
    if (emuboard::cdev::owns(fd)) {
        try {
            return emuboard::cdev::read(fd, buf, count);
        } catch (...) {
            return emuboard::fail(EIO);
        }
    }
    return emuboard::real::read(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t count) {
    // The kind is looked up once, so the test and the handler chosen by it agree even if another
    // thread changes the table in between.
    const auto kind = emuboard::fd_table().kind(fd);
    if (kind == emuboard::FdKind::bus || emuboard::is_gpio(kind)) {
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
    EMUBOARD_POINTER_ARG(request)
    return emuboard::ioctl_entry(false, fd, request, arg);
}

// glibc on 32-bit targets with 64-bit time routes ioctl here.
__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...) {
    EMUBOARD_POINTER_ARG(request)
    return emuboard::ioctl_entry(true, fd, request, arg);
}

__attribute__((visibility("default"))) int dup(int fd) {
    return emuboard::copied(fd, emuboard::real::dup(fd));
}

__attribute__((visibility("default"))) int dup2(int fd, int to) {
    return emuboard::copied(fd, emuboard::real::dup2(fd, to));
}

// Linux refuses equal numbers here with EINVAL, where dup2 accepts them; the resulting -1 leaves
// the table untouched.
__attribute__((visibility("default"))) int dup3(int fd, int to, int flags) {
    return emuboard::copied(fd, emuboard::real::dup3(fd, to, flags));
}

__attribute__((visibility("default"))) int fcntl(int fd, int cmd, ...) {
    EMUBOARD_POINTER_ARG(cmd)
    return emuboard::fcntl_entry(FcntlEntry::fcntl, fd, cmd, arg);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int cmd, ...) {
    EMUBOARD_POINTER_ARG(cmd)
    return emuboard::fcntl_entry(FcntlEntry::fcntl64, fd, cmd, arg);
}

// glibc on 32-bit targets with 64-bit time routes fcntl here.
__attribute__((visibility("default"))) int __fcntl_time64(int fd, int cmd, ...) {
    EMUBOARD_POINTER_ARG(cmd)
    return emuboard::fcntl_entry(FcntlEntry::fcntl_time64, fd, cmd, arg);
}

// Listing /sys/class/gpio lists the backing directory.
__attribute__((visibility("default"))) DIR *opendir(const char *path) {
    // The redirected directory is opened for real, so readdir and closedir work on an ordinary
    // stream and need no entry points here.
    if (emuboard::may_be_emulated(path)) {
        try {
            if (auto target = emuboard::gpio::redirect(path))
                return emuboard::real::opendir(target->path.c_str());
            if (auto target = emuboard::adapters::redirect(path))
                return emuboard::real::opendir(target->c_str());
        } catch (...) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return emuboard::real::opendir(path);
}

__attribute__((visibility("default"))) FILE *fopen(const char *path, const char *mode) {
    return emuboard::fopen_entry(false, path, mode);
}

__attribute__((visibility("default"))) FILE *fopen64(const char *path, const char *mode) {
    return emuboard::fopen_entry(true, path, mode);
}

// Programs that end with _exit (shells do) skip the destructors: the
// per-run directory goes here.
__attribute__((visibility("default"), noreturn)) void _exit(int status) {
    emuboard::exit_entry(false, status);
}

__attribute__((visibility("default"), noreturn)) void _Exit(int status) {
    emuboard::exit_entry(true, status);
}

} // extern "C"
