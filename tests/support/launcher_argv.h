// The command line that runs `program` with `args` on the emulated board:
// launcher, its options, "--", the program and its arguments.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> launcher_argv(const std::string &launcher,
                                              const std::vector<std::string> &options,
                                              const std::string &program,
                                              const std::vector<std::string> &args) {
    std::vector<std::string> argv{launcher};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace testsupport
