// Child processes for the benchmark: stdout on a pipe with the arrival time
// of every chunk, exact exit timing through a pidfd, and the /proc figures
// of a running child. Unlike the test support, this keeps a time stamp for
// each piece of output, which is what the cadence and start-up figures need.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds between two instants, as a double.
double ms_between(Clock::time_point from, Clock::time_point to);

class Process {
public:
    // Starts argv[0] (a path) with the current environment plus `env`
    // ("NAME=value", overriding), stdin from /dev/null, stdout on a pipe,
    // stderr to /dev/null, through the tests' launcher: the child starts
    // with SIGINT at its default action and no signal blocked, so the stop
    // figures hold for a benchmark started in the background. `started` is
    // taken just before fork.
    explicit Process(const std::vector<std::string> &argv,
                     const std::vector<std::string> &env = {});
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process(); // kills and reaps a child still running

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // Reads stdout until `needle` has occurred `count` times in total (from
    // the start of the run). Returns the arrival time of the chunk that
    // completed it, or nothing when the deadline passes or output ends.
    std::optional<Clock::time_point> wait_for(std::string_view needle, int count,
                                              std::chrono::milliseconds deadline);

    // Sends sig and returns the moment just before kill().
    Clock::time_point signal(int sig) const;

    // Waits for the end of the process (pidfd, no polling interval) and
    // returns the moment waitpid() returned; nothing past the deadline, in
    // which case the child is killed. The exit status lands in status().
    std::optional<Clock::time_point> wait_exit(std::chrono::milliseconds deadline);
    int status() const { return status_; }

    // Output read so far (wait_exit gathers the rest).
    const std::string &out() const { return out_; }

private:
    bool read_some(int timeout_ms); // false at end of output
    void drain();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int pidfd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    Clock::time_point started_{};
    std::string out_;
};

// Figures of a live process, from /proc.
struct ProcSample {
    Clock::time_point at{};
    double cpu_ms = 0;           // utime + stime
    double sched_ms = 0;         // time on the CPU from schedstat (ns based)
    double run_delay_ms = 0;     // time runnable but waiting for a CPU (schedstat)
    long voluntary_switches = 0; // voluntary_ctxt_switches
    long hwm_kib = 0;            // VmHWM
};
std::optional<ProcSample> sample_proc(pid_t pid);

} // namespace bench
