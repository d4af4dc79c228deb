// What the parts of the preload share: the settings read once from the
// environment, a way to tell the user about them, and the errno convention.
#pragma once

#include "settings.h"

#include <atomic>
#include <string_view>

namespace emuboard {

const Settings &settings();
// True while settings() reads them the first time: a call then arriving
// (from an allocator or a sanitizer runtime starting up) must not ask.
bool settings_being_read();

// One line "emuboard: <text>" on standard error.
void warn(std::string_view text);

// A warning given at most once per process, for something that would
// otherwise fail the same way on every call.
class WarnOnce {
public:
    void operator()(std::string_view text);

private:
    std::atomic<bool> given_{false};
};

// Sets errno to `err` and gives -1, as a failing system call does.
int fail(int err);

} // namespace emuboard
