// The chip's other writers, as on a real board: the kernel's eleven-minute
// mode (with --kernel-driver, while the board's clock is synchronized) and
// the writes of another program (--foreign-write). The board runs in its
// programs' processes, not as a daemon: the writes are applied lazily, each
// time a process of the run loads the chip, every write whose instant has
// passed since the chip was last brought up to date, at that instant, in
// order; the chip's time runs on from there. Each shows in the transcript
// as a transaction of its own, stamped at its instant, after `K ` (the
// kernel's) or `O ` (another program's).
#pragma once

#include "../model/ds3231_model.h"

namespace emuboard::other_writers {

// Applies the writes due between the chip's last instant and now.
void apply_due(Ds3231Model &chip);

} // namespace emuboard::other_writers
