// What the chip's temperature compensation leaves of its crystal's error
// (--tcxo-residual SPEC): a rate in ppm over temperature, either a cubic
// `cubic:A0,A1,A2,A3` in x = T - 25 degrees C (A0 + A1 x + A2 x^2 + A3 x^3)
// or the name of a file of `CELSIUS PPM` lines, temperatures rising,
// linearly interpolated between them and held flat beyond the first and
// the last. `#` starts a comment in the file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emuboard {

struct TcxoResidual {
    struct Point {
        double celsius = 0;
        double ppm = 0;
    };
    std::array<double, 4> cubic{}; // used when `points` is empty
    std::vector<Point> points;

    double ppm_at(double celsius) const;
};

// Whether SPEC names a cubic (else it names a file).
bool is_cubic_residual(std::string_view spec);

// The cubic of `cubic:A0,A1,A2,A3` (four finite numbers, each within
// +-1000), or nothing with `why` set.
std::optional<TcxoResidual> parse_cubic_residual(std::string_view spec, std::string &why);

// The table of a file's text, or nothing with `why` set.
std::optional<TcxoResidual> parse_residual_table(std::string_view text, std::string &why);

// The curve SPEC gives: the cubic, or the table of the file SPEC names,
// read by `read` (false when it cannot be), or nothing with `why` set.
using ReadTextFn = bool (*)(const std::string &path, std::string &text);
std::optional<TcxoResidual> tcxo_residual_of(std::string_view spec, ReadTextFn read,
                                             std::string &why);

} // namespace emuboard
