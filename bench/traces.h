// Reading the traces of a clock_demo run: strace's output and the emulated
// board's bus transcript, cut into reports.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The system calls of one report: from the write to stdout that starts it
// up to the one that starts the next.
struct SyscallWindow {
    std::map<std::string, int> by_name; // bus calls are named "read (bus)" etc.
    int total = 0;
    int bus = 0; // read, write and ioctl on the bus device
};

struct StraceReports {
    std::vector<SyscallWindow> windows; // complete reports only
    bool bus_seen = false;              // the open of /dev/i2c-N reached the kernel
};

// Parses `strace -f -o FILE` output. The bus device's descriptor is taken
// from its open, when the open reaches the kernel (it does on the board;
// the emulated board answers it inside the process).
StraceReports parse_strace(std::istream &in);

// Transaction lines per report in a bus transcript; "W 68 03", the
// weekday's register address, begins every report.
std::vector<int> parse_transcript(std::istream &in);

// The transactions of a bus transcript and the bytes they clocked: per
// message its address byte, then the bytes written or the bytes delivered.
// A failed transaction counts with the bytes its line lists.
struct TranscriptTotals {
    long transactions = 0;
    long bytes = 0;
};
TranscriptTotals transcript_totals(std::istream &in);

} // namespace bench
