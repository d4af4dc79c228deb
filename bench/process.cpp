/*
 * Runs a child with its stdout on a pipe, times its output and its end on one steady clock, and
 * samples a live process from /proc. Waiting for text and waiting for the end both pull output
 * through read_some into out_, which only grows, so counts cover the whole run. Once reaped_ is
 * set the pid may belong to another process, so the destructor no longer kills or waits.
 */
#include "process.h"

#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

namespace {

// A result of -1 is not fatal: wait_exit then falls back to polling waitpid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Clamped at 0 because poll takes a negative timeout as no limit. Fractions are cut, so 0.9 ms
// left gives 0 and the caller's loop polls without sleeping until the end.
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    out_fd_ = fds[0];
    try {
        pid_ = testsupport::launch({argv, env, fds[1], -1}, &started_);
    } catch (...) {
        close(fds[1]);
        throw;
    }
    // While the parent holds a write end, read_some can never see end of output.
    close(fds[1]);
    pidfd_ = open_pidfd(pid_);
}

Process::~Process() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (pidfd_ >= 0)
        close(pidfd_);
}

// Does at most one poll and one read. True also covers a timeout or a failed poll, so it does not
// promise new bytes; a read error counts as end of output.
bool Process::read_some(int timeout_ms) {
    if (out_fd_ < 0)
        return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0)
        return true;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<Clock::time_point> Process::wait_for(std::string_view needle, int count,
                                                   std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        // Recounts the whole buffer each round, so a needle split across two chunks is still
        // found. Matches do not overlap: "aa" occurs twice in "aaaa".
        int seen = 0;
        for (size_t at = out_.find(needle); at != std::string::npos;
             at = out_.find(needle, at + needle.size()))
            ++seen;
        if (seen >= count)
            return Clock::now();
        if (Clock::now() >= end)
            return std::nullopt;
        size_t before = out_.size();
        if (!read_some(remaining_ms(end)) && out_.size() == before)
            return std::nullopt;
    }
}

Clock::time_point Process::signal(int sig) const {
    auto t = Clock::now();
    kill(pid_, sig);
    return t;
}

void Process::drain() {
    // The child has ended; take what is left in the pipe, briefly.
    const auto end = Clock::now() + 200ms;
    // The time limit matters if a descendant of the child still holds the pipe open, as end of
    // output would then not come.
    while (Clock::now() < end && read_some(remaining_ms(end))) {}
}

std::optional<Clock::time_point> Process::wait_exit(std::chrono::milliseconds deadline) {
    if (reaped_)
        return std::nullopt;
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (pidfd_ >= 0) {
            // The output pipe is watched too so a chatty child cannot block
            // on a full pipe while we wait for it.
            pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
            int r = poll(p, out_fd_ >= 0 ? 2 : 1, remaining_ms(end));
            if (r > 0 && (p[0].revents & POLLIN) != 0) {
                waitpid(pid_, &status_, 0);
                // Taken before drain(), which may last up to 200 ms and would distort the exit
                // time.
                auto t = Clock::now();
                reaped_ = true;
                drain();
                return t;
            }
            // Any event counts, hangup included: read_some then closes the pipe, and later rounds
            // poll the pidfd alone.
            if (r > 0 && out_fd_ >= 0 && p[1].revents != 0)
                read_some(0);
        } else {
            // No pidfd on this kernel: poll waitpid at a fine interval.
            pid_t got = waitpid(pid_, &status_, WNOHANG);
            if (got == pid_) {
                auto t = Clock::now();
                reaped_ = true;
                drain();
                return t;
            }
            read_some(0);
            usleep(100);
        }
        // Tested after the poll, so even a zero deadline checks the child once.
        if (Clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            return std::nullopt;
        }
    }
}

std::optional<ProcSample> sample_proc(pid_t pid) {
    ProcSample s;
    s.at = Clock::now();
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // Fields after the command name, which is in parentheses and may hold
    // blanks: state is field 3, utime 14, stime 15.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos)
        return std::nullopt;
    // Skipping ") " makes state index 0, so field n sits at n - 3: utime at 11, stime at 12, hence
    // at least 13 fields.
    std::istringstream rest(line.substr(close_paren + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    if (fields.size() < 13)
        return std::nullopt;
    // At 100 ticks per second a tick is 10 ms, so utime 7 and stime 3 give 100 ms.
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpu_ms = (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;

    std::ifstream sched(base + "/schedstat");
    double run_ns = 0, wait_ns = 0;
    // If schedstat cannot be read, both figures stay 0 and the sample is still returned.
    if (sched >> run_ns >> wait_ns) {
        s.sched_ms = run_ns / 1e6;
        s.run_delay_ms = wait_ns / 1e6;
    }

    std::ifstream status(base + "/status");
    while (std::getline(status, line)) {
        // Matching only at position 0 keeps out the nonvoluntary_ctxt_switches line, which
        // contains the same text.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            s.voluntary_switches = std::stol(line.substr(line.find(':') + 1));
        else if (line.rfind("VmHWM:", 0) == 0)
            s.hwm_kib = std::stol(line.substr(line.find(':') + 1));
    }
    return s;
}

} // namespace bench
