#include "fd_table.h"

#include "real.h"

#include <fcntl.h>

#include <cerrno>

namespace emuboard {

FdTable &fd_table() {
    static FdTable table; // atomics only: nothing to destroy
    return table;
}

int open_placeholder(int flags) {
    const int fd = real::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return -1;
    if (!FdTable::in_range(fd)) {
        real::close(fd);
        // Set after the close, which could change errno itself.
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int open_emulated(FdKind kind, int flags) {
    const int fd = open_placeholder(flags);
    if (fd >= 0)
        fd_table().track(fd, kind, 0);
    return fd;
}

} // namespace emuboard
