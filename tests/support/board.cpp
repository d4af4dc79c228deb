/*
 * Builds the command line that starts a program under the emulated board's launcher, adding a
 * default issue text when the caller's options mention none.
 */
#include "board.h"

#include <algorithm>

namespace testsupport {

const char *launcher_path() { return EMUBOARD_LAUNCHER; }
const char *preload_path() { return EMUBOARD_PRELOAD; }

std::vector<std::string> on_board(const std::vector<std::string> &options,
                                  const std::vector<std::string> &program) {
    std::vector<std::string> argv{launcher_path()};
    const auto given = [&options](const char *option) {
        return std::find(options.begin(), options.end(), option) != options.end();
    };
    // With no options the result is launcher, "--issue", kBoardIssue, "--", program; with
    // "--no-issue" alone, nothing is added.
    if (!given("--issue") && !given("--no-issue"))
        argv.insert(argv.end(), {"--issue", kBoardIssue});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

} // namespace testsupport
