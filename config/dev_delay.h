// The layer's waits apart from DEV_Delay_ms (dev_delay.cpp): the held
// start-up of GPIO_Config and the waits' share of DEV_ModuleExit. Internal
// to the layer: not installed.
#pragma once

namespace devconfig {

// Sleeps until a stop is requested; returns at once when one was already.
void wait_for_stop();

// Closes the waits' descriptors if a wait opened them; a later wait opens
// them again. Async-signal-safe (close only); errno may change.
void close_wait_descriptors();

} // namespace devconfig
