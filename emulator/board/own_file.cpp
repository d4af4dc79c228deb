#include "own_file.h"

#include "fd_table.h"
#include "real.h"
#include "user_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace emuboard {

namespace {

// Programs rarely have this many files open; the board's own stay above.
constexpr int kFirstOwnFd = 512;

// The kernel's protected_symlinks rule for a link in the directory `dir`.
bool may_follow(const struct stat &dir, const struct stat &link) {
    const bool sticky_world_writable = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !sticky_world_writable || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// `name` in the directory `dirfd` opened with `flags`, a link there
// followed only where may_follow allows it. A link that sits there now is
// judged before it is opened; one put there after that is not followed
// (O_NOFOLLOW). In a sticky directory only a link's owner, trusted here, can
// replace it in between.
int open_in(int dirfd, const char *name, int flags, mode_t mode, bool *refused_link) {
    struct stat d {};
    struct stat l {};
    if (fstatat(dirfd, name, &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(l.st_mode))
        return real::open_as(real::OpenEntry::openat, dirfd, name, flags | O_NOFOLLOW, mode);
    if (fstat(dirfd, &d) == 0 && may_follow(d, l))
        return real::open_as(real::OpenEntry::openat, dirfd, name, flags, mode);
    if (refused_link != nullptr)
        *refused_link = true;
    errno = EACCES;
    return -1;
}

} // namespace

int open_unplanted(const std::string &path, int flags, mode_t mode, bool *refused_link) {
    if (refused_link != nullptr)
        *refused_link = false;
    flags |= O_CLOEXEC;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (names.empty() || (flags & O_NOFOLLOW) != 0)
        return real::open(path.c_str(), flags, mode);
    // Walked one name at a time, each directory through the one before, so
    // that every link on the way is judged where it sits. An absolute path
    // starts at its first folder, named whole: the root folder is never
    // world-writable, so a link there is followed anyway, and qemu-user,
    // which maps an absolute name into its sysroot when the name is there,
    // would give its sysroot for "/" itself.
    std::size_t first = 0;
    int dirfd = -1;
    if (path[0] != '/')
        dirfd = real::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    else if (names.size() == 1)
        return real::open(path.c_str(), flags, mode);
    else {
        dirfd = real::open(("/" + names[0]).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        first = 1;
    }
    for (std::size_t i = first; dirfd >= 0 && i + 1 < names.size(); ++i) {
        const int next =
            open_in(dirfd, names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, refused_link);
        const int err = errno;
        real::close(dirfd);
        errno = err;
        dirfd = next;
    }
    if (dirfd < 0)
        return -1;
    const int fd = open_in(dirfd, names.back().c_str(), flags, mode, refused_link);
    const int err = errno;
    real::close(dirfd);
    errno = err;
    return fd;
}

int OwnFile::get(const std::string &path, int flags, bool *refused_link) {
    auto &table = fd_table();
    if (fd_ >= 0 && table.kind(fd_) != FdKind::board_own)
        fd_ = -1; // the program closed it, or put another file there
    if (fd_ >= 0 && per_process_ && pid_ != self_pid()) {
        table.forget(fd_);
        real::close(fd_); // the parent's, inherited across fork
        fd_ = -1;
    }
    if (fd_ >= 0)
        return fd_;
    int fd = open_unplanted(path, flags, 0644, refused_link);
    if (fd < 0)
        return -1;
    if (fd < kFirstOwnFd) {
        const int high = real::dup_above(fd, kFirstOwnFd);
        if (high >= 0) {
            real::close(fd);
            fd = high;
        }
    }
    if (!FdTable::in_range(fd)) {
        real::close(fd);
        errno = EMFILE;
        return -1;
    }
    table.track(fd, FdKind::board_own, 0);
    fd_ = fd;
    pid_ = self_pid();
    ++generation_;
    return fd_;
}

} // namespace emuboard
