// The rate commands: drift (the chip's rate against the system clock, a fit
// over every second edge taken) and calibrate (the aging offset that cancels
// it, found in closed loop), both keeping the calibration record. Both
// notice other writers as the keeper does (foreign_watch.h): drift then
// measures the stretch since (exit 75 when too little remains), calibrate
// trims nothing from it and starts the round again.
#include "calibration_record.h"
#include "commands.h"
#include "drift.h"
#include "edge_source.h"
#include "foreign_watch.h"
#include "interruption.h"
#include "kernel_clock.h"
#include "sysfs_attribute.h"
#include "temperature_table.h"

#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr double kNsPerSecond = 1e9;
// The register path finds a second edge by reading the time for up to a
// second; between two searches it rests, to leave the bus to others.
constexpr std::int64_t kRegisterRestNs = 2 * kNsPerS;
constexpr std::int64_t kPipeProgressNs = 60 * kNsPerS;
constexpr int kDecimalsPpm = 4;

double now_s() { return static_cast<double>(realtime_ns()) / kNsPerSecond; }

// What a measurement gave, and how it ended.
struct Measured {
    Drift fit;
    double duration_s = 0;
    double end_time = 0; // seconds since the epoch
    bool interrupted = false;
    int err = 0;          // a failed edge, when not interrupted
    int watch_err = 0;    // a failed read of the registers watched
    int foreign = 0;      // other programs' writes noticed (the fit is of the stretch since)
    bool spoiled = false; // ended by one (MeasurePlan::end_on_foreign)
    // With MeasurePlan::tag: every sample with the chip's temperature, and
    // the failure of a temperature read.
    std::vector<TemperatureSample> tagged;
    int tag_err = 0;
};

// How a measurement runs: its longest duration, and when it may end early.
struct MeasurePlan {
    std::int64_t max_ns = 0;
    double target_ppm = 0; // calibrate's target: end once measurement_done (0: never)
    // At another program's write: end (calibrate starts the round again),
    // or go on with the samples since (drift).
    bool end_on_foreign = false;
    // drift --by-temperature: each sample tagged with the temperature the
    // chip's last conversion measured, read right after its edge.
    ClockDevice *tag = nullptr;
};

// The progress line: on a terminal one that updates, in a pipe one a minute.
class Progress {
public:
    explicit Progress(const Output &out) : out_(out), tty_(!out.json() && isatty(1) == 1) {}
    void show(std::int64_t elapsed_ns, const Drift &d, std::size_t samples) {
        if (out_.json())
            return;
        if (!tty_ && elapsed_ns < next_ns_)
            return;
        next_ns_ = elapsed_ns + kPipeProgressNs;
        const double s = static_cast<double>(elapsed_ns) / kNsPerSecond;
        const std::string line = samples >= kMinSamples
                                     ? printf_text("%.0f s: %+.3f ± %.3f ppm (%zu samples)", s,
                                                   d.ppm, d.uncertainty_ppm, samples)
                                     : printf_text("%.0f s: measuring (%zu samples)", s, samples);
        out_.text(tty_ ? "\r" + line + "\033[K" : line + "\n");
        shown_ = true;
    }
    // Ends an updating line before other output.
    void end() {
        if (tty_ && shown_)
            out_.text("\n");
        shown_ = false;
    }

private:
    const Output &out_;
    bool tty_;
    bool shown_ = false;
    std::int64_t next_ns_ = 0;
};

