// The rule that tells another program's time write from what the chip's
// drift, the kernel's slewing and the edges' own uncertainty explain.
#include "foreign_watch.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using ds3231ctl::SecondEdge;

constexpr std::int64_t kMs = 1000000;

struct StepCase {
    const char *what;
    std::int64_t seconds;    // the second the later edge shows
    std::int64_t after_ms;   // its moment, ms after the first edge's
    std::int64_t bracket_ms; // each edge's bracket
    bool foreign;
};

TEST(ForeignWatch, AStepIsAnotherProgramsOnlyBeyondWhatTheEdgesExplain) {
    const StepCase cases[] = {
        {"the next second on time", 1, 1000, 0, false},
        {"300 ppm fast over 10 s", 10, 9997, 0, false},
        {"a write of +1.5 s", 3, 1500, 0, true},
        {"a write of -0.5 s", 1, 1500, 1, true},
        {"25 ms off with exact edges", 1, 1025, 0, true},
        {"25 ms off between edges read late, 20 ms brackets", 1, 1025, 20, false},
        {"a write of +1.5 s between wide brackets", 3, 1500, 40, true},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.what);
        const SecondEdge before{100, 5000 * kMs, 0, c.bracket_ms * kMs};
        const SecondEdge after{100 + c.seconds, (5000 + c.after_ms) * kMs, 0, c.bracket_ms * kMs};
        double step_ms = 0;
        EXPECT_EQ(ds3231ctl::unexplained_step(before, after, step_ms), c.foreign);
        EXPECT_DOUBLE_EQ(step_ms, static_cast<double>(c.seconds * 1000 - c.after_ms));
    }
}

} // namespace
