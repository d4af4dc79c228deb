// The parts of ds3231ctl's command line that its two halves share: the
// options (command_line.cpp) and the command with its arguments
// (command_words.cpp).
#pragma once

#include "command_line.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace ds3231ctl::detail {

inline constexpr std::size_t kMaxPositionals = 8;

// The first failure's reason into `r` (later ones are dropped).
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
void fail(ParseResult &r, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A whole decimal number in [lo, hi], with an optional sign.
bool parse_integer(std::string_view text, long lo, long hi, long &value);

// The command and its arguments from the positional words into `o`;
// fails `r` on bad usage.
void read_command(const std::array<const char *, kMaxPositionals> &words, std::size_t n,
                  Options &o, ParseResult &r);

} // namespace ds3231ctl::detail
