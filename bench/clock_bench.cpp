// The clock demo's benchmark: delay accuracy, report cadence, CPU use, stop
// latency, start-up, system calls, sizes and memory, the chip handle's
// and the per-register date and time reads beside the bare bus read of
// their registers, and ds3231ctl's alignment
// of the chip's and the system's seconds, printed as one Markdown table.
// Every figure stands beside an anchor measured in the same run. It
// measures and prints; it judges nothing.
//
//   clock_bench --demo PATH [--launcher PATH] [--short] [--board]
//               [--strace PATH] [--work DIR] [--sizes FILE] [--ctl PATH]
//               [--qemu NAME,QEMU,PREFIX,DEMO,PRELOAD,BENCH]...
//
// With --board clock_demo runs directly, on the board's own bus and
// /etc/issue; without it every run goes through the emulated board's
// launcher.
#include "DEV_Config.h"
#include "DS3231.h"
#include "drift_bench.h"
#include "ds3231_chip.h"
#include "ds3231ctl_bench.h"
#include "keeper_bench.h"
#include "launch.h"
#include "process.h"
#include "scratch.h"
#include "stats.h"
#include "table.h"
#include "traces.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

// ---- Options ----------------------------------------------------------------

struct QemuTarget {
    std::string name, qemu, prefix, demo, preload, bench;
};

struct Options {
    bool short_run = false;
    bool board = false;
    std::string self;
    std::string demo;
    std::string launcher;
    std::string strace;
    std::string ctl; // ds3231ctl, for its rows
    std::string work = std::filesystem::temp_directory_path().string();
    std::string sizes;
    std::vector<QemuTarget> qemu;
    std::vector<std::string> only; // sections to run; empty: all
    // First word accepted by the platform check, and one too short for it.
    std::string issue = "Raspbian GNU/Linux 12 \\n \\l\n";
    std::string held_issue = "Deb \n";
};

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "clock_bench: %s\n"
                 "usage: clock_bench --demo PATH [--launcher PATH] [--short] [--board]\n"
                 "       [--strace PATH] [--work DIR] [--sizes FILE] [--ctl PATH]\n"
                 "       [--qemu NAME,QEMU,PREFIX,DEMO,PRELOAD,BENCH]...\n"
                 "       [--only delay,cadence,stop,startup,syscalls,size,timeread,ds3231ctl,\n"
                 "               ds3231ctl-edge,drift,keeper]\n",
                 why);
    std::exit(2);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// ---- The table ----------------------------------------------------------------

// Runs that did not get as far as the figure needs (no report, no exit):
// the table still prints, and the exit status says the run was incomplete.
int incomplete_runs = 0;

void incomplete(const std::string &what) {
    ++incomplete_runs;
    std::fprintf(stderr, "clock_bench: incomplete: %s\n", what.c_str());
}

void progress(const std::string &what) { std::fprintf(stderr, "clock_bench: %s\n", what.c_str()); }

// ---- Running clock_demo ---------------------------------------------------------

// The backing directory for /sys/class/gpio inside the work folder, one
// for all runs.
std::string gpio_dir(const Options &o) {
    return testsupport::make_gpio_dir((std::filesystem::path(o.work) / "gpio").string());
}

// The command line of one run of `program` on the board: through
// the launcher on the emulated board, directly with --board.
std::vector<std::string> board_command(const Options &o,
                                       const std::vector<std::string> &launcher_opts,
                                       const std::vector<std::string> &program) {
    std::vector<std::string> cmd;
    if (!o.board) {
        cmd.push_back(o.launcher);
        cmd.insert(cmd.end(), launcher_opts.begin(), launcher_opts.end());
        // One GPIO directory for all runs, in the work folder: the launcher's
        // per-run ones would stay behind after every run that a signal ends.
        cmd.push_back("--gpio-dir");
        cmd.push_back(gpio_dir(o));
        cmd.push_back("--");
    }
    cmd.insert(cmd.end(), program.begin(), program.end());
    return cmd;
}

std::vector<std::string> demo_command(const Options &o, const std::string &issue,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> opts{"--issue", issue};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return board_command(o, opts, {o.demo});
}

constexpr const char *kReportEnd = "Celsius\r\n\r\n";
constexpr const char *kStopMessage = "Handler:Program stop";

// Anchor for the memory and stop figures: this benchmark idling on the
// board, so the preload and the C++ runtime are in both; SIGINT's default
// action ends it.
int idle() {
    std::puts("ready");
    std::puts("ready");
    std::fflush(stdout);
    pause();
    return 0;
}

// ---- 1. DEV_Delay_ms -----------------------------------------------------------

double time_ms(const std::function<void()> &f) {
    auto t0 = Clock::now();
    f();
    return ms_between(t0, Clock::now());
}

void usleep_loop(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        usleep(1000);
}

