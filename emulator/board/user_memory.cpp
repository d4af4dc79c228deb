#include "user_memory.h"

#include "real.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emuboard {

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

} // namespace emuboard
