/*
 * Runs ds3231ctl's samplers of the chip's second and a plain C sampling loop side by side on
 * emulated boards, and turns what each did into costs per sample. start() launches a run on its
 * own state file, mark() notes clocks and process counters at both ends of a window, and stop()
 * ends the run and counts samples, bus transactions and system calls from its logs. round() drives
 * these in that order for a list of ways, once idle and once under CPU load. keeper_section()
 * pairs each way with the C loop of the same kind, then times single metrics and show commands
 * through one_run(). A window is kept both in board time and in the host's realtime, because the
 * logs are stamped in different clocks.
 */
#include "keeper_bench.h"

#include "process.h"
#include "stats.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Board seconds per host second: CPU per sample is host CPU per board
// sample, the same for the tool and its anchor.
constexpr double kTimeScale = 5;
// Divided by kTimeScale before sleeping, so 80 board seconds cost 16 host seconds.
constexpr double kWarmUpS =
    80; // board seconds left out at the start: the register path learns the chip's rate over 64 s
constexpr int kLoadThreads = 10;
constexpr double kRefclockIntervalS = 16; // refclock's default
constexpr double kNsPerS = 1e9;
// Longest gap, in board seconds, between two seconds reads that count_window takes as a pair
// around an edge; it stays under the 16 ms step of the loop's phase search, so search reads do not
// count as samples.
constexpr double kWindowedS = 0.015;

// Whole nanoseconds in 64 bits, so that differences between two readings stay exact; they become
// doubles later, in board_s() and syscalls_in().
std::int64_t host_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// keep and refclock are subcommands of the tool; loop runs the separate program k.sample_loop and
// serves as the anchor for both.
enum class Who { keep, refclock, loop };

// One way of sampling the chip's second.
struct Way {
    std::string name;
    Who who = Who::keep;
    // True samples through the square wave's GPIO line, false through the chip's registers. It
    // selects the arguments in start(), the pattern in count_window() and the anchor in
    // keeper_section().
    bool line = false;
};