void one_nanosleep(uint32_t n) {
    timespec ts{static_cast<time_t>(n / 1000), static_cast<long>(n % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {}
}

void delay_section(const Options &o, Table &t) {
    t.section("1. Delay: median / worst of the measured duration, as a ratio to the request");
    const std::array<uint32_t, 4> lengths{1, 10, 100, 1000};
    const std::array<int, 4> full_reps{200, 50, 12, 6};
    const std::array<int, 4> short_reps{20, 5, 2, 1};
    for (size_t i = 0; i < lengths.size(); ++i) {
        const uint32_t n = lengths[i];
        const int reps = o.short_run ? short_reps[i] : full_reps[i];
        progress(fmt("delay %u ms x %d", n, reps));
        std::vector<double> dev, loop, nano;
        // The three ways take turns, so a noisy moment hits them alike.
        for (int r = 0; r < reps; ++r) {
            dev.push_back(time_ms([n] { DEV_Delay_ms(n); }));
            loop.push_back(time_ms([n] { usleep_loop(n); }));
            nano.push_back(time_ms([n] { one_nanosleep(n); }));
        }
        const double req = n;
        auto row = [&](const std::string &what, const std::vector<double> &v) {
            Summary s = summarize(v);
            t.add({what, ms(s.median) + " / " + ms(s.worst) + " ms",
                   fmt("request %u ms (%d run%s)", n, reps, reps == 1 ? "" : "s"),
                   ratio(s.median / req) + " / " + ratio(s.worst / req)});
        };
        row(fmt("DEV_Delay_ms(%u)", n), dev);
        row(fmt("%u x usleep(1000)", n), loop);
        row(fmt("one clock_nanosleep of %u ms", n), nano);
    }
}

// ---- Transfer probe: the cost of one register read and write ----------------------

// Runs inside the board (re-executed through the launcher): opens the bus
// like the program does and times register transfers of the kind a report
// makes. The write puts back the value just read from alarm 1's seconds
// register, which nothing in the program uses, so a real chip keeps its
// state.
constexpr uint8_t kChipAddress = 0x68;

int probe_transfers(int count) {
    DEV_I2C_Init(kChipAddress);
    constexpr uint8_t kSecondsReg = 0x00;
    constexpr uint8_t kAlarm1SecondsReg = 0x07;
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    std::vector<double> reads, writes, calls;
    for (int i = 0; i < count; ++i) {
        reads.push_back(time_ms([] { (void)I2C_Read_Byte(kSecondsReg); }) * 1000.0);
        const uint8_t keep = I2C_Read_Byte(kAlarm1SecondsReg);
        writes.push_back(time_ms([keep] { I2C_Write_Byte(kAlarm1SecondsReg, keep); }) * 1000.0);
        calls.push_back(time_ms([zero] {
                            uint8_t byte = 0;
                            (void)!read(zero, &byte, 1);
                        }) *
                        1000.0);
    }
    DEV_ModuleExit();
    std::printf("probe read_us=%.3f write_us=%.3f call_us=%.3f\n", summarize(reads).median,
                summarize(writes).median, summarize(calls).median);
    return 0;
}

struct TransferCost {
    bool ok = false;
    double read_ms = 0, write_ms = 0;
    double call_ms = 0; // one read(2) of a byte from /dev/zero
    // A register read is two bus transactions (the address, then the
    // byte), a write one: the mean cost of one in that mix.
    double per_transaction_ms() const { return (read_ms + write_ms) / 3.0; }
};

// The transfer probe on the board, with `options` for the launcher.
TransferCost measure_transfers(const Options &o, std::vector<std::string> options = {}) {
    TransferCost c;
    options.insert(options.end(), {"--issue", o.issue});
    Process p(board_command(o, options, {o.self, "--probe-transfers", "200"}));
    if (!p.wait_exit(60s)) {
        incomplete("transfer probe");
        return c;
    }
    std::istringstream in(p.out());
    std::string line;
    while (std::getline(in, line))
        if (std::sscanf(line.c_str(), "probe read_us=%lf write_us=%lf call_us=%lf", &c.read_ms,
                        &c.write_ms, &c.call_ms) == 3)
            c.ok = true;
    if (!c.ok)
        incomplete("transfer probe printed no figures");
    c.read_ms /= 1000.0;
    c.write_ms /= 1000.0;
    c.call_ms /= 1000.0;
    return c;
}

// The kind of file system `path` is on, for the state file's row.
std::string file_system_of(const std::string &path) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0)
        return "an unknown file system";
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:
        return "ext4";
    case 0x01021994UL:
        return "tmpfs";
    case 0x9123683EUL:
        return "btrfs";
    case 0x58465342UL:
        return "xfs";
    case 0x794C7630UL:
        return "overlayfs";
    default:
        return fmt("file system 0x%lx", static_cast<unsigned long>(fs.f_type));
    }
}

// Register transfers of one report: Read_Day 1 read, Read_Calendar 4,
// Read_Time 4, Read_Temperature 3 reads and 1 write.
constexpr int kReportReads = 12;
constexpr int kReportWrites = 1;
constexpr int kReportBusCalls = kReportReads * 2 + kReportWrites;
constexpr double kReportWaitMs = 1000;
constexpr double kConversionWaitMs = 100;

// ---- 2., 3. and native memory: one long run of clock_demo -------------------------

struct CadenceRun {
    bool ok = false;
    int reports = 0;
    std::vector<double> periods;
    ProcSample first{}, last{};
};

CadenceRun cadence_run(const Options &o, int periods) {
    CadenceRun r;
    Process p(demo_command(o, o.issue));
    std::vector<Clock::time_point> arrivals;
    for (int i = 1; i <= periods + 1; ++i) {
        auto at = p.wait_for(kReportEnd, i, 10s);
        if (!at)
            return r;
        arrivals.push_back(*at);
        // /proc figures from the end of the first report to the end of the
        // last one, so start-up is left out.
        if (auto s = sample_proc(p.pid())) {
            if (i == 1)
                r.first = *s;
            r.last = *s;
        }
    }
    p.signal(SIGINT);
    p.wait_exit(5s);
    for (size_t i = 1; i < arrivals.size(); ++i)
        r.periods.push_back(ms_between(arrivals[i - 1], arrivals[i]));
    r.reports = static_cast<int>(arrivals.size());
    r.ok = true;
    return r;
}

