// refclock: the chip as chrony's reference clock. At the chip's second's
// edge, every --interval seconds, one SOCK sample goes to chrony's socket:
// the edge's system time and the chip's second minus it. chrony binds the
// socket; each sample is sent to its path afresh, so that a chrony that
// starts later, or restarts (a new socket at the same path), gets the next
// one. No sample goes out while the chip's time is not valid (OSF), checked
// before and after each edge.
#include "commands.h"
#include "fd_guard.h"
#include "interruption.h"
#include "kernel_clock.h"
#include "sock_sample.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerMs = 1000000;

// One sample to the socket at `to`: 0 or -errno (ENOENT, ECONNREFUSED:
// no chrony behind the path).
int send_sample(int fd, const sockaddr_un &to, const SockBytes &bytes, std::size_t n) {
    const ssize_t sent = ::sendto(fd, bytes.data(), n, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent < 0)
        return -errno;
    return static_cast<std::size_t>(sent) == n ? 0 : -EMSGSIZE;
}

// What the run is doing, so that each change is told once.
enum class State { starting, sending, no_socket, send_failed, invalid, read_failed };

class Reporter {
public:
    explicit Reporter(const char *path) : path_(path) {}
    void enter(State s, int err = 0) {
        if (s == state_ && err == err_)
            return;
        state_ = s;
        err_ = err;
        switch (s) {
        case State::starting:
            break;
        case State::sending:
            say(printf_text("refclock: sending samples to %s\n", path_));
            break;
        case State::no_socket:
            say(printf_text("refclock: waiting for %s (%s): is chronyd running with "
                            "\"refclock SOCK %s\"?\n",
                            path_, std::strerror(err), path_));
            break;
        case State::send_failed:
            Output::note(printf_text("refclock: sending to %s failed: %s", path_,
                                     std::strerror(err)));
            break;
        case State::invalid:
            Output::note(std::string("refclock: no samples: ") + kLostPowerText);
            break;
        case State::read_failed:
            Output::note(printf_text("refclock: reading the chip failed: %s; no samples until "
                                     "it answers",
                                     std::strerror(err)));
            break;
        }
    }

private:
    static void say(const std::string &line) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    const char *path_;
    State state_ = State::starting;
    int err_ = 0;
};

// One measurement: 0 with the sample, or the state that kept it back.
State measure(ClockDevice &d, const InterruptScope &stop, SockSample &sample, int &err) {
    TimeBackend &b = d.backend();
    bool lost = false;
    if ((err = b.lost_power(lost)) < 0)
        return State::read_failed;
    if (lost)
        return State::invalid;
    SecondEdge edge;
    if ((err = b.second_edge(edge, stop.fd())) < 0)
        return State::read_failed;
    if ((err = b.lost_power(lost)) < 0)
        return State::read_failed;
    if (lost)
        return State::invalid;
    KernelClock clock;
    (void)read_kernel_clock(clock); // without it: no leap second announced
    sample = sock_sample_at(edge.seconds, edge.realtime_ns, clock.leap);
    return State::sending;
}

} // namespace

int cmd_refclock(const Options &o, ClockDevice &d, Output &out) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (std::strlen(o.socket) >= sizeof to.sun_path)
        return out.error(printf_text("the socket path is too long (%zu bytes at most)",
                                     sizeof to.sun_path - 1),
                         ENAMETOOLONG, exit_usage);
    std::memcpy(to.sun_path, o.socket, std::strlen(o.socket) + 1);
    const devlayer::FdGuard sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return out.error(printf_text("cannot make a socket: %s", std::strerror(errno)), errno,
                         exit_failed);
    const InterruptScope stop;
    Reporter report(o.socket);
    constexpr SockLayout layout = native_sock_layout();
    std::int64_t due = monotonic_ns();
    while (!stop.requested()) {
        SockSample sample;
        int err = 0;
        const State measured = measure(d, stop, sample, err);
        if (stop.requested())
            break;
        if (measured != State::sending) {
            report.enter(measured, -err);
        } else {
            SockBytes bytes{};
            const std::size_t n = encode_sock_sample(sample, layout, bytes);
            err = send_sample(sock.get(), to, bytes, n);
            if (err == -ENOENT || err == -ECONNREFUSED)
                report.enter(State::no_socket, -err);
            else if (err < 0)
                report.enter(State::send_failed, -err);
            else
                report.enter(State::sending);
        }
        // The next sample an interval after this one was due; after a
        // stall (a suspended system) from now on.
        due += o.interval_ms * kNsPerMs;
        const std::int64_t now = monotonic_ns();
        if (due < now)
            due = now;
        stop.sleep(due - now);
    }
    return exit_done;
}

} // namespace ds3231ctl
