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
// second; another program's write is put right at once), and trims the
// aging offset as keep_trimmer.h says. It creates the record's folder, as
// drift does. While it is not synchronized nothing is measured
// and no time is written; a stretch ends there, and at every write. Each
// change of what it does is one line on standard error.
//
#include "commands.h"
#include "doctor_text.h"
#include "drift.h"
#include "edge_source.h"
#include "foreign_watch.h"
#include "interruption.h"
#include "keep_settings.h"
#include "keep_trimmer.h"
#include "metrics_text.h"
#include "sock_sender.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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
    MetricsFile(const Options &o, const KeepSettings &s) : s_(s) {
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
    // The settings changed: the next file is due now.
    void reset() {
        next_ns_ = 0;
        last_err_ = 0;
    }
    // Writes the file when it is due (`up`: the loop runs) or `now`;
    // `unsent`: the samples chrony did not get, with a socket.
    void write(const ForeignWatch &watch, bool up, std::optional<std::uint64_t> unsent) {
        if (s_.metrics_output.empty())
            return;
        const std::int64_t now = monotonic_ns();
        if (up && now < next_ns_)
            return;
        next_ns_ = now + s_.metrics_interval_ms * kNsPerMs;
        Metrics m;
        m.device = device_;
        m.clock_synchronized = synced_;
        KeeperFigures k;
        k.up = up;
        k.foreign_writes = watch.count();
        k.unsent = unsent;
        k.interval_seconds = static_cast<double>(s_.metrics_interval_ms) / 1000;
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
        const int err = write_metrics_file(s_.metrics_output.c_str(), exposition_text(m));
        if (err < 0 && err != last_err_)
            Output::note(printf_text("keep: cannot write %s (%s): give a --metrics-output in a "
                                     "folder this user may write",
                                     s_.metrics_output.c_str(), std::strerror(-err)));
        last_err_ = err;
    }

private:
    const KeepSettings &s_;
    std::string device_;
    SecondEdge last_;
    bool have_sample_ = false;
    Drift fit_;
    bool synced_ = false;
    std::int64_t next_ns_ = 0;
    int last_err_ = 0;
};

// chrony's samples, with a socket: one for each edge while the chip's time
// is valid. What the sends find is said when it changes; the samples that
// chrony did not get are counted.
class ChronyFeed {
public:
    // The socket at `path` ("": none): 0, or open()'s -errno (then none).
    int configure(const std::string &path) {
        if (path == path_ && (sender_ || path.empty()))
            return 0;
        sender_.reset();
        path_ = path;
        told_ = kNotTold;
        if (path_.empty())
            return 0;
        sender_.emplace();
        if (const int err = sender_->open(path_.c_str()); err < 0) {
            sender_.reset();
            return err;
        }
        return 0;
    }
    // After an edge: its sample, unless the chip lost its time (`valid`).
    void sample(const SecondEdge &e, bool valid) {
        if (!sender_)
            return;
        if (!valid) {
            tell(kInvalid, 0);
            return;
        }
        const int err = sender_->send(e.seconds, e.realtime_ns);
        if (err < 0)
            ++unsent_;
        tell(static_cast<int>(send_state(err)), -err);
    }
    std::optional<std::uint64_t> unsent() const {
        return sender_ ? std::optional<std::uint64_t>(unsent_) : std::nullopt;
    }

private:
    static constexpr int kNotTold = -1;
    static constexpr int kInvalid = -2; // beside the SendState values
    void tell(int state, int err) {
        if (state == told_ && err == told_err_)
            return;
        told_ = state;
        told_err_ = err;
        Output::note(
            state == kInvalid
                ? std::string("keep: no samples for chrony: ") + kLostPowerText
                : send_state_text("keep", static_cast<SendState>(state), path_.c_str(), err));
    }

    std::optional<SockSender> sender_;
    std::string path_;
    std::uint64_t unsent_ = 0;
    int told_ = kNotTold;
    int told_err_ = 0;
};

