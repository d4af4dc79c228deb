#include "own_file.h"

#include "fd_table.h"
#include "real.h"
#include "user_memory.h"

#include <fcntl.h>

#include <cerrno>

namespace emuboard {

namespace {

// Programs rarely have this many files open; the board's own stay above.
constexpr int kFirstOwnFd = 512;

} // namespace

int OwnFile::get(const std::string &path, int flags) {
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
    int fd = real::open(path.c_str(), flags | O_CLOEXEC, 0644);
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