// Samples the chip's second edges against the system clock until the plan
// ends, a signal comes or an edge fails. Another program's write (`watch`)
// restarts the samples, from when an aging offset it wrote took effect.
Measured measure(EdgeSource &edges, ClockDevice &d, ForeignWatch &watch, const InterruptScope &stop,
                 const MeasurePlan &plan, Progress &progress) {
    Measured m;
    std::vector<OffsetSample> samples;
    std::int64_t first_real = 0;
    const std::int64_t start = monotonic_ns();
    for (;;) {
        SecondEdge e;
        if (const int err = edges.next(e); err < 0) {
            m.interrupted = stop.requested();
            if (!m.interrupted)
                m.err = err;
            break;
        }
        const int found = watch.check(d, e);
        if (found < 0) {
            m.watch_err = found;
            break;
        }
        if (found > 0) {
            ++m.foreign;
            samples.clear();
            m.tagged.clear();
            m.fit = Drift{};
            if (plan.end_on_foreign) {
                m.spoiled = true;
                break;
            }
        }
        // The samples since start at the next edge: this one may pair the
        // second written with the moment before the write.
        if (found == 0 && !watch.settling(e)) {
            if (samples.empty())
                first_real = e.realtime_ns;
            // Moments relative to the first: a double keeps their nanoseconds.
            samples.push_back({static_cast<double>(e.realtime_ns - first_real) / kNsPerSecond,
                               static_cast<double>(e.seconds * kNsPerS - e.realtime_ns) / kNsPerMs,
                               static_cast<double>(e.bracket_ns) / kNsPerMs});
            if (plan.tag != nullptr) {
                int16_t quarters = 0;
                if (const int err = ds3231_read_temperature(plan.tag->chip(), &quarters); err < 0) {
                    m.interrupted = stop.requested();
                    if (!m.interrupted)
                        m.tag_err = err;
                    break;
                }
                m.tagged.push_back({samples.back(), quarters});
            }
            m.fit = fit_drift(samples);
        }
        const std::int64_t elapsed = monotonic_ns() - start;
        progress.show(elapsed, m.fit, samples.size());
        if (stop.requested()) {
            m.interrupted = true;
            break;
        }
        // The duration is the samples' span; a register path that lags
        // gets one edge's search beyond it.
        if ((!samples.empty() && e.realtime_ns - first_real >= plan.max_ns) ||
            elapsed >= plan.max_ns + kRegisterRestNs ||
            (plan.target_ppm > 0 && measurement_done(m.fit, plan.target_ppm)))
            break;
        if (!edges.through_line()) {
            stop.sleep(std::min(kRegisterRestNs, plan.max_ns - elapsed));
            if (stop.requested()) {
                m.interrupted = true;
                break;
            }
        }
    }
    progress.end();
    m.fit = fit_drift(samples);
    m.duration_s = m.fit.span_s;
    m.end_time = now_s();
    return m;
}

// The bus's adapter name from sysfs ("" when it cannot be read).
std::string adapter_name(const char *device) {
    const char *const at = std::strstr(device, "i2c-");
    if (at == nullptr)
        return "";
    std::array<char, 128> path{};
    std::snprintf(path.data(), path.size(), "/sys/class/i2c-dev/%s/name", at);
    std::array<char, 128> name{};
    if (devlayer::read_attribute(path.data(), name.data(), name.size()) < 0)
        return "";
    std::string n(name.data());
    while (!n.empty() && (n.back() == '\n' || n.back() == ' '))
        n.pop_back();
    return n;
}

// This run's chip, as its record names it.
struct ChipName {
    std::string bus;
    std::string adapter;
    int address = 0;
};

ChipName chip_name(const Options &o) {
    std::array<char, 256> device{};
    (void)device_path(o, device.data(), device.size());
    return {device.data(), adapter_name(device.data()), o.address};
}

std::string other_chip_text(const std::string &path, const CalibrationRecord &r,
                            const ChipName &chip) {
    return printf_text("%s is the record of the chip at %s 0x%02x, not of this one at %s 0x%02x",
                       path.c_str(), r.bus_path.c_str(), r.address, chip.bus.c_str(), chip.address);
}

// The record of this run's chip: the file's, or a fresh one when the file
// is missing or damaged (kept as .bad). `left` says why the file is left
// as it is, and save() writes nothing: it is another chip's, or it cannot
// be read.
struct RecordFile {
    std::string path;
    CalibrationRecord record;
    std::string left;
};

RecordFile open_record(const Options &o) {
    RecordFile f;
    f.path = record_path(o.state_dir);
    RecordLoad found = RecordLoad::missing;
    std::string message;
    if (const int err = load_record(f.path, f.record, found, message); err < 0) {
        f.left = unreadable_record_text(f.path, err);
        return f;
    }
    if (!message.empty())
        Output::note(message);
    const ChipName chip = chip_name(o);
    if (found == RecordLoad::loaded && !f.record.of_chip(chip.bus, chip.address)) {
        f.left = other_chip_text(f.path, f.record, chip) +
                 ", and is left as it is; give this chip a --state-dir of its own";
        return f;
    }
    f.record.bus_path = chip.bus;
    f.record.adapter = chip.adapter;
    f.record.address = o.address;
    return f;
}

