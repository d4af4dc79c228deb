/*
 * One program at a time on a chip: an advisory lock per bus device and
 * address, a file in a lock folder (DS3231_LOCK_DIR, /run/lock) locked with
 * flock(2). Programs that write the chip, hold its INT/SQW line or measure
 * it over time take it; single reads need none. The kernel releases it when
 * the holder's last descriptor closes, so a killed program never leaves it
 * held. The file also names its holder (pid, start, command), for the
 * message of a program that finds it held.
 *
 * The lock file of bus device /dev/i2c-1, address 0x68:
 * DIR/ds3231-i2c-1-0x68.lock. Other software can take the same lock with
 * flock(1): flock /run/lock/ds3231-i2c-1-0x68.lock COMMAND.
 *
 * Caller-owned structs, no heap, no state in the library. Every call
 * returns 0 or a negative errno value; nothing is printed.
 */
#ifndef DS3231_LOCK_H
#define DS3231_LOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder of the lock files when a call is given NULL. */
#define DS3231_LOCK_DIR "/run/lock"
/* Room for a lock file's path: the folder, the name, the terminator. */
#define DS3231_LOCK_PATH_SIZE 4096
/* Room for the holder's command as the lock file keeps it. */
#define DS3231_LOCK_COMMAND_SIZE 128

typedef struct ds3231_lock {
    int fd; /* the locked file; -1: not held */
} ds3231_lock;

/* A lock not held: ds3231_lock lock = DS3231_LOCK_RELEASED; */
#define DS3231_LOCK_RELEASED                                                                       \
    { -1 }

typedef struct ds3231_lock_holder {
    int32_t pid;                            /* 0: not known */
    int64_t since;                          /* seconds since the epoch; 0: not known */
    char command[DS3231_LOCK_COMMAND_SIZE]; /* "" when not known */
} ds3231_lock_holder;

/* Writes the lock file's path for `device` (a path such as /dev/i2c-1 or
 * /dev/rtc0, of which the last component names the file) and `address`
 * into `path` (DS3231_LOCK_PATH_SIZE bytes are always enough). `dir` NULL:
 * DS3231_LOCK_DIR. 0; -EINVAL for an empty device or an address above
 * 0x7F, -ENAMETOOLONG when `path_size` is too small. */
int ds3231_lock_path(const char *dir, const char *device, unsigned address, char *path,
                     size_t path_size);

/* Takes the lock of `device` and `address` in `dir` (NULL: DS3231_LOCK_DIR),
 * creating its file when missing, and names `command` (may be NULL) and
 * this process as its holder. Waits up to `wait_ms` milliseconds for
 * another holder to let go (0: not at all; negative: without limit). 0 and
 * lock->fd set; -EWOULDBLOCK when another holds it after the wait,
 * -ENOENT or -EACCES when the folder is missing or not ours to use, other
 * errors of open(2); lock->fd is -1 on failure. A lock already held by
 * `lock` gives -EALREADY. */
int ds3231_lock_acquire(ds3231_lock *lock, const char *dir, const char *device, unsigned address,
                        const char *command, int wait_ms);

/* Lets go of a held lock; a released one is left as it is. 0, or the
 * error of close(2) (the lock is released all the same). */
int ds3231_lock_release(ds3231_lock *lock);

/* Whether another holds the lock of `device` and `address` in `dir` (NULL:
 * DS3231_LOCK_DIR) now: 1 and `holder` filled with what its file says (zero
 * when it names no living process: a holder that has just taken the lock,
 * or another user's), 0
 * when nobody holds it (also when its file does not exist; `holder` then
 * zeroed), or a negative errno when it cannot be told. The lock is never
 * taken for longer than the look. */
int ds3231_lock_holder_of(const char *dir, const char *device, unsigned address,
                          ds3231_lock_holder *holder);

#ifdef __cplusplus
}
#endif

#endif /* DS3231_LOCK_H */
