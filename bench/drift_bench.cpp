#include "drift_bench.h"

#include "process.h"
#include "stats.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr double kTargetPpm = 0.1;
constexpr double kJitterUs = 5;
constexpr double kTcxoStepPpm = 0.5;
// The register path's edge: a read every quarter millisecond, so the edge
// is known to a uniform quarter millisecond at best.
constexpr double kRegisterSigmaMs = 0.25 / 3.4641016; // 0.25 / sqrt(12)
constexpr double kManualSpanS = 3600;
constexpr double kZ95 = 1.96;

// One ds3231ctl run on a chip of its own, started now and read at the end.
struct Run {
    std::string state;
    std::unique_ptr<Process> p;
};

Run start(const CtlBench &b, const std::string &name, const std::vector<std::string> &board,
          const std::vector<std::string> &args) {
    Run r;
    r.state = (std::filesystem::path(b.work) / (name + ".state")).string();
    std::filesystem::remove(r.state);
    std::filesystem::remove_all(r.state + ".d");
    // The chip set from the host's clock first, so its time is valid.
    Process set({b.launcher, "--state", r.state, "--", b.ctl, "systohc"});
    set.wait_exit(10s);
    std::vector<std::string> argv{b.launcher, "--state",      r.state, "--int-gpio",
                                  "17",       "--clock-sync", "synced"};
    argv.insert(argv.end(), board.begin(), board.end());
    argv.insert(argv.end(), {"--", b.ctl, "--state-dir", r.state + ".d", "--json"});
    argv.insert(argv.end(), args.begin(), args.end());
    r.p = std::make_unique<Process>(argv);
    return r;
}

std::optional<nlohmann::json> result(Run &r, std::chrono::milliseconds deadline) {
    if (!r.p->wait_exit(deadline))
        return std::nullopt;
    const auto j = nlohmann::json::parse(r.p->out(), nullptr, false);
    std::error_code ec;
    std::filesystem::remove(r.state, ec);
    std::filesystem::remove_all(r.state + ".d", ec);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

// The time for a fit's uncertainty u over T to fall to the target: as
// T^-1.5 while the jitter rules it, no faster than T^-0.5 once the rate's
// wander does; the slower of the two, to be safe.
double projected_s(double u, double t) {
    if (u <= kTargetPpm)
        return t;
    return t * std::pow(u / kTargetPpm, 2.0);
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

} // namespace

int drift_section(const CtlBench &b, Table &t) {
    int incomplete = 0;
    // Three compensation periods at least, for the fit to judge the wander.
    const int edges_s = b.short_run ? 200 : 600;
    const int registers_s = b.short_run ? 200 : 1800;
    std::fprintf(stderr, "clock_bench: ds3231ctl drift (%d s, %d s) and calibrate x 4\n", edges_s,
                 registers_s);
    const std::string jitter = fmt("%.0f", kJitterUs);
    const std::string tcxo = fmt("%.1f", kTcxoStepPpm);
    Run edges =
        start(b, "drift-edges",
              {"--drift-ppm", "1.3", "--sqw-jitter-us", jitter, "--tcxo-step-ppm", tcxo},
              {"--sqw-line", "gpiochip0:17", "drift", "--duration", std::to_string(edges_s)});
    Run registers = start(b, "drift-registers", {"--drift-ppm", "1.3"},
                          {"drift", "--duration", std::to_string(registers_s)});
    const std::vector<double> starts{-1.9, -0.6, 0.8, 1.7};
    std::vector<Run> calibrations;
    for (std::size_t i = 0; i < starts.size(); ++i)
        calibrations.push_back(
            start(b, "calibrate-" + std::to_string(i),
                  {"--drift-ppm", fmt("%.1f", starts[i]), "--sqw-jitter-us", jitter},
                  {"--sqw-line", "gpiochip0:17", "calibrate", "--max-duration",
                   b.short_run ? "300" : "1800"}));

    t.section("11. ds3231ctl drift and calibrate on the emulated board: to ±0.1 ppm (95 %), "
              "and what calibrate leaves");
    const auto wait = std::chrono::seconds(std::max(edges_s, registers_s) + 120);
    if (const auto j = result(edges, wait)) {
        const double u = j->value("uncertainty_ppm", NAN);
        const double d = j->value("duration_s", NAN);
        const double n = j->value("samples", 0);
        const double sigma_ms = kJitterUs / 1e3 / std::sqrt(12.0);
        const double need = projected_s(u, d);
        t.add({fmt("drift through the edges, %.0f µs jitter, --tcxo-step-ppm %.1f: time to ±0.1 "
                   "ppm (goal ≤ 600 s)",
                   kJitterUs, kTcxoStepPpm),
               need <= d ? fmt("%.0f s (±%.3f ppm measured)", d, u)
                         : fmt("%.0f s, projected from ±%.3f ppm over %.0f s", need, u, d),
               fmt("jitter bound over %.0f s: two points ±%.4f ppm, the fit of %.0f ±%.5f ppm "
                   "(the wander adds the rest)",
                   d, two_point_ppm(sigma_ms, d), n, fit_bound_ppm(sigma_ms, d, n)),
               ""});
    } else {
        ++incomplete;
    }
    if (const auto j = result(registers, wait)) {
        const double u = j->value("uncertainty_ppm", NAN);
        const double d = j->value("duration_s", NAN);
        const double n = j->value("samples", 0);
        // The jitter rules here: T^-1.5.
        const double need = u <= kTargetPpm ? d : d * std::pow(u / kTargetPpm, 1 / 1.5);
        const double manual = two_point_ppm(kRegisterSigmaMs, kManualSpanS);
        t.add({"drift through the registers: time to ±0.1 ppm (goal ≤ 7200 s)",
               need <= d ? fmt("%.0f s (±%.3f ppm measured)", d, u)
                         : fmt("%.0f s, projected from ±%.3f ppm over %.0f s", need, u, d),
               fmt("two compare readings an hour apart: ±%.3f ppm; bound for the fit of %.0f over "
                   "%.0f s: ±%.3f ppm",
                   manual, n, d, fit_bound_ppm(kRegisterSigmaMs, d, n)),
               manual > 0 ? ratio(u / manual) : ""});
    } else {
        ++incomplete;
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto j = result(calibrations[i], std::chrono::seconds(b.short_run ? 420 : 1920));
        if (!j) {
            ++incomplete;
            continue;
        }
        const double after = j->value("drift_after_ppm", NAN);
        const double u = j->value("uncertainty_ppm", NAN);
        t.add(
            {fmt("calibrate from %+.1f ppm, %.0f µs jitter: the drift left (goal ≤ 0.1 ppm)",
                 starts[i], kJitterUs),
             fmt("%+.3f ± %.3f ppm in %.0f s, aging %d, %.4f ppm a step%s", after, u,
                 j->value("duration_s", NAN), j->value("aging_after", 0),
                 j->value("ppm_per_step", NAN), j->value("reached", false) ? "" : " (not reached)"),
             fmt("one aging step: %.2f ppm; the manual way: a compare an hour apart, ±%.3f ppm",
                 0.1, two_point_ppm(kRegisterSigmaMs, kManualSpanS)),
             ""});
    }
    return incomplete;
}

} // namespace bench
