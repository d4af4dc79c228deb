// The chip's lock between processes: its file's name, waiting for a holder,
// the holder's record, and a holder that dies.
#include "ds3231_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Exercises the chip's lock on files in throwaway folders and, where a rival is needed, against a
// real second process. holder_child forks a child that takes the lock and reports through a pipe,
// so the parent goes on only once the lock is held; reap then collects that child and its exit
// status. The tests check what acquire, release and holder_of return while the child holds, after
// it lets go and after it is killed. The path test needs neither folder nor child, since it only
// compares computed names.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X's in place, so it needs this writable string; path_ is set
        // only when the folder was made.
        std::string templ = (fs::temp_directory_path() / "ds3231-lock-XXXXXX").string();
        if (mkdtemp(templ.data()) != nullptr)
            path_ = templ;
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        fs::remove_all(path_, ec);
    }
    // A copy's destructor would remove the folder while the other object still used it.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    const char *c_str() const { return path_.c_str(); }
    std::string path() const { return path_; }

private:
    std::string path_;
};

// A child that takes the lock, says so through a pipe, and holds it for
// `hold_ms` (or until killed when negative).
pid_t holder_child(const char *dir, int hold_ms) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        ds3231_lock lock = DS3231_LOCK_RELEASED;
        const int rc =
            ds3231_lock_acquire(&lock, dir, "/dev/i2c-1", 0x68, "drift --duration 600", 0);
        const char byte = rc == 0 ? 'y' : 'n';
        // Sent only after the acquire has returned, so the parent's blocking read doubles as the
        // wait for the lock. The child leaves by _exit throughout, which skips the exit handlers
        // and stdio buffers it inherited from the test program.
        if (write(ready[1], &byte, 1) != 1)
            _exit(3);
        if (rc != 0)
            _exit(2);
        // pause returns after a handled signal, hence the loop around it.
        if (hold_ms < 0)
            for (;;)
                pause();
        // Splits milliseconds into seconds and nanoseconds: 400 gives 0 s and 400,000,000 ns.
        timespec ts{hold_ms / 1000, (hold_ms % 1000) * 1'000'000L};
        nanosleep(&ts, nullptr);
        _exit(ds3231_lock_release(&lock) == 0 ? 0 : 1);
    }
    // While the parent kept its own write end open, a child that died before writing would leave
    // the read below blocked for good instead of at end of file.
    close(ready[1]);
    char byte = 0;
    const bool ok = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
    return ok ? pid : -1;
}

