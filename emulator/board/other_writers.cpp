#include "other_writers.h"

#include "board.h"
#include "board_time.h"
#include "kernel_rtc.h"
#include "transcript.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <string_view>
#include <vector>

namespace emuboard::other_writers {

namespace {

namespace reg = ds3231;
using board_time::kNsPerS;

// kernel/time/ntp.c: SYNC_PERIOD_NS, the eleven minutes between two writes
// of the system time to the RTC while NTP keeps the clock synchronized.
constexpr std::int64_t kSyncPeriodNs = 660 * kNsPerS;

// drivers/rtc/class.c, rtc_allocate_device(): the RTC's set_offset_nsec
// defaults to NSEC_PER_SEC / 2, and rtc-ds1307 keeps the default.
// drivers/rtc/systohc.c, rtc_set_ntp_time(): the write is made when the
// system time's tv_nsec is the one "such that (now +
// set_offset_nsec).tv_nsec == 0", and it writes the seconds of now +
// set_offset_nsec: the next second's time, half a second before it begins.
// (Kernels from 5.11 on default to NSEC_PER_SEC + 10 ms and write
// now + set_offset_nsec - 1 s: the board follows the half-second rule.)
constexpr std::int64_t kSetOffsetNs = kNsPerS / 2;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

enum class Who { kernel, other };

struct Due {
    std::int64_t at = 0; // the board's monotonic instant
    Who who = Who::kernel;
    std::int64_t seconds = 0;              // the kernel's: the time it writes
    const ForeignWrite *foreign = nullptr; // another program's
};

// The fields of one broken-down time (struct tm, struct rtc_time) in the
// other, from the seconds to the weekday.
template <class To, class From> To broken_down(const From &f) {
    To t{};
    t.tm_sec = f.tm_sec;
    t.tm_min = f.tm_min;
    t.tm_hour = f.tm_hour;
    t.tm_mday = f.tm_mday;
    t.tm_mon = f.tm_mon;
    t.tm_year = f.tm_year;
    t.tm_wday = f.tm_wday;
    return t;
}

// The time registers' write of `seconds` since the epoch, as the driver
// writes it; empty outside the chip's years (the RTC core's ERANGE).
std::vector<std::uint8_t> time_bytes(std::int64_t seconds) {
    const auto t = static_cast<time_t>(seconds);
    tm broken{};
    if (gmtime_r(&t, &broken) == nullptr || broken.tm_year < 100 || broken.tm_year > 299)
        return {};
    return kernel_rtc::time_write(broken_down<rtc_time>(broken));
}

// What the chip shows now (as_is, brought up to date), in nanoseconds since
// the epoch.
std::int64_t chip_time_ns(const ChipState &st) {
    std::array<std::uint8_t, 7> regs{};
    std::copy_n(st.regs.begin(), regs.size(), regs.begin());
    const rtc_time r = kernel_rtc::time_of_registers(regs);
    tm broken = broken_down<tm>(r);
    return static_cast<std::int64_t>(timegm(&broken)) * kNsPerS + st.subsecond_ns;
}

// The kernel's writes in (from, to]: its timer every kSyncPeriodNs of the
// board's time since the run's start, each run while the clock is
// synchronized, writing at the system clock's next half second.
void kernel_writes(std::int64_t start, std::int64_t from, std::int64_t to, std::vector<Due> &due) {
    const std::int64_t first = std::max<std::int64_t>(1, floor_div(from - start, kSyncPeriodNs));
    for (std::int64_t k = first; start + k * kSyncPeriodNs <= to; ++k) {
        const std::int64_t timer = start + k * kSyncPeriodNs;
        if (!board_time::synced_at(timer))
            continue; // sync_hw_clock: nothing while !ntp_synced()
        const std::int64_t sys = board_time::realtime_of_mono(timer);
        const std::int64_t delay = ((kSetOffsetNs - sys) % kNsPerS + kNsPerS) % kNsPerS;
        const std::int64_t at = timer + delay;
        if (at > from && at <= to)
            due.push_back(
                {at, Who::kernel, floor_div(sys + delay + kSetOffsetNs, kNsPerS), nullptr});
    }
}

std::vector<std::uint8_t> foreign_bytes(const ForeignWrite &w, Ds3231Model &chip) {
    switch (w.target) {
    case ForeignWrite::Target::aging:
        return {reg::REG_AGING, static_cast<std::uint8_t>(static_cast<int>(w.value))};
    case ForeignWrite::Target::control:
        return {reg::REG_CONTROL, static_cast<std::uint8_t>(static_cast<int>(w.value))};
    case ForeignWrite::Target::time:
        break;
    }
    // The chip's time then, moved, cut to its second (the write starts the
    // chip's second afresh).
    const std::int64_t moved = chip_time_ns(chip.as_is()) + std::llround(w.value * 1e9);
    return time_bytes(floor_div(moved, kNsPerS));
}

} // namespace

void apply_due(Ds3231Model &chip) {
    const auto &s = settings();
    if ((!s.kernel_driver && s.foreign_writes.empty()) || s.no_chip)
        return;
    const std::int64_t from = chip.as_is().at_ns;
    const std::int64_t to = Ds3231Model::monotonic_now();
    if (to <= from)
        return;
    const std::int64_t start = from - board_time::since_start(from); // the run's start
    std::vector<Due> due;
    if (s.kernel_driver)
        kernel_writes(start, from, to, due);
    for (const auto &w : s.foreign_writes) {
        const std::int64_t at = start + w.at_ns;
        if (at > from && at <= to)
            due.push_back({at, Who::other, 0, &w});
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Due &a, const Due &b) { return a.at < b.at; });
    for (const Due &d : due) {
        chip.advance_to(d.at);
        Message m;
        m.addr = reg::BUS_ADDRESS;
        m.data = d.who == Who::kernel ? time_bytes(d.seconds) : foreign_bytes(*d.foreign, chip);
        if (m.data.empty())
            continue;
        chip.write_at(d.at, m.data);
        const Message msgs[] = {m};
        log_transaction(msgs, 1, 0, board_time::true_real_of_mono(d.at),
                        d.who == Who::kernel ? "K " : "O ");
    }
}

} // namespace emuboard::other_writers
