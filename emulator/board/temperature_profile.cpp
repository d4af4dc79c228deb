/*
 * Splits files of numbers into lines and words, builds a temperature profile from them and
 * evaluates it at a moment of the run. file_lines and finite_number do the text work,
 * parse_temperature_profile adds the rule that times rise strictly, and quarters_at relies on that
 * rule to search and interpolate. The views in a FileLine point into the text given, which must
 * outlive them.
 */
#include "temperature_profile.h"

#include "settings.h"

#include "../model/ds3231_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace emuboard {

namespace {

std::string_view trimmed(std::string_view s) {
    // The carriage return counts as a blank, so files with CRLF line ends read the same.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

} // namespace

std::optional<double> finite_number(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so `end` must be the end of the text:
    // "12x" is refused. It also reads "inf" and "nan", which isfinite turns away.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::int16_t TemperatureProfile::quarters_at(std::int64_t since_start_ns) const {
    if (points.empty())
        return 0;
    std::int64_t t = since_start_ns;
    const std::int64_t period = points.back().at_ns;
    // The last time itself is not wrapped: with a period of 60 s, 60 s keeps the last temperature,
    // 90 s becomes 30 s and 120 s becomes 0. A period of 0 would divide by zero.
    if (repeat && period > 0 && t > period)
        t %= period;
    double c = points.front().celsius;
    if (t >= points.back().at_ns) {
        c = points.back().celsius;
    } else if (t > points.front().at_ns) {
        const auto next =
            std::upper_bound(points.begin(), points.end(), t,
                             [](std::int64_t v, const Point &p) { return v < p.at_ns; });
        const Point &b = *next;
        const Point &a = *(next - 1);
        const double f = static_cast<double>(t - a.at_ns) / static_cast<double>(b.at_ns - a.at_ns);
        c = a.celsius + f * (b.celsius - a.celsius);
    }
    // 21.3 degrees is 85.2 quarters and rounds to 85, which is 21.25. The clamp comes before the
    // narrowing cast, so a large value cannot wrap.
    const long q = std::lround(c * 4);
    return static_cast<std::int16_t>(
        std::clamp<long>(q, ds3231::TEMP_MIN_QUARTERS, ds3231::TEMP_MAX_QUARTERS));
}

std::vector<FileLine> file_lines(std::string_view text) {
    std::vector<FileLine> out;
    int number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Counted before blank lines are skipped, so that messages give the line's place in the
        // file.
        ++number;
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const auto space = line.find_first_of(" \t");
        out.push_back(
            {number, line.substr(0, space),
             space == std::string_view::npos ? std::string_view{} : trimmed(line.substr(space))});
    }
    return out;
}

std::optional<TemperatureProfile> parse_temperature_profile(std::string_view text,
                                                            std::string &why) {
    TemperatureProfile out;
    for (const FileLine &line : file_lines(text)) {
        // The word may stand on any line, before or after the points.
        if (line.first == "repeat" && line.rest.empty()) {
            out.repeat = true;
            continue;
        }
        const auto at = parse_board_time(line.first);
        const auto c = finite_number(line.rest);
        if (!at || !c) {
            why = "line " + std::to_string(line.number) + " is not TIME CELSIUS";
            return std::nullopt;
        }
        // Strictly rising times keep the divisor in quarters_at above zero.
        if (!out.points.empty() && *at <= out.points.back().at_ns) {
            why = "line " + std::to_string(line.number) + ": the times must rise";
            return std::nullopt;
        }
        out.points.push_back({*at, *c});
    }
    if (out.points.empty()) {
        why = "it holds no TIME CELSIUS line";
        return std::nullopt;
    }
    return out;
}

} // namespace emuboard
