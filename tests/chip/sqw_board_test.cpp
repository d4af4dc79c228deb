// The square-wave line and session on the emulated board, through its
// launcher: CHIP:OFFSET by chip name, path and label, a line by its name,
// the errors of a missing or held line, the request's flags; and the edge
// of INT/SQW's square wave paired with the second the chip shows.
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

const std::string sqw_session_probe = SQW_SESSION_PROBE;

std::string on_board(const std::vector<std::string> &options,
                     const std::vector<std::string> &args) {
    std::vector<std::string> program{sqw_session_probe};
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

// The words after `head` on the output line that starts with it.
std::vector<std::string> fields(const std::string &out, const std::string &head) {
    for (const std::string &line : output_lines(out)) {
        if (line.rfind(head + " ", 0) != 0)
            continue;
        std::istringstream words(line.substr(head.size()));
        std::vector<std::string> v;
        for (std::string w; words >> w;)
            v.push_back(w);
        return v;
    }
    return {};
}

// The time is set to 23:59:58 after the session started: that write begins
// a second, so the edge taken is the one a chip second later, stamped where
// the chip's clock puts it (a fast chip's second is shorter), and the time
// read after it is 23:59:59. On the board's time, ten times the host's:
// the write, the edge and their stamps lie on it.
TEST(SqwOnBoard, TheEdgeTakenIsTheChipsSecondBoundaryAndTheTimeReadIsTheSecondThatBegan) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        double ppm;
    };
    const std::vector<Case> cases{
        {"exact stamps", {}, 0},
        {"stamped up to 3 ms late", {"--sqw-jitter-us", "3000"}, 0},
        {"a chip 5 % fast", {"--drift-ppm", "50000"}, 50000},
    };
    constexpr double kBoundNs = 20e6; // generous: the board stamps to the microsecond
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options{"--int-gpio", "21", "--time-scale", "10"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::string out = on_board(options, {"edge", "GPIO21"});
        const auto written = fields(out, "written");
        const auto edge = fields(out, "edge");
        ASSERT_EQ(written.size(), 2U) << out;
        ASSERT_EQ(edge.size(), 4U) << out;
        ASSERT_EQ(edge[0], "0") << out;
        const double low = std::stod(written[0]);
        const double high = std::stod(written[1]);
        const double stamp = std::stod(edge[1]);
        const double second_ns = 1e9 / (1 + c.ppm / 1e6);
        EXPECT_GE(stamp, low + second_ns - kBoundNs) << out;
        EXPECT_LE(stamp, high + second_ns + kBoundNs) << out;
        EXPECT_EQ(edge[2] + " " + edge[3], "2026-05-31 23:59:59") << out;
        EXPECT_EQ(fields(out, "control"), (std::vector<std::string>{"1c", "1c"}))
            << "the control register back as found\n"
            << out;
    }
}

} // namespace