// The SOCK samples refclock sends, received on a socket of the run: the
// board's time of each edge.
class SockCounter {
public:
    // Binds the socket before returning, so a sender started afterwards finds it. If the socket or
    // the bind fails, no reader starts, stamps() stays empty and the run ends up with no samples,
    // which stop() reports as not ok.
    explicit SockCounter(std::string path) : path_(std::move(path)) {
        // bind() fails on a path that already exists, so a socket file left by an earlier run has
        // to go first.
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
            return;
        // The 100 ms receive timeout lets read_all() look at done_ regularly; with a recv that
        // blocks without end, the join in the destructor could hang once the sender is gone.
        const timeval wait{0, 100000};
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        reader_ = std::thread([this] { read_all(); });
    }
    // The reader thread holds this, so the object must stay where it was built.
    SockCounter(const SockCounter &) = delete;
    SockCounter &operator=(const SockCounter &) = delete;
    // The order matters: raise the flag, join the reader, and close the descriptor after that, so
    // it is not closed while recv still uses it.
    ~SockCounter() {
        done_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    // The edges' system times (s) of the samples received so far.
    std::vector<double> stamps() {
        // Returns a copy taken under the lock, since the reader may still be appending.
        const std::lock_guard<std::mutex> hold(mutex_);
        return stamps_;
    }

private:
    void read_all() {
        while (!done_) {
            std::array<unsigned char, 256> buf{};
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            // A timeout or error gives -1, which lands here as well as a datagram too short for a
            // timeval. The cast keeps the comparison signed; against a plain sizeof, -1 would turn
            // into a huge value and pass.
            if (n < static_cast<ssize_t>(sizeof(timeval)))
                continue;
            timeval tv{}; // the sample opens with the edge's system time
            // Copied out instead of cast, as the byte buffer has no alignment promised for a
            // timeval.
            std::memcpy(&tv, buf.data(), sizeof tv);
            const std::lock_guard<std::mutex> hold(mutex_);
            stamps_.push_back(static_cast<double>(tv.tv_sec) +
                              static_cast<double>(tv.tv_usec) / 1e6);
        }
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    // Started in the constructor's body and not in its initialiser list, because mutex_ and
    // stamps_ are declared below and would not exist yet.
    std::thread reader_;
    std::mutex mutex_;
    std::vector<double> stamps_;
};

// Ten threads that only spin, beside the runs of the load round.
class Load {
public:
    // Spinning begins at once and lasts until destruction, so the object's lifetime is the span of
    // the load.
    explicit Load(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                std::uint64_t spins = 0;
                while (!done_.load(std::memory_order_relaxed))
                    ++spins;
                // Each thread counts in a local and adds it once at the end, so the spinning
                // threads do not contend for a shared counter.
                sink_ += spins;
            });
    }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;
    ~Load() {
        done_ = true;
        for (auto &t : threads_)
            t.join();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// The board's time of a run: its start on the host's monotonic clock and
// the true time then (EMUBOARD_EPOCH, which the launcher puts in the
// command's environment).
struct Epoch {
    // False until epoch_of() has found the variable; the other two fields, both in nanoseconds,
    // mean nothing before that.
    bool ok = false;
    std::int64_t mono = 0;
    std::int64_t real = 0;
    // Host time since the start runs kTimeScale times faster on the board: with real at 1000 s, a
    // reading 2 host seconds after mono gives 1000 + 5 * 2 = 1010 board seconds. For present-day
    // epochs the double resolves about a quarter of a microsecond, far finer than the windows
    // need.
    double board_s(std::int64_t host_mono) const {
        return (static_cast<double>(real) + kTimeScale * static_cast<double>(host_mono - mono)) /
               kNsPerS;
    }
};

// The entries of /proc/PID/environ end in NUL bytes, hence the '\0' delimiter. An unreadable file,
// a missing variable or fewer than two numbers leaves ok false, and stop() then gives the run no
// figures.
Epoch epoch_of(pid_t pid) {
    Epoch e;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    for (std::string var; std::getline(in, var, '\0');) {
        long long mono = 0;
        long long real = 0;
        if (std::sscanf(var.c_str(), "EMUBOARD_EPOCH=%lld %lld", &mono, &real) == 2) {
            e = {true, mono, real};
            break;
        }
    }
    return e;
}

// The first child of `pid` (the program strace runs), or pid.
pid_t traced_child(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    // An empty or unreadable list makes the extraction fail, and the caller gets pid itself back.
    pid_t child = 0;
    return children >> child ? child : pid;
}

// One running way on a chip of its own.
struct Run {
    Way way;
    std::string state, transcript, socket, trace;
    std::unique_ptr<SockCounter> sock;
    std::unique_ptr<Process> p;
    bool traced = false;
    // The process that is measured and signalled: under strace its child, otherwise the started
    // process itself. Stays -1 until the first mark() looks it up.
    pid_t program = -1;
    Epoch epoch;
    // Process counters at the window's two ends; stop() subtracts them, and a plain run lacking
    // either one gives no figures.
    std::optional<ProcSample> from, to;
    // Compared with the transcript's stamps and the times refclock sends.
    double from_s = 0, to_s = 0;             // the window, board seconds
    // Compared with strace's stamps, which are host time and not scaled.
    std::int64_t from_real = 0, to_real = 0; // the same on the host's realtime clock
};

// Launches one way and returns without waiting for it. The tag goes into every file name, so runs
// that live at the same time need different tags.
std::unique_ptr<Run> start(const KeeperBench &k, const Way &w, const std::string &tag,
                           bool traced) {
    auto r = std::make_unique<Run>();
    r->way = w;
    r->traced = traced;
    const auto base = std::filesystem::path(k.ctl.work) / ("keeper-" + tag);
    r->state = base.string() + ".state";
    r->transcript = base.string() + ".log";
    r->socket = base.string() + ".sock";
    r->trace = base.string() + ".strace";
    // Logs and state left by an earlier run under the same tag would otherwise be counted or
    // carried into this one.
    for (const auto &f : {r->state, r->transcript, r->trace})
        std::filesystem::remove(f);
    std::filesystem::remove_all(r->state + ".d");
    // The chip set from the host's clock first, so that its time is valid.
    Process set({k.ctl.launcher, "--state", r->state, "--", k.ctl.ctl, "--state-dir",
                 r->state + ".d", "systohc"});
    // Must be over before the run proper starts, because both use the same state file and state
    // folder.
    set.wait_exit(10s);
    // With -f and -o each strace line opens with the process id, and -ttt adds the time as seconds
    // since the epoch; syscalls_in() relies on these two columns.
    std::vector<std::string> argv;
    if (traced)
        argv = {k.strace, "-f", "-qq", "-ttt", "-o", r->trace};
    // --transcript-times puts the '@' stamp in front of each transaction, without which
    // count_window() skips the line.
    for (const std::string &a :
         {k.ctl.launcher, std::string("--state"), r->state, std::string("--time-scale"),
          fmt("%g", kTimeScale), std::string("--clock-sync"), std::string("synced"),
          std::string("--int-gpio"), std::string("17"), std::string("--transcript"), r->transcript,
          std::string("--transcript-times"), std::string("--")})
        argv.push_back(a);
    if (w.who == Who::loop) {
        argv.push_back(k.sample_loop);
        if (w.line)
            argv.insert(argv.end(), {"line", "/dev/i2c-0", "/dev/gpiochip0", "17"});
        else
            argv.insert(argv.end(), {"registers", "/dev/i2c-0"});
    } else {
        argv.insert(argv.end(), {k.ctl.ctl, "--state-dir", r->state + ".d"});
        if (w.line)
            argv.insert(argv.end(), {"--sqw-line", "gpiochip0:17"});
        if (w.who == Who::keep) {
            argv.push_back("keep");
        } else {
            // Created before the process below, so that the socket is already bound when refclock
            // sends its first sample.
            r->sock = std::make_unique<SockCounter>(r->socket);
            argv.insert(argv.end(), {"refclock", "--socket", r->socket});
        }
    }
    // A lock folder of its own: every emulated chip is 0x68 on i2c-0.
    const std::string locks = r->state + ".locks";
    std::filesystem::create_directories(locks);
    r->p = std::make_unique<Process>(argv, std::vector<std::string>{"DS3231CTL_LOCK_DIR=" + locks});
    return r;
}

// Takes host seconds; callers with board seconds divide by kTimeScale first. The fraction below a
// microsecond is cut off.
void sleep_host_s(double s) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6)));
}

