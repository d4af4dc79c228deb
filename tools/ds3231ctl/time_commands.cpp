// The time commands: show, set, systohc, hctosys, compare.
#include "commands.h"
#include "drift.h"
#include "edge_source.h"
#include "interruption.h"
#include "kernel_clock.h"
#include "plausible_time.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kEarlyWakeNs = 3 * kNsPerMs; // watched, not slept
constexpr int kOffsetDecimals = 3;                  // microseconds

} // namespace

namespace {

// Until the system clock reads `ns`: a sleep to shortly before it, then
// watching the clock, so that a late wake-up on a busy system does not
// delay what follows. False when `stop` (may be null) was asked first.
bool wait_realtime(std::int64_t ns, const InterruptScope *stop) {
    const auto stopped = [stop] { return stop != nullptr && stop->requested(); };
    const std::int64_t wake = ns - kEarlyWakeNs;
    const timespec ts{static_cast<time_t>(wake / kNsPerS), static_cast<long>(wake % kNsPerS)};
    for (std::int64_t now = realtime_ns(); now < ns; now = realtime_ns()) {
        if (stopped())
            return false;
        // Asleep until shortly before; again after EINTR or a clock set back.
        if (now < wake)
            (void)clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    }
    return !stopped();
}

} // namespace

bool wait_until_realtime(std::int64_t ns, const InterruptScope &stop) {
    return wait_realtime(ns, &stop);
}

void wait_until_realtime(std::int64_t ns) { (void)wait_realtime(ns, nullptr); }

BusLead write_lead(const Options &o, ClockDevice &d) {
    return bus_lead(o.bus_khz,
                    o.bus_khz_from_environment ? BusClockFrom::setting : BusClockFrom::option,
                    d.backend().path(), d.chip() == nullptr);
}

// Writes the chip's time; exit_done, or the failure's exit status. A
// failed write that may have changed it is noted in the calibration
// record (`by`: the command), a good one is for the caller to note.
int write_time(const Options &o, ClockDevice &d, Output &out, std::int64_t t, const char *by) {
    TimeBackend &b = d.backend();
    if (const int err = b.write_time(t); err < 0) {
        if (b.wrote())
            note_chip_set(o, std::nullopt, by);
        return fail(out, d, b.write_stage(), err, "setting the time",
                    b.wrote() ? Written::time : Written::nothing);
    }
    return exit_done;
}