void cadence_section(const Options &o, Table &t, const TransferCost &cost) {
    const int periods = o.short_run ? 6 : 60;
    progress(fmt("cadence over %d reports", periods + 1));
    CadenceRun r = cadence_run(o, periods);
    t.section(fmt("2. Report cadence of clock_demo (arrival of each report on a pipe, %d periods)",
                  periods));
    if (!r.ok) {
        incomplete("cadence run");
        t.add({"report period", "run failed", "", ""});
        return;
    }
    Summary s = summarize(r.periods);
    const double transfers =
        cost.ok ? kReportReads * cost.read_ms + kReportWrites * cost.write_ms : 0;
    const double ideal = kReportWaitMs + kConversionWaitMs + transfers;
    const std::string ideal_text =
        cost.ok ? fmt("ideal %s ms = 1000 wait + 100 conversion + %s transfers (%d reads, %d "
                      "write, timed "
                      "alone)",
                      ms(ideal).c_str(), ms(transfers).c_str(), kReportReads, kReportWrites)
                : std::string("ideal 1100 ms + transfers (transfer probe failed)");
    t.add({"mean period", ms(s.mean) + " ms", ideal_text, ratio(s.mean / ideal)});
    t.add({"spread: stddev / min / max",
           ms(s.stddev) + " / " + ms(s.best) + " / " + ms(s.worst) + " ms", "ideal period",
           ratio(s.best / ideal) + " .. " + ratio(s.worst / ideal)});
    const double drift = s.mean - ideal;
    t.add({"drift against the ideal period",
           fmt("%+.2f ms per report, %+.1f ms over %d reports", drift, drift * periods, periods),
           "0", fmt("%+.0f ppm", drift / ideal * 1e6)});
    // What the machine's other work adds: after each wake-up the program may
    // wait for a CPU (schedstat's run delay, between the same two reports
    // as the CPU figures below). The period less that wait is the
    // program's own.
    const double reports_seen = static_cast<double>(r.periods.size());
    const double queued = (r.last.run_delay_ms - r.first.run_delay_ms) / reports_seen;
    t.add({"of which waiting for a CPU after its wake-ups (schedstat run delay)",
           fmt("%.3f ms per report", queued), "0 on an idle machine",
           fmt("mean period less it: %s", ratio((s.mean - queued) / ideal).c_str())});

    t.section("3. CPU and context switches of a running clock_demo (same run)");
    const double wall_s = ms_between(r.first.at, r.last.at) / 1000.0;
    const double cpu = (r.last.cpu_ms - r.first.cpu_ms) / wall_s;
    const double sched = (r.last.sched_ms - r.first.sched_ms) / wall_s;
    const double switches =
        static_cast<double>(r.last.voluntary_switches - r.first.voluntary_switches) / wall_s;
    // The emulated board answers the bus inside the process, so its work is
    // part of the CPU figure; the report's transfers, each timed alone by
    // the probe, are the least CPU a report takes: the physical bound. (No
    // state file: the board keeps the chip in memory.)
    const std::string cpu_figure = fmt("%.2f ms/s (schedstat: %.2f ms/s)", cpu, sched);
    if (cost.ok && !o.board) {
        const double board = transfers / (s.mean / 1000.0);
        t.add({"CPU time (utime+stime) per second (physical bound)", cpu_figure,
               fmt("physical bound, the report's 12 reads + 1 write on the emulated board, timed "
                   "alone: %.3f ms/s",
                   board),
               board > 0 ? fmt("schedstat x%.1f", sched / board) : ""});
        // One transaction on the emulated board, beside the least one costs
        // the CPU on a real bus: one system call.
        const std::string call = fmt("one read(2) of a byte from /dev/zero (the system call of "
                                     "a transaction on a real bus): %.3f us",
                                     cost.call_ms * 1000.0);
        auto transaction_row = [&t, &call](const std::string &what, const TransferCost &c) {
            t.add({what, c.ok ? fmt("%.3f us", c.per_transaction_ms() * 1000.0) : "probe failed",
                   call,
                   c.ok && c.call_ms > 0 ? fmt("x%.2f", c.per_transaction_ms() / c.call_ms) : ""});
        };
        transaction_row("the emulated board per bus transaction (median; a register read is 2, a "
                        "write 1), no state file",
                        cost);
        progress("transfer probe with a state file");
        const std::string state = o.work + "/probe-state";
        const TransferCost with_state = measure_transfers(o, {"--state", state});
        std::remove(state.c_str());
        transaction_row("the same with a state file (--state, on " + file_system_of(o.work) + ")",
                        with_state);
    } else {
        t.add({"CPU time (utime+stime) per second", cpu_figure,
               "the bus's work is the kernel's here, not timed apart", ""});
    }
    // Wake-ups per report: the physical minimum is one per wait (the report
    // wait and the conversion wait).
    const double per_report = switches * s.mean / 1000.0;
    constexpr double kMinimumWakeUps = 2;
    t.add({"wake-ups (voluntary context switches) per report (physical bound)",
           fmt("%.2f (%.1f /s)", per_report, switches),
           "physical bound, one per wait (1000 ms report + 100 ms conversion): 2",
           ratio(per_report / kMinimumWakeUps)});
}

// ---- 4. SIGINT to exit ------------------------------------------------------------

struct StopRuns {
    std::vector<double> latencies;
    int clean = 0; // status 0 with the stop message
    int failed = 0;
};

// One interrupted run: start, wait until `ready` has appeared, wait a random
// moment inside the phase, send SIGINT and time kill() to waitpid().
void stop_once(const std::vector<std::string> &cmd, const char *ready, int max_extra_ms,
               std::mt19937 &rng, StopRuns &runs, bool expect_message) {
    Process p(cmd);
    if (!p.wait_for(ready, 1, 10s)) {
        ++runs.failed;
        incomplete("stop run never got ready");
        return;
    }
    std::uniform_int_distribution<int> extra(0, max_extra_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(extra(rng)));
    auto sent = p.signal(SIGINT);
    auto ended = p.wait_exit(5s);
    if (!ended) {
        ++runs.failed;
        incomplete("stop run did not end after SIGINT");
        return;
    }
    runs.latencies.push_back(ms_between(sent, *ended));
    const bool status_ok = WIFEXITED(p.status()) ? WEXITSTATUS(p.status()) == 0 : !expect_message;
    if (status_ok && (!expect_message || p.out().find(kStopMessage) != std::string::npos))
        ++runs.clean;
}

