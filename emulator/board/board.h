// What the parts of the preload share: the settings read once from the
// environment, a way to tell the user about them, and the errno convention.
#pragma once

#include "settings.h"

#include <string_view>

namespace emuboard {

const Settings &settings();

// One line "emuboard: <text>" on standard error.
void warn(std::string_view text);

// Sets errno to `err` and gives -1, as a failing system call does.
int fail(int err);

} // namespace emuboard
