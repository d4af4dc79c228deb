/*
 * Turns configuration text into values and values into messages. active_lines strips comments and
 * blanks, and shell_value picks one assignment out of what remains; bus_of_device can then read
 * such a value as a bus number. The parsing helpers return views into the caller's text, which
 * must outlive them, while shell_value, format_text and joined return strings of their own.
 */
#include "doctor_text.h"

#include "command_line_internal.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace ds3231ctl {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> active_lines(std::string_view text, char comment) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = trimmed(line.substr(0, line.find(comment)));
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The last assignment wins, as when a shell sources the file: "A=1" then "export A='2'" gives 2.
// An empty assignment gives "", not nothing.
std::optional<std::string> shell_value(std::string_view text, std::string_view name) {
    std::optional<std::string> value;
    for (std::string_view line : active_lines(text)) {
        if (line.rfind("export ", 0) == 0)
            line = trimmed(line.substr(7));
        // The length test comes first so that the character after the name can be indexed.
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != '=')
            continue;
        std::string_view v = trimmed(line.substr(name.size() + 1));
        // Needs two characters, so a lone quote is not taken for a pair.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        value = std::string(v);
    }
    return value;
}

bool bus_of_device(std::string_view device, int &bus) {
    constexpr std::string_view kPrefix = "/dev/i2c-";
    if (device.rfind(kPrefix, 0) == 0)
        device.remove_prefix(kPrefix.size());
    return detail::bus_number(device, bus);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
std::string format_text(const char *format, ...) {
    // Longer results are cut to 1023 characters, still terminated.
    std::array<char, 1024> buf{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    return buf.data();
}

std::string joined(const std::vector<std::string> &parts, std::string_view between) {
    std::string out;
    for (const std::string &p : parts) {
        if (!out.empty())
            out += between;
        out += p;
    }
    return out;
}

} // namespace ds3231ctl
