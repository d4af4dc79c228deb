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
    std::string edge_set; // the minimal C program that sets the clock at one edge
    std::string work;     // a folder for state files and transcripts
    bool short_run = false;
};

// Measures and adds the section to the table. Returns how many runs did not
// get as far as their figure needs (their figures are left out).
int ds3231ctl_section(const CtlBench &b, Table &t);

// The chip's second found by hctosys, compare and systohc through the
// square wave's line (jitter 0 and 5 us), through the registers, and by
// hwclock --delay=0 on the kernel driver's /dev/rtc0, beside a minimal C
// program that sets the clock at one edge of the line (the anchors): errors
// and bus transactions, into the table. Returns the incomplete rounds.
int ds3231ctl_edge_section(const CtlBench &b, Table &t);

} // namespace bench
