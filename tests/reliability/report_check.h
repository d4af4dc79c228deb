// Reading clock_demo's standard output back: the start-up lines, the
// reports and the stop message, each line checked against what the program
// may print at that place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reliability {

inline constexpr std::string_view kStopMessage = "\r\nHandler:Program stop\r\n";

struct Report {
    int day = -1;
    int year = -1, month = -1, date = -1;
    int hour = -1, minute = -1, second = -1;
    std::string temperature; // as printed, e.g. "23.25"
    bool complete = false;   // all four lines and the empty line were printed
};

struct Transcript {
    std::string error;    // empty when every line fitted
    bool stopped = false; // the output ended with the stop message
    std::vector<Report> reports;
};

// Days in the month as the chip counts them: every year divisible by 4 is a
// leap year, 2100 included.
int chip_days_in_month(int year, int month);

// Days from 2099-12-31 to the given date, by the chip's calendar.
long chip_days_since_start(int year, int month, int date);

// The weekday the chip shows on that date when 2099-12-31 was weekday 7.
int chip_weekday(int year, int month, int date);

struct Expectation {
    std::vector<std::string> startup; // the lines before the first report, without "\r\n"
    bool reports_allowed = true;      // false when the start-up is held
    bool require_stop = true;         // the output must end with the stop message
    bool ranges = true;               // report fields must lie in their ranges
    std::string temperature = "23.25";
};

// The start-up lines for an accepted platform whose first word is `word`.
std::vector<std::string> accepted_startup(const std::string &word);

// Splits `out` into whole lines and checks each against its place: first the
// start-up lines, then reports (Day, Calendar, hour, temperature, empty line)
// again and again, the last one possibly cut at a line end; then, if
// required, the stop message exactly once and last.
Transcript read_output(std::string_view out, const Expectation &expect);

} // namespace reliability