void stop_section(const Options &o, Table &t) {
    const int n = o.short_run ? 10 : 100;
    // A fixed seed: every run of the benchmark signals at the same moments
    // into the phases, so two runs differ only by the machine.
    std::mt19937 rng(12345); // NOLINT(cert-msc32-c,cert-msc51-cpp)
    t.section(fmt("4. SIGINT to exit (kill() to waitpid() return, %d runs each, one at a time): "
                  "median / p99 / worst",
                  n));
    // Anchor: this benchmark idling in pause(), started the same way, dying
    // of the signal's default action.
    progress(fmt("stop latency: anchor x %d", n));
    StopRuns anchor;
    auto idle_cmd = board_command(o, {"--issue", o.issue}, {o.self, "--idle"});
    for (int i = 0; i < n; ++i)
        stop_once(idle_cmd, "ready", 20, rng, anchor, false);
    Summary a = summarize(anchor.latencies);
    const std::string anchor_text =
        fmt("idle process ended by SIGINT: %s / %s / %s ms", ms(a.median).c_str(),
            ms(a.p99).c_str(), ms(a.worst).c_str());

    auto row = [&](const std::string &what, const StopRuns &runs) {
        Summary s = summarize(runs.latencies);
        t.add({what + fmt(" (%d/%d exited 0 with the stop message)", runs.clean, n),
               ms(s.median) + " / " + ms(s.p99) + " / " + ms(s.worst) + " ms", anchor_text,
               a.median > 0 ? ratio(s.median / a.median) + " / " + ratio(s.p99 / a.p99) + " / " +
                                  ratio(s.worst / a.worst)
                            : ""});
    };

    progress(fmt("stop latency: in the 1000 ms wait x %d", n));
    StopRuns wait_runs;
    for (int i = 0; i < n; ++i)
        stop_once(demo_command(o, o.issue), kReportEnd, 900, rng, wait_runs, true);
    row("in the 1000 ms wait", wait_runs);

    if (o.board) {
        t.add(
            {"in the held start-up", "n/a on the board (its own /etc/issue is accepted)", "", ""});
        return;
    }
    progress(fmt("stop latency: in the held start-up x %d", n));
    StopRuns held_runs;
    for (int i = 0; i < n; ++i)
        stop_once(demo_command(o, o.held_issue), "unrecognized!!!", 50, rng, held_runs, true);
    row("in the held start-up", held_runs);
}

// ---- Programs run directly: first line and peak memory ------------------------

struct DirectRun {
    bool ok = false;
    double first_line_ms = 0; // fork to the first line feed on stdout
    long peak_kib = 0;        // ru_maxrss of the whole run
};

// Runs `path` directly (no launcher, no preload) with stdout on a pipe; it
// may end by itself (clock_demo without a bus device does, after its
// start-up lines) or is stopped with SIGINT 3 s after its first line.
DirectRun run_directly(const std::string &path) {
    DirectRun r;
    std::array<int, 2> out{};
    if (pipe2(out.data(), O_CLOEXEC) != 0)
        return r;
    Clock::time_point started{};
    pid_t pid = -1;
    try {
        pid = testsupport::launch({{path}, {}, out[1], -1}, &started);
    } catch (const std::exception &) {
        pid = -1;
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return r;
    }
    bool line_seen = false;
    Clock::time_point stop_at = started + 10s;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - Clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        std::array<char, 4096> buf{};
        const ssize_t n = read(out[0], buf.data(), buf.size());
        if (n <= 0)
            break;
        if (!line_seen && std::memchr(buf.data(), '\n', static_cast<size_t>(n)) != nullptr) {
            line_seen = true;
            r.first_line_ms = ms_between(started, Clock::now());
            stop_at = Clock::now() + 3s;
        }
    }
    close(out[0]);
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && line_seen) {
        r.ok = true;
        r.peak_kib = usage.ru_maxrss;
    }
    return r;
}

// clock_demo started directly beside the C hello world, median of n runs
// each: to the first line, and peak memory.
struct DirectFigures {
    Summary demo_line, hello_line, demo_peak, hello_peak;
};

DirectFigures direct_figures(const Options &o, int n) {
    std::vector<double> demo_line, hello_line, demo_peak, hello_peak;
    for (int i = 0; i < n; ++i) {
        const DirectRun d = run_directly(o.demo);
        const DirectRun h = run_directly(BENCH_HELLO);
        if (!d.ok || !h.ok) {
            incomplete("direct run of clock_demo or the hello world");
            continue;
        }
        demo_line.push_back(d.first_line_ms);
        hello_line.push_back(h.first_line_ms);
        demo_peak.push_back(static_cast<double>(d.peak_kib));
        hello_peak.push_back(static_cast<double>(h.peak_kib));
    }
    return {summarize(demo_line), summarize(hello_line), summarize(demo_peak),
            summarize(hello_peak)};
}

// ---- 5. Start-up ------------------------------------------------------------------

void startup_section(const Options &o, Table &t) {
    const int n = o.short_run ? 3 : 20;
    progress(fmt("start-up x %d", n));
    std::vector<double> first_line, first_report, baseline;
    for (int i = 0; i < n; ++i) {
        {
            Process p(demo_command(o, o.issue));
            auto line = p.wait_for("Day  ", 1, 10s);
            auto report = p.wait_for(kReportEnd, 1, 10s);
            if (line && report) {
                first_line.push_back(ms_between(p.started(), *line));
                first_report.push_back(ms_between(p.started(), *report));
            } else {
                incomplete("start-up run");
            }
            p.signal(SIGINT);
            p.wait_exit(5s);
        }
        {
            // The smallest program that prints a line, started the same way.
            Process p(board_command(o, {"--issue", o.issue}, {BENCH_HELLO}));
            if (auto hello = p.wait_for("hello", 1, 10s))
                baseline.push_back(ms_between(p.started(), *hello));
            else
                incomplete("start-up anchor run");
            p.wait_exit(10s);
        }
    }
    Summary line = summarize(first_line), report = summarize(first_report),
            base = summarize(baseline);
    const std::string how = o.board ? "" : " through the launcher";
    t.section(fmt("5. Start-up, from fork+exec%s (median of %d runs)", how.c_str(), n));
    // The program flushes each report whole, so its first line may come
    // with the rest of it.
    const bool together = std::fabs(report.median - line.median) < 0.5;
    // The physical bound of a report: a program's start to its first line
    // and the chip's conversion wait, which comes before the first read.
    const double floor = base.median + kConversionWaitMs;
    const std::string bound =
        fmt("physical bound, a dynamic C hello world%s to its line (%s ms) + the chip's 100 ms "
            "conversion wait: %s ms",
            how.c_str(), ms(base.median).c_str(), ms(floor).c_str());
    t.add({std::string("to the first report line (\"Day  7\") on stdout") +
               (together ? " (arrives with the whole report)" : "") + " (physical bound)",
           ms(line.median) + " ms", bound, ratio(line.median / floor)});
    // Without the launcher and its preload: the program's own start-up,
    // beside the smallest dynamic C program that prints a line.
    const DirectFigures direct = direct_figures(o, n);
    t.add({"clock_demo started directly, without the preload: to its first line (USE_DEV_LIB)",
           ms(direct.demo_line.median) + " ms",
           fmt("dynamic C hello world, to its line: %s ms", ms(direct.hello_line.median).c_str()),
           direct.hello_line.median > 0 ? ratio(direct.demo_line.median / direct.hello_line.median)
                                        : ""});
    t.add({"clock_demo started directly: peak resident memory (ru_maxrss)",
           fmt("%.0f KiB", direct.demo_peak.median),
           fmt("dynamic C hello world: %.0f KiB", direct.hello_peak.median),
           direct.hello_peak.median > 0
               ? fmt("x%.2f", direct.demo_peak.median / direct.hello_peak.median)
               : ""});
    t.add({"to the end of the first report (physical bound)", ms(report.median) + " ms", bound,
           ratio(report.median / floor)});
}

