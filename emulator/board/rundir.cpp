/*
 * Deletes the run's directory tree only in the process whose pid is the recorded owner, so a
 * forked child that exits leaves it in place.
 */
#include "rundir.h"

#include "board.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace emuboard {

void remove_rundir() {
    const auto &s = settings();
    if (s.rundir.empty() || s.rundir_owner != getpid())
        return;
    std::error_code ec;
    std::filesystem::remove_all(s.rundir, ec);
}

namespace {

__attribute__((destructor)) void at_exit_of_process() {
    try {
        remove_rundir();
    } catch (...) {}
}

} // namespace

} // namespace emuboard
