// A scoped owner of a file descriptor: closes it when the scope is left, on
// every path. The result of the close is not looked at. Internal to the
// layer: not installed.
#pragma once

#include <unistd.h>

namespace devlayer {

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    ~FdGuard() {
        if (fd_ >= 0)
            (void)::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace devlayer