// ---- 6. System calls per report -----------------------------------------------------

void syscall_section(const Options &o, Table &t) {
    const int reports = o.short_run ? 3 : 8;
    t.section("6. System calls per report (steady state, between the starts of two reports)");
    const std::string minimum = fmt("transfer plan: %d reads x (write + read) + %d write = %d",
                                    kReportReads, kReportWrites, kReportBusCalls);
    double transactions = -1; // per report, from the board's transcript
    if (!o.board) {
        progress(fmt("bus transcript over %d reports", reports + 1));
        const std::string transcript = o.work + "/transcript.txt";
        std::remove(transcript.c_str());
        {
            Process p(demo_command(o, o.issue, {"--transcript", transcript}));
            p.wait_for(kReportEnd, reports + 1, 30s);
            p.signal(SIGINT);
            p.wait_exit(5s);
        }
        std::ifstream transcript_in(transcript);
        auto counts = parse_transcript(transcript_in);
        std::remove(transcript.c_str());
        if (counts.empty()) {
            incomplete("transcript run");
            t.add({"bus transactions per report (emulator transcript)", "no reports seen", minimum,
                   ""});
        } else {
            Summary s = summarize(std::vector<double>(counts.begin(), counts.end()));
            transactions = s.median;
            t.add({fmt("bus transactions per report (emulator transcript, %zu reports)",
                       counts.size()),
                   fmt("%.0f (min %.0f, max %.0f)", s.median, s.best, s.worst), minimum,
                   ratio(s.median / kReportBusCalls)});
        }
    }
    if (o.strace.empty()) {
        t.add({"system calls per report (strace)", "n/a (strace not found)", "", ""});
        return;
    }
    progress(fmt("strace over %d reports", reports + 1));
    const std::string trace = o.work + "/strace.txt";
    std::vector<std::string> cmd{o.strace, "-f", "-qq", "-o", trace};
    auto inner = demo_command(o, o.issue);
    cmd.insert(cmd.end(), inner.begin(), inner.end());
    {
        Process p(cmd);
        p.wait_for(kReportEnd, reports + 1, 60s);
        // SIGINT to clock_demo itself, not to strace: find it as the child.
        std::ifstream children("/proc/" + std::to_string(p.pid()) + "/task/" +
                               std::to_string(p.pid()) + "/children");
        pid_t child = 0;
        if (children >> child)
            kill(child, SIGINT);
        p.wait_exit(10s);
    }
    std::ifstream trace_in(trace);
    StraceReports parsed = parse_strace(trace_in);
    auto &windows = parsed.windows;
    std::remove(trace.c_str());
    if (windows.empty()) {
        incomplete("strace run");
        t.add({"system calls per report (strace -f)", "no reports seen", "", ""});
        return;
    }
    // The window of median size stands for a report.
    std::sort(windows.begin(), windows.end(),
              [](const SyscallWindow &a, const SyscallWindow &b) { return a.total < b.total; });
    const SyscallWindow &w = windows[windows.size() / 2];
    auto count_of = [&w](const std::string &name) {
        auto it = w.by_name.find(name);
        return it == w.by_name.end() ? 0 : it->second;
    };
    std::string detail;
    for (const auto &[name, count] : w.by_name)
        detail += (detail.empty() ? "" : ", ") + fmt("%s %d", name.c_str(), count);
    // The minimum of a report: one sleep per wait (the report wait and the
    // conversion wait), one write of the report to stdout and the bus calls
    // of the transfer plan where the bus is the kernel's; the emulated bus
    // answers in process and makes none.
    constexpr int kSleeps = 2;
    const int floor = kSleeps + 1 + kReportBusCalls;
    const bool kernel_bus = parsed.bus_seen || o.board;
    const int here = kSleeps + 1 + (kernel_bus ? kReportBusCalls : 0);
    t.add({fmt("system calls per report (full strace -f trace, median of %zu reports) (physical "
               "bound)",
               windows.size()),
           fmt("%d: %s", w.total, detail.c_str()),
           kernel_bus ? fmt("physical bound: %d sleeps + 1 stdout write + %d bus calls = %d",
                            kSleeps, kReportBusCalls, here)
                      : fmt("physical bound on this board: %d sleeps + 1 stdout write (the "
                            "emulated bus makes no call) = %d",
                            kSleeps, here),
           ratio(static_cast<double>(w.total) / here)});
    const int sleeps = count_of("ppoll") + count_of("clock_nanosleep");
    t.add({"of which sleeps (ppoll, clock_nanosleep)", fmt("%d", sleeps),
           "one per wait: 1000 ms report + 100 ms conversion = 2",
           ratio(static_cast<double>(sleeps) / kSleeps)});
    const int others = w.total - sleeps - count_of("write");
    if (parsed.bus_seen) {
        t.add({"of which bus calls (read/write/ioctl on /dev/i2c-0)", fmt("%d", w.bus), minimum,
               ratio(static_cast<double>(w.bus) / kReportBusCalls)});
    } else if (o.board) {
        t.add({"of which bus calls", "the open of /dev/i2c-0 was not seen in the trace", minimum,
               ""});
    } else {
        // The emulated bus is answered inside the process, so no bus call
        // reaches the kernel; what remains besides sleeps and writes is the
        // emulated board's own work per transaction.
        t.add({"of which neither sleep nor write (the emulated bus answers in process)",
               fmt("%d", others), fmt("%d bus transactions of the plan", kReportBusCalls),
               fmt("%.2f per transaction", static_cast<double>(others) / kReportBusCalls)});
        // On a real bus each transaction is one read or write on /dev/i2c-0
        // and the board's own calls are gone: the program's sleeps and
        // writes from this trace plus one call per transaction seen.
        if (transactions >= 0) {
            const double real = sleeps + count_of("write") + transactions;
            t.add({"system calls per report on a real bus (sleeps and writes of this trace + one "
                   "per transaction of the transcript)",
                   fmt("%.0f", real),
                   fmt("physical bound: %d sleeps + 1 stdout write + %d bus calls = %d", kSleeps,
                       kReportBusCalls, floor),
                   ratio(real / floor)});
        }
    }
}

