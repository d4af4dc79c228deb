// The system clock as a program on the board sees it. Setting it
// (clock_settime, settimeofday, stime, adjtimex and clock_adjtime with a
// change) leaves the host's clock alone: the request goes into the
// transcript with the host's time of the call, and the call succeeds.
// --allow-settime passes the requests on to the system. What adjtimex
// reports about synchronization follows --clock-sync.
#pragma once

#include <cstdint>

namespace emuboard::system_clock {

// The C library's names for the calls; the *64 ones are the 64-bit time
// entry points of 32-bit targets.
enum class Call {
    clock_settime,
    settimeofday,
    stime,
    adjtimex,
    clock_adjtime,
};

// The sync state adjtimex reports (--clock-sync); leap_insert: synced, with
// a leap second announced for the end of the UTC day.
enum class Sync { host, synced, unsynced, leap_insert };

// A change of the sync state at `at_ns` of the board's time since the
// run's start (a --clock-sync schedule).
struct SyncChange {
    std::int64_t at_ns = 0;
    Sync state = Sync::synced;
    bool operator==(const SyncChange &) const = default;
};

// A request to set the clock to `seconds`.`nanoseconds` (since the epoch),
// or to move it by that much when `relative`. Returns true when it was
// recorded (the caller then reports success), false when the settings
// pass it on to the system.
bool record_set(Call call, std::int64_t seconds, std::int64_t nanoseconds, bool relative);

// An adjtimex-style request that changes something other than the time
// (`modes` as the call gave them). True when recorded, false when passed on.
bool record_adjust(Call call, unsigned modes);

// The result of an adjtimex-style call and its status word, as --clock-sync
// wants them reported.
int reported_state(int state, int &status);

} // namespace emuboard::system_clock
