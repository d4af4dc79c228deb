// /etc/issue with the text the settings give: a memory file, so read, lseek
// and close behave as on a file.
#pragma once

#include <string_view>

namespace emuboard {

// A descriptor on a memory file holding `text`, positioned at its start
// (close-on-exec when `flags` ask for it); -1 with errno when it fails.
int open_issue(std::string_view text, int flags);

} // namespace emuboard
