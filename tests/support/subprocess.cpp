/*
 * Runs a child process with its stdout and stderr on pipes and gathers both into strings, next to
 * small helpers for text, files and finding host programs. A child is spawned, optionally watched
 * for expected output or signalled, then waited for, which reaps it and returns a copy of the
 * gathered text. The text waits and the final wait all read through one pump step, which empties
 * both pipes, so a child does not block on one stream while the test watches the other. A
 * descriptor or pid of -1 means closed or already reaped, and the destructor relies on that.
 */
#include "subprocess.h"

#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void close_quietly(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

// The parent must close its copies of the write ends once the child is started: while one stays
// open, read() never reports end of file and pump() never sees the pipes close. If launch()
// throws, those two are closed by hand, while the read ends already belong to c and go with its
// destructor.
Child Child::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe2 failed");
    }
    Child c;
    c.out_fd_ = out_pipe[0];
    c.err_fd_ = err_pipe[0];
    try {
        c.pid_ = launch({argv, env, out_pipe[1], err_pipe[1]});
    } catch (...) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return c;
}

Child::Child(Child &&o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
    // The source must give up pid and descriptors, or its destructor would kill the child and
    // close the pipes the new object now uses.
    o.pid_ = -1;
    o.out_fd_ = -1;
    o.err_fd_ = -1;
}

Child::~Child() {
    // SIGKILL cannot be caught or ignored, so the blocking waitpid() that follows is not held up
    // by the child's own signal handling.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_quietly(out_fd_);
    close_quietly(err_fd_);
}

bool Child::pump(std::chrono::milliseconds budget) {
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    // poll() skips entries with a negative descriptor, so a pipe that is already closed needs no
    // special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(budget.count()));
    // A timeout or an interrupted poll() is not the end of output, so the caller is told to go on.
    if (rc <= 0)
        return true;
    char buf[4096];
    auto drain = [&](pollfd &p, int &fd, std::string &sink) {
        // POLLHUP is read as well, because bytes may remain after the writer has gone; only a read
        // of 0 bytes or a real error closes the pipe.
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            sink.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            close_quietly(fd);
    };
    drain(fds[0], out_fd_, out_);
    drain(fds[1], err_fd_, err_);
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Child::wait_for(const std::string &text, std::string_view needle,
                     std::chrono::milliseconds deadline, int count) {
    // text refers to out_ or err_, which pump() extends, so each round counts again from the start
    // of the run. Text already gathered succeeds even with a zero deadline. With 120 ms and a
    // silent child, the polls last about 50, 50 and 20 ms.
    auto end = Clock::now() + deadline;
    while (count_of(text, needle) < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        if (!pump(std::min(left, std::chrono::milliseconds(50))) && count_of(text, needle) < count)
            return false;
    }
    return true;
}

bool Child::wait_for_stdout(std::string_view needle, std::chrono::milliseconds deadline,
                            int count) {
    return wait_for(out_, needle, deadline, count);
}

bool Child::wait_for_stderr(std::string_view needle, std::chrono::milliseconds deadline,
                            int count) {
    return wait_for(err_, needle, deadline, count);
}

void Child::send(int sig) const {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

Result Child::wait(std::chrono::milliseconds deadline) {
    Result r;
    auto end = Clock::now() + deadline;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped = true;
            break;
        }
        if (Clock::now() >= end) {
            r.timed_out = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            reaped = true;
            break;
        }
        // Pumping while waiting keeps a child with much output from blocking on a full pipe. Once
        // both pipes are closed pump() returns at once, and the short sleep keeps the loop from
        // spinning.
        if (!pump(std::chrono::milliseconds(20)))
            ::usleep(2000);
    }
    // The pid is reaped and may be reused by the system, so send() and the destructor must no
    // longer signal it.
    pid_ = -1;
    // The child is gone; collect what is left in the pipes (a grandchild
    // holding them open must not stall us past the deadline).
    auto drain_end = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < drain_end && pump(std::chrono::milliseconds(20))) {}
    close_quietly(out_fd_);
    close_quietly(err_fd_);
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.term_signal = WTERMSIG(status);
    }
    r.out = out_;
    r.err = err_;
    return r;
}

Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           std::chrono::milliseconds deadline) {
    Child c = Child::spawn(argv, env);
    return c.wait(deadline);
}

int count_of(std::string_view text, std::string_view needle) {
    // An empty needle matches without advancing, so the loop below would never end. Matches do not
    // overlap: "aa" occurs once in "aaa" and twice in "aaaa".
    if (needle.empty())
        return 0;
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", ""
    // and "b".
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

HostTools find_host_tools(const std::vector<std::string> &names, std::string_view package,
                          std::string_view search_path) {
    HostTools tools;
    std::string not_found;
    for (const std::string &name : names) {
        std::string found;
        std::size_t start = 0;
        // The <= lets a trailing colon count as an empty entry: for "/bin:" the second round
        // starts at 5, the size, and looks in ".". A wholly empty search path is not searched.
        while (found.empty() && !search_path.empty() && start <= search_path.size()) {
            std::size_t end = search_path.find(':', start);
            if (end == std::string_view::npos)
                end = search_path.size();
            // An empty entry is the current folder, as for the shell.
            std::string dir(search_path.substr(start, end - start));
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            struct stat st {};
            // Folders usually carry execute permission too, so the regular file check is what
            // keeps them out.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                found = candidate;
            start = end + 1;
        }
        if (found.empty())
            not_found += (not_found.empty() ? "" : ", ") + name;
        else
            tools.paths[name] = found;
    }
    if (!not_found.empty())
        tools.missing = not_found + " not found on PATH (" + std::string(search_path) +
                        "): install the Debian package " + std::string(package) +
                        ", or add the folder that holds them to PATH";
    return tools;
}

HostTools find_host_tools(const std::vector<std::string> &names, std::string_view package) {
    const char *path = std::getenv("PATH");
    return find_host_tools(names, package, path != nullptr ? path : "");
}

} // namespace testsupport
