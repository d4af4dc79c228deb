// The sending of chrony's SOCK samples, shared by refclock and keep: a
// datagram socket of its own, each sample sent to the path afresh (chrony
// binds it; one that starts later or restarts, a new socket at the same
// path, gets the next sample), never waiting (a full queue drops the
// sample). What a send found is one of a few states, each told in one line
// when the run enters it.
#pragma once

#include "fd_guard.h"
#include "sock_sample.h"

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ds3231ctl {

enum class SendState {
    sending,     // chrony took the sample
    no_socket,   // nothing at the path, or nobody behind it
    dropping,    // its queue is full: chrony does not read
    send_failed, // another error
};

class SockSender {
public:
    // The socket for `path`: 0, -ENAMETOOLONG for a path that a Unix
    // socket address does not hold, or socket(2)'s -errno.
    int open(const char *path);
    // The sample of an edge: the chip's second `true_seconds` began when
    // the system clock read `realtime_ns`. The leap field is 0: the chip
    // knows no leap seconds, and the kernel's announcement is chrony's own.
    // 0 or -errno (ENOENT, ECONNREFUSED: no chrony behind the path;
    // EAGAIN: its queue is full).
    int send(std::int64_t true_seconds, std::int64_t realtime_ns) const;
    const char *path() const { return path_; }

private:
    std::optional<devlayer::FdGuard> fd_;
    sockaddr_un to_{};
    const char *path_ = "";
};

// Why open() failed (its -errno `err`).
std::string sock_open_failure_text(int err);

// What the send's result `err` (0 or -errno) says.
SendState send_state(int err);

// The line that tells `state` (with the send's `err`, positive), after
// "WHO: ".
std::string send_state_text(const char *who, SendState state, const char *path, int err);

} // namespace ds3231ctl
