// The chip's advisory lock (ds3231_lock.h): flock(2) on a file named after
// the bus device and the address, which also names its holder in one line,
// "PID SINCE COMMAND".
#include "ds3231_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kMaxAddress = 0x7F;
// How often a wait looks again: a holder that lets go is noticed within it.
constexpr long kRetryNs = 20'000'000;
constexpr long kNsPerMs = 1'000'000;
constexpr int kFileMode = 0644;
// How often, and how far apart, ds3231_lock_holder_of reads a holder line
// that does not name a living process.
constexpr int kHolderLooks = 10;
constexpr long kHolderLookNs = 10'000'000;

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void sleep_ns(long long ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000LL), static_cast<long>(ns % 1'000'000'000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {}
}

// The last component of a device path ("/dev/i2c-1" -> "i2c-1").
const char *device_name(const char *device) {
    const char *slash = std::strrchr(device, '/');
    return slash != nullptr ? slash + 1 : device;
}

// "PID SINCE COMMAND\n" into buf, the command's control characters made
// spaces and cut to what a holder record keeps.
int holder_line(char *buf, size_t size, const char *command) {
    char clean[DS3231_LOCK_COMMAND_SIZE] = {};
    if (command != nullptr) {
        size_t i = 0;
        for (; command[i] != '\0' && i + 1 < sizeof clean; ++i) {
            const auto c = static_cast<unsigned char>(command[i]);
            clean[i] = (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
        }
        clean[i] = '\0';
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int n = std::snprintf(buf, size, "%ld %lld %s\n", static_cast<long>(getpid()),
                                static_cast<long long>(now.tv_sec), clean);
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1);
}

void parse_holder(const char *text, ds3231_lock_holder *holder) {
    long pid = 0;
    long long since = 0;
    int used = 0;
    if (std::sscanf(text, "%ld %lld %n", &pid, &since, &used) < 2)
        return;
    holder->pid = static_cast<int32_t>(pid);
    holder->since = since;
    size_t i = 0;
    for (const char *p = text + used; *p != '\0' && *p != '\n' && i + 1 < sizeof holder->command;
         ++p)
        holder->command[i++] = *p;
    holder->command[i] = '\0';
}

} // namespace

extern "C" {

int ds3231_lock_path(const char *dir, const char *device, unsigned address, char *path,
                     size_t path_size) {
    if (device == nullptr || *device_name(device) == '\0' || address > kMaxAddress ||
        path == nullptr)
        return -EINVAL;
    const char *folder = dir != nullptr ? dir : DS3231_LOCK_DIR;
    const int n = std::snprintf(path, path_size, "%s/ds3231-%s-0x%02x.lock", folder,
                                device_name(device), address);
    if (n < 0)
        return -EINVAL;
    return static_cast<size_t>(n) < path_size ? 0 : -ENAMETOOLONG;
}

int ds3231_lock_acquire(ds3231_lock *lock, const char *dir, const char *device, unsigned address,
                        const char *command, int wait_ms) {
    if (lock == nullptr)
        return -EINVAL;
    if (lock->fd >= 0)
        return -EALREADY;
    char path[DS3231_LOCK_PATH_SIZE];
    int rc = ds3231_lock_path(dir, device, address, path, sizeof path);
    if (rc != 0)
        return rc;
    // Never through a link: the folder may be writable by everyone.
    bool writable = true;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0 && errno == EACCES) {
        // Another user's lock file: lockable all the same, its holder
        // line left as the other user wrote it.
        writable = false;
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0)
        return -errno;
    const long long deadline = monotonic_ns() + static_cast<long long>(wait_ms) * kNsPerMs;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        const int err = errno;
        const long long left = deadline - monotonic_ns();
        if (err != EWOULDBLOCK || (wait_ms >= 0 && left <= 0)) {
            close(fd);
            return -err;
        }
        sleep_ns(wait_ms < 0 || left > kRetryNs ? kRetryNs : left);
    }
    if (writable) {
        char line[DS3231_LOCK_COMMAND_SIZE + 48];
        const int n = holder_line(line, sizeof line, command);
        // The holder line is for messages only: a failure to write it
        // leaves the lock held.
        if (ftruncate(fd, 0) == 0) {
            const ssize_t written = pwrite(fd, line, static_cast<size_t>(n), 0);
            (void)written;
        }
    }
    lock->fd = fd;
    return 0;
}

int ds3231_lock_release(ds3231_lock *lock) {
    if (lock == nullptr || lock->fd < 0)
        return 0;
    const int fd = lock->fd;
    lock->fd = -1;
    // No holder line outlives its holder's lock (a file opened read-only,
    // another user's, keeps its line).
    (void)ftruncate(fd, 0);
    return close(fd) == 0 ? 0 : -errno;
}

int ds3231_lock_holder_of(const char *dir, const char *device, unsigned address,
                          ds3231_lock_holder *holder) {
    if (holder == nullptr)
        return -EINVAL;
    *holder = ds3231_lock_holder{};
    char path[DS3231_LOCK_PATH_SIZE];
    const int rc = ds3231_lock_path(dir, device, address, path, sizeof path);
    if (rc != 0)
        return rc;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? 0 : -errno;
    int held = 0;
    // A new holder writes its line just after it took the lock, and a
    // killed one leaves its line behind: a line that is empty or names a
    // process that is gone is looked at again, a few times.
    for (int look = 0; look < kHolderLooks; ++look) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
            held = 0;
            *holder = ds3231_lock_holder{};
            break;
        }
        if (errno != EWOULDBLOCK) {
            held = -errno;
            break;
        }
        held = 1;
        *holder = ds3231_lock_holder{};
        char text[DS3231_LOCK_COMMAND_SIZE + 48] = {};
        const ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n > 0)
            parse_holder(text, holder);
        if (holder->pid > 0 && (kill(holder->pid, 0) == 0 || errno == EPERM))
            break;
        *holder = ds3231_lock_holder{};
        sleep_ns(kHolderLookNs);
    }
    close(fd);
    return held;
}

} // extern "C"
