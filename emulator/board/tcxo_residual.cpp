/*
 * Parses a residual curve and gives its rate at a temperature. tcxo_residual_of chooses by the
 * prefix: a cubic is parsed from the spec itself, anything else is read as a file through the
 * caller's function and parsed as a table. ppm_at uses the table when it has points and the cubic
 * otherwise, which is why an empty table is an error and not an empty result.
 */
#include "tcxo_residual.h"

#include "temperature_profile.h"

#include <algorithm>
#include <cmath>

namespace emuboard {

namespace {

constexpr std::string_view kCubicPrefix = "cubic:";
// The most a coefficient or a table's rate may be, in ppm: far beyond any
// chip, and small enough that the rate stays a number.
constexpr double kMaxPpm = 1000;

} // namespace

double TcxoResidual::ppm_at(double celsius) const {
    if (points.empty()) {
        const double x = celsius - 25.0;
        // Nested form of the cubic. With coefficients 0, 0, -0.035, 0 at 35 degrees, x is 10 and
        // the result is 10 * (0 + 10 * -0.035) = -3.5 ppm.
        return cubic[0] + x * (cubic[1] + x * (cubic[2] + x * cubic[3]));
    }
    if (celsius <= points.front().celsius)
        return points.front().ppm;
    if (celsius >= points.back().celsius)
        return points.back().ppm;
    // A finite temperature that passed both end checks lies strictly inside the table, so `next`
    // is neither the first point nor the end, and both neighbours exist.
    const auto next = std::upper_bound(points.begin(), points.end(), celsius,
                                       [](double c, const Point &p) { return c < p.celsius; });
    const Point &a = *(next - 1);
    const Point &b = *next;
    // Between 20 degrees at 1 ppm and 30 degrees at 3 ppm, 25 degrees gives 1 + 5 / 10 * 2 = 2
    // ppm.
    return a.ppm + (celsius - a.celsius) / (b.celsius - a.celsius) * (b.ppm - a.ppm);
}

bool is_cubic_residual(std::string_view spec) { return spec.substr(0, 6) == kCubicPrefix; }

std::optional<TcxoResidual> parse_cubic_residual(std::string_view spec, std::string &why) {
    // Set ahead of the checks so that every early return carries it; success clears it.
    why = "it is not cubic:A0,A1,A2,A3 (four numbers, ppm, each within +-1000)";
    if (!is_cubic_residual(spec))
        return std::nullopt;
    std::string_view rest = spec.substr(kCubicPrefix.size());
    TcxoResidual out;
    for (std::size_t i = 0; i < out.cubic.size(); ++i) {
        const std::size_t comma = rest.find(',');
        // A comma must follow each number but the last: this is true when one is missing early or
        // left over after the fourth.
        if ((comma == std::string_view::npos) != (i + 1 == out.cubic.size()))
            return std::nullopt; // too few or too many
        const auto v = finite_number(rest.substr(0, comma));
        if (!v || std::fabs(*v) > kMaxPpm)
            return std::nullopt;
        out.cubic.at(i) = *v;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    why.clear();
    return out;
}

std::optional<TcxoResidual> parse_residual_table(std::string_view text, std::string &why) {
    TcxoResidual out;
    for (const FileLine &line : file_lines(text)) {
        const auto c = finite_number(line.first);
        const auto ppm = finite_number(line.rest);
        if (!c || !ppm || std::fabs(*ppm) > kMaxPpm) {
            why = "line " + std::to_string(line.number) + " is not CELSIUS PPM (ppm within +-1000)";
            return std::nullopt;
        }
        // Equal temperatures are refused too, since ppm_at divides by the difference of
        // neighbours.
        if (!out.points.empty() && *c <= out.points.back().celsius) {
            why = "line " + std::to_string(line.number) + ": the temperatures must rise";
            return std::nullopt;
        }
        out.points.push_back({*c, *ppm});
    }
    if (out.points.empty()) {
        why = "it holds no CELSIUS PPM line";
        return std::nullopt;
    }
    return out;
}

std::optional<TcxoResidual> tcxo_residual_of(std::string_view spec, ReadTextFn read,
                                             std::string &why) {
    if (is_cubic_residual(spec))
        return parse_cubic_residual(spec, why);
    std::string text;
    if (!read(std::string(spec), text)) {
        why = "it cannot be read";
        return std::nullopt;
    }
    return parse_residual_table(text, why);
}

} // namespace emuboard
