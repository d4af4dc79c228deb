// The chip handle's waits: absolute instants on CLOCK_MONOTONIC, and a sleep
// until one of them that a caller's descriptor can cut short. Internal to
// the chip library (the scripted-bus tests put a clock of their own in its
// place), not installed.
#pragma once

#include <cstdint>

namespace ds3231_wait {

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t now_ns();

// Sleeps until the CLOCK_MONOTONIC instant `until_ns` (at once when it has
// passed). With cancel_fd >= 0 the sleep ends early when that descriptor is
// readable (or hung up): -EINTR. 0 when the instant was reached; -EBADF when
// cancel_fd is not open. Signals do not end the sleep: it resumes towards
// the same instant.
int sleep_until(std::int64_t until_ns, int cancel_fd);

} // namespace ds3231_wait
