// The register path's lock on the second's phase, on the board's own time:
// once the phase is known each sample of keep and refclock costs two time
// reads, one just before the edge and one just after, and the command's
// own reads of it, also on a chip whose rate is far off and at refclock's
// 16 s interval; a window that another program's write moved the second
// out of finds the edge afresh, and the samples go on. Counted from the
// board's transcript on board time.
#include "ctl_fixture.h"

#include <csignal>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

// Natively the board's clocks are exact; under qemu its wake-ups come
// late at random, and it runs slower.
constexpr bool kExactEdges = BOARD_HOST_TOOLS != 0;
constexpr double kScale = kExactEdges ? 20 : 10;
constexpr double kRunS = 240;
// keep's goal is three transactions a sample, which the benchmark measures;
// the search around each edge that the phase lock replaced took fifty and
// more. At 20 times the host's speed a host's hiccup of a millisecond is
// 20 ms of board time, which misses a window now and then (a few more
// reads, a sample lost); on a loaded machine or under qemu often. The
// bounds tell the lock from the search and a window found again from one
// lost for good, whatever the load.
constexpr double kMaxPerSample = 7;
// Samples a run may lose: a third of them (a window lost for good after
// the write at board second 100, where the count starts, loses them all).
constexpr double kMaxLostShare = 1.0 / 3;

struct Case {
    const char *name;
    std::vector<std::string> board;
    std::vector<std::string> args;
    const char *sample;   // the command's own read after each edge
    double every_s;       // a sample every so many seconds
    double steady_from_s; // board seconds after the first transaction
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RegisterWindow : public Ctl, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override { fs::create_directory(file("lock")); }

    // ds3231ctl ARGS on the board for kRunS board seconds, then SIGTERM.
    void run_for(const std::vector<std::string> &board, const std::vector<std::string> &args) {
        std::vector<std::string> options{"--state",
                                         file("chip.state"),
                                         "--transcript",
                                         file("bus.log"),
                                         "--transcript-times",
                                         "--time-scale",
                                         std::to_string(kScale),
                                         "--clock-sync",
                                         "synced"};
        options.insert(options.end(), board.begin(), board.end());
        std::vector<std::string> program{DS3231CTL};
        program.insert(program.end(), args.begin(), args.end());
        testsupport::Child c =
            testsupport::Child::spawn(testsupport::on_board(options, program),
                                      run_env({"DS3231CTL_LOCK_DIR=" + file("lock")}));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<int>(kRunS / kScale * 1000)));
        c.send(SIGTERM);
        const Result r = c.wait(20s);
        EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    }
};

// The lock learns the chip's rate over 64 s: the count starts after.
const Case kCases[] = {
    {"KeepOnTime", {}, {"keep"}, "W 68 0e ; R 68 3:", 1, 100},
    {"KeepFiftyPpmFast", {"--drift-ppm", "50"}, {"keep"}, "W 68 0e ; R 68 3:", 1, 100},
    {"KeepAfterAnotherProgramsWrite",
     {"--foreign-write", "time@100=+0.5"},
     {"keep"},
     "W 68 0e ; R 68 3:",
     1,
     130},
    {"RefclockEvery16s",
     {},
     {"refclock", "--socket", "/nonexistent/chrony.sock"},
     "W 68 0f ; R 68 1:",
     16,
     100},
};

TEST_P(RegisterWindow, TakesEachSampleWithTwoTimeReadsOnceThePhaseIsKnown) {
    const Case &c = GetParam();
    set_chip("@" + std::to_string(std::time(nullptr)));
    clear_transcript();
    run_for(c.board, c.args);
    std::int64_t first = -1;
    std::int64_t last = 0;
    int transactions = 0;
    int samples = 0;
    for (const std::string &line : transcript_lines()) {
        if (line.rfind('@', 0) != 0)
            continue; // the system clock's requests are no transactions
        const std::int64_t at = stamp_of(line);
        first = first < 0 ? at : first;
        last = at;
        if (static_cast<double>(at - first) < c.steady_from_s * 1e9)
            continue;
        ++transactions;
        samples += body(line).rfind(c.sample, 0) == 0 ? 1 : 0;
    }
    const double seconds = static_cast<double>(last - first) / 1e9 - c.steady_from_s;
    ASSERT_GT(seconds, kRunS / 4) << transcript();
    EXPECT_GE(samples, (1 - kMaxLostShare) * seconds / c.every_s)
        << samples << " samples in " << seconds << " board s\n"
        << transcript();
    ASSERT_GT(samples, 0);
    EXPECT_LE(static_cast<double>(transactions) / samples, kMaxPerSample)
        << transactions << " transactions for " << samples << " samples";
}

INSTANTIATE_TEST_SUITE_P(Runs, RegisterWindow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
} // namespace ds3231ctl_e2e
