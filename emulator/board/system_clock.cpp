/*
 * Turns requests to set or adjust the clock into transcript lines, and rewrites what an
 * adjtimex-style call reports about synchronization. Both recorders first check the settings: with
 * setting allowed they log nothing and return false, so that the caller passes the request on.
 * Otherwise they write one line that starts with C and ends in the host's time. reported_state
 * keeps nothing between calls and works on the state and status word of a call already made.
 */
#include "system_clock.h"

#include "board.h"
#include "board_time.h"
#include "transcript.h"

#include <sys/timex.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

namespace emuboard::system_clock {

namespace {

const char *call_name(Call call) {
    switch (call) {
    case Call::clock_settime:
        return "clock_settime";
    case Call::settimeofday:
        return "settimeofday";
    case Call::stime:
        return "stime";
    case Call::adjtimex:
        return "adjtimex";
    case Call::clock_adjtime:
        return "clock_adjtime";
    }
    return "?";
}

// " @SECONDS.NANOSECONDS" of the host's clock now.
std::string host_stamp() {
    const std::int64_t now = board_time::true_real_ns();
    char text[40];
    std::snprintf(text, sizeof text, " @%" PRId64 ".%09" PRId64, now / 1000000000,
                  now % 1000000000);
    return text;
}

} // namespace

bool record_set(Call call, std::int64_t seconds, std::int64_t nanoseconds, bool relative) {
    if (settings().allow_settime)
        return false;
    // A negative offset of -1.25 s comes as -2 s + 750000000 ns.
    std::int64_t total = seconds * 1000000000 + nanoseconds;
    // The sign is printed apart because the whole seconds of a total between -1 s and 0 are 0 and
    // carry none: -1 s + 750000000 ns is -250000000 and comes out as -0.250000000.
    const char *sign = relative ? (total < 0 ? "-" : "+") : "";
    if (total < 0)
        total = -total;
    char text[96];
    std::snprintf(text, sizeof text, "C %s %s%" PRId64 ".%09" PRId64, call_name(call), sign,
                  total / 1000000000, total % 1000000000);
    log_line(text + host_stamp() + "\n");
    return true;
}

bool record_adjust(Call call, unsigned modes) {
    if (settings().allow_settime)
        return false;
    char text[64];
    std::snprintf(text, sizeof text, "C %s modes 0x%x", call_name(call), modes);
    log_line(text + host_stamp() + "\n");
    return true;
}

int reported_state(int state, int &status) {
    switch (settings().clock_sync) {
    case Sync::host:
        break;
    case Sync::synced:
        status &= ~STA_UNSYNC;
        // Only TIME_ERROR is replaced, so a leap state or the -1 of a failed call stays.
        if (state == TIME_ERROR)
            state = TIME_OK;
        break;
    case Sync::unsynced:
        status |= STA_UNSYNC;
        // A negative state is a failed call and must still look like one.
        if (state >= 0)
            state = TIME_ERROR;
        break;
    case Sync::leap_insert:
        status = (status & ~(STA_UNSYNC | STA_DEL)) | STA_INS;
        if (state >= 0)
            state = TIME_INS;
        break;
    }
    return state;
}

} // namespace emuboard::system_clock