// ---- 7. Sizes and memory -----------------------------------------------------------

// VmHWM of a process once `ready` has appeared twice on its stdout; -1 when
// it did not get there.
long peak_memory(const std::vector<std::string> &cmd, const std::vector<std::string> &env,
                 const char *ready) {
    Process p(cmd, env);
    long peak = -1;
    if (p.wait_for(ready, 2, 20s))
        if (auto s = sample_proc(p.pid()))
            peak = s->hwm_kib;
    if (peak < 0)
        incomplete("memory run of " + cmd.front());
    p.signal(SIGINT);
    p.wait_exit(5s);
    return peak;
}

// The sizes file has lines "ARCH<TAB>FILE<TAB>BYTES<TAB>TEXT+DATA", written
// by scripts/bench after stripping copies; "empty" and "empty.so" are the
// anchors: files of the same kinds with nothing in them, built by the same
// compiler, and an archive stands beside its library shared. (On aarch64 the linker pads to 64 KiB pages,
// so there the text+data figure says more than the file size.)
void size_section(const Options &o, Table &t) {
    t.section("7. Size of the stripped files: file bytes [text+data bytes]; peak resident memory");
    if (o.sizes.empty()) {
        t.add({"sizes", "n/a (no sizes file)", "", ""});
        return;
    }
    std::ifstream in(o.sizes);
    std::vector<std::string> arches, files;
    std::map<std::pair<std::string, std::string>, std::string> bytes, loaded;
    std::string line;
    while (std::getline(in, line)) {
        auto f = split(line, '\t');
        if (f.size() != 4)
            continue;
        if (std::find(arches.begin(), arches.end(), f[0]) == arches.end())
            arches.push_back(f[0]);
        if (std::find(files.begin(), files.end(), f[1]) == files.end())
            files.push_back(f[1]);
        bytes[{f[0], f[1]}] = f[2];
        loaded[{f[0], f[1]}] = f[3];
    }
    auto cell = [&](const std::string &arch, const std::string &file) {
        auto it = bytes.find({arch, file});
        return it == bytes.end() ? std::string("n/a") : it->second;
    };
    auto cell_with_sections = [&](const std::string &arch, const std::string &file) {
        auto it = loaded.find({arch, file});
        const std::string b = cell(arch, file);
        return it == loaded.end() || b == "n/a" ? b : b + " [" + it->second + "]";
    };
    std::string arch_list;
    for (const auto &a : arches)
        arch_list += (arch_list.empty() ? "" : " / ") + a;
    for (const auto &file : files) {
        if (file.rfind("empty", 0) == 0)
            continue;
        // Anchor: the same kind of file built empty by the same compiler;
        // for an archive the peer a user would link instead, the same
        // library shared, compared in text+data (the code that is linked).
        const bool is_so = file.find(".so") != std::string::npos;
        const bool is_a = file.size() > 2 && file.substr(file.size() - 2) == ".a";
        const std::string empty = is_so  ? "empty.so"
                                  : is_a ? file.substr(0, file.size() - 2) + ".so"
                                         : "empty";
        const char *empty_text = is_so  ? "empty C shared library"
                                 : is_a ? "peer, the same library shared, text+data"
                                        : "empty C program";
        const auto &figure = is_a ? loaded : bytes;
        auto figure_of = [&figure](const std::string &arch, const std::string &f) {
            auto it = figure.find({arch, f});
            return it == figure.end() ? std::string("n/a") : it->second;
        };
        std::string measured, rel, anchor = std::string(empty_text) + ": ";
        for (const auto &a : arches) {
            const std::string b = figure_of(a, file), e = figure_of(a, empty);
            const char *sep = a == arches.front() ? "" : " / ";
            measured += sep + cell_with_sections(a, file);
            anchor += sep + cell_with_sections(a, empty);
            rel += sep + (b == "n/a" || e == "n/a" || std::stod(e) <= 0
                              ? std::string("n/a")
                              : fmt("x%.2f", std::stod(b) / std::stod(e)));
        }
        t.add({file + (is_a ? ", debug info stripped" : "") + " (" + arch_list + ")", measured,
               anchor, rel});
    }

    progress("peak memory");
    auto idle_cmd = board_command(o, {"--issue", o.issue}, {o.self, "--idle"});
    const long demo = peak_memory(demo_command(o, o.issue), {}, kReportEnd);
    const long idle = peak_memory(idle_cmd, {}, "ready");
    const std::string where =
        o.board ? "" : " on the emulated board (the preload library is in both)";
    auto kib = [](long v) { return v < 0 ? std::string("run failed") : fmt("%ld KiB", v); };
    t.add({"peak resident memory (VmHWM) of clock_demo after 2 reports" + where, kib(demo),
           "this benchmark idling, started alike: " + kib(idle),
           demo > 0 && idle > 0
               ? fmt("x%.2f", static_cast<double>(demo) / static_cast<double>(idle))
               : ""});

    // Under qemu-user the figure is qemu's own process, which holds the
    // emulated program; the anchor is qemu running the ARM build of this
    // benchmark idle.
    for (const auto &q : o.qemu) {
        progress("peak memory under qemu: " + q.name);
        auto under_qemu = [&](const std::vector<std::string> &program) {
            std::vector<std::string> cmd{q.qemu, "-L", q.prefix, "-E", "LD_PRELOAD=" + q.preload};
            cmd.insert(cmd.end(), program.begin(), program.end());
            return cmd;
        };
        const std::vector<std::string> env{"EMUBOARD_ISSUE=" + o.issue};
        const long qdemo = peak_memory(under_qemu({q.demo}), env, kReportEnd);
        const long qidle = peak_memory(under_qemu({q.bench, "--idle"}), env, "ready");
        t.add({"peak resident memory of qemu-user running clock_demo, " + q.name, kib(qdemo),
               "qemu running this benchmark idle: " + kib(qidle),
               qdemo > 0 && qidle > 0
                   ? fmt("x%.2f", static_cast<double>(qdemo) / static_cast<double>(qidle))
                   : ""});
    }
}

