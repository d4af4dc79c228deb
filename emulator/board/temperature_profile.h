// A temperature that follows a profile over the board's time
// (--temperature-profile FILE): lines of `TIME CELSIUS`, TIME as the
// board's times are written (seconds, or with m, h or d) since the run's
// start and rising, interpolated linearly between them and held before the
// first and after the last; a line `repeat` makes the profile start again
// at its last time. `#` starts a comment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emuboard {

struct TemperatureProfile {
    struct Point {
        std::int64_t at_ns = 0;
        double celsius = 0;
    };
    std::vector<Point> points;
    bool repeat = false;

    // The temperature `since_start_ns` into the run, in the converter's
    // quarters of a degree (rounded, within its range).
    std::int16_t quarters_at(std::int64_t since_start_ns) const;
};

// The profile in `text`, or nothing with `why` set.
std::optional<TemperatureProfile> parse_temperature_profile(std::string_view text,
                                                            std::string &why);

// The lines of one of the board's files of numbers: each without its `#`
// comment and the blanks around it, empty ones left out, as its number,
// its first word and the rest (empty when there is none).
struct FileLine {
    int number = 0;
    std::string_view first, rest;
};
std::vector<FileLine> file_lines(std::string_view text);
// The finite number that is all of `text`.
std::optional<double> finite_number(std::string_view text);

} // namespace emuboard
