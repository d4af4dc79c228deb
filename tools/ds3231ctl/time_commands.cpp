// The time commands: show, set, systohc, hctosys, compare.
#include "commands.h"
#include "drift.h"
#include "interruption.h"
#include "kernel_clock.h"

#include <cerrno>
#include <ctime>
#include <vector>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kEarlyWakeNs = 3 * kNsPerMs; // watched, not slept

// Until the system clock reads `ns`: a sleep to shortly before it, then
// watching the clock, so that a late wake-up on a busy system does not
// delay what follows.
void wait_until_realtime(std::int64_t ns) {
    const std::int64_t wake = ns - kEarlyWakeNs;
    const timespec ts{static_cast<time_t>(wake / kNsPerS), static_cast<long>(wake % kNsPerS)};
    for (std::int64_t now = realtime_ns(); now < ns; now = realtime_ns()) {
        // Asleep until shortly before; again after EINTR or a clock set back.
        if (now < wake)
            (void)clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    }
}

int write_and_report(const Options &o, ClockDevice &d, Output &out, std::int64_t t) {
    TimeBackend &b = d.backend();
    if (const int err = b.write_time(t); err < 0)
        return fail(out, d, b.write_stage(), err, "setting the time",
                    b.wrote() ? Written::time : Written::nothing);
    out.text(time_text(t, o.zone) + "\n");
    out.object().string("time", time_text(t, o.zone));
    out.object().string("via", b.via());
    return out.done(exit_done);
}

// The lost-power check before a command that trusts the chip's time.
// exit_done when it may go on.
int refuse_lost_power(ClockDevice &d, Output &out, const char *also) {
    bool lost = false;
    if (const int err = d.backend().lost_power(lost); err < 0)
        return fail(out, d, d.backend().read_stage(), err, "reading the status");
    if (lost)
        return out.error(std::string(kLostPowerText) + also, EINVAL, exit_invalid_time);
    return exit_done;
}

// compare's result from the samples taken (all of them, or those before
// a signal).
int report_compare(const Options &o, ClockDevice &d, Output &out,
                   const std::vector<OffsetSample> &samples) {
    const double last = samples.back().offset_ms;
    out.object().number("offset_ms", last, 1);
    if (o.count == 1)
        out.text(printf_text("%+.1f ms\n", last));
    const Drift drift = fit_drift(samples);
    if (o.count > 1 && !drift.known)
        out.object().integer("samples", static_cast<std::int64_t>(samples.size()));
    if (o.count > 1 && drift.known) {
        const int n = static_cast<int>(samples.size());
        out.object().number("drift_ppm", drift.ppm, 2);
        out.object().integer("samples", n);
        out.text(
            printf_text("drift: %+.2f ppm over %.1f s (%d samples)\n", drift.ppm, drift.span_s, n));
        if (d.chip() == nullptr) {
            out.object().null("suggested_aging");
        } else {
            int8_t aging = 0;
            if (const int err = ds3231_read_aging(d.chip(), &aging); err < 0)
                return fail(out, d, Stage::transfer, err, "reading the aging offset");
            const int suggested = suggested_aging(aging, drift.ppm);
            out.object().integer("aging", aging);
            out.object().integer("suggested_aging", suggested);
            out.text(printf_text("suggested aging offset: %d (now %d): ds3231ctl aging %d\n",
                                 suggested, aging, suggested));
        }
    }
    out.object().string("via", d.backend().via());
    return out.done(exit_done);
}

} // namespace

int cmd_show(const Options &o, ClockDevice &d, Output &out) {
    TimeBackend &b = d.backend();
    bool lost = false;
    if (const int err = b.lost_power(lost); err < 0)
        return fail(out, d, b.read_stage(), err, "reading the status");
    std::int64_t t = 0;
    const int err = b.read_time(t);
    // The kernel's driver refuses to read a time that is not valid.
    if (err == -EINVAL && lost)
        return out.error(kLostPowerText, EINVAL, exit_invalid_time);
    if (err < 0)
        return fail(out, d, b.read_stage(), err, "reading the time");
    out.text(time_text(t, o.zone) + "\n");
    out.object().string("time", time_text(t, o.zone));
    out.object().boolean("lost_power", lost);
    out.object().string("via", b.via());
    if (lost)
        Output::note(kLostPowerText);
    return out.done(lost ? exit_invalid_time : exit_done);
}

