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

// Reads fd one byte at a time and echoes each byte of the first word with
// putchar, then ends the line with puts("\r"). Only a blank (0x20) ends the
// word; so do the end of the file (as a blank would) and a word that fills
// the whole buffer (the word is then those 24 bytes, classified by its first
// six). Fewer than 5 characters print "Unrecognizable\r" and give -1; a
// failed read gives -1 at once, with no line end. Otherwise 'R' when the
// first six bytes are "Raspbi", 'J' when any of them differs (a five-byte
// word always differs in its sixth byte, the ending blank or nothing).
// Never writes past its 24-byte buffer, whatever the bytes.
int check_issue_word(int fd);

} // namespace devconfig