// Writes the chip's time at the system clock's next second boundary, as
// systohc does, noted in the record as keep's: exit_done with `target` the
// second written (0: `stop` was asked first, nothing written; `stop` null:
// the wait heeds no signal), or the failure's exit status.
int write_at_boundary(const Options &o, ClockDevice &d, Output &out, const InterruptScope *stop,
                      std::int64_t &target) {
    const std::int64_t second = realtime_ns() / kNsPerS + 1;
    const std::int64_t start = second * kNsPerS - write_lead(o, d).lead_ns;
    target = 0;
    if (stop == nullptr)
        wait_until_realtime(start);
    else if (!wait_until_realtime(start, *stop))
        return exit_done;
    if (const int code = write_time(o, d, out, second, "keep"); code != exit_done)
        return code;
    note_chip_set(o, static_cast<double>(second), "keep");
    target = second;
    return exit_done;
}

// Rewrites the chip's time (write_at_boundary); exit_done (after a
// signal: nothing written), or the failure's exit status.
int rewrite(const Options &o, ClockDevice &d, Output &out, EdgeSource &edges,
            const InterruptScope &stop, double offset_ms, std::int64_t max_offset_ms,
            ForeignWatch &watch) {
    std::int64_t target = 0;
    if (const int code = write_at_boundary(o, d, out, &stop, target);
        code != exit_done || target == 0)
        return code;
    edges.time_written(target);
    watch.time_written();
    Output::note(printf_text("keep: the chip was %+.3f ms off the system clock (more than %lld "
                             "ms): its time was rewritten",
                             offset_ms, static_cast<long long>(max_offset_ms)));
    return exit_done;
}

// SIGTERM (a shutdown): while the system clock is synchronized, a last
// write of the chip's time from it, at its second boundary (the wait heeds
// no signal: the one that ends the program came already); while not,
// none. exit_done, or the failure's exit status.
int last_write(const Options &o, ClockDevice &d, Output &out) {
    if (!system_clock_synchronized()) {
        Output::note("keep: SIGTERM: the system clock is not synchronized: the chip's time is "
                     "left as it is");
        return exit_done;
    }
    std::int64_t target = 0;
    if (const int code = write_at_boundary(o, d, out, nullptr, target); code != exit_done)
        return code;
    Output::note("keep: SIGTERM: the chip's time written a last time from the synchronized "
                 "system clock");
    return exit_done;
}

// SIGHUP: the settings read again from the defaults file and applied,
// what changed said in one line; a file that cannot be read or holds a
// bad value keeps them, and says why.
void reload(const Options &o, KeepSettings &settings, ChronyFeed &feed, MetricsFile &metrics) {
    const char *path = o.config != nullptr ? o.config : kDefaultsFilePath;
    std::string text;
    std::string problem;
    KeepSettings next = settings;
    if (const int read = read_config_file(path, text); read < 0)
        problem = printf_text("cannot read it (%s)", std::strerror(-read));
    else if (read_keep_settings(o, text, next, problem) && next.socket != settings.socket)
        if (const int opened = feed.configure(next.socket); opened < 0) {
            problem = sock_open_failure_text(opened);
            (void)feed.configure(settings.socket);
        }
    if (!problem.empty()) {
        Output::note(printf_text("keep: SIGHUP: %s: %s; the settings stay as they were", path,
                                 problem.c_str()));
        return;
    }
    const std::string change = keep_settings_change(settings, next);
    settings = next;
    metrics.reset(); // the next file now, with what changed
    Output::note(printf_text("keep: SIGHUP: read %s: %s", path,
                             change.empty() ? "nothing changed" : change.c_str()));
}

void tell_sync(bool synced) {
    Output::note(synced ? "keep: the system clock is synchronized: measuring the chip's drift "
                          "and keeping its time"
                        : "keep: the system clock is not synchronized: nothing measured, no time "
                          "written to the chip");
}

} // namespace

