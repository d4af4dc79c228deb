// ds3231ctl's rows of the benchmark: how close systohc and hctosys bring the
// chip's and the system's seconds together, beside a naive write at once and
// read once, and how long the tool takes to its output.
#pragma once

#include "table.h"

#include <string>

namespace bench {

struct CtlBench {
    std::string launcher; // the emulated board's launcher
    std::string ctl;      // the ds3231ctl to run
    std::string hello;    // a C hello world, the start-up anchor
    std::string work;     // a folder for state files and transcripts
    bool short_run = false;
};

// Measures and adds the section to the table. Returns how many runs did not
// get as far as their figure needs (their figures are left out).
int ds3231ctl_section(const CtlBench &b, Table &t);

} // namespace bench
