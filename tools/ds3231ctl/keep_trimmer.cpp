/*
 * Carries the trim decisions out on the chip and remembers what they need between edges. The
 * caller passes each edge to measured() first, then a synchronized sample's fit to after_sample(),
 * which tries to learn from the last trim before it considers another. A write starts a new
 * learning round, which ends when a step is accepted or spoiled() is called.
 */
#include "keep_trimmer.h"

#include "commands.h"

#include <string>

namespace ds3231ctl {

namespace {

constexpr double kNsPerSecond = 1e9;
constexpr std::int64_t kSettleNs = static_cast<std::int64_t>(kCompensationPeriodS * kNsPerSecond);

} // namespace

KeeperTrim::KeeperTrim(const Options &o) : o_(o) {
    rules_.enabled = o.trim;
    rules_.rest_s = static_cast<double>(o.trim_rest_ms) / 1000;
    CalibrationRecord r;
    std::string problem;
    if (read_record(o, r, problem) == 0 && plausible_ppm_per_step(r.ppm_per_step))
        step_ = r.ppm_per_step;
}

void KeeperTrim::measured(const SecondEdge &e, bool synced) {
    // Both ends of the interval must be synchronized for it to count. The sum starts at infinity
    // and stays there until the first trim, so that one needs no rest.
    if (synced && last_synced_)
        since_trim_s_ += static_cast<double>(e.monotonic_ns - last_.monotonic_ns) / kNsPerSecond;
    last_ = e;
    last_synced_ = synced;
}

void KeeperTrim::learn(const Drift &fit, int aging) {
    // While the new stretch is too short or uncertain this gives NaN, and learning stays on for
    // the next sample.
    const double step = step_from_trim(before_, {fit.ppm, fit.uncertainty_ppm, aging}, fit.span_s);
    if (std::isnan(step))
        return;
    learning_ = false;
    step_ = step;
    Output::note(printf_text("keep: aging %d moved the drift from %+.3f to %+.3f ppm: %.4f ppm a "
                             "step, learned",
                             aging, before_.ppm, fit.ppm, step));
    note_step(o_, step);
}

int KeeperTrim::after_sample(ClockDevice &d, Output &out, ForeignWatch &watch, const Drift &fit,
                             const char *edge, double noted, bool &trimmed) {
    trimmed = false;
    const int aging = watch.aging();
    if (learning_)
        learn(fit, aging);
    const int to = trim_code(rules_, {true, fit, aging, step_, since_trim_s_});
    if (to == aging)
        return exit_done;
    // The stretch's drift as it stands, at the offset it was measured at.
    (void)note_measurement(o_, d, fit, edge, noted);
    // An error after the register was written does not return here: the offset has changed, so the
    // state below must follow it.
    if (const int err = ds3231_set_aging(d.chip(), to); err < 0 && ds3231_wrote(d.chip()) == 0)
        return fail(out, d, Stage::write, err, "setting the aging offset", Written::nothing);
    // Written: in effect now, or (the conversion cut short) at the chip's
    // next conversion; the stretch counts from a period later either way.
    watch.aging_written(to, monotonic_ns() + kSettleNs);
    trimmed = true;
    since_trim_s_ = 0;
    // Keeps the old offset beside the drift measured at it, since learn() divides by the
    // difference between the two offsets.
    before_ = {fit.ppm, fit.uncertainty_ppm, aging};
    learning_ = true;
    Output::note(printf_text("keep: the drift is %+.3f ± %.3f ppm over %.0f s at aging %d: aging "
                             "%d written (%.4f ppm a step)",
                             fit.ppm, fit.uncertainty_ppm, fit.span_s, aging, to, step_));
    note_aging_write(o_, aging, to, "keep");
    return exit_done;
}

} // namespace ds3231ctl
