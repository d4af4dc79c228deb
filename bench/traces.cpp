/*
 * Reduces line-oriented trace text to counts, in three independent passes that each read their
 * stream to its end and share no state. The two per-report readers cut at a marker line and store
 * a report only when the next marker arrives, so lines before the first marker and the unfinished
 * last report leave no count. The totals reader ignores report boundaries.
 */
#include "traces.h"

#include <cctype>
#include <sstream>

namespace bench {

StraceReports parse_strace(std::istream &in) {
    StraceReports out;
    SyscallWindow cur;
    bool in_report = false;
    std::string bus_fd;
    std::string line;
    while (std::getline(in, line)) {
        // "[PID ]name(args) = result"; the process id leads when strace
        // followed more than one process.
        std::string rest = line;
        if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
            // With no space after the digits the inner find gives npos, the outer one passes it
            // on, and the line is skipped.
            const size_t start = rest.find_first_not_of(' ', rest.find(' '));
            if (start == std::string::npos)
                continue;
            rest = rest.substr(start);
        }
        // A resumed call was counted where it began; exits and signals are
        // no calls.
        if (rest.rfind("<...", 0) == 0 || rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0)
            continue;
        const size_t paren = rest.find('(');
        if (paren == std::string::npos)
            continue;
        const std::string name = rest.substr(0, paren);
        // Comes before the in_report test because the bus may be opened ahead of the first report.
        if (name.find("open") != std::string::npos &&
            rest.find("\"/dev/i2c-") != std::string::npos) {
            const size_t eq = rest.rfind("= ");
            if (eq != std::string::npos) {
                // "= 3" gives "3" and "= -1 ENOENT" gives "-1", refused below by its sign. Without
                // a trailing space the oversized length is cut at the line's end.
                const std::string fd = rest.substr(eq + 2, rest.find(' ', eq + 2) - (eq + 2));
                if (!fd.empty() && fd[0] != '-') {
                    bus_fd = fd;
                    out.bus_seen = true;
                }
            }
        }
        if (name == "write" && rest.rfind("write(1, \"Day  ", 0) == 0) {
            if (in_report)
                out.windows.push_back(cur);
            // Reset before the counting below, so the marker write belongs to the report it
            // starts.
            cur = SyscallWindow{};
            in_report = true;
        }
        if (!in_report)
            continue;
        // The comma ends the number: descriptor 3 must not match "write(30,".
        const bool on_bus = !bus_fd.empty() &&
                            (name == "read" || name == "write" || name == "ioctl") &&
                            rest.rfind(name + "(" + bus_fd + ",", 0) == 0;
        if (on_bus)
            ++cur.bus;
        ++cur.by_name[on_bus ? name + " (bus)" : name];
        ++cur.total;
    }
    return out;
}

std::vector<int> parse_transcript(std::istream &in) {
    std::vector<int> per_report;
    // -1 means no marker yet; from 0 up it is a running count.
    int cur = -1;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "W 68 03") {
            if (cur >= 0)
                per_report.push_back(cur);
            cur = 0;
        }
        // The marker line counts too: a marker and one read make 2.
        if (cur >= 0)
            ++cur;
    }
    return per_report;
}

TranscriptTotals transcript_totals(std::istream &in) {
    TranscriptTotals out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        ++out.transactions;
        // "W 68 00 50 ; R 68 7: 01 02 ..." or with " !ERRNO" at the end:
        // every "W" or "R" is a message and its address byte, every two-digit
        // word after the address is a byte ("7:" is a length, not a byte).
        std::istringstream words(line);
        std::string w;
        bool after_address = false;
        bool message = false;
        while (words >> w) {
            if (w == "W" || w == "R") {
                // Stands for the address byte, so the address word itself adds nothing: "W 68 0e
                // 1c" gives 1 + 2 = 3.
                ++out.bytes;
                message = true;
                after_address = false;
            } else if (message && !after_address) {
                after_address = true;
            } else if (w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) != 0 &&
                       std::isxdigit(static_cast<unsigned char>(w[1])) != 0) {
                ++out.bytes;
            }
        }
    }
    return out;
}

} // namespace bench
