// The keeper's trim as decisions: when a stretch's drift says to write
// another aging offset, which one, and the step a trim teaches.
#include "keep_trim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ds3231ctl;

// A stretch of a second's samples over `span_s` that measured `ppm` +- `u`.
Drift measured(double ppm, double u, double span_s) {
    Drift d;
    d.known = true;
    d.ppm = ppm;
    d.uncertainty_ppm = u;
    d.span_s = span_s;
    // One sample a second with both ends counted, so a span of 400 s gives 401 samples. The cast
    // drops any fraction of a second.
    d.samples = static_cast<std::size_t>(span_s) + 1;
    return d;
}

TEST(KeepTrim, WritesTheOffsetThatCancelsADriftItsIntervalSaysIsThere) {
    struct Case {
        const char *what;
        TrimRules rules;
        // In the order the rows fill it: clock synchronized, the drift, the offset now in the
        // register, ppm per step, and seconds since the last trim, INFINITY where none limits it.
        TrimView view;
        // The rows that a rule holds back start from offset 0, so their expected 0 is also the
        // offset already there.
        int code;
    };
    const TrimRules on{true, 3600};
    const Drift fast = measured(1.3, 0.05, 400);
    // At 0.1 ppm a step, 1.3 ppm is 13 steps, added to the present offset: 0 + 13 = 13, and 5 - 13
    // = -8. From 120, 20 more steps would be 140, which is held at 127. The half-step rows turn on
    // the interval's end nearest zero: 0.1 - 0.04 = 0.06 is over 0.05 and trims, 0.08 - 0.04 =
    // 0.04 does not, although 0.08 alone would round to one step.
    const std::vector<Case> cases = {
        {"a fast chip", on, {true, fast, 0, 0.1, INFINITY}, 13},
        {"a slow chip from an offset", on, {true, measured(-1.3, 0.05, 400), 5, 0.1, INFINITY}, -8},
        {"with the chip's own step", on, {true, fast, 0, 0.13, INFINITY}, 10},
        {"an implausible step: the default", on, {true, fast, 0, 5.0, INFINITY}, 13},
        {"to the register's end", on, {true, measured(2.0, 0.05, 400), 120, 0.1, INFINITY}, 127},
        {"already at the end", on, {true, measured(1.0, 0.05, 400), 127, 0.1, INFINITY}, 127},
        {"off zero by just over half a step", on, {true, measured(0.1, 0.04, 400), 0, 0.1, 1e9}, 1},
        {"off zero by less than half a step",
         on,
         {true, measured(0.08, 0.04, 400), 0, 0.1, 1e9},
         0},
        {"an interval that holds zero", on, {true, measured(0.5, 0.6, 400), 0, 0.1, 1e9}, 0},
        {"shorter than the conversions it needs",
         on,
         {true, measured(1.3, 0.05, kTrimMinSpanS - 1), 0, 0.1, INFINITY},
         0},
        {"too few samples", on, {true, Drift{true, 1.3, 400, 0.05, 2, 0, 0}, 0, 0.1, INFINITY}, 0},
        {"within the rest", on, {true, fast, 0, 0.1, 3599}, 0},
        {"the rest measured", on, {true, fast, 0, 0.1, 3600}, 13},
        {"a shorter rest", {true, 600}, {true, fast, 0, 0.1, 600}, 13},
        {"--no-trim", {false, 3600}, {true, fast, 0, 0.1, INFINITY}, 0},
        {"not synchronized", on, {false, fast, 0, 0.1, INFINITY}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trim_code(c.rules, c.view), c.code) << c.what;
}

TEST(KeepTrim, LearnsTheStepFromTheDriftBeforeAndAfterATrim) {
    struct Case {
        const char *what;
        TrimSide before;
        TrimSide after;
        double after_span_s;
        double step; // NaN: none learned
    };
    const TrimSide before{1.3, 0.02, 0};
    // The step is the change of rate over the change of offset: (1.3 + 0.38) / 13, or 1.2 ppm over
    // the 10 steps from 5 to -5. The same offset on both sides would divide by zero.
    const std::vector<Case> cases = {
        {"thirteen steps", before, {-0.38, 0.02, 13}, 400, 1.68 / 13},
        {"downwards", {-1.0, 0.02, 5}, {0.2, 0.02, -5}, 400, 0.12},
        {"too short after", before, {-0.38, 0.02, 13}, kTrimMinSpanS - 1, NAN},
        {"too uncertain for one step", before, {1.2, 0.03, 1}, 400, NAN},
        {"a rate that did not move", before, {1.3, 0.02, 13}, 400, NAN},
        {"one offset", before, {1.0, 0.02, 0}, 400, NAN},
    };
    for (const Case &c : cases) {
        const double step = step_from_trim(c.before, c.after, c.after_span_s);
        // NaN compares unequal even to itself, so the rows that learn nothing need a check of
        // their own.
        if (std::isnan(c.step))
            EXPECT_TRUE(std::isnan(step)) << c.what << ": " << step;
        else
            EXPECT_NEAR(step, c.step, 1e-9) << c.what;
    }
}

} // namespace
