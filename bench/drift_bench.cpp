#include "drift_bench.h"

#include "drift_traces.h"
#include "process.h"
#include "stats.h"

#include <nlohmann/json.hpp>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr double kTargetPpm = 0.1;
constexpr double kJitterUs = 5;
constexpr double kTcxoStepPpm = 0.5;
constexpr double kDriftPpm = 1.3;
// The register path's edge: a read every quarter millisecond, so the edge
// is known to a uniform quarter millisecond at best.
constexpr double kRegisterSigmaMs = 0.25 / 3.4641016; // 0.25 / sqrt(12)
constexpr double kZ95 = 1.96;
// Every run is on the board's own time, this many board seconds a second.
// Through the line the tool waits 1.5 board seconds for an edge it gets
// every second: the half second to spare is 10 ms of the host's at x50
// (at x100, 5 ms, runs ended on a missed edge on a loaded machine). The
// register path's reads coarsen with the host's latency scaled alike, so
// it runs at the same scale, as do the peers: an hour in 72 s.
constexpr int kTimeScale = 50;
// The peer of a measured drift: compare readings an hour apart, three of
// them (two state no uncertainty), so the first and the last are the
// hour's two a user would take by hand.
constexpr int kCompareSpanS = 3600;
constexpr int kCompareCount = 3;
// A day of board time, through the registers (the line's edge wait has no
// room to spare at this scale).
constexpr int kDayS = 86400;
constexpr int kDayTimeScale = 3600;
constexpr auto kMargin = std::chrono::seconds(60);
// calibrate's starting drifts.
constexpr std::array<double, 4> kCalibrationStarts{-1.9, -0.6, 0.8, 1.7};

// One ds3231ctl run on a chip of its own, started now and read at the end,
// of at most board_s board seconds.
// The moment a child ends, seen by a thread of its own that waits for it
// without reaping it (Process reaps it when asked): a run may end long
// before it is asked, while other sections measure.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid)
        : thread_([this, pid] {
              siginfo_t info{};
              if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
                  at_ = Clock::now();
          }) {}
    ExitWatch(const ExitWatch &) = delete;
    ExitWatch &operator=(const ExitWatch &) = delete;
    ~ExitWatch() {
        if (thread_.joinable())
            thread_.join();
    }
    // Once the child has ended (and so the thread too).
    std::optional<Clock::time_point> at() {
        if (thread_.joinable())
            thread_.join();
        return at_;
    }

private:
    std::optional<Clock::time_point> at_;
    std::thread thread_;
};

struct Run {
    std::string state;
    int time_scale = 1;
    int board_s = 0;
    // Before the process: its end, when the process goes, ends the watch.
    std::unique_ptr<ExitWatch> watch;
    std::unique_ptr<Process> p;
};

Run start(const CtlBench &b, const std::string &name, int time_scale, int board_s,
          const std::vector<std::string> &board, const std::vector<std::string> &args) {
    Run r;
    r.state = (std::filesystem::path(b.work) / (name + ".state")).string();
    r.time_scale = time_scale;
    r.board_s = board_s;
    std::filesystem::remove(r.state);
    std::filesystem::remove_all(r.state + ".d");
    // Each run holds its own chip, so each its own lock.
    const std::string lock = r.state + ".lock";
    std::filesystem::create_directories(lock);
    // The chip set from the host's clock first, so its time is valid.
    Process set({b.launcher, "--state", r.state, "--", b.ctl, "--lock-dir", lock, "systohc"});
    set.wait_exit(10s);
    std::vector<std::string> argv{b.launcher,   "--state",      r.state,
                                  "--int-gpio", "17",           "--clock-sync",
                                  "synced",     "--time-scale", std::to_string(time_scale)};
    argv.insert(argv.end(), board.begin(), board.end());
    argv.insert(argv.end(), {"--", b.ctl, "--state-dir", r.state + ".d", "--lock-dir", lock});
    argv.insert(argv.end(), args.begin(), args.end());
    r.p = std::make_unique<Process>(argv);
    r.watch = std::make_unique<ExitWatch>(r.p->pid());
    return r;
}

// What a run printed once it has ended, how, and the host's seconds it
// took; nothing when it did not end.
struct Ended {
    std::string out;
    double real_s = 0;
    int time_scale = 1;
    bool ok = false; // exit status 0
};

