// ds3231ctl's drift rows of the benchmark: how long drift takes to ±0.1 ppm
// (95 %) through the square wave's edges and through the registers, and the
// drift calibrate leaves for starting drifts within ±2 ppm, each beside the
// physical bound and the manual way (two compare readings an hour apart).
#pragma once

#include "ds3231ctl_bench.h"
#include "table.h"

namespace bench {

// Measures and adds the section to the table. Returns how many runs did not
// get as far as their figure needs.
int drift_section(const CtlBench &b, Table &t);

} // namespace bench
