// The keeper's and refclock's rows of the benchmark: per sample, the
// wake-ups, CPU time, system calls and bus transactions of `ds3231ctl keep`
// and `ds3231ctl refclock` through the square wave's line and through the
// registers, each beside a minimal C program that does the same sampling
// (bench/sample_loop.c), all on the board's own time in one run; samples
// lost beside ten busy threads; and one `ds3231ctl metrics` run.
#pragma once

#include "ds3231ctl_bench.h"
#include "table.h"

#include <string>

namespace bench {

struct KeeperBench {
    CtlBench ctl;
    std::string sample_loop; // the minimal C program
    std::string strace;      // empty: no system call rows
};

// Measures and adds the section to the table. Returns how many runs did not
// get as far as their figure needs.
int keeper_section(const KeeperBench &k, Table &t);

} // namespace bench