std::optional<Ended> finish(Run &r) {
    const auto end = r.p->wait_exit(std::chrono::seconds(r.board_s / r.time_scale) + kMargin);
    std::error_code ec;
    std::filesystem::remove(r.state, ec);
    std::filesystem::remove_all(r.state + ".d", ec);
    std::filesystem::remove_all(r.state + ".lock", ec);
    if (!end || !WIFEXITED(r.p->status()))
        return std::nullopt;
    const Clock::time_point ended = r.watch->at().value_or(*end);
    return Ended{r.p->out(), ms_between(r.p->started(), ended) / 1e3, r.time_scale,
                 WEXITSTATUS(r.p->status()) == 0};
}

// calibrate's JSON, also when it ended without reaching its target.
std::optional<nlohmann::json> json_of(const std::optional<Ended> &e) {
    if (!e)
        return std::nullopt;
    auto j = nlohmann::json::parse(e->out, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.contains("error"))
        return std::nullopt;
    return j;
}

// Two readings with timestamp deviation sigma_ms each, T apart: the 95 %
// half-width of their drift, in ppm.
double two_point_ppm(double sigma_ms, double t) {
    return kZ95 * sigma_ms * std::sqrt(2.0) / t * 1e3;
}
// The same for n evenly spaced samples, fitted.
double fit_bound_ppm(double sigma_ms, double t, double n) {
    return kZ95 * sigma_ms * std::sqrt(12.0 / n) / t * 1e3;
}

// A drift run's stated points, with the real time it took.
struct Measurement {
    std::vector<DriftPoint> points;
    double real_s = 0;
    int time_scale = 1;
};

std::optional<Measurement> measurement_of(const std::optional<Ended> &e) {
    if (!e || !e->ok)
        return std::nullopt;
    std::istringstream in(e->out);
    Measurement m{parse_drift_text(in), e->real_s, e->time_scale};
    if (m.points.empty())
        return std::nullopt;
    return m;
}

// The stated uncertainty at the end of the peer's span (the last point
// within it), so both stand at the same board time.
double uncertainty_at(const std::vector<DriftPoint> &points, double t_s) {
    double u = NAN;
    for (const DriftPoint &p : points)
        if (p.t_s <= t_s)
            u = p.uncertainty_ppm;
    return u;
}

// When the tool's stated uncertainty first stayed within the target, from
// its progress lines ("2460 s (...; ±0.099 ppm at the end, 3601 s)"), or
// that it never stayed within it; with the host's seconds it took.
std::string time_to_target(const Measurement &m) {
    const DriftPoint &last = m.points.back();
    const auto within = time_within(m.points, kTargetPpm);
    const std::string when =
        within
            ? fmt("%.0f s (the tool's progress lines, a minute apart; ±%.3f ppm at the end, %.0f "
                  "s)",
                  *within, last.uncertainty_ppm, last.t_s)
            : fmt("not within ±0.1 ppm for good in %.0f s (±%.3f ppm at the end)", last.t_s,
                  last.uncertainty_ppm);
    return when + fmt("; %.1f s of real time at x%d", m.real_s, m.time_scale);
}

// The peer's cell: what compare stated over the hour and what its two ends
// give, beside the chip's set mean rate.
std::string peer_text(const char *path, const CompareReadings &c) {
    const auto ends = ends_ppm(c);
    return fmt("peer, ds3231ctl compare through the %s an hour apart (%d readings, the same "
               "chip and board time): %+.2f ± %.3f ppm stated; the first and last alone: %+.3f "
               "ppm (the chip's mean: %+.1f)",
               path, kCompareCount, c.fit->ppm, c.fit->uncertainty_ppm, ends.value_or(NAN),
               kDriftPpm);
}

std::optional<CompareReadings> compare_of(const std::optional<Ended> &e) {
    if (!e || !e->ok)
        return std::nullopt;
    std::istringstream in(e->out);
    CompareReadings c = parse_compare_text(in);
    if (!c.fit)
        return std::nullopt;
    return c;
}

} // namespace

struct DriftRuns::Impl {
    Run edges, registers, edges_peer, registers_peer, steady_peer, day;
    std::vector<Run> calibrations;
};