// Writes the record; when it cannot, a note of what was done (`done`,
// such as "the chip's time was set") and what was not. Whether it was written.
bool save(const RecordFile &f, const std::string &done) {
    if (!f.left.empty()) {
        Output::note(done + ", not noted in the calibration record: " + f.left);
        return false;
    }
    const int err = save_record(f.path, f.record);
    if (err < 0)
        Output::note(printf_text("cannot write %s (%s): %s, but the calibration record does not "
                                 "say so; run as root, or give a --state-dir this user may write",
                                 f.path.c_str(), std::strerror(-err), done.c_str()));
    return err == 0;
}

// The temperature and aging offset beside a measurement.
struct ChipState {
    double temperature = 0;
    int aging = 0;
};

int read_state(ClockDevice &d, ChipState &s) {
    int8_t aging = 0;
    int16_t quarters = 0;
    int err = ds3231_read_aging(d.chip(), &aging);
    if (err == 0)
        err = ds3231_read_temperature(d.chip(), &quarters);
    s.aging = aging; // NOLINT(bugprone-signed-char-misuse,cert-str34-c): a number, not a character
    s.temperature = quarters / 4.0;
    return err;
}

DriftMeasurement record_entry(const Measured &m, const EdgeSource &edges, const ChipState &s) {
    return {m.end_time,    m.duration_s, edges.name(), m.fit.ppm, m.fit.uncertainty_ppm,
            s.temperature, s.aging};
}

// The synchronization check before a measurement: exit_done when it may go
// on, else exit_tempfail with the message.
int refuse_unsynced(const Options &o, Output &out) {
    if (o.ignore_sync || system_clock_synchronized())
        return exit_done;
    return out.error("the system clock is not synchronized (the kernel reports STA_UNSYNC): "
                     "nothing measured; try again once it is, or give --ignore-sync to "
                     "measure against it anyway",
                     EAGAIN, exit_tempfail);
}

// The lost-power check: a stopped oscillator has no rate to measure.
int refuse_stopped(ClockDevice &d, Output &out) {
    bool lost = false;
    if (const int err = d.backend().lost_power(lost); err < 0)
        return fail(out, d, d.backend().read_stage(), err, "reading the status");
    if (lost)
        return out.error(kLostPowerText, EINVAL, exit_invalid_time);
    return exit_done;
}

// Opens the edge source and the record, and starts the watch for other
// writers; exit_done when the measurement may begin.
int prepare(const Options &o, ClockDevice &d, Output &out, const InterruptScope &stop,
            EdgeSource &edges, ForeignWatch &watch) {
    // Another chip's measurements are never lost: its record stays whole.
    CalibrationRecord r;
    const std::string path = record_path(o.state_dir);
    if (const ChipName chip = chip_name(o);
        read_record_file(path, r) == 0 && !r.of_chip(chip.bus, chip.address))
        return out.error(other_chip_text(path, r, chip) +
                             ": nothing measured; give this chip a --state-dir of its own",
                         EEXIST, exit_usage);
    if (const int code = refuse_unsynced(o, out); code != exit_done)
        return code;
    if (const int code = refuse_stopped(d, out); code != exit_done)
        return code;
    (void)ds3231_set_cancel_fd(d.chip(), stop.fd());
    if (const int code = edges.open(o, d, out, stop.fd()); code != exit_done)
        return code;
    if (const int err = watch.start(d); err < 0) {
        (void)edges.close();
        return fail(out, d, Stage::transfer, err, kWatchReading);
    }
    return exit_done;
}

} // namespace