namespace {

void report_time(const Options &o, Output &out, std::int64_t t) {
    out.text(time_text(t, o.zone) + "\n");
    out.object().string("time", time_text(t, o.zone));
}

// The chip's second minus the system clock's reading at its start, in ms.
double edge_offset_ms(const SecondEdge &edge) {
    return static_cast<double>(edge.seconds * kNsPerS - edge.realtime_ns) / kNsPerMs;
}

// Steps the system clock by `offset_ns`, measured at `edge`: relatively,
// so that nothing between the edge and the call adds to it; where the
// kernel lacks that, set to the chip's time now (the edge's system time
// plus what passed since, plus the offset), with a note. `step` names the
// way taken. 0, or the errno of the failed call.
int step_system_clock(const SecondEdge &edge, std::int64_t offset_ns, const char *&step) {
    step = "setoffset";
    const int err = step_realtime_by(offset_ns);
    if (!step_unsupported(err))
        return -err;
    step = "settime";
    Output::note(std::string("the kernel does not step the clock by an offset (") +
                 std::strerror(-err) + "): set to an absolute time instead");
    const std::int64_t set_ns = edge.realtime_ns + (monotonic_ns() - edge.monotonic_ns) + offset_ns;
    const timespec ts{static_cast<time_t>(set_ns / kNsPerS), static_cast<long>(set_ns % kNsPerS)};
    return clock_settime(CLOCK_REALTIME, &ts) != 0 ? errno : 0;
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
int report_compare(const Options &o, ClockDevice &d, Output &out, const EdgeSource &edges,
                   const std::vector<OffsetSample> &samples) {
    const double last = samples.back().offset_ms;
    out.object().number("offset_ms", last, kOffsetDecimals);
    if (o.count == 1)
        out.text(printf_text("%+.3f ms\n", last));
    const Drift drift = fit_drift(samples);
    if (o.count > 1 && !drift.known)
        out.object().integer("samples", static_cast<std::int64_t>(samples.size()));
    if (o.count > 1 && drift.known) {
        const int n = static_cast<int>(samples.size());
        out.object().number("drift_ppm", drift.ppm, 2);
        out.object().number("uncertainty_ppm", drift.uncertainty_ppm, 3);
        out.object().integer("samples", n);
        out.text(std::isfinite(drift.uncertainty_ppm)
                     ? printf_text("drift: %+.2f ± %.3f ppm (95 %%) over %.1f s (%d samples)\n",
                                   drift.ppm, drift.uncertainty_ppm, drift.span_s, n)
                     : printf_text("drift: %+.2f ppm over %.1f s (%d samples); two give no "
                                   "uncertainty: take 3 or more, or ds3231ctl drift\n",
                                   drift.ppm, drift.span_s, n));
        if (d.chip() == nullptr) {
            out.object().null("suggested_aging");
        } else {
            int8_t aging = 0;
            if (const int err = ds3231_read_aging(d.chip(), &aging); err < 0)
                return fail(out, d, Stage::transfer, err, "reading the aging offset");
            // A drift within its uncertainty, or without one (two samples),
            // asks for no change.
            const bool known = drift.uncertainty_ppm < std::abs(drift.ppm);
            const int suggested = known ? suggested_aging(aging, drift.ppm) : aging;
            if (!known)
                Output::note(std::isfinite(drift.uncertainty_ppm)
                                 ? "the drift is within its uncertainty: no change suggested "
                                   "(ds3231ctl calibrate measures and sets it)"
                                 : "no change suggested from a drift without an uncertainty "
                                   "(ds3231ctl calibrate measures and sets it)");
            out.object().integer("aging", aging);
            out.object().integer("suggested_aging", suggested);
            out.text(printf_text("suggested aging offset: %d (now %d): ds3231ctl aging %d\n",
                                 suggested, aging, suggested));
            if (known && (suggested == kAgingMin || suggested == kAgingMax))
                Output::note("clamped at the register's end: the drift is more than the aging "
                             "offset can cancel");
        }
    }
    out.object().string("edge", edges.name());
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
    if (const int code = write_time(o, d, out, o.time, "set"); code != exit_done)
        return code;
    note_chip_set(o, static_cast<double>(o.time), "set");
    report_time(o, out, o.time);
    out.object().string("via", d.backend().via());
    return out.done(exit_done);
}

int cmd_systohc(const Options &o, ClockDevice &d, Output &out) {
    if (o.if_synced) {
        const bool synced = system_clock_synchronized();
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
    // After a signal the scope ends the program as the signal would, once
    // `edges` has put the control register back.
    const InterruptScope stop;
    EdgeSource edges;
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    // Early by the bus's time up to the seconds byte: the chip's second
    // starts when that byte has arrived.
    const BusLead lead = write_lead(o, d);
    // Through the registers nothing has used the way to the chip yet: one
    // look at it first (its status), so that the write at the boundary pays
    // no first use of it (code paged in, symbols bound: microseconds).
    if (!edges.through_line()) {
        bool lost = false;
        (void)d.backend().lost_power(lost);
    }
    if (!wait_until_realtime(target * kNsPerS - lead.lead_ns, stop))
        return exit_failed; // nothing written
    if (const int code = write_time(o, d, out, target, "systohc"); code != exit_done) {
        (void)edges.close();
        return code;
    }
    // The chip's second began while the write was on the bus: at the
    // boundary when the lead was the bus's, before now (a write preempted
    // or slow under load comes late).
    const double write_ms = static_cast<double>(realtime_ns() - target * kNsPerS) / kNsPerMs;
    edges.time_written(target);
    note_chip_set(o, static_cast<double>(target), "systohc");
    // Through the line: the first second the chip counts from the write,
    // timed against the system clock (not after a signal: then the time
    // written is told unverified).
    SecondEdge edge;
    const int err = edges.through_line() && !stop.requested() ? edges.next(edge) : 0;
    const bool timed = edges.through_line() && !stop.requested();
    if (err < 0 && !stop.requested()) {
        (void)edges.close();
        return edges.failure(out, d, err);
    }
    if (const int e = edges.close(); e < 0)
        return edges.close_failure(out, d, e);
    report_time(o, out, target);
    out.object().string("edge", edges.name());
    out.object().number("write_ms", write_ms, kOffsetDecimals);
    out.object().number("bus_khz", static_cast<double>(lead.hz) / 1000, kOffsetDecimals);
    out.object().string("bus_khz_from", bus_clock_from_name(lead.from));
    out.object().number("lead_ms", static_cast<double>(lead.lead_ns) / kNsPerMs, 4);
    if (timed) {
        const double verified = edge_offset_ms(edge);
        out.object().number("verified_offset_ms", verified, kOffsetDecimals);
        out.text(printf_text("verified: the chip's second starts %+.3f ms from the system's\n",
                             verified));
    }
    out.object().string("via", d.backend().via());
    return out.done(exit_done);
}

int cmd_hctosys(const Options &o, ClockDevice &d, Output &out) {
    if (const int code = refuse_lost_power(d, out, " (the system clock is left as it is)");
        code != exit_done)
        return code;
    // After a signal the scope ends the program as the signal would, once
    // `edges` has put the control register back.
    const InterruptScope stop;
    EdgeSource edges;
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    SecondEdge edge;
    const int err = edges.next(edge);
    if (stop.requested())
        return exit_failed; // no clock set
    if (err < 0) {
        (void)edges.close();
        return edges.failure(out, d, err);
    }
    if (!o.any_time) {
        // Any chip's record: its good times are this system's.
        CalibrationRecord r;
        const bool read = read_record_file(record_path(o.state_dir), r) == 0;
        const TimeFloor floor = time_floor(build_time(), read ? &r : nullptr);
        if (plausibility(edge.seconds, floor) != Plausibility::plausible) {
            (void)edges.close();
            return out.error("the chip reads " + implausible_text(edge.seconds, floor) +
                                 ": not a time this system can have (the system clock is left "
                                 "as it is); set the system time, then ds3231ctl systohc, or "
                                 "give hctosys --any-time to take the chip's time anyway",
                             ERANGE, exit_invalid_time);
        }
    }
    // The chip's second minus the system clock at the edge, both fixed
    // there, and the drift's correction on top.
    std::int64_t offset_ns = edge.seconds * kNsPerS - edge.realtime_ns;
    if (o.correct_drift) {
        DriftCorrection c;
        std::string why;
        int8_t aging = 0;
        bool known = false;
        if (d.chip() == nullptr)
            why = "the kernel's driver does not give the chip's aging offset (--force reads it "
                  "beside the driver)";
        else if (const int e = ds3231_read_aging(d.chip(), &aging); e < 0)
            why = std::string("reading the aging offset failed: ") + std::strerror(-e);
        else
            known = correction_from_record(o, aging, static_cast<double>(edge.seconds), c, why);
        if (known) {
            offset_ns += static_cast<std::int64_t>(std::llround(c.seconds * kNsPerS));
            out.text(printf_text("corrected for the drift by %+.3f ± %.3f s\n", c.seconds,
                                 c.uncertainty_s));
            out.object().number("drift_correction_s", c.seconds, 6);
            out.object().number("drift_correction_uncertainty_s", c.uncertainty_s, 6);
        } else {
            Output::note(why + ": the chip's time is taken as it is");
            out.object().null("drift_correction_s");
        }
    }
    const char *step = nullptr;
    const int set = step_system_clock(edge, offset_ns, step);
    const int restored = edges.close();
    if (set != 0)
        return fail(out, d, Stage::settime, set, "setting the system clock");
    if (restored < 0)
        return edges.close_failure(out, d, restored);
    report_time(o, out, edge.seconds);
    out.object().string("edge", edges.name());
    out.object().string("step", step);
    out.object().string("via", d.backend().via());
    return out.done(exit_done);
}

// Samples at the chip's second edges, o.interval_ms apart. A signal ends
// the run early: what was measured is printed, then the scope ends the
// program as the signal would.
int cmd_compare(const Options &o, ClockDevice &d, Output &out) {
    if (const int code = refuse_lost_power(d, out, ""); code != exit_done)
        return code;
    const InterruptScope stop;
    EdgeSource edges;
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    std::vector<OffsetSample> samples;
    std::int64_t first_ns = 0;
    const std::int64_t start = monotonic_ns();
    for (int i = 0; i < o.count && !stop.requested(); ++i) {
        if (i > 0) {
            const std::int64_t due = start + i * o.interval_ms * kNsPerMs;
            stop.sleep(due - monotonic_ns());
            if (stop.requested())
                break;
        }
        SecondEdge edge;
        if (const int err = edges.next(edge); err < 0) {
            if (err == -EINTR && stop.requested())
                break;
            (void)edges.close();
            return edges.failure(out, d, err);
        }
        const double offset = edge_offset_ms(edge);
        if (samples.empty())
            first_ns = edge.realtime_ns;
        // Moments from the first: a double keeps their nanoseconds.
        samples.push_back({static_cast<double>(edge.realtime_ns - first_ns) / kNsPerS, offset,
                           static_cast<double>(edge.bracket_ns) / kNsPerMs});
        if (o.count > 1)
            out.text(printf_text("%+.3f ms\n", offset));
    }
    if (const int restored = edges.close(); restored < 0)
        return edges.close_failure(out, d, restored);
    if (samples.empty())
        return out.error("interrupted before the first sample", EINTR, exit_failed);
    return report_compare(o, d, out, edges, samples);
}

} // namespace ds3231ctl
