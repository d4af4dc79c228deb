// Starting programs under test and talking to them: pipes for stdout and
// stderr, signals, bounded waits. Every wait has a deadline so a hung child
// fails the test instead of the run.
#pragma once

#include "open_fds.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct Result {
    int exit_code = -1;     // exit status, or -1 when the child died by a signal
    int term_signal = 0;    // the signal that ended it, 0 when it exited
    bool timed_out = false; // the deadline passed and the child was killed
    std::string out;
    std::string err;
};

class Child {
public:
    // Starts argv[0] (a path) with argv, the current environment plus
    // `env` ("NAME=value" entries, which override), stdin from /dev/null,
    // stdout and stderr on pipes, and the signal state of launch().
    static Child spawn(const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {});

    Child(Child &&other) noexcept;
    Child &operator=(Child &&) = delete;
    Child(const Child &) = delete;
    ~Child(); // kills and reaps a child still running

    pid_t pid() const { return pid_; }

    // Reads output until stdout holds `needle` `count` times (counted from
    // the start of the run); false when the deadline passes or the child
    // closes its output first.
    bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds deadline = 10s,
                         int count = 1);
    // The same for stderr.
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds deadline = 10s,
                         int count = 1);

    void send(int sig) const;

    // Waits for the child to end, gathering the rest of its output; past the
    // deadline it is killed and the result says timed_out.
    Result wait(std::chrono::milliseconds deadline = 10s);

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    Child() = default;
    bool pump(std::chrono::milliseconds budget); // false once both pipes closed
    bool wait_for(const std::string &text, std::string_view needle,
                  std::chrono::milliseconds deadline, int count);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// spawn + wait.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           std::chrono::milliseconds deadline = 10s);

// Counts the occurrences of needle in text.
int count_of(std::string_view text, std::string_view needle);

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string read_file(const std::string &path);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(std::string_view text);

// Host programs a test runs (Debian's i2c-tools, gpiod), found as the shell
// finds them: the first executable of each name in a folder of the search
// path. `missing` is empty when every one was found; otherwise it is the
// reason for the test to skip, naming the programs not found and the Debian
// package that has them.
struct HostTools {
    std::map<std::string, std::string> paths; // name -> path, the ones found
    std::string missing;
    const std::string &operator[](const std::string &name) const { return paths.at(name); }
};
HostTools find_host_tools(const std::vector<std::string> &names, std::string_view package,
                          std::string_view search_path);
// The same over $PATH.
HostTools find_host_tools(const std::vector<std::string> &names, std::string_view package);

} // namespace testsupport