int cmd_set(const Options &o, ClockDevice &d, Output &out) {
    return write_and_report(o, d, out, o.time);
}

int cmd_systohc(const Options &o, ClockDevice &d, Output &out) {
    if (o.if_synced) {
        KernelClock clock;
        (void)read_kernel_clock(clock); // a failure reads as unsynchronized
        const bool synced = clock.synchronized;
        out.object().boolean("synchronized", synced);
        if (!synced) {
            out.text("the system clock is not synchronized (the kernel reports STA_UNSYNC): "
                     "the chip is left as it is\n");
            out.object().boolean("set", false);
            return out.done(exit_done);
        }
        out.object().boolean("set", true);
    }
    // Write at the system clock's next second boundary, so the chip's
    // second starts with the system's.
    const std::int64_t now = realtime_ns();
    const std::int64_t target = now / kNsPerS + 1;
    if (target < kEarliestTime || target > kLatestTime)
        return out.error(printf_text("the system clock reads %s, outside the years 2000-2199 "
                                     "that the chip holds: set the system time first",
                                     time_text(now / kNsPerS, Zone::utc).c_str()),
                         ERANGE, exit_failed);
    wait_until_realtime(target * kNsPerS);
    return write_and_report(o, d, out, target);
}

int cmd_hctosys(const Options &o, ClockDevice &d, Output &out) {
    if (const int code = refuse_lost_power(d, out, " (the system clock is left as it is)");
        code != exit_done)
        return code;
    SecondEdge edge;
    if (const int err = d.backend().second_edge(edge, -1); err < 0)
        return edge_failure(out, d, err);
    // The chip's time now is its edge second plus what passed since.
    const std::int64_t set_ns = edge.seconds * kNsPerS + (monotonic_ns() - edge.monotonic_ns);
    const timespec ts{static_cast<time_t>(set_ns / kNsPerS), static_cast<long>(set_ns % kNsPerS)};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return fail(out, d, Stage::settime, errno, "setting the system clock");
    out.text(time_text(edge.seconds, o.zone) + "\n");
    out.object().string("time", time_text(edge.seconds, o.zone));
    out.object().string("via", d.backend().via());
    return out.done(exit_done);
}

// Samples at the chip's second edges, o.interval_ms apart. SIGINT or
// SIGTERM ends the run early: what was measured is printed, then the
// signal ends the program.
int cmd_compare(const Options &o, ClockDevice &d, Output &out) {
    if (const int code = refuse_lost_power(d, out, ""); code != exit_done)
        return code;
    const InterruptScope stop;
    std::vector<OffsetSample> samples;
    const std::int64_t start = monotonic_ns();
    for (int i = 0; i < o.count && !stop.requested(); ++i) {
        if (i > 0) {
            const std::int64_t due = start + i * o.interval_ms * kNsPerMs;
            stop.sleep(due - monotonic_ns());
            if (stop.requested())
                break;
        }
        SecondEdge edge;
        if (const int err = d.backend().second_edge(edge, stop.fd()); err < 0) {
            if (err == -EINTR && stop.requested())
                break;
            return edge_failure(out, d, err);
        }
        const double offset =
            static_cast<double>(edge.seconds * kNsPerS - edge.realtime_ns) / kNsPerMs;
        samples.push_back({static_cast<double>(edge.realtime_ns) / kNsPerS, offset});
        if (o.count > 1)
            out.text(printf_text("%+.1f ms\n", offset));
    }
    if (!stop.requested())
        return report_compare(o, d, out, samples);
    if (samples.empty())
        (void)out.error("interrupted before the first sample", EINTR, exit_failed);
    else
        (void)report_compare(o, d, out, samples);
    std::fflush(stdout);
    std::fflush(stderr);
    stop.end_as_signalled();
    return exit_failed; // not reached: for the checkers that do not see [[noreturn]]
}

} // namespace ds3231ctl