// ---- 8. One date and time read: the chip handle beside the bare bus read ----

// Runs inside the board (re-executed through the launcher): `count` date and
// time reads, each timed, through the chip handle's one-transaction read
// ("coherent"), through DS3231_Read_Calendar + DS3231_Read_Time
// ("per-register"), or through one bare combined transaction of the same
// seven registers on the bus handle ("bus", the least a read can take), all
// on bus 0 as clock_demo's. Prints the median.
int probe_time_reads(const std::string &path, int count) {
    std::vector<double> us;
    if (path == "coherent") {
        i2c_bus bus = I2C_BUS_CLOSED;
        ds3231_chip chip{};
        int rc = i2c_bus_open(&bus, 0);
        rc = rc != 0 ? rc : ds3231_open(&chip, &bus, DS3231_DEFAULT_ADDRESS, 0);
        for (int i = 0; rc == 0 && i < count; ++i) {
            ds3231_datetime t{};
            us.push_back(time_ms([&] { rc = ds3231_read_time(&chip, &t); }) * 1000.0);
        }
        (void)i2c_bus_close(&bus);
        if (rc != 0) {
            std::fprintf(stderr, "clock_bench: coherent read: %s\n", std::strerror(-rc));
            return 1;
        }
    } else if (path == "bus") {
        i2c_bus bus = I2C_BUS_CLOSED;
        int rc = i2c_bus_open(&bus, 0);
        rc = rc != 0 ? rc : i2c_bus_select(&bus, kChipAddress, 0);
        const uint8_t first = 0x00; // the seconds register
        for (int i = 0; rc == 0 && i < count; ++i) {
            uint8_t regs[7] = {};
            us.push_back(
                time_ms([&] { rc = i2c_bus_write_read(&bus, &first, 1, regs, sizeof regs); }) *
                1000.0);
        }
        (void)i2c_bus_close(&bus);
        if (rc != 0) {
            std::fprintf(stderr, "clock_bench: bus read: %s\n", std::strerror(-rc));
            return 1;
        }
    } else if (path == "per-register") {
        DEV_I2C_Init(kChipAddress);
        for (int i = 0; i < count; ++i) {
            DS3231_Calendar cal{};
            DS3231_Time tm{};
            us.push_back(time_ms([&] {
                             DS3231_Read_Calendar(&cal);
                             DS3231_Read_Time(&tm);
                         }) *
                         1000.0);
        }
        DEV_ModuleExit();
    } else {
        return 2;
    }
    std::printf("probe reads=%d us=%.3f\n", count, summarize(us).median);
    return 0;
}

struct TimeReadCost {
    bool ok = false;
    double us = 0;           // median per read
    double transactions = 0; // per read, from the transcript
    double bytes = 0;        // per read, address bytes included
};

// One probe run of `count` reads; with `transcript`, the board writes one
// there and the counts per read come from it.
bool time_read_run(const Options &o, const std::string &path, int count,
                   const std::string &transcript, TimeReadCost &c) {
    std::vector<std::string> opts{"--issue", o.issue};
    if (!transcript.empty()) {
        std::remove(transcript.c_str());
        opts.insert(opts.end(), {"--transcript", transcript});
    }
    Process p(board_command(o, opts, {o.self, "--probe-time-reads", path, std::to_string(count)}));
    if (!p.wait_exit(60s) || p.status() != 0) {
        incomplete("time read probe, " + path);
        return false;
    }
    const std::string &out = p.out();
    const size_t at = out.find("probe reads=");
    int reads = 0;
    double us = 0;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "probe reads=%d us=%lf", &reads, &us) != 2 || reads <= 0) {
        incomplete("time read probe printed no figures, " + path);
        return false;
    }
    if (transcript.empty()) {
        c.us = us;
        return true;
    }
    std::ifstream in(transcript);
    const TranscriptTotals totals = transcript_totals(in);
    std::remove(transcript.c_str());
    c.transactions = static_cast<double>(totals.transactions) / reads;
    c.bytes = static_cast<double>(totals.bytes) / reads;
    return true;
}

int timed_reads(const Options &o) { return o.short_run ? 200 : 5000; }

TimeReadCost measure_time_read(const Options &o, const std::string &path) {
    TimeReadCost c;
    // Timed without a transcript: its write per transaction is no part of a read.
    c.ok = time_read_run(o, path, timed_reads(o), "", c) &&
           (o.board || time_read_run(o, path, 100, o.work + "/time-reads.txt", c));
    return c;
}

