// keep: the board's timekeeper, a long-running command. It holds the
// chip's lock and its line for its life and takes every second edge
// (through the line, or the registers watched where the next edge is
// due). While the kernel reports the system clock synchronized it
// measures the chip's drift over a sliding stretch of the latest edges and
// notes it in the calibration record (one entry per stretch, replaced as
// it grows), and rewrites the chip's time at the system clock's second
// boundary when the chip is off by more than --max-offset-ms (noted as
// written "by keep"; at most once in kRewriteRestNs, so that a system
// whose writes land farther off than the bound does not write at every
// second; another program's write is put right at once). It creates the record's folder, as drift does. While it is not synchronized nothing is measured
// and no time is written; a stretch ends there, and at every write. Each
// change of what it does is one line on standard error.
//
// It notices other writers (programs that do not take the chip's lock): a
// step of the chip's time against the monotonic clock between two edges
// that no drift explains, and an aging offset or control register value
// it did not write (read after every edge, with the status between them,
// in one transaction: two per edge in all through the line). Each is one
// line on standard error, counted, and the measurement restarts from
// there. SIGINT, SIGTERM
// and SIGHUP end it (the control register put back), as the tool's signal
// policy says.
#include "commands.h"
#include "drift.h"
#include "edge_source.h"
#include "interruption.h"
#include "metrics_text.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;
// The least time between two rewrites of the chip's time.
constexpr std::int64_t kRewriteRestNs = 600 * kNsPerS;
// The stretch the drift is fitted over: the latest hour of edges.
constexpr double kStretchS = 3600;
// How often the stretch's drift is noted in the record.
constexpr std::int64_t kNoteEveryNs = 60 * kNsPerS;
constexpr mode_t kStateDirMode = 0755;

// A step of the chip's time against the monotonic clock between two edges
// beyond this, plus kMaxSlewPpm of the time between them (the kernel's
// slewing of the clocks, the chip's drift), is another program's write.
constexpr double kForeignStepMs = 20;
constexpr double kMaxSlewPpm = 1000;
// The control register's bit that the chip clears itself.
constexpr std::uint8_t kVolatileControl = DS3231_CONTROL_CONV;

// What the keeper watches for other writers.
class ForeignWatch {
public:
    // The values the chip holds now are the keeper's own.
    int start(ClockDevice &d) {
        const int err = read(d, control_, status_, aging_);
        return err < 0 ? err : 0;
    }
    // After an edge: whether another program wrote the chip since the
    // last (said on standard error, counted): 1 or 0, -errno when the read
    // failed.
    int check(ClockDevice &d, const SecondEdge &e) {
        const bool stepped = check_step(e);
        const int written = check_registers(d);
        return written < 0 ? written : static_cast<int>(stepped || written == 1);
    }
    // The same for the registers alone.
    int check_registers(ClockDevice &d) {
        std::uint8_t control = 0;
        int aging = 0;
        if (const int err = read(d, control, status_, aging); err < 0)
            return err;
        bool foreign = false;
        if (aging != aging_) {
            tell(printf_text("the aging offset is %d, not the %d it was", aging, aging_));
            aging_ = aging;
            foreign = true;
        }
        if ((control & ~kVolatileControl) != (control_ & ~kVolatileControl)) {
            tell(printf_text("the control register is 0x%02x, not the 0x%02x it was", control,
                             control_));
            control_ = control;
            foreign = true;
        }
        return foreign ? 1 : 0;
    }
    // The keeper wrote the chip's time: the next edge starts afresh.
    void time_written() { have_edge_ = false; }
    std::uint64_t count() const { return count_; }
    // The registers as last read.
    int aging() const { return aging_; }
    std::uint8_t status() const { return status_; }

private:
    bool check_step(const SecondEdge &e) {
        bool foreign = false;
        if (have_edge_) {
            const double dt_ms =
                static_cast<double>(e.monotonic_ns - last_.monotonic_ns) / kNsPerMs;
            const double step_ms = static_cast<double>(e.seconds - last_.seconds) * 1000 - dt_ms;
            if (std::abs(step_ms) > kForeignStepMs + kMaxSlewPpm * 1e-6 * dt_ms) {
                tell(printf_text("the chip's time stepped by %+.3f s, which its drift does not "
                                 "explain",
                                 step_ms / 1000));
                foreign = true;
            }
        }
        last_ = e;
        have_edge_ = true;
        return foreign;
    }
    static int read(ClockDevice &d, std::uint8_t &control, std::uint8_t &status, int &aging) {
        std::array<std::uint8_t, 3> regs{}; // control, status, aging
        const int err = ds3231_read_registers(d.chip(), DS3231_REG_CONTROL, regs.data(),
                                              static_cast<std::uint8_t>(regs.size()));
        control = regs[0];
        status = regs[1];
        // The register holds a two's complement number.
        aging = regs[2] < 0x80 ? regs[2] : regs[2] - 0x100;
        return err;
    }
    void tell(const std::string &what) {
        ++count_;
        Output::note("keep: " + what +
                     ": another program wrote the chip (one that does not "
                     "take its lock); the drift is measured afresh from here");
    }

