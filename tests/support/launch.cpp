/*
 * Prepares the environment and the argument arrays in the parent, forks, and has the child reset
 * its signals, set up descriptors 0 to 2 and exec. The parent returns straight after fork, so the
 * caller must reap the pid and learns of a failed exec only from the exit status.
 */
#include "launch.h"
#include "scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

extern char **environ;

namespace testsupport {

namespace {

// Created on the first launch and shared by every later one, until this process exits.
const std::string &process_lock_dir() {
    static const TempDir dir("ds3231-lock");
    return dir.path();
}

// Later writes win: inherited variables, then the lock folder, then extra, so a test can replace
// either. Splitting at the first '=' leaves others in the value: A=b=c sets A to b=c.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    // The tool's lock folder: one of this test process's own, unless the
    // test names one, so that tests never share a lock or use the host's.
    if (vars.count("DS3231CTL_LOCK_DIR") == 0)
        vars["DS3231CTL_LOCK_DIR"] = process_lock_dir();
    for (const auto &entry : extra) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument("environment entry without '=': " + entry);
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto &[name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// The result borrows the strings' buffers, so they must outlive it unchanged; execve needs the
// closing null pointer to find the end.
std::vector<char *> pointers(const std::vector<std::string> &strings) {
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (const auto &s : strings)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become(const Launch &what, char *const *argv, char *const *envp) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &dfl, nullptr); // fails harmlessly for SIGKILL, SIGSTOP
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(what.out >= 0 ? what.out : null_fd, 1);
    ::dup2(what.err >= 0 ? what.err : null_fd, 2);
    // With a standard descriptor closed in the parent, open can return 0, 1 or 2; closing that
    // number would undo the stream just set up.
    if (null_fd > 2)
        ::close(null_fd);
    ::execve(argv[0], argv, envp);
    static const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
}

} // namespace

pid_t launch(const Launch &what, std::chrono::steady_clock::time_point *forked_at) {
    if (what.argv.empty())
        throw std::invalid_argument("launch: empty argv");
    // Everything the child needs is ready before fork.
    const std::vector<std::string> env = merged_environment(what.env);
    const std::vector<char *> argv = pointers(what.argv);
    const std::vector<char *> envp = pointers(env);
    if (forked_at != nullptr)
        *forked_at = std::chrono::steady_clock::now();
    // The child has only the calling thread, while another may have held the heap lock at this
    // moment, so the child must not allocate.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0)
        become(what, argv.data(), envp.data());
    return pid;
}

} // namespace testsupport
