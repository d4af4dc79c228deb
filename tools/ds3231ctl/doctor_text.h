// Small readers of the configuration files the doctor looks at: shell
// assignments (etc/default), lines without comments, numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ds3231ctl {

// The defaults file the units read, relative to the root.
inline constexpr std::string_view kDefaultsFile = "etc/default/ds3231ctl";

inline bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trimmed(std::string_view s);

// The lines of `text`, each trimmed, without empty ones and without what
// follows `comment` (a line that starts with it is dropped whole).
std::vector<std::string_view> active_lines(std::string_view text, char comment = '#');

// The value of the last uncommented `NAME=value` line (quotes removed);
// nullopt when there is none.
std::optional<std::string> shell_value(std::string_view text, std::string_view name);

// A configuration file's bytes (a regular file, the first MiB) into
// `text`: 0 or -errno.
int read_config_file(const char *path, std::string &text);

// N of "/dev/i2c-N" or of a bare number "N".
bool bus_of_device(std::string_view device, int &bus);

// printf into a string.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "/dev/i2c-0, /dev/i2c-1".
std::string joined(const std::vector<std::string> &parts, std::string_view between = ", ");

} // namespace ds3231ctl
