#include "state_file.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace emuboard {

namespace {

constexpr std::string_view header = "emuboard-state 1";

// One "name value..." line; false when the line does not start with name.
bool take(std::string_view &line, std::string_view name) {
    if (line.substr(0, name.size()) != name || line.size() <= name.size() ||
        line[name.size()] != ' ')
        return false;
    line.remove_prefix(name.size() + 1);
    return true;
}

template <typename T> bool number(std::string_view &text, T &out, int base = 10) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    if (ec != std::errc{} || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

} // namespace

std::string format_state(const ChipState &state, std::int64_t mono_now, std::int64_t real_now) {
    const std::int64_t offset = real_now - mono_now;
    std::ostringstream out;
    out << header << "\nregs";
    for (auto r : state.regs) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", r);
        out << hex;
    }
    out << "\npointer " << unsigned{state.pointer} << "\nat_real_ns " << state.at_ns + offset
        << "\nsubsecond_ns " << state.subsecond_ns << "\nconversion_end_real_ns "
        << (state.conversion_end_ns == 0 ? 0 : state.conversion_end_ns + offset)
        << "\ncounted_seconds " << state.counted_seconds << "\naging_applied "
        << int{state.aging_applied} << "\n";
    return out.str();
}

std::optional<ChipState> parse_state(std::string_view text, std::int64_t mono_now,
                                     std::int64_t real_now) {
    const std::int64_t offset = real_now - mono_now;
    ChipState st;
    bool seen_header = false;
    bool seen_regs = false;
    bool seen_pointer = false;
    bool seen_at = false;
    bool seen_sub = false;
    bool seen_conv = false;
    bool seen_aging = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!seen_header) {
            if (line != header)
                return std::nullopt;
            seen_header = true;
        } else if (take(line, "regs")) {
            for (auto &r : st.regs)
                if (!number(line, r, 16))
                    return std::nullopt;
            seen_regs = true;
        } else if (take(line, "pointer")) {
            // Any byte: the pointer counts on through 0x13-0xFF.
            if (!number(line, st.pointer))
                return std::nullopt;
            seen_pointer = true;
        } else if (take(line, "at_real_ns")) {
            if (!number(line, st.at_ns))
                return std::nullopt;
            st.at_ns -= offset;
            seen_at = true;
        } else if (take(line, "subsecond_ns")) {
            if (!number(line, st.subsecond_ns))
                return std::nullopt;
            seen_sub = true;
        } else if (take(line, "conversion_end_real_ns")) {
            if (!number(line, st.conversion_end_ns))
                return std::nullopt;
            if (st.conversion_end_ns != 0)
                st.conversion_end_ns -= offset;
            seen_conv = true;
        } else if (take(line, "counted_seconds")) {
            if (!number(line, st.counted_seconds) || st.counted_seconds < 0)
                return std::nullopt;
        } else if (take(line, "aging_applied")) {
            int aging = 0;
            if (!number(line, aging) || aging < INT8_MIN || aging > INT8_MAX)
                return std::nullopt;
            st.aging_applied = static_cast<std::int8_t>(aging);
            seen_aging = true;
        } else if (!line.empty()) {
            return std::nullopt;
        }
    }
    if (!(seen_header && seen_regs && seen_pointer && seen_at && seen_sub && seen_conv))
        return std::nullopt;
    // A file from before the chip counted its own seconds and kept the aging
    // apart: the aging register is taken as in effect.
    if (!seen_aging)
        st.aging_applied = static_cast<std::int8_t>(st.regs[ds3231::REG_AGING]);
    return st;
}

} // namespace emuboard