int cmd_keep(const Options &o, ClockDevice &d, Output &out) {
    KeepSettings settings;
    std::string problem;
    if (!read_keep_settings(
            o,
            [](std::string_view name) -> std::optional<std::string> {
                const char *v = std::getenv(std::string(name).c_str());
                return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
            },
            settings, problem))
        return out.error(problem, EINVAL, exit_usage);
    ChronyFeed feed;
    if (const int err = feed.configure(settings.socket); err < 0)
        return out.error(sock_open_failure_text(err), -err, exit_failed);
    // After a signal the scope ends the program as the signal would, once
    // `edges` has put the control register back.
    const InterruptScope stop(Hangup::reloads);
    EdgeSource edges;
    (void)ds3231_set_cancel_fd(d.chip(), stop.fd());
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    Output::note(printf_text("keep: following the chip's second edges through %s",
                             edges.through_line() ? "the square wave's line" : "its registers"));
    // The record's folder, for the notes of the chip's time written
    // (EEXIST and the rest: as the notes find it).
    (void)::mkdir(o.state_dir, kStateDirMode);
    ForeignWatch watch("keep");
    if (const int err = watch.start(d); err < 0) {
        (void)edges.close();
        return fail(out, d, Stage::transfer, err, kWatchReading);
    }
    MetricsFile metrics(o, settings);
    Stretch stretch;
    KeeperTrim trim(o);
    int last_sync = -1; // not told yet
    std::int64_t next_rewrite_ns = 0;
    bool missing = false; // an edge did not come
    int code = exit_done;
    while (!stop.requested() && code == exit_done) {
        if (stop.take_hangup())
            reload(o, settings, feed, metrics);
        SecondEdge e;
        if (const int err = edges.next(e); err < 0) {
            if (stop.requested())
                break;
            if (err == -EINTR) // a SIGHUP during the wait: the next edge
                continue;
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
            metrics.write(watch, true, feed.unsent());
            continue;
        }
        if (missing)
            Output::note("keep: the chip's second edges come again");
        missing = false;
        if (const int found = watch.check(d, e); found != 0) {
            if (found < 0) {
                code = fail(out, d, Stage::transfer, found, kWatchReading);
                break;
            }
            stretch.clear();
            trim.spoiled();
            next_rewrite_ns = 0; // another's time is put right at once
        }
        feed.sample(e, (watch.status() & DS3231_STATUS_OSF) == 0);
        const bool synced = system_clock_synchronized();
        trim.measured(e, synced);
        if (static_cast<int>(synced) != last_sync) {
            tell_sync(synced);
            last_sync = static_cast<int>(synced);
            stretch.clear(); // the system clock's own error changes here
        }
        if (!synced) {
            metrics.sample(e, Drift{}, false);
            metrics.write(watch, true, feed.unsent());
            continue;
        }
        const double offset_ms =
            static_cast<double>(e.seconds * kNsPerS - e.realtime_ns) / kNsPerMs;
        if (std::abs(offset_ms) > static_cast<double>(settings.max_offset_ms) &&
            monotonic_ns() >= next_rewrite_ns) {
            next_rewrite_ns = monotonic_ns() + kRewriteRestNs;
            code = rewrite(o, d, out, edges, stop, offset_ms, settings.max_offset_ms, watch);
            stretch.clear(); // a new measurement from the write
            trim.spoiled();
            continue;
        }
        if (watch.settling(e)) { // an aging offset written takes effect
            metrics.sample(e, Drift{}, true);
            metrics.write(watch, true, feed.unsent());
            continue;
        }
        stretch.add(e);
        const Drift fit = stretch.fit();
        const std::int64_t now = monotonic_ns();
        if (drift_enough(fit) && stretch.note_due(now))
            stretch.noted(note_measurement(o, d, fit, edges.name(), stretch.noted_time()), now);
        bool trimmed = false;
        code = trim.after_sample(d, out, watch, fit, edges.name(), stretch.noted_time(), trimmed);
        if (trimmed)
            stretch.clear(); // measured afresh at the new offset
        metrics.sample(e, fit, true);
        metrics.write(watch, true, feed.unsent());
    }
    if (code == exit_done && stop.signal() == SIGTERM)
        code = last_write(o, d, out);
    const int restored = edges.close();
    metrics.write(watch, false, feed.unsent()); // the keeper is down from here
    if (restored < 0 && code == exit_done)
        return edges.close_failure(out, d, restored);
    return code;
}

} // namespace ds3231ctl
