// ds3231ctl's drift rows of the benchmark, all on the emulated board's own
// time: when drift's stated uncertainty first stays within ±0.1 ppm (95 %)
// through the square wave's edges and through the registers, and the drift
// calibrate leaves for starting drifts within ±2 ppm, each beside the
// physical bound and the peer a user would pick, measured in the same run:
// compare readings an hour apart on a chip of the same drift. And how long
// a day of board time takes in real time.
#pragma once

#include "ds3231ctl_bench.h"
#include "table.h"

#include <memory>

namespace bench {

// The section's runs, all started when it is made, each on a chip and a
// board of its own: they take their board time while the caller measures
// something else, or nothing.
class DriftRuns {
public:
    explicit DriftRuns(const CtlBench &b);
    ~DriftRuns(); // ends the runs still going
    DriftRuns(const DriftRuns &) = delete;
    DriftRuns &operator=(const DriftRuns &) = delete;

    // Waits for the runs and adds the section to the table. Returns how many
    // did not get as far as their figure needs.
    int report(Table &t);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the runs, and reports them once they end.
int drift_section(const CtlBench &b, Table &t);

} // namespace bench
