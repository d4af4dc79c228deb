#include "ds3231ctl_bench.h"

#include "clock_traces.h"
#include "process.h"
#include "stats.h"

#include <sys/wait.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr double kNsPerMs = 1e6;

std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

void sleep_ms(double ms) {
    const auto ns = static_cast<std::int64_t>(ms * kNsPerMs);
    timespec ts{static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {}
}

// One chip (a state file) and its transcript with the transactions' times.
class Chip {
public:
    Chip(const CtlBench &b, const std::string &name)
        : b_(b), state_((std::filesystem::path(b.work) / (name + ".state")).string()),
          transcript_((std::filesystem::path(b.work) / (name + ".log")).string()) {
        std::filesystem::remove(state_);
        std::filesystem::remove(transcript_);
    }
    ~Chip() {
        std::error_code ec;
        std::filesystem::remove(state_, ec);
        std::filesystem::remove(transcript_, ec);
    }
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    const std::string &state() const { return state_; }

    // Runs ds3231ctl ARGS on the board; the transcript holds only this
    // run's lines afterwards. False when it did not end with status 0;
    // `took_ms`, when given, is its time from fork to exit.
    bool run(const std::vector<std::string> &args, double *took_ms = nullptr) const {
        std::filesystem::remove(transcript_);
        std::vector<std::string> argv{b_.launcher,    "--state",   state_,
                                      "--transcript", transcript_, "--transcript-times",
                                      "--",           b_.ctl};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv);
        const auto end = p.wait_exit(10s);
        if (end && took_ms != nullptr)
            *took_ms = ms_between(p.started(), *end);
        return end && WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(transcript_);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

private:
    const CtlBench &b_;
    std::string state_;
    std::string transcript_;
};

template <typename T, typename F> std::optional<T> first_of(const Chip &c, F parse) {
    for (const auto &l : c.lines())
        if (auto v = parse(l))
            return v;
    return std::nullopt;
}

// Errors in ms, one per run, of the four ways to bring the clocks together.
struct Alignment {
    std::vector<double> systohc, write_at_once, hctosys, read_once;
    std::vector<double> hctosys_ms, show_ms; // fork to exit
};

// One round on a fresh chip: systohc, and the chip's time known from then
// on by its write's arrival; then hctosys, a read once and a write at once,
// each started `phase_ms` into a second of the host's clock, so that over
// the runs they start in every part of the second.
bool alignment_round(const CtlBench &b, double phase_ms, Alignment &a) {
    Chip chip(b, "ds3231ctl-bench");
    if (!chip.run({"systohc"}))
        return false;
    const auto w = first_of<StampedTime>(chip, time_write);
    if (!w)
        return false;
    // The chip's time at host time `at`: its second began when the write
    // arrived (the board's chip runs at the host's rate).
    const auto chip_at = [&w](std::int64_t at) { return w->seconds * kNsPerS + (at - w->at_ns); };
    a.systohc.push_back(static_cast<double>(w->at_ns - w->seconds * kNsPerS) / kNsPerMs);

    const auto to_phase = [phase_ms] {
        const double into = static_cast<double>(realtime_ns() % kNsPerS) / kNsPerMs;
        sleep_ms(std::fmod(phase_ms - into + 1000.0, 1000.0));
    };
    to_phase(); // hctosys waits for the chip's next edge: up to a second
    double took = 0;
    if (!chip.run({"hctosys"}, &took))
        return false;
    a.hctosys_ms.push_back(took);
    const auto set = first_of<ClockSet>(chip, clock_set);
    if (!set)
        return false;
    a.hctosys.push_back(static_cast<double>(set->value_ns - chip_at(set->at_ns)) / kNsPerMs);

    // Read once: the second that one read gives, taken as the time of the
    // read.
    to_phase();
    if (!chip.run({"show"}, &took))
        return false;
    a.show_ms.push_back(took);
    const auto r = first_of<StampedTime>(chip, time_read);
    if (!r)
        return false;
    a.read_once.push_back(static_cast<double>(r->seconds * kNsPerS - chip_at(r->at_ns)) / kNsPerMs);

    // Write at once: the system's whole second, written as soon as it can be.
    to_phase();
    const std::int64_t now_s = realtime_ns() / kNsPerS;
    if (!chip.run({"set", "@" + std::to_string(now_s)}))
        return false;
    const auto naive = first_of<StampedTime>(chip, time_write);
    if (!naive || naive->seconds != now_s)
        return false;
    a.write_at_once.push_back(static_cast<double>(naive->at_ns - now_s * kNsPerS) / kNsPerMs);
    return true;
}

std::vector<double> magnitudes(const std::vector<double> &v) {
    std::vector<double> out;
    out.reserve(v.size());
    for (double x : v)
        out.push_back(std::fabs(x));
    return out;
}

std::string median_p99(const std::vector<double> &errors) {
    const Summary s = summarize(magnitudes(errors));
    return ms(s.median) + " / " + ms(s.p99) + " ms";
}

std::string ratio_of_medians(const std::vector<double> &a, const std::vector<double> &b) {
    const double anchor = summarize(magnitudes(b)).median;
    return anchor > 0 ? ratio(summarize(magnitudes(a)).median / anchor) : "";
}

// Start to the first line on stdout, median of n runs.
std::optional<double> to_first_line(const std::vector<std::string> &argv, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        Process p(argv);
        const auto line = p.wait_for("\n", 1, 10s);
        p.wait_exit(10s);
        if (!line)
            return std::nullopt;
        v.push_back(ms_between(p.started(), *line));
    }
    return summarize(v).median;
}

} // namespace