// The window's start or end of every run, now.
void mark(std::vector<std::unique_ptr<Run>> &runs, bool at_start) {
    for (auto &r : runs) {
        if (r->program < 0) {
            r->program = r->traced ? traced_child(r->p->pid()) : r->p->pid();
            r->epoch = epoch_of(r->program);
        }
        // Both clocks are read back to back, just before the counters, so the two forms of the
        // window mark nearly the same instant. Each run gets its own readings, and the time spent
        // on earlier runs in this loop does not distort its window.
        const std::int64_t mono = host_ns(CLOCK_MONOTONIC);
        const std::int64_t real = host_ns(CLOCK_REALTIME);
        const auto s = sample_proc(r->program);
        (at_start ? r->from : r->to) = s;
        (at_start ? r->from_s : r->to_s) = r->epoch.board_s(mono);
        (at_start ? r->from_real : r->to_real) = real;
    }
}

// What a run did within its window.
struct Figures {
    bool ok = false;
    double seconds = 0; // board seconds
    double samples = 0;
    double expected = 0;
    double transactions = 0;
    double wakeups = 0; // voluntary context switches
    double cpu_ms = 0;  // schedstat, host
    // Stays -1 for a run without strace, which tells "not measured" from zero calls.
    double syscalls = -1;
    // Gives 0 and not a division by zero when no sample was counted.
    double per(double v) const { return samples > 0 ? v / samples : 0; }
};

// Skips the '@' and lets strtod stop at the first character after the number; the line must not be
// empty.
double stamp_of(const std::string &line) { return std::strtod(line.c_str() + 1, nullptr); }

