// refclock: the chip as chrony's reference clock. One SOCK sample goes to
// chrony's socket per falling edge of the square wave (--sqw-line), or
// else per --interval seconds at the seconds register's edge: the edge's
// system time and the chip's second minus it. chrony binds the socket;
// each sample is sent to its path afresh, so that a chrony that starts
// later, or restarts (a new socket at the same path), gets the next one.
// No sample goes out while the chip's time is not valid (OSF) or, through
// the line, while INT/SQW is not at 1 Hz: both are read after each edge.
// A send never blocks: while chrony does not read its socket (the queue is
// full) the samples are dropped. The leap field is always 0: the chip knows
// no leap seconds, and the kernel's announcement is chrony's own. Each
// change of what the run does is one line on standard error.
#include "commands.h"
#include "edge_source.h"
#include "fd_guard.h"
#include "interruption.h"
#include "sock_sample.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerMs = 1000000;

// One sample to the socket at `to`, without waiting: 0 or -errno (ENOENT,
// ECONNREFUSED: no chrony behind the path; EAGAIN: its queue is full).
int send_sample(int fd, const sockaddr_un &to, const SockBytes &bytes, std::size_t n) {
    const ssize_t sent = ::sendto(fd, bytes.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent < 0)
        return -errno;
    return static_cast<std::size_t>(sent) == n ? 0 : -EMSGSIZE;
}

// What the run is doing, so that each change is told once.
enum class State {
    starting,
    sending,
    no_socket,
    dropping,
    send_failed,
    invalid,
    read_failed,
    control_changed,
};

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
            Output::note(printf_text("refclock: sending samples to %s", path_));
            break;
        case State::no_socket:
            Output::note(printf_text("refclock: waiting for %s (%s): is chronyd running with "
                                     "\"refclock SOCK %s\"?",
                                     path_, std::strerror(err), path_));
            break;
        case State::dropping:
            Output::note(printf_text("refclock: chronyd does not read %s (its queue is full): "
                                     "samples are dropped until it does; is it stopped or hung?",
                                     path_));
            break;
        case State::send_failed:
            Output::note(
                printf_text("refclock: sending to %s failed: %s", path_, std::strerror(err)));
            break;
        case State::invalid:
            Output::note(std::string("refclock: no samples: ") + kLostPowerText);
            break;
        case State::control_changed:
            Output::note("refclock: no samples: INT/SQW no longer gives the 1 Hz square wave "
                         "(INTCN or the rate was changed); ds3231ctl sqw 1hz gives it back");
            break;
        case State::read_failed:
            Output::note(printf_text("refclock: reading the chip failed: %s; no samples until "
                                     "it answers",
                                     std::strerror(err)));
            break;
        }
    }

private:
    const char *path_;
    State state_ = State::starting;
    int err_ = 0;
};

// Whether the chip may give a sample now: its time valid, and with the
// square wave as the source, INT/SQW still at 1 Hz.
State check_chip(ClockDevice &d, const EdgeSource &edges, int &err) {
    bool lost = false;
    if ((err = d.backend().lost_power(lost)) < 0)
        return State::read_failed;
    if (lost)
        return State::invalid;
    if (edges.through_line() && d.chip() != nullptr) {
        uint8_t control = 0;
        if ((err = ds3231_read_control(d.chip(), &control)) < 0)
            return State::read_failed;
        if ((control & DS3231_CONTROL_INTCN) != 0 ||
            (control & DS3231_RATE_MASK) != DS3231_RATE_1HZ)
            return State::control_changed;
    }
    return State::sending;
}

} // namespace

int cmd_refclock(const Options &o, ClockDevice &d, Output &out) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (std::strlen(o.socket) >= sizeof to.sun_path)
        return out.error(
            printf_text("the socket path is too long (%zu bytes at most)", sizeof to.sun_path - 1),
            ENAMETOOLONG, exit_usage);
    std::memcpy(to.sun_path, o.socket, std::strlen(o.socket) + 1);
    const devlayer::FdGuard sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return out.error(printf_text("cannot make a socket: %s", std::strerror(errno)), errno,
                         exit_failed);
    const InterruptScope stop;
    EdgeSource edges;
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    Reporter report(o.socket);
    constexpr SockLayout layout = native_sock_layout();
    std::int64_t due = monotonic_ns();
    while (!stop.requested()) {
        SecondEdge edge;
        int err = edges.next(edge);
        // A signal during the wait sets it, which cppcheck cannot see.
        // cppcheck-suppress oppositeInnerCondition
        if (stop.requested())
            break;
        // Checked after a failed edge too: a pin taken from the square wave
        // gives no edges, and the control register says why.
        const int edge_err = err;
        State state = check_chip(d, edges, err);
        if (edge_err < 0 && state == State::sending) {
            state = State::read_failed;
            err = edge_err;
        }
        if (state == State::sending) {
            SockBytes bytes{};
            const std::size_t n = encode_sock_sample(
                sock_sample_at(edge.seconds, edge.realtime_ns, Leap::none), layout, bytes);
            err = send_sample(sock.get(), to, bytes, n);
            state = err == -ENOENT || err == -ECONNREFUSED ? State::no_socket
                    : err == -EAGAIN                       ? State::dropping
                    : err < 0                              ? State::send_failed
                                                           : State::sending;
        }
        report.enter(state, -err);
        // Through the line every edge is a sample (a failed read waits a
        // second); else the next is an interval after this one was due,
        // and after a stall (a suspended system) from now on.
        if (edges.through_line() && state != State::read_failed)
            continue;
        due += (edges.through_line() ? 1000 : o.interval_ms) * kNsPerMs;
        const std::int64_t now = monotonic_ns();
        if (due < now)
            due = now;
        stop.sleep(due - now);
    }
    if (const int restored = edges.close(); restored < 0)
        return edges.close_failure(out, d, restored);
    return exit_done;
}

} // namespace ds3231ctl
