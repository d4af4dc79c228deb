// What the program under test asked the kernel to make durable: this test
// binary's own open() and fsync() stand in for the C library's (the calls
// are passed on to the kernel unchanged) and, while recording, note each
// open's flags and each fsync's file by its path.
#pragma once

#include <string>
#include <vector>

namespace sync_shim {

struct Opened {
    std::string path;
    int flags;
};

// Starts noting the calls that name paths under `prefix`; forgets the
// earlier ones.
void record(const std::string &prefix);
void stop();

std::vector<Opened> opened();
// The paths of the files and folders fsync() was called on, in order, as
// they were named at the call.
std::vector<std::string> synced();

} // namespace sync_shim