bool record_kept(const Options &o) {
    struct stat st {};
    return ::stat(o.state_dir, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Opens the record to note a write (`done`: what was written); a note of
// what was not done where no record is kept.
bool open_for_note(const Options &o, const std::string &done, RecordFile &f) {
    if (!record_kept(o)) {
        Output::note(printf_text("%s, but no calibration record notes it: the folder %s does not "
                                 "exist (ds3231ctl drift or calibrate creates it; --state-dir "
                                 "names another)",
                                 done.c_str(), o.state_dir));
        return false;
    }
    f = open_record(o);
    return true;
}

} // namespace

void note_chip_set(const Options &o, std::optional<double> time, const char *by) {
    const std::string done = time ? printf_text("the chip's time was set (by %s)", by)
                                  : printf_text("setting the chip's time failed part way (%s)", by);
    RecordFile f;
    if (!open_for_note(o, done, f))
        return;
    if (time)
        f.record.note_set(*time, by);
    else
        f.record.set.reset(); // the chip's time since is not known
    save(f, done);
}

void note_aging_write(const Options &o, int from, int to, const char *by) {
    const std::string done =
        printf_text("the aging offset was set to %d (from %d, by %s)", to, from, by);
    RecordFile f;
    if (!open_for_note(o, done, f))
        return;
    f.record.add_aging_write({now_s(), from, to, by});
    save(f, done);
}

void note_step(const Options &o, double ppm_per_step) {
    const std::string done = printf_text("%.4f ppm an aging step was learned", ppm_per_step);
    RecordFile f;
    if (!open_for_note(o, done, f))
        return;
    f.record.ppm_per_step = ppm_per_step;
    save(f, done);
}

double note_measurement(const Options &o, ClockDevice &d, const Drift &fit, const char *edge,
                        double replaces) {
    ChipState s;
    if (const int err = read_state(d, s); err < 0) {
        Output::note(printf_text("reading the aging offset and temperature failed (%s): the drift "
                                 "is not noted",
                                 std::strerror(-err)));
        return 0;
    }
    RecordFile f = open_record(o);
    std::vector<DriftMeasurement> &list = f.record.measurements;
    if (replaces > 0)
        std::erase_if(list, [&](const DriftMeasurement &m) { return m.time == replaces; });
    const double time = now_s();
    f.record.add_measurement(
        {time, fit.span_s, edge, fit.ppm, fit.uncertainty_ppm, s.temperature, s.aging});
    return save(f, "the drift was measured") ? time : 0;
}

int read_record(const Options &o, CalibrationRecord &record, std::string &problem) {
    problem.clear();
    const std::string path = record_path(o.state_dir);
    const int err = read_record_file(path, record);
    if (err == 0) {
        const ChipName chip = chip_name(o);
        if (!record.of_chip(chip.bus, chip.address)) {
            problem =
                other_chip_text(path, record, chip) + ": give this chip a --state-dir of its own";
            return -EXDEV;
        }
        return 0;
    }
    if (err != -ENOENT && err != -ENOTDIR)
        problem = unreadable_record_text(path, err);
    return err == -ENOTDIR ? -ENOENT : err;
}

bool correction_from_record(const Options &o, int aging, double chip_s, DriftCorrection &c,
                            std::string &why) {
    CalibrationRecord r;
    c = DriftCorrection{};
    if (const int err = read_record(o, r, why); err < 0) {
        if (err == -ENOENT)
            why = "no calibration record in " + std::string(o.state_dir);
        return false;
    }
    return ds3231ctl::drift_correction(r, aging, chip_s, c, why);
}

bool system_clock_synchronized() {
    KernelClock clock;
    return read_kernel_clock(clock) == 0 && clock.synchronized;
}

namespace {

// A run that ended with too little to fit: interrupted, or its samples read
// late and left out.
int too_little(Output &out, const Measured &m) {
    const std::size_t usable = m.fit.samples - m.fit.dropped;
    const std::string left_out =
        m.fit.dropped > 0 ? printf_text(" (%zu more left out: read late, preempted)", m.fit.dropped)
                          : std::string();
    return out.error(printf_text("%s %zu samples over %.1f s%s: a drift needs %zu samples over "
                                 "%.0f s at least%s",
                                 m.interrupted ? "interrupted after" : "only", usable, m.fit.span_s,
                                 left_out.c_str(), kMinSamples, kMinSpanS,
                                 m.interrupted ? "" : "; give a longer --duration"),
                     m.interrupted ? EINTR : ENODATA, exit_failed);
}

// The table as text lines and as the JSON's "temperature_table" array: each
// bin's rate (its own, or what it borrows) with its data and source, and
// the aging offset that cancels the rate at the chip's temperature now.
void print_table(Output &out, const CalibrationRecord &r, std::optional<int> quarters_now) {
    const TemperatureTable &t = r.temperature_table;
    std::vector<JsonRecord> items;
    if (t.bins.empty())
        out.text("temperature table: empty (drift --by-temperature learns it while the system "
                 "clock is synchronized)\n");
    else
        out.text("temperature table (the rate as at aging 0, 95 %):\n");
    for (const TemperatureBin &b : t.bins) {
        const TableRate rate = rate_at(t, b.index * kQuartersPerBin);
        const std::string ppm =
            rate.source == RateSource::none
                ? std::string("no rate yet")
                : printf_text("%+.3f ± %.3f ppm", rate.ppm, rate.uncertainty_ppm);
        out.text(printf_text(
            "  %6.2f °C  %s  %5.0f s, %3zu conversions  %s%s\n", bin_low_celsius(b.index),
            ppm.c_str(), b.seconds, b.conversions, rate_source_name(rate.source),
            b.ppm_per_step > 0 ? printf_text(", %.4f ppm a step", b.ppm_per_step).c_str() : ""));
        JsonRecord j;
        j.number("celsius", bin_low_celsius(b.index), 2);
        j.number("rate_ppm", rate.ppm, kDecimalsPpm);
        j.number("uncertainty_ppm", rate.uncertainty_ppm, kDecimalsPpm);
        j.number("seconds", b.seconds, 1);
        j.integer("conversions", static_cast<std::int64_t>(b.conversions));
        j.string("source", rate_source_name(rate.source));
        if (b.ppm_per_step > 0)
            j.number("ppm_per_step", b.ppm_per_step, kDecimalsPpm);
        items.push_back(j);
    }
    out.object().array("temperature_table", items);
    AgingPlan plan;
    if (quarters_now && aging_plan(t, *quarters_now, r.ppm_per_step, plan)) {
        out.text(printf_text("at %.2f °C now: %+.3f ± %.3f ppm (%s); aging %d cancels it, or "
                             "%d on %.0f %% of the conversions and %d on the rest (%.2f steps "
                             "of %.4f ppm)\n",
                             *quarters_now / 4.0, plan.rate.ppm, plan.rate.uncertainty_ppm,
                             rate_source_name(plan.rate.source), plan.nearest, plan.high,
                             plan.high_share * 100, plan.low, plan.wanted, plan.step_ppm));
        JsonRecord now;
        now.number("celsius", *quarters_now / 4.0, 2);
        now.number("rate_ppm", plan.rate.ppm, kDecimalsPpm);
        now.number("uncertainty_ppm", plan.rate.uncertainty_ppm, kDecimalsPpm);
        now.string("source", rate_source_name(plan.rate.source));
        now.integer("aging", plan.nearest);
        now.integer("aging_low", plan.low);
        now.integer("aging_high", plan.high);
        now.number("high_share", plan.high_share, 3);
        now.number("ppm_per_step", plan.step_ppm, kDecimalsPpm);
        out.object().object("now", now);
    }
}

std::optional<int> temperature_now(ClockDevice &d) {
    int16_t quarters = 0;
    if (ds3231_read_temperature(d.chip(), &quarters) < 0)
        return std::nullopt;
    return quarters;
}

// drift --by-temperature --show: the stored table, nothing measured.
int show_table(const Options &o, ClockDevice &d, Output &out) {
    CalibrationRecord r;
    std::string problem;
    if (const int err = read_record(o, r, problem); err < 0 && err != -ENOENT)
        return out.error(problem, -err, exit_failed);
    if (!r.table_refused.empty())
        Output::note(r.table_refused);
    print_table(out, r, temperature_now(d));
    return out.done(exit_done);
}

} // namespace

int cmd_drift(const Options &o, ClockDevice &d, Output &out) {
    if (o.by_temperature && o.show)
        return show_table(o, d, out);
    const InterruptScope stop;
    EdgeSource edges;
    ForeignWatch watch("drift");
    if (const int code = prepare(o, d, out, stop, edges, watch); code != exit_done)
        return code;
    // Learned only from a measurement synchronized from its start to its end.
    const bool synced_before = o.by_temperature && system_clock_synchronized();
    Progress progress(out);
    const Measured m =
        measure(edges, d, watch, stop,
                {o.duration_ms * kNsPerMs, 0, false, o.by_temperature ? &d : nullptr}, progress);
    const int restored = edges.close();
    if (m.err != 0)
        return edges.failure(out, d, m.err);
    if (m.watch_err != 0)
        return fail(out, d, Stage::transfer, m.watch_err, kWatchReading);
    if (m.tag_err != 0)
        return fail(out, d, Stage::transfer, m.tag_err, "reading the temperature");
    if (restored < 0)
        return edges.close_failure(out, d, restored);
    // Another program's write left too little to measure: try again later.
    if (m.foreign > 0 && !drift_enough(m.fit))
        return out.error(printf_text("another program wrote the chip during the measurement, and "
                                     "what came after is %zu samples over %.1f s: a drift needs "
                                     "%zu samples over %.0f s at least; nothing noted, run it "
                                     "again",
                                     m.fit.samples, m.fit.span_s, kMinSamples, kMinSpanS),
                         EAGAIN, exit_tempfail);
    if (!drift_enough(m.fit))
        return too_little(out, m);
    ChipState s;
    if (const int err = read_state(d, s); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the aging offset and temperature");
    RecordFile f = open_record(o);
    f.record.add_measurement(record_entry(m, edges, s));
    std::string not_learned;
    if (o.by_temperature) {
        const double step = plausible_ppm_per_step(f.record.ppm_per_step) ? f.record.ppm_per_step
                                                                          : kDefaultPpmPerAgingStep;
        if (!f.record.table_refused.empty())
            not_learned = f.record.table_refused;
        else if (!synced_before || !system_clock_synchronized())
            not_learned = "the temperature table learns nothing from this measurement: the "
                          "system clock was not synchronized throughout";
        else if (learn_rates(f.record.temperature_table, m.tagged, s.aging, step) < 0)
            not_learned = "the temperature table learns nothing from this measurement: its "
                          "samples do not fit one";
    }
    (void)save(f, "the drift was measured");

    const std::string dropped =
        m.fit.dropped > 0 ? printf_text(" (%zu left out: read late, preempted)", m.fit.dropped)
                          : std::string();
    out.text(printf_text("drift: %+.3f ± %.3f ppm (95 %%) over %.0f s, %zu samples from the %s "
                         "edges%s%s%s\n",
                         m.fit.ppm, m.fit.uncertainty_ppm, m.duration_s, m.fit.samples,
                         edges.through_line() ? "square wave's" : "registers'", dropped.c_str(),
                         m.foreign > 0 ? " (since another program wrote the chip)" : "",
                         m.interrupted ? " (interrupted)" : ""));
    out.text(printf_text("temperature %.2f °C, aging offset %d\n", s.temperature, s.aging));
    JsonRecord &j = out.object();
    j.number("drift_ppm", m.fit.ppm, kDecimalsPpm);
    j.number("uncertainty_ppm", m.fit.uncertainty_ppm, kDecimalsPpm);
    j.number("duration_s", m.duration_s, 1);
    j.integer("samples", static_cast<std::int64_t>(m.fit.samples));
    if (m.fit.dropped > 0)
        j.integer("dropped", static_cast<std::int64_t>(m.fit.dropped));
    j.string("edge", edges.name());
    j.number("temperature", s.temperature, 2);
    j.integer("aging", s.aging);
    if (m.foreign > 0)
        j.integer("foreign_writes", m.foreign);
    if (m.interrupted)
        j.boolean("interrupted", true);
    if (o.by_temperature) {
        if (!not_learned.empty())
            Output::note(not_learned);
        print_table(out, f.record, static_cast<int>(std::lround(s.temperature * 4)));
    }
    return out.done(exit_done);
}

namespace {

// calibrate's state between its steps.
struct Loop {
    int aging_before = 0;
    int aging = 0; // the register now
    double drift_before = NAN;
    double drift = NAN; // the last measurement's
    double uncertainty = NAN;
    int best_aging = 0; // the offset with the smallest |drift| measured
    double best_drift = INFINITY;
    double best_uncertainty = INFINITY;
    bool reached = false;
    bool measured = true; // the offset now was measured since it was written
};

// Writes the aging offset and notes it; exit_done or the failure's status.
int write_aging(ClockDevice &d, Output &out, RecordFile &f, Loop &l, ForeignWatch &watch, int to) {
    const int from = l.aging;
    const int err = ds3231_set_aging(d.chip(), to);
    if (err < 0 && ds3231_wrote(d.chip()) == 0)
        return fail(out, d, Stage::write, err, "setting the aging offset", Written::nothing);
    // Written: in effect now, or (the conversion cut short) at the chip's
    // next conversion.
    constexpr auto kPeriodNs = static_cast<std::int64_t>(kCompensationPeriodS) * kNsPerS;
    watch.aging_written(to, monotonic_ns() + (err < 0 ? kPeriodNs : 0));
    l.aging = to;
    l.measured = false;
    l.drift = NAN; // not measured at this offset yet
    l.uncertainty = NAN;
    f.record.add_aging_write({now_s(), from, to, "calibrate"});
    save(f, printf_text("aging %d was written", to));
    return exit_done;
}

} // namespace

int cmd_calibrate(const Options &o, ClockDevice &d, Output &out) {
    const InterruptScope stop;
    EdgeSource edges;
    ForeignWatch watch("calibrate");
    if (const int code = prepare(o, d, out, stop, edges, watch); code != exit_done)
        return code;
    const double target = static_cast<double>(o.target_ppb) / 1000.0;
    RecordFile f = open_record(o);
    Progress progress(out);
    Loop l;
    ChipState s;
    if (const int err = read_state(d, s); err < 0) {
        (void)edges.close();
        return fail(out, d, Stage::transfer, err, "reading the aging offset");
    }
    l.aging_before = l.aging = l.best_aging = s.aging;
    double step = f.record.ppm_per_step;
    if (!plausible_ppm_per_step(step)) {
        Output::note(printf_text("%s gives %g ppm an aging step, outside %g to %g: %g is used "
                                 "until this chip's is learned",
                                 f.path.c_str(), step, kMinPpmPerStep, kMaxPpmPerStep,
                                 kDefaultPpmPerAgingStep));
        step = kDefaultPpmPerAgingStep;
    }
    const std::int64_t start = monotonic_ns();
    const std::int64_t budget = o.max_duration_ms * kNsPerMs;
    int code = exit_done;
    double previous_drift = NAN;
    int previous_aging = l.aging;
    int previous_quarters = 0; // the temperature of the previous measurement
    for (;;) {
        const std::int64_t left = budget - (monotonic_ns() - start);
        if (left < static_cast<std::int64_t>(kMinSpanS) * kNsPerS)
            break;
        // Half of what is left, so that a write's check still fits.
        constexpr std::int64_t kShortest = static_cast<std::int64_t>(kMinSpanS * 2) * kNsPerS;
        const MeasurePlan plan{std::min(left, std::max(left / 2, kShortest)), target, true};
        const Measured m = measure(edges, d, watch, stop, plan, progress);
        if (m.err != 0) {
            code = edges.failure(out, d, m.err);
            break;
        }
        if (m.watch_err != 0) {
            code = fail(out, d, Stage::transfer, m.watch_err, kWatchReading);
            break;
        }
        // Another program wrote the chip: nothing is trimmed from what it
        // spoiled; the round starts again at the offset the chip holds.
        if (m.spoiled) {
            l.aging = watch.aging();
            l.measured = false;
            if (stop.requested())
                break;
            continue;
        }
        if (!drift_enough(m.fit))
            break;
        if (const int err = read_state(d, s); err < 0) {
            code = fail(out, d, Stage::transfer, err, "reading the temperature");
            break;
        }
        f.record.add_measurement(record_entry(m, edges, s));
        save(f, printf_text("the drift at aging %d was measured", l.aging));
        l.measured = true;
        l.drift = m.fit.ppm;
        l.uncertainty = m.fit.uncertainty_ppm;
        if (std::isnan(l.drift_before))
            l.drift_before = l.drift;
        out.text(
            printf_text("aging %d: drift %+.3f ± %.3f ppm\n", l.aging, l.drift, l.uncertainty));
        // This chip's step, from two measurements at two offsets.
        if (!std::isnan(previous_drift)) {
            if (const double learned =
                    learned_step(previous_drift, previous_aging, l.drift, l.aging);
                !std::isnan(learned)) {
                step = learned;
                f.record.ppm_per_step = step;
                // Both measured in one bin: the step at that temperature too.
                const int quarters = static_cast<int>(std::lround(s.temperature * 4));
                if (bin_of(quarters) == bin_of(previous_quarters))
                    (void)note_step(f.record.temperature_table, quarters, step);
                save(f, "the step was learned");
            }
        }
        if (std::abs(l.drift) < std::abs(l.best_drift)) {
            l.best_drift = l.drift;
            l.best_uncertainty = l.uncertainty;
            l.best_aging = l.aging;
        }
        if (target_reached(l.drift, l.uncertainty, target)) {
            l.reached = true;
            break;
        }
        if (m.interrupted)
            break;
        const int next = suggested_aging(l.aging, l.drift, step);
        if (next == l.aging) // the register's end, or within half a step
            break;
        if (o.dry_run) {
            out.text(printf_text("would write aging %d (from %d, %.4f ppm a step): dry run, "
                                 "nothing written\n",
                                 next, l.aging, step));
            out.object().integer("would_write", next);
            break;
        }
        previous_drift = l.drift;
        previous_aging = l.aging;
        previous_quarters = static_cast<int>(std::lround(s.temperature * 4));
        if (const int c = write_aging(d, out, f, l, watch, next); c != exit_done) {
            code = c;
            break;
        }
        out.text(printf_text("wrote aging %d\n", next));
        if (stop.requested())
            break;
    }
    // The best offset measured stays written, also after a signal or at
    // the budget's end with a step written and not measured yet.
    if (!o.dry_run && !l.reached && !std::isnan(l.drift_before) && l.best_aging != l.aging &&
        code == exit_done) {
        (void)ds3231_set_cancel_fd(d.chip(), -1);
        code = write_aging(d, out, f, l, watch, l.best_aging);
        if (code == exit_done)
            out.text(printf_text("left the best offset written: aging %d\n", l.best_aging));
    }
    // An offset written again after it was measured: its measurement.
    if (!l.measured && l.aging == l.best_aging) {
        l.drift = l.best_drift;
        l.uncertainty = l.best_uncertainty;
    }
    const int restored = edges.close();
    if (code != exit_done)
        return code;
    if (restored < 0)
        return edges.close_failure(out, d, restored);
    if (std::isnan(l.drift_before))
        return out.error(stop.requested()
                             ? "interrupted before a first measurement: nothing written"
                             : "no measurement fitted in the time given: nothing written",
                         EINTR, exit_failed);
    const double duration = static_cast<double>(monotonic_ns() - start) / kNsPerSecond;
    out.text(printf_text("%s: aging %d -> %d, drift %+.3f -> %+.3f ± %.3f ppm, %.4f ppm a step, "
                         "%.0f s\n",
                         l.reached ? "reached" : "not reached", l.aging_before, l.aging,
                         l.drift_before, l.drift, l.uncertainty, step, duration));
    JsonRecord &j = out.object();
    j.integer("aging_before", l.aging_before);
    j.integer("aging_after", l.aging);
    j.number("drift_before_ppm", l.drift_before, kDecimalsPpm);
    j.number("drift_after_ppm", l.drift, kDecimalsPpm);
    j.number("uncertainty_ppm", l.uncertainty, kDecimalsPpm);
    j.number("ppm_per_step", step, kDecimalsPpm);
    j.number("duration_s", duration, 1);
    j.boolean("reached", l.reached);
    if (o.dry_run)
        j.boolean("dry_run", true);
    if (stop.requested())
        j.boolean("interrupted", true);
    return out.done(l.reached || o.dry_run ? exit_done : exit_failed);
}

} // namespace ds3231ctl
