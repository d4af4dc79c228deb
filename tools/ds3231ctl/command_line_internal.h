// The parts of ds3231ctl's command line that its pieces share: the options
// (command_line.cpp), the command with its arguments (command_words.cpp)
// and the values (command_values.cpp).
#pragma once

#include "command_line.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds3231ctl::detail {

inline constexpr std::size_t kMaxPositionals = 8;

// The first failure's reason into `r` (later ones are dropped).
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
void fail(ParseResult &r, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A whole decimal number in [lo, hi], with an optional sign.
bool parse_integer(std::string_view text, long lo, long hi, long &value);
// A 7-bit address that is not reserved (0x03-0x77): 0x-prefixed hexadecimal
// or decimal.
bool parse_address(std::string_view text, int &address);
// Seconds with up to three decimals ("10", "0.5") as milliseconds, in
// [lo_ms, hi_ms].
bool parse_seconds(std::string_view text, std::int64_t lo_ms, std::int64_t hi_ms, std::int64_t &ms);
// A bus number N of /dev/i2c-N, without a sign.
bool bus_number(std::string_view text, int &bus);

// The command and its arguments from the positional words into `o`;
// fails `r` on bad usage.
void read_command(const std::array<const char *, kMaxPositionals> &words, std::size_t n, Options &o,
                  ParseResult &r);

} // namespace ds3231ctl::detail
