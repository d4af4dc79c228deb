// The platform check's reading loop, apart from the file it reads, so it can
// run on any open descriptor (a memfd in tests, fuzz input). Internal to the
// layer: not installed.
#pragma once

#include <cstddef>

namespace devconfig {

// Room for the first word of /etc/issue together with the blank that ends it.
inline constexpr std::size_t kIssueWordCapacity = 24;

inline constexpr int kPlatformUnknown = -1;
inline constexpr int kPlatformRaspbian = 'R';
inline constexpr int kPlatformOther = 'J';

// Reads fd one byte at a time, echoes the first word with putchar and ends
// the line with puts("\r"), as GPIO_Config's rule in DEV_Config.h says;
// returns kPlatformRaspbian, kPlatformOther or kPlatformUnknown (a refused
// word, or a failed read). Never writes past its 24-byte buffer, whatever
// the bytes.
int check_issue_word(int fd);

} // namespace devconfig
