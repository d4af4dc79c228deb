// Running clock_demo on the emulated board for the reliability tests: the
// paths of the built programs, the board's environment, and what the exit
// probe left behind.
#pragma once

#include "board.h"
#include "scratch.h"
#include "subprocess.h"

#include <optional>
#include <string>
#include <vector>

namespace reliability {

// Built programs, from the build (compile definitions).
const char *clock_demo_path();
const char *exit_probe_path();

// clock_demo on the emulated board through its launcher, with `options`.
std::vector<std::string> clock_demo_on_board(const std::vector<std::string> &options = {});

// The environment that puts a program on the emulated board directly (the
// launcher's settings as variables), with the exit probe loaded ahead of the
// board and reporting to `probe_report`.
std::vector<std::string> board_environment(const std::vector<std::string> &settings,
                                           const std::string &probe_report);

struct ExitProbe {
    bool present = false; // the program exited normally and the probe ran
    int open = -1;        // descriptors beyond the standard three
    int bus = -1;         // of which the emulated bus still answers on
    std::string text;     // the whole report, for messages
};

ExitProbe read_exit_probe(const std::string &path);

using testsupport::read_file;

// Shows control characters of program output readably in failure messages.
std::string visible(const std::string &text);

} // namespace reliability
