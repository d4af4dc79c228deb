// The adapter's side of a bus transaction: the fault windows, the chip at
// 0x68 (in the process or in the state file) and the transcript.
#pragma once

#include "message.h"
#include "settings.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace emuboard {

// Where a fault counts its events.
enum class FaultEvent { open, slave, transfer };

// Counts one event of its kind; true when the fault of the settings is
// `kind` and this event falls inside its window.
bool fault_active(Fault kind, FaultEvent event);

// Creates the chip (at the first open of the bus), as the power-up state.
void power_up_chip();

// Whether the chip drives INT/SQW low now (an alarm flag with its enable
// under INTCN, else the square wave); false without a chip.
bool interrupt_low();

// The chip as the last transaction left it (not brought up to date), for
// a view of INT/SQW that follows it; none without a chip.
std::optional<ChipState> chip_as_is();

// The chip's oscillator stood still for the last `seconds`: its time falls
// behind that much and OSF is set (in the state file, when there is one).
void apply_power_loss(std::int64_t seconds);

// One bus transaction: the messages in order, each to its own address, with
// a repeated START between them. 0 or the errno the kernel would give.
// `called`: the board's monotonic instant the program asked for it, its
// START (none: now), so that the board's own work before the bus is no
// time on it; the chip has the transaction then on an instantaneous bus,
// else at the byte that the bus's time brings it (--bus-khz).
int transfer(std::vector<Message> &msgs, std::optional<std::int64_t> called = std::nullopt);

// The board's monotonic instant now, for `called` above.
std::int64_t call_moment();

} // namespace emuboard