int ds3231ctl_section(const CtlBench &b, Table &t) {
    int incomplete = 0;
    const int n = b.short_run ? 3 : 20;
    std::fprintf(stderr, "clock_bench: ds3231ctl alignment x %d\n", n);
    Alignment a;
    for (int i = 0; i < n; ++i) {
        // Phases spread evenly over the second.
        if (!alignment_round(b, (i + 0.5) * 1000.0 / n, a)) {
            ++incomplete;
            std::fprintf(stderr, "clock_bench: incomplete: a ds3231ctl alignment round\n");
        }
    }
    t.section(fmt("9. ds3231ctl on the emulated board: the error at the second's edge, "
                  "in magnitude, median / p99 of %zu runs, from the transcript's times",
                  a.systohc.size()));
    if (!a.systohc.empty()) {
        t.add({"systohc: the chip's second starts after the system's by", median_p99(a.systohc),
               "set @NOW written at once, at moments spread over the second: " +
                   median_p99(a.write_at_once),
               ratio_of_medians(a.systohc, a.write_at_once)});
        t.add({"hctosys: the system clock set minus the chip's time", median_p99(a.hctosys),
               "the second of one read, taken as the time of the read: " + median_p99(a.read_once),
               ratio_of_medians(a.hctosys, a.read_once)});
        const Summary h = summarize(a.hctosys_ms);
        const Summary s = summarize(a.show_ms);
        t.add({"hctosys: fork to exit, finding the chip's edge (median / p99)",
               ms(h.median) + " / " + ms(h.p99) + " ms",
               "show, one read: " + ms(s.median) + " / " + ms(s.p99) + " ms",
               s.median > 0 ? ratio(h.median / s.median) : ""});
    }

    const int runs = b.short_run ? 3 : 20;
    std::fprintf(stderr, "clock_bench: ds3231ctl start-up x %d\n", runs);
    // A chip that was set, so that show exits 0.
    Chip chip(b, "ds3231ctl-startup");
    if (!chip.run({"set", "@" + std::to_string(realtime_ns() / kNsPerS)}))
        ++incomplete;
    const auto show =
        to_first_line({b.launcher, "--state", chip.state(), "--", b.ctl, "show"}, runs);
    const auto base = to_first_line({b.launcher, "--", b.hello}, runs);
    const auto direct = to_first_line({b.ctl, "--version"}, runs);
    const auto hello = to_first_line({b.hello}, runs);
    if (show && base)
        t.add({"ds3231ctl show through the launcher: start to its line", ms(*show) + " ms",
               "C hello world through the launcher, to its line: " + ms(*base) + " ms",
               *base > 0 ? ratio(*show / *base) : ""});
    else
        ++incomplete;
    if (direct && hello)
        t.add({"ds3231ctl --version started directly: to its line", ms(*direct) + " ms",
               "C hello world, to its line: " + ms(*hello) + " ms",
               *hello > 0 ? ratio(*direct / *hello) : ""});
    else
        ++incomplete;
    return incomplete;
}

} // namespace bench
