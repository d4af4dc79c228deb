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
        // A state folder of its own (never made: systohc notes nothing).
        std::vector<std::string> program{b_.ctl, "--state-dir", state_ + ".d"};
        program.insert(program.end(), args.begin(), args.end());
        return launch({}, program, took_ms, nullptr);
    }

    // Runs `program` on the board with the board's options `board` besides
    // the chip's; `out`, when given, receives its standard output.
    bool launch(const std::vector<std::string> &board, const std::vector<std::string> &program,
                double *took_ms, std::string *out) const {
        std::filesystem::remove(transcript_);
        std::vector<std::string> argv{b_.launcher,    "--state",   state_,
                                      "--transcript", transcript_, "--transcript-times"};
        argv.insert(argv.end(), board.begin(), board.end());
        argv.push_back("--");
        argv.insert(argv.end(), program.begin(), program.end());
        Process p(argv);
        const auto end = p.wait_exit(10s);
        if (end && took_ms != nullptr)
            *took_ms = ms_between(p.started(), *end);
        if (out != nullptr)
            *out = p.out();
        return end && WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0;
    }

    // The bus transactions of the last run (the system clock's requests
    // are not on the bus).
    int transactions() const {
        int n = 0;
        for (const auto &l : lines())
            n += l.rfind("C ", 0) != 0 ? 1 : 0;
        return n;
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

// Sleeps until `phase_ms` into a second of the host's clock.
void sleep_to_phase(double phase_ms) {
    const double into = static_cast<double>(realtime_ns() % kNsPerS) / kNsPerMs;
    sleep_ms(std::fmod(phase_ms - into + 1000.0, 1000.0));
}

// Who takes the chip's second: ds3231ctl, hwclock, or the minimal C
// program that only sets the clock at one edge (hctosys alone).
enum class Taker { ctl, hwclock, edge_set };

// A way to the chip's second, as a user would run it: the board's options
// and the program's words before the command.
struct EdgeWay {
    std::string name;
    std::vector<std::string> board;
    std::vector<std::string> words; // ds3231ctl's options, hwclock's, or the C program's
    Taker taker = Taker::ctl;
};

// Errors (ms) and bus transactions of one way, one entry per run.
struct EdgeFigures {
    std::vector<double> hctosys, compare, systohc, verified;
    std::vector<double> hctosys_bus, compare_bus, systohc_bus;
};

constexpr const char *kHwclock = "hwclock";
// hwclock on the board's /dev/rtc0: the device named, UTC said, no
// /etc/adjtime of the host read or written.
const std::vector<std::string> kHwclockWords{"--delay=0", "--rtc=/dev/rtc0", "--utc",
                                             "--noadjfile"};

std::vector<std::string> hwclock_program(const std::string &action, const EdgeWay &w) {
    std::string line = std::string("exec ") + kHwclock + " " + action;
    for (const auto &word : w.words)
        line += " " + word;
    return {"/bin/sh", "-c", line + " 2>&1"};
}

// Errors in ms, one per run, of ds3231ctl's systohc and hctosys and of
// hwclock's on the kernel driver's /dev/rtc0 (the peer).
struct Alignment {
    std::vector<double> systohc, hwclock_systohc, hctosys, hwclock_hctosys;
    // fork to exit; from the start to the chip's next edge (the bound)
    std::vector<double> hctosys_ms, hwclock_hctosys_ms, to_edge_ms;
};

// One round on a fresh chip: systohc, and the chip's time known from then
// on by its write's arrival; then hctosys and hwclock --hctosys, and last
// hwclock --systohc (it moves the chip), each started `phase_ms` into a
// second of the host's clock, so that over the runs they start in every
// part of the second.
bool alignment_round(const CtlBench &b, double phase_ms, Alignment &a) {
    Chip chip(b, "ds3231ctl-bench");
    // The board's bus is instantaneous here (its default): no lead.
    if (!chip.run({"systohc", "--bus-khz", "0"}))
        return false;
    const auto w = first_of<StampedTime>(chip, time_write);
    if (!w)
        return false;
    // The chip's time at host time `at`: its second began when the write
    // arrived (the board's chip runs at the host's rate).
    const auto chip_at = [&w](std::int64_t at) { return w->seconds * kNsPerS + (at - w->at_ns); };
    a.systohc.push_back(static_cast<double>(w->at_ns - w->seconds * kNsPerS) / kNsPerMs);

    const auto to_phase = [phase_ms] { sleep_to_phase(phase_ms); };
    // The physical bound of a set from the edge: the wait from the start
    // to the chip's next second.
    const auto to_edge = [&chip_at](std::int64_t start) {
        return static_cast<double>(kNsPerS - chip_at(start) % kNsPerS) / kNsPerMs;
    };
    to_phase(); // hctosys waits for the chip's next edge: up to a second
    double took = 0;
    const std::int64_t start = realtime_ns();
    if (!chip.run({"hctosys"}, &took))
        return false;
    a.hctosys_ms.push_back(took);
    a.to_edge_ms.push_back(to_edge(start));
    auto set = first_of<ClockSet>(chip, clock_set);
    if (!set)
        return false;
    a.hctosys.push_back(static_cast<double>(set->value_ns - chip_at(set->at_ns)) / kNsPerMs);

    const EdgeWay peer{"hwclock", {"--kernel-driver"}, kHwclockWords, Taker::hwclock};
    to_phase();
    if (!chip.launch(peer.board, hwclock_program("--hctosys", peer), &took, nullptr))
        return false;
    a.hwclock_hctosys_ms.push_back(took);
    set = first_of<ClockSet>(chip, clock_set);
    if (!set)
        return false;
    a.hwclock_hctosys.push_back(static_cast<double>(set->value_ns - chip_at(set->at_ns)) /
                                kNsPerMs);

    to_phase();
    if (!chip.launch(peer.board, hwclock_program("--systohc", peer), nullptr, nullptr))
        return false;
    const auto hw = first_of<StampedTime>(chip, time_write);
    if (!hw)
        return false;
    a.hwclock_systohc.push_back(static_cast<double>(hw->at_ns - hw->seconds * kNsPerS) / kNsPerMs);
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

// ---- The chip's second: the square wave's edge, the registers, hwclock ----

std::optional<double> json_number(const std::string &text, const std::string &key) {
    const auto at = text.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtod(text.c_str() + at + key.size() + 4, nullptr);
}

// hwclock --get --verbose: "System Time: S.US" at its start and the chip's
// time it gives for that moment, "YYYY-MM-DD HH:MM:SS.US+00:00": their
// difference in ms.
std::optional<double> hwclock_offset_ms(const std::string &out) {
    const auto at = out.find("System Time: ");
    if (at == std::string::npos)
        return std::nullopt;
    const double system_s = std::strtod(out.c_str() + at + 13, nullptr);
    for (std::size_t from = 0; from < out.size();) {
        const std::size_t end = out.find('\n', from);
        const std::string l = out.substr(from, end == std::string::npos ? end : end - from);
        from = end == std::string::npos ? out.size() : end + 1;
        std::tm tm{};
        double sec = 0;
        int y = 0;
        int mo = 0;
        int d = 0;
        int h = 0;
        int mi = 0;
        if (std::sscanf(l.c_str(), "%4d-%2d-%2d %2d:%2d:%lf+00:00", &y, &mo, &d, &h, &mi, &sec) !=
            6)
            continue;
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        const double chip_s = static_cast<double>(timegm(&tm)) + sec;
        return (chip_s - system_s) * 1e3;
    }
    return std::nullopt;
}

// One round on a fresh chip for every way: hctosys and compare against the
// chip's time known from a systohc's write, then each way's own systohc.
bool edge_round(const CtlBench &b, double phase_ms, const std::vector<EdgeWay> &ways,
                std::vector<EdgeFigures> &f) {
    Chip chip(b, "ds3231ctl-edge");
    if (!chip.run({"systohc"})) // the state file's first open, not timed
        return false;
    auto w = first_of<StampedTime>(chip, time_write);
    if (!w)
        return false;
    const auto chip_at = [&w](std::int64_t at) { return w->seconds * kNsPerS + (at - w->at_ns); };
    const double true_offset_ms = static_cast<double>(w->seconds * kNsPerS - w->at_ns) / kNsPerMs;
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const EdgeWay &way = ways[i];
        const bool hw = way.taker == Taker::hwclock;
        sleep_to_phase(phase_ms);
        std::vector<std::string> program = hw ? hwclock_program("--hctosys", way)
                                           : way.taker == Taker::edge_set
                                               ? std::vector<std::string>{b.edge_set}
                                               : std::vector<std::string>{b.ctl};
        if (!hw) {
            program.insert(program.end(), way.words.begin(), way.words.end());
            if (way.taker == Taker::ctl)
                program.push_back("hctosys");
        }
        if (!chip.launch(way.board, program, nullptr, nullptr))
            return false;
        const auto set = first_of<ClockSet>(chip, clock_set);
        if (!set)
            return false;
        f[i].hctosys.push_back(static_cast<double>(set->value_ns - chip_at(set->at_ns)) / kNsPerMs);
        f[i].hctosys_bus.push_back(chip.transactions());
        if (way.taker == Taker::edge_set)
            continue;

        sleep_to_phase(phase_ms);
        std::string out;
        if (hw) {
            program = hwclock_program("--get --verbose", way);
        } else {
            program = {b.ctl, "--json"};
            program.insert(program.end(), way.words.begin(), way.words.end());
            program.push_back("compare");
        }
        if (!chip.launch(way.board, program, nullptr, &out))
            return false;
        const auto offset = hw ? hwclock_offset_ms(out) : json_number(out, "offset_ms");
        if (!offset)
            return false;
        f[i].compare.push_back(*offset - true_offset_ms);
        f[i].compare_bus.push_back(chip.transactions());
    }
    // Each way's systohc, which moves the chip: its write against the
    // system's second, and the verification against the write.
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const EdgeWay &way = ways[i];
        if (way.taker == Taker::edge_set)
            continue;
        const bool hw = way.taker == Taker::hwclock;
        sleep_to_phase(phase_ms);
        std::string out;
        std::vector<std::string> program =
            hw ? hwclock_program("--systohc", way) : std::vector<std::string>{b.ctl};
        if (!hw) {
            program.push_back("--json");
            program.insert(program.end(), way.words.begin(), way.words.end());
            // The board's bus is instantaneous here (its default): no lead.
            program.insert(program.end(), {"systohc", "--bus-khz", "0"});
        }
        if (!chip.launch(way.board, program, nullptr, &out))
            return false;
        w = first_of<StampedTime>(chip, time_write);
        if (!w)
            return false;
        f[i].systohc.push_back(static_cast<double>(w->at_ns - w->seconds * kNsPerS) / kNsPerMs);
        f[i].systohc_bus.push_back(chip.transactions());
        if (const auto v = json_number(out, "verified_offset_ms"))
            f[i].verified.push_back(*v - static_cast<double>(w->seconds * kNsPerS - w->at_ns) /
                                             kNsPerMs);
    }
    return true;
}

