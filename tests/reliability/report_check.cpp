/*
 * Splits captured program output into lines and judges each by its position: first the start-up
 * lines, then groups of five that fill one Report. read_output cuts off the stop message, walks
 * the rest and passes report lines to check_report_line, which stores the fields or returns a
 * problem text. The first problem ends the walk, so reports begun before it stay in the Transcript
 * beside the error. The calendar functions share one leap-year rule, which also bounds the dates a
 * report may show.
 */
#include "report_check.h"

#include <array>
#include <cstdio>

namespace reliability {

namespace {

bool is_chip_leap(int year) { return year % 4 == 0; }

// Lines are accepted only when they print back identically with the
// program's own format, which rules out leading zeros, signs and stray
// characters.
std::string day_line(int day) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "Day  %d", day);
    return buf.data();
}

std::string calendar_line(int y, int m, int d) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "Calendar %d %d %d", y, m, d);
    return buf.data();
}

std::string time_line(int h, int mi, int s) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "hour : %d : %d : %d ", h, mi, s);
    return buf.data();
}

std::string check_report_line(std::string_view line, int place, Report &r,
                              const Expectation &expect) {
    const std::string text(line);
    switch (place) {
    case 0: {
        int day = 0;
        // "Day  07" scans as 7 but prints back as "Day  7", so the comparison rejects it.
        if (std::sscanf(text.c_str(), "Day  %d", &day) != 1 || day_line(day) != text)
            return "not a weekday line";
        if (expect.ranges && (day < 1 || day > 7))
            return "weekday out of 1-7";
        r.day = day;
        return {};
    }
    case 1: {
        int y = 0, m = 0, d = 0;
        if (std::sscanf(text.c_str(), "Calendar %d %d %d", &y, &m, &d) != 3 ||
            calendar_line(y, m, d) != text)
            return "not a calendar line";
        if (expect.ranges &&
            (y < 2000 || y > 2199 || m < 1 || m > 12 || d < 1 || d > chip_days_in_month(y, m)))
            return "calendar date out of range";
        r.year = y;
        r.month = m;
        r.date = d;
        return {};
    }
    case 2: {
        int h = 0, mi = 0, s = 0;
        if (std::sscanf(text.c_str(), "hour : %d : %d : %d ", &h, &mi, &s) != 3 ||
            time_line(h, mi, s) != text)
            return "not a time line";
        if (expect.ranges && (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59))
            return "time of day out of range";
        r.hour = h;
        r.minute = mi;
        r.second = s;
        return {};
    }
    case 3: {
        const std::string head = "temperature : ";
        const std::string tail = " Celsius";
        // The length test keeps head and tail from sharing a character: "temperature : Celsius"
        // matches both ends, but has 21 characters where 14 + 8 are needed, and the length
        // computed below would wrap around.
        if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
            text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
            return "not a temperature line";
        // Stored before the comparison, so the report keeps the printed text even when it is
        // rejected.
        r.temperature = text.substr(head.size(), text.size() - head.size() - tail.size());
        if (expect.ranges && r.temperature != expect.temperature)
            return "temperature is not " + expect.temperature;
        return {};
    }
    default:
        if (!text.empty())
            return "no empty line after the report";
        // Reached only by the fifth line, so a report cut short keeps complete false beside the
        // fields it did get.
        r.complete = true;
        return {};
    }
}

} // namespace

int chip_days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && is_chip_leap(year))
        return 29;
    return days[static_cast<std::size_t>(month - 1)];
}

namespace {
// Counts 2000-01-01 as day 1; callers use differences, in which that offset cancels out.
long chip_day_count(int year, int month, int date) {
    long days = 0;
    for (int y = 2000; y < year; ++y)
        days += is_chip_leap(y) ? 366 : 365;
    for (int m = 1; m < month; ++m)
        days += chip_days_in_month(year, m);
    return days + date;
}
} // namespace

long chip_days_since_start(int year, int month, int date) {
    return chip_day_count(year, month, date) - chip_day_count(2099, 12, 31);
}

int chip_weekday(int year, int month, int date) {
    const long since = chip_days_since_start(year, month, date);
    // The 6 is weekday 7 counted from zero. A negative remainder stays negative in C++, hence the
    // added 7: 2099-12-20 is -11 days, -5 % 7 + 7 = 2, weekday 3. 2100-01-01 is 1 day, 7 % 7 = 0,
    // weekday 1.
    return static_cast<int>(((6 + since) % 7 + 7) % 7) + 1;
}

std::vector<std::string> accepted_startup(const std::string &word) {
    return {"USE_DEV_LIB ", "Current environment: " + word, "DEV I2C Device"};
}

Transcript read_output(std::string_view out, const Expectation &expect) {
    Transcript t;
    std::string_view body = out;
    const auto first_stop = out.find(kStopMessage);
    if (first_stop != std::string_view::npos) {
        // The first match must reach the very end of the output, which rules out both later text
        // and a second message.
        if (first_stop + kStopMessage.size() != out.size()) {
            t.error = "output goes on after the stop message (or it appears twice)";
            return t;
        }
        t.stopped = true;
        body = out.substr(0, first_stop);
    } else if (expect.require_stop) {
        t.error = "no stop message at the end";
        return t;
    }
    // Guarantees that the search for "\r\n" in the loop succeeds; without it, end could be npos
    // and pos would wrap around. An empty body passes.
    if (!body.empty() && (body.size() < 2 || body.substr(body.size() - 2) != "\r\n")) {
        t.error = "the output before the stop ends inside a line";
        return t;
    }

    std::size_t index = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto end = body.find("\r\n", pos);
        const std::string_view line = body.substr(pos, end - pos);
        pos = end + 2;
        const std::string where =
            "line " + std::to_string(index + 1) + " \"" + std::string(line) + "\": ";
        if (line.find('\r') != std::string_view::npos ||
            line.find('\n') != std::string_view::npos) {
            t.error = where + "stray line break inside";
            return t;
        }
        // Output that ends before all start-up lines are printed is accepted, with no reports.
        if (index < expect.startup.size()) {
            if (line != expect.startup[index]) {
                t.error = where + "expected \"" + expect.startup[index] + "\"";
                return t;
            }
        } else {
            if (!expect.reports_allowed) {
                t.error = where + "nothing may follow the held start-up";
                return t;
            }
            // With three start-up lines, index 3 is place 0, index 7 is place 4, and index 8
            // starts the next report.
            const std::size_t place = (index - expect.startup.size()) % 5;
            if (place == 0)
                t.reports.emplace_back();
            const std::string problem =
                check_report_line(line, static_cast<int>(place), t.reports.back(), expect);
            if (!problem.empty()) {
                t.error = where + problem;
                return t;
            }
        }
        ++index;
    }
    return t;
}

} // namespace reliability