    std::uint8_t control_ = 0;
    std::uint8_t status_ = 0;
    int aging_ = 0;
    SecondEdge last_;
    bool have_edge_ = false;
    std::uint64_t count_ = 0;
};

// The stretch of samples since the measurement (re)started.
class Stretch {
public:
    void clear() {
        samples_.clear();
        noted_ = 0;
        next_note_ns_ = 0;
    }
    // Adds the edge; the samples beyond kStretchS before it leave.
    void add(const SecondEdge &e) {
        if (samples_.empty())
            base_ns_ = e.realtime_ns;
        samples_.push_back(
            {static_cast<double>(e.realtime_ns - base_ns_) / static_cast<double>(kNsPerS),
             static_cast<double>(e.seconds * kNsPerS - e.realtime_ns) / kNsPerMs,
             static_cast<double>(e.bracket_ns) / kNsPerMs});
        const double newest = samples_.back().at_s;
        std::size_t old = 0;
        while (old < samples_.size() && newest - samples_[old].at_s > kStretchS)
            ++old;
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(old));
    }
    // The fit, its moments relative to the first sample kept.
    Drift fit() const {
        std::vector<OffsetSample> rel(samples_);
        for (OffsetSample &s : rel)
            s.at_s -= samples_.front().at_s;
        return fit_drift(rel);
    }
    bool empty() const { return samples_.empty(); }
    // Whether the stretch's drift is due to be noted at `now` (monotonic).
    bool note_due(std::int64_t now) const { return now >= next_note_ns_; }
    void noted(double time, std::int64_t now) {
        if (time > 0)
            noted_ = time;
        next_note_ns_ = now + kNoteEveryNs;
    }
    double noted_time() const { return noted_; }

private:
    std::vector<OffsetSample> samples_;
    std::int64_t base_ns_ = 0;
    double noted_ = 0; // the record's entry of this stretch (0: none yet)
    std::int64_t next_note_ns_ = 0;
};

// The metrics file from the keeper's own state: no bus work of its own.
class MetricsFile {
public:
    explicit MetricsFile(const Options &o) : o_(o) {
        std::array<char, 256> device{};
        (void)device_path(o, device.data(), device.size());
        device_ = device.data();
    }
    // After each good sample: the edge, the fit and the sync state.
    void sample(const SecondEdge &e, const Drift &fit, bool synced) {
        last_ = e;
        have_sample_ = true;
        fit_ = fit;
        synced_ = synced;
    }
    void unsynced() { synced_ = false; }
    // Writes the file when it is due (`up`: the loop runs) or `now`.
    void write(const ForeignWatch &watch, bool up) {
        if (o_.metrics_output == nullptr)
            return;
        const std::int64_t now = monotonic_ns();
        if (up && now < next_ns_)
            return;
        next_ns_ = now + o_.metrics_interval_ms * kNsPerMs;
        Metrics m;
        m.device = device_;
        m.clock_synchronized = synced_;
        KeeperFigures k;
        k.up = up;
        k.foreign_writes = watch.count();
        if (have_sample_) {
            ChipFigures c;
            if (synced_)
                c.offset_seconds =
                    static_cast<double>(last_.seconds * kNsPerS - last_.realtime_ns) / kNsPerS;
            c.aging = watch.aging();
            c.oscillator_stopped = (watch.status() & DS3231_STATUS_OSF) != 0;
            c.alarms = AlarmFlags{(watch.status() & DS3231_STATUS_A1F) != 0,
                                  (watch.status() & DS3231_STATUS_A2F) != 0};
            m.chip = c;
            const double at = static_cast<double>(last_.realtime_ns) / kNsPerS;
            m.last_success = at;
            k.sample_age_seconds = static_cast<double>(now - last_.monotonic_ns) / kNsPerS;
            if (synced_ && drift_enough(fit_))
                m.drift =
                    DriftFigures{fit_.ppm, fit_.uncertainty_ppm, static_cast<std::int64_t>(at)};
        }
        m.keeper = k;
        // A failure is told once, until the file is written again.
        const int err = write_metrics_file(o_.metrics_output, exposition_text(m));
        if (err < 0 && err != last_err_)
            Output::note(printf_text("keep: cannot write %s (%s): give a --metrics-output in a "
                                     "folder this user may write",
                                     o_.metrics_output, std::strerror(-err)));
        last_err_ = err;
    }

private:
    const Options &o_;
    std::string device_;
    SecondEdge last_;
    bool have_sample_ = false;
    Drift fit_;
    bool synced_ = false;
    std::int64_t next_ns_ = 0;
    int last_err_ = 0;
};

