// The square-wave line and session on the emulated board, through its
// launcher: CHIP:OFFSET by chip name, path and label, a line by its name,
// the errors of a missing or held line, the request's flags; and, where
// the board gives INT/SQW its square wave, the edge paired with the second
// the chip shows.
#include "board.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::run;

const std::string sqw_probe = SQW_PROBE;

std::string on_board(const std::vector<std::string> &options,
                     const std::vector<std::string> &args) {
    std::vector<std::string> program{sqw_probe};
    program.insert(program.end(), args.begin(), args.end());
    const auto r = run(testsupport::on_board(options, program), {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::vector<std::string> output_lines(const std::string &out) {
    std::istringstream in(out);
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

struct LineCase {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> specs;
    std::vector<std::string> printed;
};

TEST(SqwLineOnBoard, ResolvesChipAndOffsetOrALineNameAndRequestsFallingEdgesOnRealtime) {
    const std::string held = "flags 1 1 0 1"; // input, falling, no rising, realtime stamps
    const std::vector<LineCase> cases{
        {"chip name, path, label, line name",
         {"--gpio-pins", "64"},
         {"gpiochip0:5", "/dev/gpiochip0:7", "emuboard-gpio:9", "GPIO12"},
         {"line 0 gpiochip0:5", held, "line 0 gpiochip0:7", held, "line 0 gpiochip0:9", held,
          "line 0 gpiochip0:12", held}},
        {"a line held already",
         {"--gpio-pins", "64"},
         {"gpiochip0:5", "GPIO5"},
         {"line 0 gpiochip0:5", held, "line 16 "}},
        {"no such line or chip",
         {"--gpio-pins", "64"},
         {"gpiochip0:64", "gpiochip7:1", "no-such-chip:1", "RTC_SQW", "gpiochip0:x1"},
         {"line 2 ", "line 2 ", "line 2 ", "line 2 ", "line 2 "}},
        {"a label with a colon: split at the last one",
         {"--gpio-pins", "64", "--gpio-label", "rtc:sqw"},
         {"rtc:sqw:3"},
         {"line 0 gpiochip0:3", held}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"line"};
        args.insert(args.end(), c.specs.begin(), c.specs.end());
        const std::string out = on_board(c.options, args);
        EXPECT_EQ(output_lines(out), c.printed) << out;
    }
}

} // namespace
