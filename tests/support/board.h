// Programs on the emulated board, as the tests start them.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The board's launcher and preload library of this build.
const char *launcher_path();
const char *preload_path();

// What /etc/issue holds on the board unless a test says otherwise: its first
// word is one the platform check accepts.
inline const std::string kBoardIssue = "Raspbian GNU/Linux 11 \\n \\l\n";

// The command line that runs `program` (a path and its arguments) on the
// emulated board: the launcher, its `options`, "--", the program. Unless
// the options set /etc/issue (--issue, --no-issue), it holds kBoardIssue.
std::vector<std::string> on_board(const std::vector<std::string> &options,
                                  const std::vector<std::string> &program);

} // namespace testsupport
