// Debian's gpiod tools (libgpiod 1.6: version 1 of the GPIO character
// device's interface) on the INT/SQW line of the emulated board: gpiomon
// sees the chip's 1 Hz square wave, stamped on the monotonic clock as the
// kernel stamps version 1 events, gpioget reads the pin's level and
// gpioinfo shows who holds the line.
#include "ctl_fixture.h"

#include <csignal>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

// The board's edges come from its model of the chip, exact to the
// nanosecond (no --sqw-jitter-us): a bound that catches a wrong edge or a
// stamp taken when the event was read, not the figure.
constexpr std::int64_t kEdgeBoundNs = 5 * ns_per_ms;

class GpiodTools : public Ctl {
protected:
    void SetUp() override {
        if (BOARD_HOST_TOOLS == 0)
            GTEST_SKIP() << "the host's gpiod tools cannot load a board built for another machine";
        tools_ = testsupport::find_host_tools({"gpiomon", "gpioget", "gpioinfo"}, "gpiod");
        if (!tools_.missing.empty())
            GTEST_SKIP() << tools_.missing;
        set_chip("@" + std::to_string(std::time(nullptr)));
        gpio_dir_ = testsupport::make_gpio_dir(file("gpio")); // the lines, shared by the runs
    }

    std::vector<std::string> on_line(const std::string &tool, const std::vector<std::string> &args,
                                     const std::vector<std::string> &board = {}) const {
        std::vector<std::string> program{tools_[tool]};
        program.insert(program.end(), args.begin(), args.end());
        std::vector<std::string> options{"--state", file("chip.state"), "--int-gpio",
                                         "17",      "--gpio-dir",       gpio_dir_};
        options.insert(options.end(), board.begin(), board.end());
        return testsupport::on_board(options, program);
    }
    Result tool(const std::string &name, const std::vector<std::string> &args,
                const std::vector<std::string> &board = {}) const {
        return testsupport::run(on_line(name, args, board), run_env(), 20s);
    }

    // gpiomon's events: (rising, stamp in ns), from its --format "%e %s %n".
    static std::vector<std::pair<bool, std::int64_t>> events(const std::string &out) {
        std::vector<std::pair<bool, std::int64_t>> e;
        for (const std::string &line : lines_of(out)) {
            int rising = 0;
            long long s = 0;
            long long ns = 0;
            if (std::sscanf(line.c_str(), "%d %lld %lld", &rising, &s, &ns) != 3)
                throw std::runtime_error("not an event: " + line);
            e.emplace_back(rising == 1, s * ns_per_s + ns);
        }
        return e;
    }

    testsupport::HostTools tools_;
    std::string gpio_dir_;
};

std::int64_t monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * ns_per_s + t.tv_nsec;
}

// gpiomon on the board's time, ten times the host's: its stamps are the
// board's monotonic clock, which started from the host's at the run's start
// and ran at most ten times as fast.
TEST_F(GpiodTools, GpiomonSeesTheSquareWaveOnTheMonotonicClock) {
    constexpr std::int64_t kScale = 10;
    ASSERT_EQ(ctl({"sqw", "1hz"}, {"--int-gpio", "17"}).out, "1hz\n");
    struct Case {
        std::vector<std::string> edges; // gpiomon's options
        int count;
        bool both;
        std::int64_t apart_ns; // from one event to the next
    };
    const Case cases[] = {
        {{}, 4, true, 500 * ns_per_ms},
        {{"--falling-edge"}, 3, false, ns_per_s},
        {{"--rising-edge"}, 2, false, ns_per_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.edges));
        std::vector<std::string> args{"--num-events=" + std::to_string(c.count),
                                      "--format=%e %s %n"};
        args.insert(args.end(), c.edges.begin(), c.edges.end());
        args.insert(args.end(), {"gpiochip0", "17"});
        const std::int64_t before = monotonic_now();
        const Result r = tool("gpiomon", args, {"--time-scale", std::to_string(kScale)});
        const std::int64_t after = monotonic_now();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto e = events(r.out);
        ASSERT_EQ(e.size(), static_cast<std::size_t>(c.count)) << r.out;
        for (std::size_t i = 0; i < e.size(); ++i) {
            EXPECT_GE(e[i].second, before) << r.out;
            EXPECT_LE(e[i].second, before + kScale * (after - before)) << r.out;
            if (!c.both) {
                EXPECT_EQ(e[i].first, c.edges[0] == "--rising-edge") << r.out;
            }
            if (i == 0)
                continue;
            if (c.both) {
                EXPECT_NE(e[i].first, e[i - 1].first) << r.out;
            }
            EXPECT_LE(std::llabs(e[i].second - e[i - 1].second - c.apart_ns), kEdgeBoundNs)
                << r.out;
        }
    }
}

// gpioget reads INT/SQW: high while no alarm fired, low once an alarm with
// its interrupt on fired (active-low inverts).
TEST_F(GpiodTools, GpiogetReadsThePinsLevel) {
    ASSERT_EQ(ctl({"sqw", "off"}).exit_code, 0);
    ASSERT_EQ(ctl({"alarm", "set", "1", "daily", "00:00", "--interrupt"}).exit_code, 0);
    EXPECT_EQ(tool("gpioget", {"gpiochip0", "17"}).out, "1\n");
    EXPECT_EQ(tool("gpioget", {"--active-low", "gpiochip0", "17"}).out, "0\n");
    ASSERT_EQ(ctl({"alarm", "set", "1", "every-second", "--interrupt"}).exit_code, 0);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(tool("gpioget", {"gpiochip0", "17"}).out, "0\n");
}

// While gpiomon watches the line, gpioinfo names it as the line's holder;
// SIGTERM ends it and frees the line.
TEST_F(GpiodTools, GpioinfoShowsGpiomonHoldingTheLine) {
    ASSERT_EQ(ctl({"sqw", "1hz"}, {"--int-gpio", "17"}).exit_code, 0);
    testsupport::Child mon = testsupport::Child::spawn(
        on_line("gpiomon", {"--falling-edge", "gpiochip0", "17"}), run_env());
    const std::string used =
        "\tline  17:     \"GPIO17\"    \"gpiomon\"   input  active-high [used]";
    Result held;
    const auto deadline = Clock::now() + 10s; // until gpiomon has its line
    do {
        held = tool("gpioinfo", {"gpiochip0"});
        ASSERT_EQ(held.exit_code, 0) << held.err;
    } while (!contains(held.out, used) && Clock::now() < deadline);
    EXPECT_TRUE(contains(held.out, used)) << held.out;
    mon.send(SIGTERM);
    EXPECT_EQ(mon.wait().exit_code, 0);
    EXPECT_TRUE(contains(tool("gpioinfo", {"gpiochip0"}).out,
                         "\tline  17:     \"GPIO17\"       unused   input  active-high "));
}

} // namespace
} // namespace ds3231ctl_e2e
