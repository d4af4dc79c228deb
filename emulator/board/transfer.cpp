#include "transfer.h"

#include "board.h"
#include "board_time.h"
#include "fault_window.h"
#include "gpio_cdev.h"
#include "gpio_lines.h"
#include "other_writers.h"
#include "shared_state.h"
#include "transcript.h"

#include "../model/ds3231_model.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

namespace emuboard {

namespace {

FaultWindow open_window, slave_window, transfer_window;

FaultWindow &window_of(FaultEvent event) {
    switch (event) {
    case FaultEvent::open:
        return open_window;
    case FaultEvent::slave:
        return slave_window;
    case FaultEvent::transfer:
        break;
    }
    return transfer_window;
}

bool window_hit(FaultEvent event) {
    const auto &s = settings();
    return window_of(event).hit(s.fault_skip, s.fault_count);
}

std::mutex chip_mutex;
std::optional<Ds3231Model> chip; // created at the first bus open
thread_local bool in_transfer = false;

Ds3231Model &the_chip() {
    if (!chip)
        chip.emplace(lines::chip_settings());
    return *chip;
}

// The messages on the chip at the board's monotonic instant `at`; 0, or
// ENXIO with `shown` set to the messages up to the one nobody acknowledged.
int run_on_chip(Ds3231Model &c, std::vector<Message> &msgs, bool short_read, std::int64_t at,
                std::size_t &shown) {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        Message &m = msgs[i];
        if (m.addr != ds3231::BUS_ADDRESS || settings().no_chip) {
            shown = i + 1;
            return ENXIO; // nobody acknowledges the address
        }
        if (!m.read) {
            c.write_at(at, m.data);
        } else if (!short_read) {
            c.read_at(at, m.data);
            m.delivered = m.data.size();
        }
    }
    return 0;
}

// Loads the chip for a transaction that saves it, with the other writers'
// writes due since it was last brought up to date (other_writers.h).
bool load_for_change(SharedState &shared, Ds3231Model &c) {
    if (!shared.load(c))
        return false;
    other_writers::apply_due(c);
    return true;
}

// The host's time for the transcript line, read only when the line shows it.
std::int64_t transcript_stamp() {
    return settings().transcript_times ? board_time::true_real_ns() : 0;
}
// The same for the board's monotonic instant `mono`.
std::int64_t stamp_of_mono(std::int64_t mono) {
    return settings().transcript_times ? board_time::true_real_of_mono(mono) : 0;
}

} // namespace

bool fault_active(Fault kind, FaultEvent event) {
    return settings().fault == kind && window_hit(event);
}

void power_up_chip() {
    std::lock_guard lock(chip_mutex);
    the_chip();
}

bool interrupt_low() {
    if (in_transfer || settings().no_chip)
        return false;
    in_transfer = true;
    bool low = false;
    {
        std::lock_guard lock(chip_mutex);
        Ds3231Model &c = the_chip();
        SharedState shared;
        if (load_for_change(shared, c)) {
            low = c.output_low();
            shared.save(c);
        }
    }
    in_transfer = false;
    return low;
}

std::optional<ChipState> chip_as_is() {
    if (in_transfer || settings().no_chip)
        return std::nullopt;
    in_transfer = true;
    std::optional<ChipState> st;
    {
        std::lock_guard lock(chip_mutex);
        Ds3231Model &c = the_chip();
        SharedState shared;
        if (shared.load(c))
            st = c.as_is();
    }
    in_transfer = false;
    return st;
}

void apply_power_loss(std::int64_t seconds) {
    std::lock_guard lock(chip_mutex);
    Ds3231Model &c = the_chip();
    SharedState shared;
    if (load_for_change(shared, c)) {
        c.power_loss(seconds);
        shared.save(c);
    }
}

namespace {

// The transaction under the chip's lock, at the board's monotonic instant
// `take`: the chip and the transcript have it then, not when the board got
// round to it (a wake-up comes tens of microseconds late, a state file's
// first use takes its time).
int locked_transfer(std::vector<Message> &msgs, std::int64_t take) {
    in_transfer = true;
    std::lock_guard lock(chip_mutex);
    const Fault fault = settings().fault;
    const bool hit = (fault == Fault::xfer_eio || fault == Fault::short_read) &&
                     window_hit(FaultEvent::transfer);
    int err = 0;
    std::size_t shown = msgs.size();
    std::optional<std::int64_t> at; // the moment the chip sees the transaction
    if (hit && fault == Fault::xfer_eio) {
        err = EIO;
    } else {
        Ds3231Model &c = the_chip();
        SharedState shared;
        if (!load_for_change(shared, c)) {
            err = EIO;
        } else {
            err = run_on_chip(c, msgs, hit && fault == Fault::short_read, take, shown);
            // The chip's own instant of it: later than `take` only when the
            // chip was looked at since (a state file's first use, another
            // process), which the chip does not go back before.
            at = stamp_of_mono(std::max(take, c.as_is().at_ns));
            shared.save(c);
        }
    }
    log_transaction(msgs, shown, err, at ? *at : transcript_stamp());
    in_transfer = false;
    return err;
}

} // namespace

namespace {

// With --bus-khz: the board's monotonic times, from the START, at which the
// chip takes the transaction and at which its last bit has passed. Each
// byte takes 9 bits (8 and the acknowledge), the address byte first; the
// chip takes a write at the arrival of its first register byte (the
// seconds restart with the seconds byte: 27 bits in), a read at its
// address (the time is latched at the START), the whole transaction there.
struct BusTimes {
    std::int64_t take = 0;
    std::int64_t end = 0;
};

BusTimes bus_times(const std::vector<Message> &msgs, std::int64_t start) {
    const std::int64_t khz = settings().bus_khz;
    const auto after = [start, khz](std::int64_t bits) { return start + bits * 1'000'000 / khz; };
    constexpr std::int64_t kByteBits = 9;
    std::int64_t bits = 0;
    for (const Message &m : msgs)
        bits += kByteBits * (1 + static_cast<std::int64_t>(m.data.size()));
    const Message &first = msgs.front();
    const std::int64_t take_bytes =
        first.read ? 1
                   : 1 + std::min<std::int64_t>(2, static_cast<std::int64_t>(first.data.size()));
    return {after(take_bytes * kByteBits), after(bits)};
}

} // namespace

std::int64_t call_moment() { return board_time::now_ns(CLOCK_MONOTONIC); }

int transfer(std::vector<Message> &msgs, std::optional<std::int64_t> called) {
    if (in_transfer)
        return EAGAIN; // a signal handler interrupting a transfer of this thread
    const std::int64_t start = called ? *called : call_moment();
    const bool timed = settings().bus_khz > 0 && !msgs.empty();
    // An instantaneous bus has the transaction at the call.
    const BusTimes when = timed ? bus_times(msgs, start) : BusTimes{start, start};
    if (timed)
        board_time::wait_until_mono(when.take);
    const int err = locked_transfer(msgs, when.take);
    if (timed)
        board_time::wait_until_mono(when.end);
    // A write of a register (more than the pointer) may move INT/SQW's
    // edges: its view follows the chip.
    if (std::any_of(msgs.begin(), msgs.end(),
                    [](const Message &m) { return !m.read && m.data.size() > 1; }))
        cdev::chip_written();
    return err;
}

} // namespace emuboard
