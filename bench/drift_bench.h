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

namespace bench {

// Measures and adds the section to the table. Returns how many runs did not
// get as far as their figure needs.
int drift_section(const CtlBench &b, Table &t);

} // namespace bench