DriftRuns::DriftRuns(const CtlBench &b) : impl_(std::make_unique<Impl>()) {
    // An hour at least, past the time both paths need to ±0.1 ppm.
    const int edges_s = b.short_run ? 3000 : 7200;
    const int registers_s = b.short_run ? 3600 : 7200;
    // calibrate measures twice, each to ±0.05 ppm: ten minutes or so.
    const int max_calibrate = b.short_run ? 1800 : 3600;
    std::fprintf(stderr,
                 "clock_bench: ds3231ctl drift (%d s, %d s), calibrate x 4, compare x 3 at x%d, a "
                 "day at x%d\n",
                 edges_s, registers_s, kTimeScale, kDayTimeScale);
    const std::string jitter = fmt("%.0f", kJitterUs);
    const std::string drift = fmt("%.1f", kDriftPpm);
    const std::vector<std::string> line{"--sqw-line", "gpiochip0:17"};
    const std::vector<std::string> compare{"compare", "--count", std::to_string(kCompareCount),
                                           "--interval",
                                           std::to_string(kCompareSpanS / (kCompareCount - 1))};
    auto with = [](std::vector<std::string> head, const std::vector<std::string> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<std::string> edge_chip{"--drift-ppm",     drift,
                                             "--sqw-jitter-us", jitter,
                                             "--tcxo-step-ppm", fmt("%.1f", kTcxoStepPpm)};
    const std::vector<std::string> steady_chip{"--drift-ppm", drift, "--sqw-jitter-us", jitter};
    const std::vector<std::string> register_chip{"--drift-ppm", drift};

    // The host's timer slack (50 µs by default) is scaled with the board's
    // time like the rest of its latency: 2.5 ms between two of the register
    // path's reads at x50. The runs inherit 1 ns instead.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    (void)prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    Impl &r = *impl_;
    r.edges = start(b, "drift-edges", kTimeScale, edges_s, edge_chip,
                    with(line, {"drift", "--duration", std::to_string(edges_s)}));
    r.registers = start(b, "drift-registers", kTimeScale, registers_s, register_chip,
                        {"drift", "--duration", std::to_string(registers_s)});
    r.edges_peer =
        start(b, "compare-edges", kTimeScale, kCompareSpanS, edge_chip, with(line, compare));
    r.registers_peer =
        start(b, "compare-registers", kTimeScale, kCompareSpanS, register_chip, compare);
    r.steady_peer =
        start(b, "compare-steady", kTimeScale, kCompareSpanS, steady_chip, with(line, compare));
    r.day = start(b, "drift-day", kDayTimeScale, kDayS, register_chip,
                  {"--json", "drift", "--duration", std::to_string(kDayS)});
    r.calibrations.reserve(kCalibrationStarts.size());
    for (std::size_t i = 0; i < kCalibrationStarts.size(); ++i)
        r.calibrations.push_back(start(
            b, "calibrate-" + std::to_string(i), kTimeScale, max_calibrate,
            {"--drift-ppm", fmt("%.1f", kCalibrationStarts[i]), "--sqw-jitter-us", jitter},
            with({"--json"},
                 with(line, {"calibrate", "--max-duration", std::to_string(max_calibrate)}))));
    if (slack > 0)
        (void)prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
}

DriftRuns::~DriftRuns() = default;

int DriftRuns::report(Table &t) {
    int incomplete = 0;
    Impl &r = *impl_;
    t.section(fmt("11. ds3231ctl drift and calibrate on the emulated board's own time (x%d): to "
                  "±0.1 ppm (95 %%), and what calibrate leaves",
                  kTimeScale));
    std::vector<std::optional<nlohmann::json>> calibrated;
    calibrated.reserve(r.calibrations.size());
    for (Run &c : r.calibrations)
        calibrated.push_back(json_of(finish(c)));
    const auto day_end = finish(r.day);
    const auto registers_m = measurement_of(finish(r.registers));
    const auto registers_c = compare_of(finish(r.registers_peer));
    const auto edges_m = measurement_of(finish(r.edges));
    const auto edges_c = compare_of(finish(r.edges_peer));
    const auto steady_c = compare_of(finish(r.steady_peer));

    auto peer_row = [&t, &incomplete](const std::string &figure, const std::string &measured,
                                      const std::optional<CompareReadings> &c, const char *path,
                                      double u, const std::string &caveat) {
        if (!c) {
            ++incomplete;
            return;
        }
        t.add({figure + " (peer)", measured, peer_text(path, *c) + caveat,
               ratio(u / c->fit->uncertainty_ppm)});
    };
    if (edges_m) {
        const DriftPoint &last = edges_m->points.back();
        const double sigma_ms = kJitterUs / 1e3 / std::sqrt(12.0);
        const std::string figure = fmt("drift through the edges, %.0f µs jitter, --tcxo-step-ppm "
                                       "%.1f: time to ±0.1 ppm for good (goal ≤ 600 s)",
                                       kJitterUs, kTcxoStepPpm);
        const std::string measured = time_to_target(*edges_m);
        t.add({figure + " (physical bound)", measured,
               fmt("physical bound, the jitter alone over %.0f s: two points ±%.4f ppm, the fit "
                   "of %ld ±%.5f ppm (the rate's wander adds the rest)",
                   last.t_s, two_point_ppm(sigma_ms, last.t_s), last.samples,
                   fit_bound_ppm(sigma_ms, last.t_s, static_cast<double>(last.samples))),
               ""});
        peer_row(figure, measured, edges_c, "line",
                 uncertainty_at(edges_m->points, kCompareSpanS + 1), "");
    } else {
        ++incomplete;
    }
    if (registers_m) {
        const DriftPoint &last = registers_m->points.back();
        const std::string figure = "drift through the registers: time to ±0.1 ppm for good "
                                   "(goal ≤ 7200 s)";
        const std::string measured = time_to_target(*registers_m);
        const auto n = static_cast<double>(last.samples);
        const double bound = fit_bound_ppm(kRegisterSigmaMs, last.t_s, n);
        t.add({figure + " (physical bound)", measured,
               fmt("physical bound, reads a quarter millisecond apart (a board's; here the "
                   "host's latency between them is scaled x%d too), the fit of %.0f over %.0f "
                   "s: ±%.3f ppm",
                   kTimeScale, n, last.t_s, bound),
               ratio(last.uncertainty_ppm / bound)});
        peer_row(figure, measured, registers_c, "registers",
                 uncertainty_at(registers_m->points, kCompareSpanS + 1),
                 fmt("; its three readings coarsen with the host's latency scaled x%d, where "
                     "drift's fit of hundreds averages it: a weaker peer here than on a board",
                     kTimeScale));
    } else {
        ++incomplete;
    }
    for (std::size_t i = 0; i < kCalibrationStarts.size(); ++i) {
        const auto &j = calibrated[i];
        if (!j || !steady_c) {
            ++incomplete;
            continue;
        }
        const double after = j->value("drift_after_ppm", NAN);
        const double u = j->value("uncertainty_ppm", NAN);
        t.add(
            {fmt("calibrate from %+.1f ppm, %.0f µs jitter: the drift left (goal ≤ 0.1 ppm) "
                 "(physical bound; peer)",
                 kCalibrationStarts[i], kJitterUs),
             fmt("%+.3f ± %.3f ppm in %.0f s, aging %d, %.4f ppm a step%s", after, u,
                 j->value("duration_s", NAN), j->value("aging_after", 0),
                 j->value("ppm_per_step", NAN), j->value("reached", false) ? "" : " (not reached)"),
             "physical bound, one aging step: 0.10 ppm; " + peer_text("line", *steady_c) +
                 ", then ds3231ctl aging",
             ratio(u / steady_c->fit->uncertainty_ppm)});
    }
    if (const auto j = day_end && day_end->ok ? json_of(day_end) : std::nullopt) {
        const double bound_s = static_cast<double>(kDayS) / kDayTimeScale;
        t.add({fmt("a day of board time in real time: ds3231ctl drift --duration %d through the "
                   "registers at x%d (goal ≤ 60 s) (physical bound)",
                   kDayS, kDayTimeScale),
               fmt("%.1f s (%+.4f ± %.4f ppm over %.0f s, %d samples)", day_end->real_s,
                   j->value("drift_ppm", NAN), j->value("uncertainty_ppm", NAN),
                   j->value("duration_s", NAN), j->value("samples", 0)),
               fmt("physical bound, %d s at x%d: %.1f s (the chip's mean: %+.1f ppm)", kDayS,
                   kDayTimeScale, bound_s, kDriftPpm),
               ratio(day_end->real_s / bound_s)});
    } else {
        ++incomplete;
    }
    return incomplete;
}

int drift_section(const CtlBench &b, Table &t) { return DriftRuns(b).report(t); }

} // namespace bench
