// Copies between the board and memory the program under test handed in; a
// bad address gives false (EFAULT) instead of a crash where the system allows
// checking it.
#pragma once

#include <cstddef>

namespace emuboard {

bool copy_from_user(void *dst, const void *src, std::size_t n);
bool copy_to_user(void *dst, const void *src, std::size_t n);

} // namespace emuboard
