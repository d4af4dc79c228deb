// What the parts of the preload share: the settings read once from the
// environment and a way to tell the user about them.
#pragma once

#include "settings.h"

#include <string_view>

namespace emuboard {

const Settings &settings();

// One line "emuboard: <text>" on standard error.
void warn(std::string_view text);

// Copies between the board and memory the program under test handed in; a
// bad address gives false (EFAULT) instead of a crash where the system allows
// checking it.
bool copy_from_user(void *dst, const void *src, std::size_t n);
bool copy_to_user(void *dst, const void *src, std::size_t n);

} // namespace emuboard
