// The per-run GPIO directory the launcher makes: removed when the process
// that owns it ends.
#pragma once

namespace emuboard {

// Removes the per-run directory when this process is its owner.
void remove_rundir();

} // namespace emuboard
