// refclock: the chip as chrony's reference clock. One SOCK sample goes to
// chrony's socket per falling edge of the square wave (--sqw-line), or
// else per --interval seconds at the seconds register's edge: the edge's
// system time and the chip's second minus it, sent as sock_sender.h says
// (never waiting, to the path afresh, leap 0). No sample goes out while the
// chip's time is not valid (OSF) or, through the line, while INT/SQW is not
// at 1 Hz: both are read after each edge. Each change of what the run does
// is one line on standard error.
#include "commands.h"
#include "edge_source.h"
#include "fd_guard.h"
#include "interruption.h"
#include "sock_sender.h"

#include <cerrno>
#include <cstring>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerMs = 1000000;

// What the run is doing, so that each change is told once.
enum class State {
    starting,
    sent, // what the send found: the sender's state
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
        case State::sent:
            Output::note(send_state_text("refclock", send_state(-err), path_, err));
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
    return State::sent;
}

} // namespace

int cmd_refclock(const Options &o, ClockDevice &d, Output &out) {
    SockSender sender;
    if (const int err = sender.open(o.socket); err < 0)
        return out.error(sock_open_failure_text(err), -err,
                         err == -ENAMETOOLONG ? exit_usage : exit_failed);
    const InterruptScope stop;
    EdgeSource edges;
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    Reporter report(o.socket);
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
        if (edge_err < 0 && state == State::sent) {
            state = State::read_failed;
            err = edge_err;
        }
        if (state == State::sent)
            err = sender.send(edge.seconds, edge.realtime_ns);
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