// The transcript's transactions and the run's samples in its window: for
// keep its read of control, status and aging after every edge; for the
// line loop its time read; for the register loop a seconds register that
// moved on by one since a read less than its coarse step before (its
// search for the phase reads every 16 ms, and takes no sample); for
// refclock the samples received.
void count_window(Run &r, Figures &f) {
    // Read after the process has ended, so the transcript is no longer growing.
    std::ifstream in(r.transcript);
    // -1 means no seconds read seen yet, so the first one cannot count as a step.
    int last_second = -1;
    double last_at = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] != '@')
            continue;
        const double at = stamp_of(l);
        // Half open, so an entry exactly at the end is left out.
        const bool inside = at >= r.from_s && at < r.to_s;
        f.transactions += inside ? 1 : 0;
        if (r.way.who == Who::keep)
            f.samples += inside && l.find("W 68 0e ; R 68 3:") != std::string::npos ? 1 : 0;
        else if (r.way.who == Who::loop && r.way.line)
            f.samples += inside && l.find("W 68 00 ; R 68 7:") != std::string::npos ? 1 : 0;
        else if (r.way.who == Who::loop) {
            const auto at_value = l.find("W 68 00 ; R 68 1: ");
            if (at_value == std::string::npos)
                continue;
            // 18 is the length of the pattern searched for above, so parsing starts at the hex
            // value behind it.
            const int v = static_cast<int>(std::strtol(l.c_str() + at_value + 18, nullptr, 16));
            // The register holds BCD: 0x59 gives 5 * 10 + 9 = 59.
            const int second = (v >> 4) * 10 + (v & 0x0F);
            // A read of 0x59 followed 4 ms later by 0x00 counts, since (59 + 1) % 60 is 0. The
            // same step across 16 ms does not, nor do two equal reads.
            f.samples += inside && last_second >= 0 && second == (last_second + 1) % 60 &&
                                 at - last_at < kWindowedS
                             ? 1
                             : 0;
            // Updated for reads outside the window too, so the first read inside it is compared
            // with its real predecessor.
            last_second = second;
            last_at = at;
        }
    }
    if (r.sock)
        for (double s : r.sock->stamps())
            f.samples += s >= r.from_s && s < r.to_s ? 1 : 0;
}

// System calls of the traced program within the host's window: every call
// once (an interrupted one at its start), signals left out.
double syscalls_in(const Run &r) {
    // A line such as "123 1700000000.5 read(3," counts once. Lines whose third word opens with
    // "---" (a signal), "+++" (an exit) or "<..." (the rest of an interrupted call) do not.
    std::ifstream in(r.trace);
    const double from = static_cast<double>(r.from_real) / kNsPerS;
    const double to = static_cast<double>(r.to_real) / kNsPerS;
    double n = 0;
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string pid;
        double at = 0;
        std::string call;
        if (!(words >> pid >> at >> call) || call.rfind("---", 0) == 0 ||
            call.rfind("+++", 0) == 0 || call.rfind("<...", 0) == 0)
            continue;
        n += at >= from && at < to ? 1 : 0;
    }
    return n;
}

// Ends the run, computes its figures and removes its files. The early return leaves the files in
// place; the next start() with the same tag clears state and logs.
Figures stop(Run &r, bool traced) {
    Figures f;
    // Under strace the signal goes to the traced program and not to strace, which is then waited
    // for through r.p.
    const pid_t target = r.program > 0 ? r.program : r.p->pid();
    ::kill(target, SIGTERM);
    r.p->wait_exit(10s);
    // A traced run may lack process counters, because the table takes CPU and wake-ups from the
    // plain runs; without the epoch no window can be placed for either kind.
    if (!r.epoch.ok || (!traced && (!r.from || !r.to)))
        return f;
    f.seconds = r.to_s - r.from_s;
    count_window(r, f);
    const bool refclock_at_interval = r.way.who == Who::refclock && !r.way.line;
    // One sample per board second, except for refclock through the registers: 60 s gives 60 / 16 =
    // 3.75, rounded to 4.
    f.expected = std::round(f.seconds / (refclock_at_interval ? kRefclockIntervalS : 1));
    if (r.from && r.to) {
        f.wakeups = static_cast<double>(r.to->voluntary_switches - r.from->voluntary_switches);
        f.cpu_ms = r.to->sched_ms - r.from->sched_ms;
    }
    if (traced)
        f.syscalls = syscalls_in(r);
    // Figures are shown per sample, so a run without samples has nothing to divide by and counts
    // as failed.
    f.ok = f.samples > 0;
    std::error_code ec;
    for (const auto &file : {r.state, r.transcript, r.trace})
        std::filesystem::remove(file, ec);
    std::filesystem::remove_all(r.state + ".d", ec);
    std::filesystem::remove_all(r.state + ".locks", ec);
    return f;
}

