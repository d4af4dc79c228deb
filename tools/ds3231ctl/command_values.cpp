// The values of ds3231ctl's options and words: numbers, addresses, bus
// numbers and seconds, each read whole or refused.
#include "command_line_internal.h"

namespace ds3231ctl::detail {

namespace {

constexpr int kMinAddress = 0x03; // 7-bit addresses that are not reserved
constexpr int kMaxAddress = 0x77;
// The upper bound bus_number hands to parse_integer; a larger number is refused, not clamped.
constexpr int kMaxBus = 9999;

} // namespace

// `value` is written only on the last step, so a caller's variable keeps what it held when the
// text is refused. A lone sign is refused too: once it is stripped, the text is empty.
bool parse_integer(std::string_view text, long lo, long hi, long &value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return false;
    value = v;
    return true;
}

bool parse_address(std::string_view text, int &address) {
    long v = 0;
    // A bare "0x" is too short for this branch and goes to the decimal one, where the 'x' refuses
    // it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        // Two digits keep v at 255 or less; "0x068" is refused although its value would fit.
        // "0x68" gives 6 * 16 + 8 = 104.
        if (text.size() > 2)
            return false;
        for (const char c : text) {
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
    } else if (!parse_integer(text, 0, 255, v) || text.front() == '-' || text.front() == '+') {
        return false;
    }
    if (v < kMinAddress || v > kMaxAddress)
        return false;
    address = static_cast<int>(v);
    return true;
}

bool parse_seconds(std::string_view text, std::int64_t lo_ms, std::int64_t hi_ms,
                   std::int64_t &ms) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    // Without a dot, `whole` is the entire text, as substr takes npos for "to the end".
    std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if ((whole.empty() && frac.empty()) || whole.size() > 9 || frac.size() > 3)
        return false;
    // "10." is refused, while ".5" passes with an empty whole part and gives 500 ms.
    if (dot != std::string_view::npos && frac.empty())
        return false;
    std::int64_t v = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    std::int64_t f = 0;
    // Missing decimals are read as zeros, so "0.5" gives 500 and "0.05" gives 50.
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = i < frac.size() ? frac[i] : '0';
        if (c < '0' || c > '9')
            return false;
        f = f * 10 + (c - '0');
    }
    v = v * 1000 + f;
    if (v < lo_ms || v > hi_ms)
        return false;
    ms = v;
    return true;
}

bool bus_number(std::string_view text, int &bus) {
    long v = 0;
    // parse_integer accepts "+3" and "-0", hence the look at the first character. It comes after
    // the parse succeeded, when the text cannot be empty.
    if (!parse_integer(text, 0, kMaxBus, v) || text.front() == '-' || text.front() == '+')
        return false;
    bus = static_cast<int>(v);
    return true;
}

} // namespace ds3231ctl::detail
