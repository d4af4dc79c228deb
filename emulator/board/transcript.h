// The transcript: one line per bus transaction, appended to a file.
//
//   W 68 00 50                 a write of 00 50 to 0x68
//   R 68 1: 50                 a read of 1 byte from 0x68 and what it delivered
//   W 68 02 ; R 68 1: 23       a combined transaction
//   W 50 00 !ENXIO             a failed one, with the errno name
#pragma once

#include "message.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace emuboard {

// The line for the first `shown` messages (a transaction that stopped at an
// address nobody acknowledged ends there) and `err` (0: none), with its
// line feed.
std::string transcript_line(std::span<const Message> msgs, std::size_t shown, int err);

// Appends the line to the transcript file of the settings, if there is one,
// with one write, so lines of several processes do not mix. With
// --transcript-times the line starts with `realtime_ns`, the host's time of
// the transaction: "@1797918067.000123456 W 68 00 50". `who` goes before
// the messages ("K " for the kernel's own writes, "O " for another
// program's: see other_writers.h). Callers serialise their calls.
void log_transaction(std::span<const Message> msgs, std::size_t shown, int err,
                     std::int64_t realtime_ns, std::string_view who = {});

// Appends `line` (with its line feed) as it is, in one write.
void log_line(std::string_view line);

} // namespace emuboard
