/*
 * Sends each sample as one datagram to a Unix socket path and turns the result into a state and a
 * line of text. open() must succeed before send(): it stores the address and makes an unconnected
 * socket, and send() names that address in every call, so a listener can come and go without a
 * reopen. Failures leave open() and send() as negative errno values, which send_state() expects,
 * while send_state_text() takes the positive number.
 */
#include "sock_sender.h"

#include "output.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ds3231ctl {

int SockSender::open(const char *path) {
    const std::size_t n = std::strlen(path);
    // A length equal to the array is refused too, because the terminating zero needs a byte: a
    // 108-byte sun_path holds 107 characters. The check comes first, so a refusal leaves an
    // earlier address and socket as they were.
    if (n >= sizeof to_.sun_path)
        return -ENAMETOOLONG;
    to_ = sockaddr_un{};
    to_.sun_family = AF_UNIX;
    std::memcpy(to_.sun_path, path, n + 1);
    // Only the pointer is kept, so the caller's string must outlive the use of path(); send()
    // works from the copy in to_.
    path_ = path;
    fd_.emplace(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_->valid()) {
        // Taken before reset(), whose cleanup may change errno. The emptied fd_ then makes send()
        // return -EBADF.
        const int err = errno;
        fd_.reset();
        return -err;
    }
    return 0;
}

int SockSender::send(std::int64_t true_seconds, std::int64_t realtime_ns) const {
    if (!fd_)
        return -EBADF;
    SockBytes bytes{};
    const std::size_t n = encode_sock_sample(sock_sample_at(true_seconds, realtime_ns, Leap::none),
                                             native_sock_layout(), bytes);
    // MSG_DONTWAIT turns a full queue into EAGAIN instead of a wait, and MSG_NOSIGNAL keeps a
    // broken peer an error instead of a SIGPIPE.
    const ssize_t sent = ::sendto(fd_->get(), bytes.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
    if (sent < 0)
        return -errno;
    return static_cast<std::size_t>(sent) == n ? 0 : -EMSGSIZE;
}

std::string sock_open_failure_text(int err) {
    if (err == -ENAMETOOLONG)
        return printf_text("the socket path is too long (%zu bytes at most)",
                           sizeof(sockaddr_un::sun_path) - 1);
    return printf_text("cannot make a socket: %s", std::strerror(-err));
}

SendState send_state(int err) {
    return err == -ENOENT || err == -ECONNREFUSED ? SendState::no_socket
           : err == -EAGAIN                       ? SendState::dropping
           : err < 0                              ? SendState::send_failed
                                                  : SendState::sending;
}

std::string send_state_text(const char *who, SendState state, const char *path, int err) {
    switch (state) {
    case SendState::sending:
        return printf_text("%s: sending samples to %s", who, path);
    case SendState::no_socket:
        return printf_text("%s: waiting for %s (%s): is chronyd running with \"refclock SOCK "
                           "%s\"?",
                           who, path, std::strerror(err), path);
    case SendState::dropping:
        return printf_text("%s: chronyd does not read %s (its queue is full): samples are "
                           "dropped until it does; is it stopped or hung?",
                           who, path);
    case SendState::send_failed:
        break;
    }
    return printf_text("%s: sending to %s failed: %s", who, path, std::strerror(err));
}

} // namespace ds3231ctl