// All `ways` at once, each on a chip of its own, over `seconds` of board
// time after the warm-up.
// Each of `ways` on a chip of its own, all at once, plain and, when
// `traced`, once more under strace beside them: the plain runs' figures,
// then the traced runs'.
std::vector<Figures> round(const KeeperBench &k, const std::vector<Way> &ways, double seconds,
                           bool traced, bool loaded, const std::string &tag) {
    // Built before the runs start and destroyed on return, so the load covers warm-up, window and
    // shutdown alike.
    std::unique_ptr<Load> load;
    if (loaded)
        load = std::make_unique<Load>(kLoadThreads);
    std::vector<std::unique_ptr<Run>> runs;
    std::vector<bool> under_strace;
    // Plain runs go in first and traced ones after them; keeper_section() splits the result at
    // ways.size() and depends on this order.
    for (const bool t : {false, true}) {
        if (t && !traced)
            break;
        for (std::size_t i = 0; i < ways.size(); ++i) {
            runs.push_back(start(k, ways[i], tag + (t ? "-traced" : "") + std::to_string(i), t));
            under_strace.push_back(t);
        }
    }
    sleep_host_s(kWarmUpS / kTimeScale);
    mark(runs, true);
    sleep_host_s(seconds / kTimeScale);
    mark(runs, false);
    // Runs are stopped one after another while later ones go on working, which does no harm to the
    // counts because their windows are already closed.
    std::vector<Figures> out;
    for (std::size_t i = 0; i < runs.size(); ++i)
        out.push_back(stop(*runs[i], under_strace[i]));
    return out;
}

// One run of ds3231ctl ARGS on a chip of its own at the host's speed:
// fork to exit (ms) and its bus transactions; nothing when it failed.
struct OneRun {
    bool ok = false;
    double ms = 0;
    int transactions = 0;
};

// With `keeper`, beside a `ds3231ctl keep` on the same chip that writes its
// metrics file every second into the folder both are given.
OneRun one_run(const KeeperBench &k, const std::vector<std::string> &args, bool keeper = false) {
    // Every call uses the same file names, so calls must follow one another and not overlap.
    OneRun o;
    const auto base = std::filesystem::path(k.ctl.work) / "keeper-once";
    const std::string state = base.string() + ".state";
    const std::string transcript = base.string() + ".log";
    const std::string locks = state + ".locks";
    std::filesystem::remove(state);
    std::filesystem::create_directories(locks);
    const std::string metrics_dir = base.string() + ".metrics";
    std::filesystem::create_directories(metrics_dir);
    // The set-up, the keeper and the measured command share these folders, which is how metrics
    // can find the file the keeper writes.
    const std::vector<std::string> env{"DS3231CTL_LOCK_DIR=" + locks,
                                       "DS3231CTL_METRICS_DIR=" + metrics_dir};
    Process set(
        {k.ctl.launcher, "--state", state, "--", k.ctl.ctl, "--state-dir", state + ".d", "systohc"},
        env);
    set.wait_exit(10s);
    std::unique_ptr<Process> keep;
    if (keeper) {
        keep = std::make_unique<Process>(
            std::vector<std::string>{k.ctl.launcher, "--state", state, "--clock-sync", "synced",
                                     "--", k.ctl.ctl, "--state-dir", state + ".d", "keep",
                                     "--metrics-interval", "1"},
            env);
        const auto file = std::filesystem::path(metrics_dir) / "ds3231.prom";
        // Waits up to 100 * 100 ms = 10 s for the keeper's first file; timing metrics earlier
        // would not measure the served path. Without the file the run counts as failed.
        for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i)
            std::this_thread::sleep_for(100ms);
        if (!std::filesystem::exists(file))
            return o;
    }
    std::filesystem::remove(transcript);
    // The keeper above was started without --transcript, so this transcript holds the measured
    // command's traffic and not the keeper's.
    std::vector<std::string> argv{k.ctl.launcher, "--state",      state,       "--transcript",
                                  transcript,     "--clock-sync", "synced",    "--",
                                  k.ctl.ctl,      "--state-dir",  state + ".d"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env);
    const auto end = p.wait_exit(20s);
    if (end && WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0) {
        o.ok = true;
        o.ms = ms_between(p.started(), *end);
        std::ifstream in(transcript);
        // Lines opening with "C " are not counted as transactions; there is no '@' stamp here
        // because --transcript-times is not given.
        for (std::string l; std::getline(in, l);)
            o.transactions += l.rfind("C ", 0) != 0 ? 1 : 0;
    }
    if (keep) {
        keep->signal(SIGTERM);
        keep->wait_exit(10s);
        // Served from the keeper's file, which says so in its first line.
        o.ok = o.ok && p.out().find("# ds3231ctl metrics: from") != std::string::npos;
    }
    std::error_code ec;
    std::filesystem::remove_all(metrics_dir, ec);
    std::filesystem::remove(state, ec);
    std::filesystem::remove(transcript, ec);
    std::filesystem::remove_all(state + ".d", ec);
    std::filesystem::remove_all(locks, ec);
    return o;
}

