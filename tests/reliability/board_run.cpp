/*
 * Assembles the command line and environment a test needs to start the built programs, and turns
 * what a run leaves behind into values a test can compare or print.
 */
#include "board_run.h"

#include <cstdio>
#include <filesystem>

namespace reliability {

const char *clock_demo_path() { return CLOCK_DEMO; }
const char *exit_probe_path() { return EXIT_FD_PROBE; }

std::vector<std::string> clock_demo_on_board(const std::vector<std::string> &options) {
    return testsupport::on_board(options, {clock_demo_path()});
}

std::vector<std::string> board_environment(const std::vector<std::string> &settings,
                                           const std::string &probe_report) {
    std::vector<std::string> env = settings;
    env.push_back(std::string("LD_PRELOAD=") + exit_probe_path() + ":" +
                  testsupport::preload_path());
    env.push_back("RELIABILITY_EXIT_REPORT=" + probe_report);
    return env;
}

ExitProbe read_exit_probe(const std::string &path) {
    ExitProbe p;
    if (!std::filesystem::exists(path))
        return p;
    p.text = read_file(path);
    // Both numbers must parse: "open 2 bus 1" gives 2 conversions and sets present. With a report
    // cut short present stays false, while text still holds what was read.
    p.present = std::sscanf(p.text.c_str(), "open %d bus %d", &p.open, &p.bus) == 2;
    return p;
}

std::string visible(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n\n";
        else
            out += c;
    }
    return out;
}

} // namespace reliability
