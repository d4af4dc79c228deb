/*
 * Pure decisions on the figures passed in, with no state or bus access: one picks the offset to
 * write, the other judges what the last write taught.
 */
#include "keep_trim.h"

#include "calibration_record.h"

namespace ds3231ctl {

int trim_code(const TrimRules &rules, const TrimView &view) {
    if (!rules.enabled || !view.synced)
        return view.aging;
    const Drift &fit = view.fit;
    if (!drift_enough(fit) || fit.span_s < kTrimMinSpanS || view.since_trim_s < rules.rest_s)
        return view.aging;
    // With a step of 0.1 ppm, a drift of 0.30 ± 0.10 stays 0.20 off zero, above 0.05, and is
    // trimmed.
    const double step =
        plausible_ppm_per_step(view.ppm_per_step) ? view.ppm_per_step : kDefaultPpmPerAgingStep;
    // How far the interval stays off zero.
    if (!(std::abs(fit.ppm) - fit.uncertainty_ppm > step / 2))
        return view.aging;
    return suggested_aging(view.aging, fit.ppm, step);
}

double step_from_trim(const TrimSide &before, const TrimSide &after, double after_span_s) {
    if (after_span_s < kTrimMinSpanS)
        return NAN;
    const double step = learned_step(before.ppm, before.aging, after.ppm, after.aging);
    if (std::isnan(step))
        return NAN;
    // Independent errors add in quadrature: 0.03 and 0.04 ppm over 5 steps give 0.01 ppm a step.
    const double uncertainty = std::hypot(before.uncertainty_ppm, after.uncertainty_ppm) /
                               std::abs(after.aging - before.aging);
    return uncertainty <= kTrimStepShare * step ? step : NAN;
}

} // namespace ds3231ctl
