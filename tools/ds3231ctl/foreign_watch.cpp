/*
 * Compares the chip at each edge with what was last seen or written, and reports a difference as
 * another program's write. start records the registers as the baseline, so it comes before the
 * first check. check then tests the edge against the previous one and the registers against the
 * baseline. A register difference becomes the new baseline, so one write is told once. The
 * command's own writes are announced through time_written and aging_written, or they can count as
 * foreign.
 */
#include "foreign_watch.h"

#include "drift.h"
#include "output.h"

#include "ds3231_chip.h"

#include <array>
#include <cmath>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
// The control register's bit that the chip clears itself.
constexpr std::uint8_t kVolatileControl = DS3231_CONTROL_CONV;

// One transfer covers all three registers, which follow each other from the control register on.
// An aging byte of 0xFE gives 254 - 256 = -2.
int read_watched(ClockDevice &d, std::uint8_t &control, std::uint8_t &status, int &aging) {
    std::array<std::uint8_t, 3> regs{}; // control, status, aging
    const int err = ds3231_read_registers(d.chip(), DS3231_REG_CONTROL, regs.data(),
                                          static_cast<std::uint8_t>(regs.size()));
    control = regs[0];
    status = regs[1];
    // The register holds a two's complement number.
    aging = regs[2] < 0x80 ? regs[2] : regs[2] - 0x100;
    return err;
}

} // namespace

int ForeignWatch::start(ClockDevice &d) {
    const int err = read_watched(d, control_, status_, aging_);
    return err < 0 ? err : 0;
}

// Both checks run even when the first finds a step, so the remembered edge and registers stay
// current. A failed read outranks a step in the result.
int ForeignWatch::check(ClockDevice &d, const SecondEdge &e) {
    const bool stepped = check_step(e);
    const int written = check_registers(d);
    return written < 0 ? written : static_cast<int>(stepped || written == 1);
}

int ForeignWatch::check_registers(ClockDevice &d) {
    std::uint8_t control = 0;
    int aging = 0;
    if (const int err = read_watched(d, control, status_, aging); err < 0)
        return err;
    bool foreign = false;
    if (aging != aging_) {
        tell(printf_text("the aging offset is %d, not the %d it was", aging, aging_));
        aging_ = aging;
        settled_ns_ = monotonic_ns() + static_cast<std::int64_t>(kCompensationPeriodS) * kNsPerS;
        foreign = true;
    }
    if ((control & ~kVolatileControl) != (control_ & ~kVolatileControl)) {
        tell(printf_text("the control register is 0x%02x, not the 0x%02x it was", control,
                         control_));
        control_ = control;
        foreign = true;
    }
    return foreign ? 1 : 0;
}

void ForeignWatch::aging_written(int aging, std::int64_t settled_ns) {
    aging_ = aging;
    settled_ns_ = settled_ns;
}

bool ForeignWatch::check_step(const SecondEdge &e) {
    bool foreign = false;
    if (have_edge_) {
        double step_ms = 0;
        // Edges 10 s apart allow 20 + 10 = 30 ms plus half of both brackets, so a jump of one
        // second is well beyond the limit.
        if (unexplained_step(last_, e, step_ms)) {
            tell(printf_text("the chip's time stepped by %+.3f s, which its drift does not "
                             "explain",
                             step_ms / 1000));
            foreign = true;
        }
    }
    // The edge that shows a step pairs the second read after it with the
    // moment before it, either side of the write: the next starts afresh.
    last_ = e;
    have_edge_ = !foreign;
    return foreign;
}

void ForeignWatch::tell(const std::string &what) {
    ++count_;
    Output::note(std::string(who_) + ": " + what +
                 ": another program wrote the chip (one that does not take its lock); the drift "
                 "is measured afresh from here");
}

} // namespace ds3231ctl
