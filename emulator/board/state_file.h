// The chip's state as text in a file shared between processes.
//
//   emuboard-state 1
//   regs 00 00 00 01 01 01 00 00 00 00 00 00 00 00 1c 88 00 17 40
//   pointer 0
//   at_real_ns 1798000000000000000
//   subsecond_ns 0
//   conversion_end_real_ns 0
//   counted_seconds 0
//   aging_applied 0
//
// padded with spaces to a fixed size, so that a save overwrites the whole
// record in place.
//
// The last two lines may be missing (files of earlier boards): the count
// then starts at 0 and the aging register is taken as in effect.
// Times are kept on the wall clock (CLOCK_REALTIME) so that a file outlives
// a reboot, and are converted to and from the chip model's monotonic clock
// when loaded and saved.
#pragma once

#include "../model/ds3231_model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emuboard {

inline constexpr std::size_t kStateRecordSize = 512;
// Aligned as its page-aligned shared mapping is, so that a copy between the
// two moves whole words.
struct alignas(8) StateRecord : std::array<char, kStateRecordSize> {};

// `mono_now` and `real_now` are the two clocks read at the same moment.
StateRecord state_record(const ChipState &state, std::int64_t mono_now, std::int64_t real_now);
std::string format_state(const ChipState &state, std::int64_t mono_now, std::int64_t real_now);
std::optional<ChipState> parse_state(std::string_view text, std::int64_t mono_now,
                                     std::int64_t real_now);

// What a file is, by its first bytes (at least kStateHeadSize of them, or
// the whole file when shorter). Only an empty file and a state file of a
// version this board reads are the board's to write.
inline constexpr std::size_t kStateHeadSize = 32;
enum class StateFileKind {
    empty,
    board,         // begins with this board's header line
    other_version, // "emuboard-state N" of a version this board does not know
    foreign,       // anything else
};
StateFileKind state_file_kind(std::string_view head);
// The first line of every record this board writes.
std::string_view state_file_header();

} // namespace emuboard