void time_read_section(const Options &o, Table &t) {
    t.section("8. One date and time read: the chip handle (ds3231_read_time) and the per-register "
              "DS3231_Read_Calendar + DS3231_Read_Time, each beside one bare i2c_bus_write_read "
              "of the seven time registers");
    progress("date and time reads");
    const TimeReadCost bare = measure_time_read(o, "bus");
    const std::string anchor = "bare bus read: ";
    const std::string where = o.board ? "on the board" : "on the emulated board";
    for (const auto &[path, name] :
         {std::pair{"coherent", "chip handle"}, std::pair{"per-register", "per-register path"}}) {
        const TimeReadCost c = measure_time_read(o, path);
        if (!c.ok || !bare.ok) {
            t.add({fmt("%s: date and time read", name), "run failed", "", ""});
            continue;
        }
        if (o.board) {
            t.add({fmt("%s: bus transactions and bytes per read", name),
                   "n/a (no transcript on the board)", "", ""});
        } else {
            t.add({fmt("%s: bus transactions per read (emulator transcript)", name),
                   fmt("%.0f", c.transactions), anchor + fmt("%.0f", bare.transactions),
                   ratio(c.transactions / bare.transactions)});
            t.add({fmt("%s: bytes on the bus per read (address bytes, register addresses, data)",
                       name),
                   fmt("%.0f", c.bytes), anchor + fmt("%.0f", bare.bytes),
                   ratio(c.bytes / bare.bytes)});
        }
        t.add({fmt("%s: microseconds per read %s (median of %d)", name, where.c_str(),
                   timed_reads(o)),
               fmt("%.2f us", c.us), anchor + fmt("%.2f us", bare.us), ratio(c.us / bare.us)});
    }
}

} // namespace
} // namespace bench

int main(int argc, char **argv) {
    using namespace bench;
    Options o;
    o.self = argv[0];
    if (argc == 3 && std::strcmp(argv[1], "--probe-transfers") == 0)
        return probe_transfers(std::atoi(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0)
        return idle();
    if (argc == 4 && std::strcmp(argv[1], "--probe-time-reads") == 0)
        return probe_time_reads(argv[2], std::atoi(argv[3]));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--short")
            o.short_run = true;
        else if (a == "--board")
            o.board = true;
        else if (a == "--demo")
            o.demo = value();
        else if (a == "--launcher")
            o.launcher = value();
        else if (a == "--strace")
            o.strace = value();
        else if (a == "--ctl")
            o.ctl = value();
        else if (a == "--work")
            o.work = value();
        else if (a == "--sizes")
            o.sizes = value();
        else if (a == "--only")
            o.only = split(value(), ',');
        else if (a == "--qemu") {
            auto f = split(value(), ',');
            if (f.size() != 6)
                usage("--qemu takes NAME,QEMU,PREFIX,DEMO,PRELOAD,BENCH");
            o.qemu.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
        } else
            usage(("unknown argument " + a).c_str());
    }
    if (o.demo.empty())
        usage("--demo is required");
    if (!o.board && o.launcher.empty())
        usage("--launcher is required unless --board");
    if (o.self.find('/') == std::string::npos)
        usage("run it by its path");
    // Every ds3231ctl the benchmark runs keeps its state and its lock in
    // folders of this run, never the host's.
    for (const char *var : {"DS3231CTL_STATE_DIR", "DS3231CTL_LOCK_DIR"}) {
        const auto dir = std::filesystem::path(o.work) / var;
        std::filesystem::create_directories(dir);
        setenv(var, dir.c_str(), 1);
    }

    auto wanted = [&o](const char *name) {
        return o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end();
    };
    Table t;
    progress(o.short_run ? "short run" : "full run");
    const bool drift = wanted("drift") && !o.ctl.empty() && !o.board;
    const CtlBench ctl_bench{o.launcher, o.ctl, BENCH_HELLO, BENCH_EDGE_SET, o.work, o.short_run};
    // The short run's drift rows take their board time while the other
    // sections measure: they wait mostly, and what they measure is in board
    // time; the full run gives them the machine alone, at the end.
    std::unique_ptr<DriftRuns> early_drift;
    if (drift && o.short_run)
        early_drift = std::make_unique<DriftRuns>(ctl_bench);
    if (wanted("delay"))
        delay_section(o, t);
    if (wanted("cadence"))
        cadence_section(o, t, measure_transfers(o));
    if (wanted("stop"))
        stop_section(o, t);
    if (wanted("startup"))
        startup_section(o, t);
    if (wanted("syscalls"))
        syscall_section(o, t);
    if (wanted("size"))
        size_section(o, t);
    if (wanted("timeread"))
        time_read_section(o, t);
    // ds3231ctl's alignment comes from the emulated board's transcript.
    if (wanted("ds3231ctl") && !o.ctl.empty() && !o.board)
        incomplete_runs += ds3231ctl_section(
            {o.launcher, o.ctl, BENCH_HELLO, BENCH_EDGE_SET, o.work, o.short_run}, t);
    if (wanted("ds3231ctl-edge") && !o.ctl.empty() && !o.board)
        incomplete_runs += ds3231ctl_edge_section(
            {o.launcher, o.ctl, BENCH_HELLO, BENCH_EDGE_SET, o.work, o.short_run}, t);
    if (early_drift)
        incomplete_runs += early_drift->report(t);
    else if (drift)
        incomplete_runs += drift_section(ctl_bench, t);
    if (wanted("keeper") && !o.ctl.empty() && !o.board)
        incomplete_runs += keeper_section({ctl_bench, BENCH_SAMPLE_LOOP, o.strace}, t);
    utsname u{};
    uname(&u);
    char date[32];
    const time_t now = time(nullptr);
    tm local{};
    strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", localtime_r(&now, &local));
    std::printf("clock_demo benchmark, %s run, %s, %s %s %s, %u CPUs, %s\n\n",
                o.short_run ? "short" : "full", date, u.sysname, u.release, u.machine,
                std::thread::hardware_concurrency(),
                o.board ? "on the board's own devices" : "on the emulated board");
    t.print();
    if (incomplete_runs > 0) {
        std::fprintf(stderr, "clock_bench: %d runs were incomplete; their figures are missing\n",
                     incomplete_runs);
        return 1;
    }
    return 0;
}