// systohc on a bus that takes its time (--bus-khz), in ms after the
// system's second, each from its write's arrival in the transcript: the
// tool's (its lead from the clock the adapter shows in sysfs), hwclock's on
// the kernel driver's /dev/rtc0 and the naive write's at the second.
struct BusFigures {
    std::vector<double> ctl, hwclock, naive, lead_ms;
};

// A folder that sysfs GPIO and the adapters' view are kept in, so that the
// board answers /sys/class/i2c-adapter.
std::string board_gpio_dir(const CtlBench &b) {
    const std::filesystem::path dir = std::filesystem::path(b.work) / "bus-gpio";
    std::filesystem::create_directories(dir);
    for (const char *f : {"export", "unexport"})
        std::ofstream(dir / f).close();
    return dir.string();
}

// One round on a fresh chip at `khz`: ds3231ctl systohc, hwclock --systohc
// and the naive write, each started `phase_ms` into a second.
bool bus_round(const CtlBench &b, const std::string &khz, const std::string &gpio_dir,
               double phase_ms, BusFigures &f) {
    Chip chip(b, "ds3231ctl-bus");
    const std::vector<std::string> board{"--bus-khz", khz, "--gpio-dir", gpio_dir};
    std::vector<std::string> driver{"--kernel-driver"};
    driver.insert(driver.end(), board.begin(), board.end());
    const EdgeWay peer{"hwclock", driver, kHwclockWords, Taker::hwclock};
    const auto after_second = [&chip](std::vector<double> &into) {
        const auto w = first_of<StampedTime>(chip, time_write);
        if (w)
            into.push_back(static_cast<double>(w->at_ns - w->seconds * kNsPerS) / kNsPerMs);
        return w.has_value();
    };
    // The state file's first use (the chip powers up then), not timed.
    if (!chip.run({"systohc", "--bus-khz", "0"}))
        return false;
    std::string out;
    sleep_to_phase(phase_ms);
    if (!chip.launch(board, {b.ctl, "--state-dir", chip.state() + ".d", "--json", "systohc"},
                     nullptr, &out) ||
        !after_second(f.ctl))
        return false;
    if (const auto lead = json_number(out, "lead_ms"))
        f.lead_ms.push_back(*lead);
    sleep_to_phase(phase_ms);
    if (!chip.launch(peer.board, hwclock_program("--systohc", peer), nullptr, nullptr) ||
        !after_second(f.hwclock))
        return false;
    sleep_to_phase(phase_ms);
    return chip.launch(board, {b.edge_set, "--write", "/dev/i2c-0"}, nullptr, nullptr) &&
           after_second(f.naive);
}

