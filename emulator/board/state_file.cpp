/*
 * Turns the chip's state into a text record of fixed size and back, and tells from a file's first
 * bytes whether it holds such a record. SharedState::save stores what state_record builds;
 * SharedState::load hands the stored text to parse_state. Times in a ChipState are monotonic, but
 * the record holds them as real time, so both directions need the two clocks read at the same
 * moment. Nothing here touches a file or keeps state between calls.
 */
#include "state_file.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace emuboard {

namespace {

constexpr std::string_view kMagic = "emuboard-state ";
constexpr std::string_view kHeader = "emuboard-state 1";
static_assert(kHeader.substr(0, kMagic.size()) == kMagic);
// Strictly shorter, so the header's newline fits in the head as well. With a head of 16 bytes,
// "emuboard-state 12" would be cut to "emuboard-state 1" and pass for this version.
static_assert(kHeader.size() < kStateHeadSize);

// One "name value..." line; false when the line does not start with name.
bool take(std::string_view &line, std::string_view name) {
    // The space must follow at once, so "pointers 3" is not taken as "pointer". On false the line
    // is untouched and the next name can be tried.
    if (line.substr(0, name.size()) != name || line.size() <= name.size() ||
        line[name.size()] != ' ')
        return false;
    line.remove_prefix(name.size() + 1);
    return true;
}

// Reads one number off the front of `text` and leaves the rest for the next call. Blanks are
// skipped here because from_chars does not skip them; a value too large for T fails.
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

// The longest record: the header, 19 registers, a pointer of 3 digits, four
// numbers of at most 20 characters and the aging of at most 4.
static_assert(16 + 5 + 19 * 3 + 9 + 3 + 12 + 20 + 14 + 20 + 24 + 20 + 17 + 20 + 15 + 4 + 1 <
              kStateRecordSize);

// The monotonic clock restarts with the machine, so times are moved by `offset` to real time. With
// mono_now 100 and real_now 1000, an at_ns of 40 is written as 940. Read back at mono_now 10 and
// real_now 1500 it becomes -550, which is 560 before now, just as 940 is 560 before 1500.
StateRecord state_record(const ChipState &state, std::int64_t mono_now, std::int64_t real_now) {
    const std::int64_t offset = real_now - mono_now;
    StateRecord out;
    // Blanks fill what the text does not reach, so a shorter record leaves no digits of a longer
    // one behind it. parse_state skips the blank line this makes.
    out.fill(' ');
    out.back() = '\n';
    char *p = out.data();
    // Stops before the last byte, which keeps its newline.
    char *const end = out.data() + out.size() - 1;
    auto put = [&p, end](std::string_view text) {
        const auto n = std::min(text.size(), static_cast<std::size_t>(end - p));
        std::memcpy(p, text.data(), n);
        p += n;
    };
    auto put_number = [&p, end](std::int64_t v) { p = std::to_chars(p, end, v).ptr; };
    put(kHeader);
    put("\nregs");
    constexpr std::string_view digits = "0123456789abcdef";
    for (auto r : state.regs) {
        const char hex[3] = {' ', digits[r >> 4], digits[r & 0x0F]};
        put(std::string_view(hex, 3));
    }
    put("\npointer ");
    put_number(state.pointer);
    put("\nat_real_ns ");
    put_number(state.at_ns + offset);
    put("\nsubsecond_ns ");
    put_number(state.subsecond_ns);
    put("\nconversion_end_real_ns ");
    // Zero is kept as a mark of its own and not shifted; parse_state does the same.
    put_number(state.conversion_end_ns == 0 ? 0 : state.conversion_end_ns + offset);
    put("\ncounted_seconds ");
    put_number(state.counted_seconds);
    put("\naging_applied ");
    put_number(state.aging_applied);
    put("\n");
    return out;
}

std::string format_state(const ChipState &state, std::int64_t mono_now, std::int64_t real_now) {
    const StateRecord r = state_record(state, mono_now, real_now);
    return std::string(r.data(), r.size());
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
        // A last line without a newline is taken whole, which also ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!seen_header) {
            if (line != kHeader)
                return std::nullopt;
            seen_header = true;
        } else if (take(line, "regs")) {
            // Fewer values than registers, or one that does not fit, refuses the whole text.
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
        } else if (line.find_first_not_of(' ') != std::string_view::npos) {
            // An unknown name refuses the text, while a line of blanks passes as padding.
            return std::nullopt;
        }
    }
    // counted_seconds is not required: without its line the field keeps ChipState's initial value.
    if (!(seen_header && seen_regs && seen_pointer && seen_at && seen_sub && seen_conv))
        return std::nullopt;
    // A file from before the chip counted its own seconds and kept the aging
    // apart: the aging register is taken as in effect.
    if (!seen_aging)
        st.aging_applied = static_cast<std::int8_t>(st.regs[ds3231::REG_AGING]);
    return st;
}

std::string_view state_file_header() { return kHeader; }

StateFileKind state_file_kind(std::string_view head) {
    if (head.empty())
        return StateFileKind::empty;
    const std::string_view line = head.substr(0, head.find('\n'));
    if (line == kHeader)
        return StateFileKind::board;
    if (line.substr(0, kMagic.size()) != kMagic)
        return StateFileKind::foreign;
    const std::string_view version = line.substr(kMagic.size());
    // "emuboard-state 2" is another version; "emuboard-state x", or a number of ten digits, is
    // foreign.
    const bool number = !version.empty() && version.size() <= 9 &&
                        version.find_first_not_of("0123456789") == std::string_view::npos;
    return number ? StateFileKind::other_version : StateFileKind::foreign;
}

} // namespace emuboard
