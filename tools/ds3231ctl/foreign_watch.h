// Other writers of the chip (programs that do not take its lock), as the
// commands that measure it over time notice them: a step of the chip's
// time against the monotonic clock between two edges that no drift
// explains, and an aging offset or control register value the command did
// not write. The registers are read after every edge, the status between
// them, in one transaction. Each writer found is one line on standard
// error, counted; the caller restarts its measurement from there.
#pragma once

#include "clock_device.h"
#include "time_backend.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace ds3231ctl {

// What a failed read of the registers watched was doing.
inline constexpr const char *kWatchReading = "reading the control register and aging offset";

// A step of the chip's time against the monotonic clock between two edges
// beyond this, plus kMaxSlewPpm of the time between them (the kernel's
// slewing of the clocks, the chip's drift) and the edges' own uncertainty,
// is another program's write.
inline constexpr double kForeignStepMs = 20;
inline constexpr double kMaxSlewPpm = 1000;

// Whether the chip's time stepped between edges `before` and `after` by
// more than that explains; `step_ms` is the step seen. Each edge's moment
// is the middle of its bracket, off by half of it at most (a read
// preempted on a loaded machine widens it).
inline bool unexplained_step(const SecondEdge &before, const SecondEdge &after, double &step_ms) {
    constexpr double kNsPerMsD = 1e6;
    const double dt_ms = static_cast<double>(after.monotonic_ns - before.monotonic_ns) / kNsPerMsD;
    step_ms = static_cast<double>(after.seconds - before.seconds) * 1000 - dt_ms;
    const double edges_ms =
        static_cast<double>(before.bracket_ns + after.bracket_ns) / 2 / kNsPerMsD;
    return std::abs(step_ms) > kForeignStepMs + kMaxSlewPpm * 1e-6 * dt_ms + edges_ms;
}

class ForeignWatch {
public:
    // `who` begins each line it says ("keep", "drift", "calibrate").
    explicit ForeignWatch(const char *who) : who_(who) {}

    // The values the chip holds now are the command's own: 0 or -errno.
    int start(ClockDevice &d);
    // After an edge: whether another program wrote the chip since the
    // last (said on standard error, counted): 1 or 0, -errno when the read
    // failed.
    int check(ClockDevice &d, const SecondEdge &e);
    // The same for the registers alone.
    int check_registers(ClockDevice &d);

    // The command wrote the chip's time: the next edge starts afresh.
    void time_written() { have_edge_ = false; }
    // The command wrote the aging offset `aging`; it is in effect from the
    // monotonic moment `settled_ns` on (see settling).
    void aging_written(int aging, std::int64_t settled_ns);
    // Whether an edge at `e` comes before an aging offset written took
    // effect: the chip takes a new offset over at a conversion, so one
    // another program wrote counts from one compensation period after it
    // was noticed, when a conversion has come.
    bool settling(const SecondEdge &e) const { return e.monotonic_ns < settled_ns_; }

    std::uint64_t count() const { return count_; }
    // The registers as last read.
    int aging() const { return aging_; }
    std::uint8_t status() const { return status_; }

private:
    bool check_step(const SecondEdge &e);
    void tell(const std::string &what);

    const char *who_;
    std::uint8_t control_ = 0;
    std::uint8_t status_ = 0;
    int aging_ = 0;
    SecondEdge last_;
    bool have_edge_ = false;
    std::uint64_t count_ = 0;
    std::int64_t settled_ns_ = 0;
};

} // namespace ds3231ctl