// Rewrites the chip's time at the system clock's next second boundary, as
// systohc does; exit_done (after a signal: nothing written), or the
// failure's exit status.
int rewrite(const Options &o, ClockDevice &d, Output &out, EdgeSource &edges,
            const InterruptScope &stop, double offset_ms, ForeignWatch &watch) {
    const std::int64_t target = realtime_ns() / kNsPerS + 1;
    if (!wait_until_realtime(target * kNsPerS - write_lead(o, d).lead_ns, stop))
        return exit_done;
    if (const int code = write_time(o, d, out, target, "keep"); code != exit_done)
        return code;
    edges.time_written(target);
    watch.time_written();
    Output::note(printf_text("keep: the chip was %+.3f ms off the system clock (more than %lld "
                             "ms): its time was rewritten",
                             offset_ms, static_cast<long long>(o.max_offset_ms)));
    note_chip_set(o, static_cast<double>(target), "keep");
    return exit_done;
}

void tell_sync(bool synced) {
    Output::note(synced ? "keep: the system clock is synchronized: measuring the chip's drift "
                          "and keeping its time"
                        : "keep: the system clock is not synchronized: nothing measured, no time "
                          "written to the chip");
}

} // namespace

int cmd_keep(const Options &o, ClockDevice &d, Output &out) {
    // After a signal the scope ends the program as the signal would, once
    // `edges` has put the control register back.
    const InterruptScope stop;
    EdgeSource edges;
    (void)ds3231_set_cancel_fd(d.chip(), stop.fd());
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    Output::note(printf_text("keep: following the chip's second edges through %s",
                             edges.through_line() ? "the square wave's line" : "its registers"));
    // The record's folder, for the notes of the chip's time written
    // (EEXIST and the rest: as the notes find it).
    (void)::mkdir(o.state_dir, kStateDirMode);
    ForeignWatch watch;
    if (const int err = watch.start(d); err < 0) {
        (void)edges.close();
        return fail(out, d, Stage::transfer, err, "reading the control register and aging offset");
    }
    MetricsFile metrics(o);
    Stretch stretch;
    int last_sync = -1; // not told yet
    std::int64_t next_rewrite_ns = 0;
    bool missing = false; // an edge did not come
    int code = exit_done;
    while (!stop.requested() && code == exit_done) {
        SecondEdge e;
        if (const int err = edges.next(e); err < 0) {
            if (stop.requested())
                break;
            // A pin taken from the square wave gives no edges: the
            // registers say whether another program took it.
            (void)watch.check_registers(d);
            if (err != -ETIMEDOUT) {
                code = edges.failure(out, d, err);
                break;
            }
            // A missed edge (a stalled system): the next is waited for.
            if (!missing)
                Output::note("keep: no second edge came when it was due: waiting for the next "
                             "(ds3231ctl sqw 1hz gives the square wave back if another program "
                             "turned it off)");
            missing = true;
            metrics.write(watch, true);
            continue;
        }
        if (missing)
            Output::note("keep: the chip's second edges come again");
        missing = false;
        if (const int found = watch.check(d, e); found != 0) {
            if (found < 0) {
                code = fail(out, d, Stage::transfer, found,
                            "reading the control register and aging offset");
                break;
            }
            stretch.clear();
            next_rewrite_ns = 0; // another's time is put right at once
        }
        const bool synced = system_clock_synchronized();
        if (static_cast<int>(synced) != last_sync) {
            tell_sync(synced);
            last_sync = static_cast<int>(synced);
            stretch.clear(); // the system clock's own error changes here
        }
        if (!synced) {
            metrics.sample(e, Drift{}, false);
            metrics.write(watch, true);
            continue;
        }
        const double offset_ms =
            static_cast<double>(e.seconds * kNsPerS - e.realtime_ns) / kNsPerMs;
        if (std::abs(offset_ms) > static_cast<double>(o.max_offset_ms) &&
            monotonic_ns() >= next_rewrite_ns) {
            next_rewrite_ns = monotonic_ns() + kRewriteRestNs;
            code = rewrite(o, d, out, edges, stop, offset_ms, watch);
            stretch.clear(); // a new measurement from the write
            continue;
        }
        stretch.add(e);
        const Drift fit = stretch.fit();
        const std::int64_t now = monotonic_ns();
        if (drift_enough(fit) && stretch.note_due(now))
            stretch.noted(note_measurement(o, d, fit, edges.name(), stretch.noted_time()), now);
        metrics.sample(e, fit, true);
        metrics.write(watch, true);
    }
    const int restored = edges.close();
    metrics.write(watch, false); // the keeper is down from here
    if (restored < 0 && code == exit_done)
        return edges.close_failure(out, d, restored);
    return code;
}

} // namespace ds3231ctl