// Returns the raw wait status: 0 means the child exited with code 0, and a child ended by a signal
// gives a nonzero value.
int reap(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST(Lock, FileIsNamedAfterTheDeviceAndTheAddress) {
    struct Case {
        const char *dir, *device;
        unsigned address;
        int rc;
        const char *path;
    } cases[] = {
        {"/run/lock", "/dev/i2c-1", 0x68, 0, "/run/lock/ds3231-i2c-1-0x68.lock"},
        {nullptr, "/dev/rtc0", 0x68, 0, DS3231_LOCK_DIR "/ds3231-rtc0-0x68.lock"},
        {"/tmp/x", "i2c-12", 0x57, 0, "/tmp/x/ds3231-i2c-12-0x57.lock"},
        {"/tmp/x", "/dev/", 0x68, -EINVAL, ""},
        {"/tmp/x", "/dev/i2c-1", 0x80, -EINVAL, ""},
    };
    for (const Case &c : cases) {
        char path[DS3231_LOCK_PATH_SIZE] = {};
        EXPECT_EQ(ds3231_lock_path(c.dir, c.device, c.address, path, sizeof path), c.rc)
            << c.device;
        if (c.rc == 0) {
            EXPECT_STREQ(path, c.path);
        }
    }
    // The full path takes 32 characters and a terminator, so 16 bytes cannot hold it.
    char small[16];
    EXPECT_EQ(ds3231_lock_path("/run/lock", "/dev/i2c-1", 0x68, small, sizeof small),
              -ENAMETOOLONG);
}

TEST(Lock, AHolderKeepsOthersOutAndIsNamedUntilItLetsGo) {
    Folder dir;
    // The checks up to the refused acquire must run within these 400 ms, while the child still
    // holds the lock.
    const pid_t child = holder_child(dir.c_str(), 400);
    ASSERT_GT(child, 0);

    ds3231_lock_holder holder{};
    ASSERT_EQ(ds3231_lock_holder_of(dir.c_str(), "/dev/i2c-1", 0x68, &holder), 1);
    EXPECT_EQ(holder.pid, child);
    EXPECT_STREQ(holder.command, "drift --duration 600");
    EXPECT_NEAR(static_cast<double>(holder.since), static_cast<double>(time(nullptr)), 5.0);

    ds3231_lock lock = DS3231_LOCK_RELEASED;
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-1", 0x68, "set", 0), -EWOULDBLOCK);
    // A refused acquire leaves the object released, so the same one can be used again below.
    EXPECT_EQ(lock.fd, -1);
    // Another chip's lock is free all the while.
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-2", 0x68, "set", 0), 0);
    EXPECT_EQ(ds3231_lock_release(&lock), 0);

    // A wait that outlasts the holder gets the lock.
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-1", 0x68, "set\nnow", 10000), 0);
    // The object already holds the lock, so this is refused as such and the lock stays held, as
    // the next check shows.
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-1", 0x68, "set", 0), -EALREADY);
    EXPECT_EQ(ds3231_lock_holder_of(dir.c_str(), "/dev/i2c-1", 0x68, &holder), 1);
    EXPECT_EQ(holder.pid, getpid());
    EXPECT_STREQ(holder.command, "set now"); // control characters never reach the record
    EXPECT_EQ(ds3231_lock_release(&lock), 0);
    EXPECT_EQ(ds3231_lock_release(&lock), 0);
    // holder still carries this process's pid from the call above, so the 0 below shows that the
    // record is cleared when nobody holds the lock.
    EXPECT_EQ(ds3231_lock_holder_of(dir.c_str(), "/dev/i2c-1", 0x68, &holder), 0);
    EXPECT_EQ(holder.pid, 0);
    // Status 0 also proves that the child's own release succeeded.
    EXPECT_EQ(reap(child), 0);
}

TEST(Lock, AWaitEndsAtItsLimitWhileTheHolderStays) {
    Folder dir;
    const pid_t child = holder_child(dir.c_str(), -1);
    ASSERT_GT(child, 0);
    ds3231_lock lock = DS3231_LOCK_RELEASED;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-1", 0x68, "set", 300),
              -EWOULDBLOCK);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(20)); // a hang, not a bound on scheduling

    // Killed, the holder leaves the lock free.
    kill(child, SIGKILL);
    // kill only sends the signal; waitpid returns once the child is gone and its descriptors are
    // closed, which is what drops its lock.
    reap(child);
    ds3231_lock_holder holder{};
    EXPECT_EQ(ds3231_lock_holder_of(dir.c_str(), "/dev/i2c-1", 0x68, &holder), 0);
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-1", 0x68, "set", 0), 0);
    ds3231_lock_release(&lock);
}

// A killed holder leaves its line behind; the next holder, one that writes
// none (flock(1) on the file), is never taken for it.
TEST(Lock, AStaleHolderLineIsNeverTakenForTheHoldersName) {
    Folder dir;
    const pid_t child = holder_child(dir.c_str(), -1);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    reap(child);
    char path[DS3231_LOCK_PATH_SIZE];
    ASSERT_EQ(ds3231_lock_path(dir.c_str(), "/dev/i2c-1", 0x68, path, sizeof path), 0);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An flock belongs to the open file description, not to the process, so a lock taken here
    // counts as held for a check that opens the file anew.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ds3231_lock_holder holder{};
    // Held, but by nobody known: the result is 1 while pid stays 0 and the command empty.
    EXPECT_EQ(ds3231_lock_holder_of(dir.c_str(), "/dev/i2c-1", 0x68, &holder), 1);
    EXPECT_EQ(holder.pid, 0) << "the killed holder " << child << " named";
    EXPECT_STREQ(holder.command, "");
    close(fd);
}

TEST(Lock, AFolderThatCannotServeIsAnErrorAndALinkIsNeverFollowed) {
    Folder dir;
    ds3231_lock lock = DS3231_LOCK_RELEASED;
    const std::string missing = dir.path() + "/missing";
    // The lock's folder is not created on demand.
    EXPECT_EQ(ds3231_lock_acquire(&lock, missing.c_str(), "/dev/i2c-1", 0x68, "set", 0), -ENOENT);

    // A link planted where the lock file goes (the folder may be writable
    // by everyone) is refused, and its target is left as it was.
    const std::string target = dir.path() + "/precious";
    {
        FILE *f = fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep me\n", f);
        fclose(f);
    }
    char path[DS3231_LOCK_PATH_SIZE];
    ASSERT_EQ(ds3231_lock_path(dir.c_str(), "/dev/i2c-1", 0x68, path, sizeof path), 0);
    ASSERT_EQ(symlink(target.c_str(), path), 0);
    EXPECT_EQ(ds3231_lock_acquire(&lock, dir.c_str(), "/dev/i2c-1", 0x68, "set", 0), -ELOOP);
    EXPECT_EQ(lock.fd, -1);
    // "keep me" and its newline make 8 bytes; truncating the target or appending a record to it
    // would change the size.
    EXPECT_EQ(fs::file_size(target), 8U);
}

} // namespace
