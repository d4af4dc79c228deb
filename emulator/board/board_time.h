// The board's own time. With --time-scale X (or a system clock of its own:
// --system-drift-ppm, a --clock-sync schedule, --sync-error-us) every clock
// a program on the board reads, and every wait, runs on one time line:
//
//   true time    T = start + X * (host's monotonic clock - its value at the start)
//   MONOTONIC, BOOTTIME (and their coarse, raw and alarm kinds): T on their
//                own origins, as the host's were at the start
//   REALTIME     the board's system clock: T, off by what its drift, the sync
//                state and the sets made on the board give it
//
// The start (the launcher's EMUBOARD_EPOCH) is the same for every process of
// the run, so all of them see the same board time; a set of the system clock
// is kept in the run's directory (`.clock`), so every process sees it too.
// The chip counts on the board's monotonic clock and its state file keeps
// true time. Without those settings the board's time is the host's and
// nothing here changes a clock.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace emuboard::board_time {

inline constexpr std::int64_t kNsPerS = 1'000'000'000;

// Whether the board's time differs from the host's (the settings above).
bool active();

// The host's own clock `id`, past the preload (nanoseconds).
std::int64_t host_ns(clockid_t id);

// The run's start on the host's clocks, as EMUBOARD_EPOCH holds it.
struct Epoch {
    std::int64_t mono = 0, real = 0, boot = 0;
};
// The start for a new run: now, or later on the realtime clock when a
// chip's state file already holds a later true time (`not_before`, 0:
// none), so that the board's time never runs back across runs.
Epoch new_epoch(std::int64_t not_before);
std::string_view epoch_variable(); // "EMUBOARD_EPOCH"
void format_epoch(const Epoch &e, char (&out)[96]);
std::optional<Epoch> parse_epoch(std::string_view text);

// Whether the board measures clock `id` (else: the host's, untouched, as
// for CPU-time clocks).
bool board_clock(clockid_t id);

// The board's clock `id` now (board_clock(id)).
std::int64_t now_ns(clockid_t id);
// The board's system clock at its monotonic instant `mono` (one reading of
// the host's clock, so that the two clocks agree to the nanosecond).
std::int64_t realtime_of_mono(std::int64_t mono);
// Whether the kernel takes the board's system clock as synchronized (the
// NTP status without STA_UNSYNC) at the board's monotonic instant `mono`:
// synced or leap-insert in the --clock-sync schedule then; never with host.
bool synced_at(std::int64_t mono);
// Board nanoseconds from the run's start to the board's monotonic instant
// `mono`.
std::int64_t since_start(std::int64_t mono);
// The board's true time now on the realtime origin (no drift, no sets):
// what the chip's state file and the transcript keep.
std::int64_t true_real_ns();
// The board's true time (as true_real_ns) at its monotonic instant `mono`.
std::int64_t true_real_of_mono(std::int64_t mono);
// The board's monotonic instant of the host's realtime instant `host_real`
// (a file's modification time).
std::int64_t mono_of_host_real(std::int64_t host_real);

// The host's monotonic instant at which the board's clock `id` reaches
// `board` (for the realtime clock an estimate at its current rate, to be
// checked when it is reached).
std::int64_t host_mono_when(clockid_t id, std::int64_t board);
// Host nanoseconds of a board duration (rounded up, at least 1 for a
// positive one), and board nanoseconds of a host duration.
std::int64_t host_duration(std::int64_t board);
std::int64_t board_duration(std::int64_t host);

// Waits (on the host, past the preload, signals ignored) until the
// board's monotonic clock reaches `board_mono`.
void wait_until_mono(std::int64_t board_mono);

// Sets of the board's system clock, seen by every process of the run.
void set_realtime(std::int64_t board_ns);
void shift_realtime(std::int64_t delta_ns);

// What adjtimex reports of the board's system clock now.
struct Discipline {
    bool synced = false;        // STA_UNSYNC clear, TIME_OK
    bool host = false;          // the sync state is the host's (--clock-sync host)
    std::int64_t offset_ns = 0; // the remaining correction (true time - the clock)
    double freq_ppm = 0;        // the frequency correction in effect
    std::int64_t maxerror_us = 0, esterror_us = 0;
};
Discipline discipline();

} // namespace emuboard::board_time