std::string us_median_p99(const std::vector<double> &errors_ms) {
    const Summary s = summarize(magnitudes(errors_ms));
    return fmt("%.1f / %.1f us", s.median * 1e3, s.p99 * 1e3);
}

std::string bus_median_max(const std::vector<double> &counts) {
    const Summary s = summarize(counts);
    return fmt("%.0f / %.0f transactions", s.median, s.worst);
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
        t.add({"systohc: the chip's second starts after the system's by (peer)",
               median_p99(a.systohc),
               "peer, hwclock --systohc --delay=0 on the kernel driver's /dev/rtc0: " +
                   median_p99(a.hwclock_systohc),
               ratio_of_medians(a.systohc, a.hwclock_systohc)});
        t.add({"hctosys: the system clock set minus the chip's time (peer)", median_p99(a.hctosys),
               "peer, hwclock --hctosys --delay=0 on the kernel driver's /dev/rtc0: " +
                   median_p99(a.hwclock_hctosys),
               ratio_of_medians(a.hctosys, a.hwclock_hctosys)});
        const Summary h = summarize(a.hctosys_ms);
        const Summary e = summarize(a.to_edge_ms);
        const Summary p = summarize(a.hwclock_hctosys_ms);
        t.add({"hctosys: fork to exit, finding the chip's edge (median / p99) (physical bound)",
               ms(h.median) + " / " + ms(h.p99) + " ms",
               "physical bound, the wait from the start to the chip's next edge: " + ms(e.median) +
                   " / " + ms(e.p99) + " ms",
               e.median > 0 ? ratio(h.median / e.median) : ""});
        t.add({"hctosys: fork to exit, finding the chip's edge (median / p99) (peer)",
               ms(h.median) + " / " + ms(h.p99) + " ms",
               "peer, hwclock --hctosys --delay=0: " + ms(p.median) + " / " + ms(p.p99) + " ms",
               p.median > 0 ? ratio(h.median / p.median) : ""});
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

namespace bench {

int ds3231ctl_edge_section(const CtlBench &b, Table &t) {
    const int n = b.short_run ? 3 : 20;
    const std::vector<std::string> line{"--sqw-line", "gpiochip0:17"};
    const std::vector<std::string> jitter0{"--int-gpio", "17"};
    const std::vector<std::string> jitter5{"--int-gpio", "17", "--sqw-jitter-us", "5"};
    const std::vector<std::string> c_line{"/dev/i2c-0", "/dev/gpiochip0", "17"};
    // ds3231ctl's ways first; then, for each of its ways through the line,
    // the minimal C program on the same board; hwclock last.
    const std::vector<EdgeWay> ways = {
        {"through the line, jitter 0", jitter0, line, Taker::ctl},
        {"through the line, jitter 5 us", jitter5, line, Taker::ctl},
        {"through the registers", {}, {}, Taker::ctl},
        {"jitter 0", jitter0, c_line, Taker::edge_set},
        {"jitter 5 us", jitter5, c_line, Taker::edge_set},
        {"hwclock --delay=0 on the kernel driver's /dev/rtc0",
         {"--kernel-driver"},
         kHwclockWords,
         Taker::hwclock},
    };
    constexpr std::size_t kCtlWays = 3;
    constexpr std::size_t kLineWays = 2;
    std::fprintf(stderr, "clock_bench: ds3231ctl second edges x %d\n", n);
    std::vector<EdgeFigures> f(ways.size());
    int incomplete = 0;
    for (int i = 0; i < n; ++i) {
        if (!edge_round(b, (i + 0.5) * 1000.0 / n, ways, f)) {
            ++incomplete;
            std::fprintf(stderr, "clock_bench: incomplete: a ds3231ctl second-edge round\n");
        }
    }
    t.section(
        fmt("10. ds3231ctl's second: the square wave's edge on a GPIO line, the registers, beside "
            "a minimal C program and hwclock; error in magnitude (median / p99) and bus "
            "transactions (median / "
            "worst) of %zu runs each, from the transcript's times",
            f[0].hctosys.size()));
    if (f[0].hctosys.empty())
        return incomplete;
    const EdgeFigures &anchor = f.back();
    for (std::size_t i = 0; i < kCtlWays; ++i) {
        const EdgeFigures &w = f[i];
        if (i < kLineWays) {
            const EdgeFigures &floor = f[kCtlWays + i];
            t.add({"hctosys " + ways[i].name + ": error; bus (physical bound)",
                   us_median_p99(w.hctosys) + "; " + bus_median_max(w.hctosys_bus),
                   "physical bound, a minimal C program (one edge, one read, the set), " +
                       ways[kCtlWays + i].name + ": " + us_median_p99(floor.hctosys) + "; " +
                       bus_median_max(floor.hctosys_bus),
                   ratio_of_medians(w.hctosys, floor.hctosys)});
        }
        t.add({"hctosys " + ways[i].name + ": error; bus (peer)",
               us_median_p99(w.hctosys) + "; " + bus_median_max(w.hctosys_bus),
               "peer, hwclock --hctosys --delay=0: " + us_median_p99(anchor.hctosys) + "; " +
                   bus_median_max(anchor.hctosys_bus),
               ratio_of_medians(w.hctosys, anchor.hctosys)});
        t.add({"compare " + ways[i].name + ": error; bus",
               us_median_p99(w.compare) + "; " + bus_median_max(w.compare_bus),
               "peer, hwclock --get --delay=0 (its start's time): " +
                   us_median_p99(anchor.compare) + "; " + bus_median_max(anchor.compare_bus),
               ratio_of_medians(w.compare, anchor.compare)});
        t.add({"systohc " + ways[i].name + ": the write after the system's second; bus" +
                   (w.verified.empty() ? std::string() : "; verified_offset_ms error"),
               us_median_p99(w.systohc) + "; " + bus_median_max(w.systohc_bus) +
                   (w.verified.empty() ? std::string() : "; " + us_median_p99(w.verified)),
               "peer, hwclock --systohc --delay=0: " + us_median_p99(anchor.systohc) + "; " +
                   bus_median_max(anchor.systohc_bus),
               ratio_of_medians(w.systohc, anchor.systohc)});
    }
    // hctosys through the line at jitter 0 steps by the offset measured at
    // the edge: off the edge's own stamp (the chip's second there) by what
    // the step itself adds, beside the minimal program's clock_settime.
    t.add({"hctosys through the line, jitter 0: the step off the edge's own stamp "
           "(ADJ_SETOFFSET) (physical bound)",
           us_median_p99(f[0].hctosys),
           "physical bound, the minimal C program's clock_settime at the same edge: " +
               us_median_p99(f[kCtlWays].hctosys),
           ratio_of_medians(f[0].hctosys, f[kCtlWays].hctosys)});

    const std::string gpio_dir = board_gpio_dir(b);
    for (const char *khz : {"100", "400"}) {
        std::fprintf(stderr, "clock_bench: systohc at --bus-khz %s x %d\n", khz, n);
        BusFigures bf;
        for (int i = 0; i < n; ++i) {
            if (!bus_round(b, khz, gpio_dir, (i + 0.5) * 1000.0 / n, bf)) {
                ++incomplete;
                std::fprintf(stderr, "clock_bench: incomplete: a systohc round at %s kHz\n", khz);
            }
        }
        if (bf.ctl.empty() || bf.hwclock.empty() || bf.naive.empty())
            continue;
        const std::string lead =
            bf.lead_ms.empty() ? std::string("?") : fmt("%.1f", summarize(bf.lead_ms).median * 1e3);
        const std::string row = std::string("systohc at --bus-khz ") + khz +
                                ": the chip's second after the system's, started " + lead +
                                " us early (" + std::to_string(bf.ctl.size()) + " runs)";
        t.add({row + " (peer)", us_median_p99(bf.ctl),
               std::string("peer, hwclock --systohc --delay=0 on the kernel driver's /dev/rtc0: ") +
                   us_median_p99(bf.hwclock),
               ratio_of_medians(bf.ctl, bf.hwclock)});
        t.add({row + " (naive)", us_median_p99(bf.ctl),
               "a naive write of the time registers at the second (bench_edge_set --write): " +
                   us_median_p99(bf.naive),
               ratio_of_medians(bf.ctl, bf.naive)});
    }
    return incomplete;
}

} // namespace bench