// The format must take exactly one double.
std::string per_sample(const Figures &f, double v, const char *format) {
    return fmt(format, f.per(v));
}

// An anchor of zero yields an empty cell instead of a division by zero.
std::string ratio_of(double a, double b) { return b > 0 ? ratio(a / b) : ""; }

} // namespace

int keeper_section(const KeeperBench &k, Table &t) {
    int incomplete = 0;
    const double seconds = k.ctl.short_run ? 60 : 600;
    // The order is relied on below: the first four are the tool's ways, and kLineLoop and
    // kRegisterLoop index the two anchors. Moving an entry means changing those constants,
    // register_ways and the loop's bound of 4.
    const std::vector<Way> ways{
        {"keep through the line", Who::keep, true},
        {"refclock through the line", Who::refclock, true},
        {"keep through the registers", Who::keep, false},
        {"refclock through the registers (every 16 s, its default)", Who::refclock, false},
        {"the minimal C program through the line", Who::loop, true},
        {"the minimal C program through the registers", Who::loop, false},
    };
    constexpr std::size_t kLineLoop = 4;
    constexpr std::size_t kRegisterLoop = 5;
    std::fprintf(stderr,
                 "clock_bench: keep, refclock and the C sample loop, %.0f board seconds at "
                 "--time-scale %g (plain and traced at once, then beside %d busy threads)\n",
                 seconds, kTimeScale, kLoadThreads);
    std::vector<Figures> plain = round(k, ways, seconds, !k.strace.empty(), false, "plain");
    // With strace the result holds twice as many entries as ways, and the second half is copied
    // here before plain is cut down to the first. Without strace this stays empty.
    std::vector<Figures> traced(plain.begin() + static_cast<std::ptrdiff_t>(ways.size()),
                                plain.end());
    plain.resize(ways.size());
    // The loop goes last, because the load rows take their anchor from loaded.back().
    const std::vector<Way> register_ways{ways[2], ways[3], ways[kRegisterLoop]};
    const std::vector<Figures> loaded = round(k, register_ways, seconds, false, true, "load");

    t.section(fmt("12. keep and refclock per sample beside a minimal C program doing the same "
                  "sampling (bench/sample_loop.c), each on a chip of its own, all at once, over "
                  "%.0f board seconds after %.0f of warm-up at --time-scale %g, the system calls "
                  "from the same runs under strace beside them (CPU: host ms per board sample)",
                  seconds, kWarmUpS, kTimeScale));
    // Failures of the plain runs, anchors included, are counted here once; the "run failed" row
    // below does not count them again.
    for (const Figures &f : plain)
        incomplete += f.ok ? 0 : 1;
    for (std::size_t i = 0; i < 4; ++i) {
        const Figures &f = plain[i];
        const std::size_t a = ways[i].line ? kLineLoop : kRegisterLoop;
        const Figures &c = plain[a];
        if (!f.ok || !c.ok) {
            t.add({ways[i].name, "run failed", "", ""});
            continue;
        }
        const std::string anchor = ways[i].line
                                       ? "physical bound, a minimal C program (the edge's event "
                                         "read, one time read): "
                                       : "physical bound, a minimal C program (a read just before "
                                         "and one just after the edge due): ";
        t.add({ways[i].name + fmt(": samples in %.0f board s", f.seconds),
               fmt("%.0f of %.0f", f.samples, f.expected),
               anchor + fmt("%.0f of %.0f", c.samples, c.expected), ""});
        t.add({ways[i].name + ": wake-ups (voluntary switches) per sample",
               per_sample(f, f.wakeups, "%.2f"), anchor + per_sample(c, c.wakeups, "%.2f"),
               ratio_of(f.per(f.wakeups), c.per(c.wakeups))});
        t.add({ways[i].name + ": CPU per sample", per_sample(f, f.cpu_ms, "%.3f ms"),
               anchor + per_sample(c, c.cpu_ms, "%.3f ms"),
               ratio_of(f.per(f.cpu_ms), c.per(c.cpu_ms))});
        t.add({ways[i].name + ": bus transactions per sample (transcript)",
               per_sample(f, f.transactions, "%.2f"),
               anchor + per_sample(c, c.transactions, "%.2f"),
               ratio_of(f.per(f.transactions), c.per(c.transactions))});
        // The size check comes first so that an empty traced list is not indexed. If strace was
        // asked for and either run failed, the row is dropped and counted as incomplete.
        if (traced.size() == ways.size() && traced[i].ok && traced[a].ok) {
            const Figures &ft = traced[i];
            const Figures &ct = traced[a];
            t.add({ways[i].name + ": system calls per sample (strace -f, a second run of it "
                                  "beside it; the emulated board's own calls in both)",
                   per_sample(ft, ft.syscalls, "%.1f"),
                   anchor + per_sample(ct, ct.syscalls, "%.1f"),
                   ratio_of(ft.per(ft.syscalls), ct.per(ct.syscalls))});
        } else if (!k.strace.empty()) {
            ++incomplete;
        }
    }
    const Figures &lc = loaded.back();
    // Stops one short of the end, since the last entry is the anchor and gets no row of its own.
    // If the anchor failed, each remaining row is counted as incomplete.
    for (std::size_t i = 0; i + 1 < loaded.size(); ++i) {
        const Figures &f = loaded[i];
        if (!f.ok || !lc.ok) {
            ++incomplete;
            t.add({register_ways[i].name + fmt(" beside %d busy threads", kLoadThreads),
                   "run failed", "", ""});
            continue;
        }
        t.add({register_ways[i].name +
                   fmt(" beside %d busy threads (%u CPUs): samples lost; bus transactions and "
                       "wake-ups per sample",
                       kLoadThreads, std::thread::hardware_concurrency()),
               fmt("%.0f of %.0f; %.2f; %.2f", f.expected - f.samples, f.expected,
                   f.per(f.transactions), f.per(f.wakeups)),
               fmt("physical bound, the minimal C program beside them: %.0f of %.0f; %.2f; %.2f",
                   lc.expected - lc.samples, lc.expected, lc.per(lc.transactions),
                   lc.per(lc.wakeups)),
               ""});
    }
    // metrics without a keeper, at the host's speed, median of a few runs.
    const int runs = k.ctl.short_run ? 3 : 10;
    // Filled together or not at all in each pass, so the six stay equally long and the medians
    // come from the same passes.
    std::vector<double> metrics_ms, metrics_bus, show_ms, show_bus, served_ms, served_bus;
    for (int i = 0; i < runs; ++i) {
        const OneRun m = one_run(k, {"metrics"});
        const OneRun s = one_run(k, {"show"});
        const OneRun served = one_run(k, {"metrics"}, true);
        // One failed command drops the whole pass and adds one to the count, whichever of the
        // three it was.
        if (!m.ok || !s.ok || !served.ok) {
            ++incomplete;
            continue;
        }
        served_ms.push_back(served.ms);
        served_bus.push_back(served.transactions);
        metrics_ms.push_back(m.ms);
        metrics_bus.push_back(m.transactions);
        show_ms.push_back(s.ms);
        show_bus.push_back(s.transactions);
    }
    // Checking one vector is enough for all six, as they grow together. With no complete pass both
    // rows are left out.
    if (!metrics_ms.empty()) {
        const Summary m = summarize(metrics_ms);
        const Summary s = summarize(show_ms);
        t.add({fmt("ds3231ctl metrics without a keeper, at the host's speed: fork to exit; bus "
                   "transactions (median of %zu)",
                   metrics_ms.size()),
               fmt("%s ms; %.0f", ms(m.median).c_str(), summarize(metrics_bus).median),
               fmt("peer, ds3231ctl show (one read of the time) on the same board: %s ms; %.0f",
                   ms(s.median).c_str(), summarize(show_bus).median),
               ratio_of(m.median, s.median)});
        const Summary k_ms = summarize(served_ms);
        t.add({fmt("ds3231ctl metrics while the keeper runs (goal ≤ 10 ms, 0 transactions): fork "
                   "to exit; bus transactions (median of %zu)",
                   served_ms.size()),
               fmt("%s ms; %.0f", ms(k_ms.median).c_str(), summarize(served_bus).median),
               fmt("peer, ds3231ctl show (one read of the time) on the same board: %s ms; %.0f",
                   ms(s.median).c_str(), summarize(show_bus).median),
               ratio_of(k_ms.median, s.median)});
    }
    return incomplete;
}

} // namespace bench
