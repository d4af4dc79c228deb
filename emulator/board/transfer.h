// The adapter's side of a bus transaction: the fault windows, the chip at
// 0x68 (in the process or in the state file) and the transcript.
#pragma once

#include "message.h"
#include "settings.h"

#include <vector>

namespace emuboard {

// Where a fault counts its events.
enum class FaultEvent { open, slave, transfer };

// Counts one event of its kind; true when the fault of the settings is
// `kind` and this event falls inside its window.
bool fault_active(Fault kind, FaultEvent event);

// Creates the chip (at the first open of the bus), as the power-up state.
void power_up_chip();

// One bus transaction: the messages in order, each to its own address, with
// a repeated START between them. 0 or the errno the kernel would give.
int transfer(std::vector<Message> &msgs);

} // namespace emuboard
