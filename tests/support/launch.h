// Starting a child program for the tests and the benchmark: one fork and
// exec with the environment merged, the standard descriptors set, and the
// signal state reset, so that what a child does with SIGINT never depends
// on how the test or the benchmark itself was started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct Launch {
    std::vector<std::string> argv; // argv[0] is a path; not searched in PATH
    std::vector<std::string> env;  // "NAME=value" entries over the current environment
    int out = -1;                  // the child's stdout; -1: /dev/null
    int err = -1;                  // the child's stderr; -1: /dev/null
};

// Starts the program with stdin from /dev/null. In the child every signal
// has its default action and none is blocked, whatever this process set (a
// shell starts background jobs with SIGINT ignored). Descriptors opened with
// O_CLOEXEC stay out of the child. Returns the child's pid; `forked_at`,
// when given, gets the moment just before fork. Throws std::invalid_argument
// for an empty argv or an entry of env without '=', std::runtime_error when
// fork fails. A failing exec ends the child with status 127.
pid_t launch(const Launch &what, std::chrono::steady_clock::time_point *forked_at = nullptr);

} // namespace testsupport
