/*
 * Puts a text into an anonymous memory file and returns its descriptor, rewound to the start for
 * the reader.
 */
#include "issue.h"

#include "board.h"
#include "real.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace emuboard {

int open_issue(std::string_view text, int flags) {
    int fd = static_cast<int>(
        syscall(SYS_memfd_create, "issue", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0u));
    if (fd < 0)
        return -1;
    if (!real::write_all(fd, text.data(), text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        // Saved before the close, which may overwrite errno.
        int err = errno;
        real::close(fd);
        return fail(err);
    }
    return fd;
}

} // namespace emuboard
