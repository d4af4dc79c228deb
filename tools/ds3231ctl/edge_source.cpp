#include "edge_source.h"

#include "chip_backend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace ds3231ctl {

namespace {

// These bits are all zero exactly when the pin gives the 1 Hz square wave, which the assertion
// below ties to the rate's encoding. One mask test therefore checks both the mode and the rate.
constexpr uint8_t kPinBits = DS3231_CONTROL_INTCN | DS3231_RATE_MASK;
constexpr uint8_t kAlarmEnables = DS3231_CONTROL_A1IE | DS3231_CONTROL_A2IE;
static_assert(DS3231_RATE_1HZ == 0, "INTCN = 0 and RS2 = RS1 = 0 give 1 Hz");
constexpr const char *kConsumer = "ds3231ctl";

constexpr std::int64_t kNsPerS = 1000000000;
// The register path's window: at least this margin either side of the
// edge due, and how far off the phase may be: half the bracket of the
// latest edge taken finely, and per second since, the chip's rate against
// the monotonic clock as known: up to 20 ppm until fine edges
// kRateSpanS apart measure it, then that measurement's error and 2 ppm of
// wander. The wake-ups' lateness counts as twice its mean (which gives
// each an eighth) or its latest high (fading by a quarter a window),
// whichever is more, so that a stretch of late wake-ups widens the window
// until it passes. Where the phase is known worse than kRecenterNs and
// that lateness the window's reads are a fine step apart, which places the
// edge afresh; so does the window after one the edge missed, as wide
// again, before the edge is searched for from the start.
constexpr std::int64_t kWindowFloorNs = 250000;
constexpr std::int64_t kUnknownRateNsPerS = 20000;
constexpr std::int64_t kWanderNsPerS = 2000;
constexpr std::int64_t kRecenterNs = 1000000;
constexpr std::int64_t kFineStepNs = 250000;
constexpr std::int64_t kLateWeight = 2;
constexpr std::int64_t kLateShare = 8;
constexpr std::int64_t kHighFade = 4;
// A time write reaches the chip within this before time_written is called.
constexpr std::int64_t kWrittenNs = 2000000;

// An enabled alarm counts only while INTCN routes it to the pin: A1IE with INTCN set gives true,
// A1IE with INTCN clear gives false.
constexpr bool alarm_owns_pin(uint8_t control) {
    return (control & DS3231_CONTROL_INTCN) != 0 && (control & kAlarmEnables) != 0;
}

// The note when an alarm interrupt keeps the line from being used.
void refuse_line(uint8_t control, const char *line) {
    // At least one enable bit must be set, since the last branch names alarm 2 without testing it.
    const bool a1 = (control & DS3231_CONTROL_A1IE) != 0;
    const bool a2 = (control & DS3231_CONTROL_A2IE) != 0;
    const char *which = a1 && a2 ? "alarms 1 and 2 have their interrupts"
                        : a1     ? "alarm 1 has its interrupt"
                                 : "alarm 2 has its interrupt";
    Output::note(printf_text("%s enabled on INT/SQW (INTCN = 1): the square wave would silence "
                             "it, so this run reads the chip's seconds from its registers "
                             "instead of the line %s",
                             which, line));
}

} // namespace

// Value initialisation leaves fd at 0, a valid descriptor, and the destructor releases lines_ even
// when no line was requested. -1 marks it as holding nothing.
EdgeSource::EdgeSource() { lines_.fd = -1; }

// The session ends before the line it was started with is released. The result of close() is
// dropped here, so a caller that wants to report it calls close() beforehand.
EdgeSource::~EdgeSource() {
    (void)close();
    gpio_lines_release(&lines_);
}

int EdgeSource::open(const Options &o, ClockDevice &d, Output &out, int cancel_fd) {
    backend_ = &d.backend();
    cancel_fd_ = cancel_fd;
    windowed_ = o.command == Command::keep || o.command == Command::refclock;
    if (o.sqw_line == nullptr)
        return exit_done;
    std::snprintf(line_name_.data(), line_name_.size(), "%s", o.sqw_line);
    ds3231_chip *chip = d.chip();
    if (chip == nullptr) {
        if (const int code = open_forced(o, d, out, chip); code != exit_done || chip == nullptr)
            return code;
    }
    return open_line(d, out, chip);
}

// Beside a kernel driver: the control register read through the forced
// address, never written. `chip` stays null when the register path is to
// serve (an alarm owns the pin, a note given).
int EdgeSource::open_forced(const Options &o, ClockDevice &d, Output &out, ds3231_chip *&chip) {
    std::array<char, 256> device{};
    if (device_path(o, device.data(), device.size()) == 0)
        return out.error("the device path is too long", ENAMETOOLONG, exit_usage);
    forced_ = std::make_unique<ChipBackend>();
    Stage stage = Stage::open;
    if (const int err = forced_->open(device.data(), o.address, true, stage); err < 0)
        return fail(out, d, stage, err, "reading the control register beside the kernel driver");
    uint8_t control = 0;
    if (const int err = ds3231_read_control(forced_->chip(), &control); err < 0)
        return fail(out, d, Stage::transfer, err,
                    "reading the control register beside the kernel driver");
    // This test comes before the one on kPinBits because an alarm-owned pin has INTCN set and
    // would fail that one too, turning a fallback with a note into an error.
    if (alarm_owns_pin(control)) {
        refuse_line(control, line_name_.data());
        return exit_done;
    }
    if ((control & kPinBits) != 0)
        return out.error(
            printf_text("the kernel driver %s holds the chip, so ds3231ctl only reads its "
                        "control register (0x%02x): INT/SQW does not give the 1 Hz square wave "
                        "that --sqw-line %s needs. Switch it once with 'ds3231ctl --force sqw "
                        "1hz', or unbind the driver, or leave --sqw-line out",
                        d.driver()[0] != '\0' ? d.driver() : "(unknown)", control,
                        line_name_.data()),
            EBUSY, exit_failed);
    // The pointer stays valid because forced_ is a member: the session started in open_line() goes
    // on using the chip after this function returns.
    chip = forced_->chip();
    return exit_done;
}

int EdgeSource::open_line(ClockDevice &d, Output &out, ds3231_chip *chip) {
    const int err = ds3231_sqw_line_open(line_name_.data(), kConsumer, &lines_, line_taken_.data(),
                                         line_taken_.size());
    if (err < 0) {
        const std::string name = line_name_.data();
        // The resolved line is added only when it tells more than the user's own text: "SQW" found
        // at gpiochip0:17 gives "SQW (gpiochip0:17)", while the same text given directly isn't
        // repeated.
        const std::string taken = line_taken_[0] != '\0' && name != line_taken_.data()
                                      ? std::string(" (") + line_taken_.data() + ")"
                                      : std::string();
        switch (-err) {
        case ENOENT:
            return out.error("no GPIO line " + name +
                                 ": give CHIP:OFFSET such as gpiochip0:17, or a line's name "
                                 "(gpioinfo lists them)",
                             ENOENT, exit_failed);
        case EBUSY:
            return out.error("the GPIO line " + name + taken +
                                 " is busy: another program holds it (gpioinfo shows which)",
                             EBUSY, exit_failed);
        case DS3231_SQW_AMBIGUOUS:
            return out.error("the GPIO line name " + name + " is ambiguous: lines " +
                                 line_taken_.data() + " carry it; give CHIP:OFFSET",
                             DS3231_SQW_AMBIGUOUS, exit_failed);
        default:
            return out.error("cannot request the GPIO line " + name + taken + ": " +
                                 std::strerror(-err),
                             -err, exit_failed);
        }
    }
    // Set before the start so that close(), after a start that failed midway, does call
    // ds3231_sqw_stop() instead of returning early.
    session_started_ = true;
    const int started = ds3231_sqw_start(&sqw_, chip, &lines_, cancel_fd_);
    if (started == -DS3231_SQW_ALARM_OWNS_PIN) {
        session_started_ = false; // nothing was written
        // The run goes on through the registers, so the GPIO line isn't kept from other programs
        // meanwhile.
        gpio_lines_release(&lines_);
        refuse_line(sqw_.found_control, line_name_.data());
        return exit_done;
    }
    if (started < 0) {
        (void)close(); // a failed write may have reached the chip
        return fail(out, d, Stage::transfer, started, "switching INT/SQW to the 1 Hz square wave",
                    Written::square_wave);
    }
    // Set only after a successful start, so every earlier return leaves next() on the register
    // path.
    line_open_ = true;
    return exit_done;
}

std::int64_t EdgeSource::PhaseLock::span_s() const { return fine_seconds - first_seconds; }

std::int64_t EdgeSource::PhaseLock::due_ns(std::int64_t second) const {
    const double period = span_s() >= kRateSpanS ? static_cast<double>(fine_ns - first_ns) /
                                                       static_cast<double>(span_s())
                                                 : static_cast<double>(kNsPerS);
    return fine_ns + std::llround(static_cast<double>(second - fine_seconds) * period);
}

std::int64_t EdgeSource::PhaseLock::uncertain_ns(std::int64_t second) const {
    const std::int64_t slack = span_s() >= kRateSpanS
                                   ? (fine_half_ns + first_half_ns) / span_s() + kWanderNsPerS
                                   : kUnknownRateNsPerS;
    const std::int64_t ahead = second - fine_seconds;
    return fine_half_ns + (ahead < 0 ? -ahead : ahead) * slack;
}

int EdgeSource::next_registers(SecondEdge &edge) {
    if (!windowed_)
        return backend_->second_edge(edge, cancel_fd_);
    for (int tries = 0; lock_.locked && tries < 2; ++tries) {
        const std::int64_t margin = in_window(edge);
        if (margin <= 0)
            return static_cast<int>(margin);
        // Missed: the next window reads finely, as wide again.
        lock_.fine_half_ns = std::max(lock_.fine_half_ns, margin) + kRecenterNs;
    }
    lock_.locked = false; // found afresh
    const int err = backend_->second_edge(edge, cancel_fd_);
    if (err == 0) {
        const std::int64_t half = edge.bracket_ns / 2 + 1;
        lock_ = {true, edge.monotonic_ns, edge.seconds,      half, edge.monotonic_ns, edge.seconds,
                 half, lock_.late_ns,     lock_.late_high_ns};
    }
    return err;
}

// One edge in the window where it is due: 0, a negative errno, or the
// window's margin (positive) when the edge did not fall in it. Two reads,
// or fine reads from the first when the phase is known worse than
// kRecenterNs and the wake-ups' lateness.
std::int64_t EdgeSource::in_window(SecondEdge &edge) {
    const std::int64_t now = monotonic_ns();
    const std::int64_t late = std::max(kLateWeight * lock_.late_ns, lock_.late_high_ns);
    const auto margin_of = [this, late](std::int64_t second) {
        return kWindowFloorNs + late + lock_.uncertain_ns(second);
    };
    // The first edge whose window opens from now on.
    std::int64_t second =
        lock_.fine_seconds + std::max<std::int64_t>(1, (now - lock_.fine_ns) / kNsPerS);
    while (lock_.due_ns(second) - margin_of(second) < now)
        ++second;
    const std::int64_t due = lock_.due_ns(second);
    const std::int64_t margin = margin_of(second);
    // Fine reads place the edge no better than the wake-ups' lateness.
    const bool fine = lock_.uncertain_ns(second) > kRecenterNs + late;
    if (pause_or_cancel(due - margin - now, cancel_fd_))
        return -EINTR;
    std::int64_t before = monotonic_ns();
    const std::int64_t woke_late = before - (due - margin);
    lock_.late_ns += (woke_late - lock_.late_ns) / kLateShare;
    lock_.late_high_ns = std::max(woke_late, lock_.late_high_ns - lock_.late_high_ns / kHighFade);
    std::int64_t seconds = 0;
    if (const int err = backend_->read_time(seconds); err < 0)
        return err;
    if (seconds != second - 1)
        return margin;
    std::int64_t at = 0;
    std::int64_t after = 0;
    for (;;) {
        const std::int64_t rest = fine ? kFineStepNs : due + margin - monotonic_ns();
        if (rest > 0 && pause_or_cancel(rest, cancel_fd_))
            return -EINTR;
        at = monotonic_ns();
        if (const int err = backend_->read_time(seconds); err < 0)
            return err;
        after = monotonic_ns();
        if (seconds == second)
            break;
        if (!fine || seconds != second - 1 || at > due + margin)
            return margin;
        before = at;
    }
    edge.seconds = seconds;
    edge.monotonic_ns = before + (at - before) / 2;
    edge.realtime_ns = edge.monotonic_ns + realtime_minus_monotonic_ns();
    edge.bracket_ns = after - before;
    if (fine) {
        lock_.fine_ns = edge.monotonic_ns;
        lock_.fine_seconds = seconds;
        lock_.fine_half_ns = (at - before) / 2 + 1;
    }
    return 0;
}

int EdgeSource::next(SecondEdge &edge) {
    if (!line_open_)
        return next_registers(edge);
    ds3231_sqw_edge e{};
    if (const int err = ds3231_sqw_wait(&sqw_, kEdgeTimeoutMs, &e); err < 0)
        return err;
    edge.seconds = seconds_from_civil(civil_from_chip(e.time));
    edge.realtime_ns = static_cast<std::int64_t>(e.realtime_ns);
    edge.monotonic_ns = edge.realtime_ns - realtime_minus_monotonic_ns();
    edge.bracket_ns = 0; // the kernel's stamp
    return 0;
}

void EdgeSource::time_written(std::int64_t seconds) {
    // The chip's second restarted at the write, just before this: the next
    // edge is due a second after it, placed afresh by fine reads.
    if (lock_.locked) {
        const std::int64_t half = kWrittenNs / 2;
        const std::int64_t at = monotonic_ns() - half;
        lock_ = {true, at, seconds, half, at, seconds, half, lock_.late_ns, lock_.late_high_ns};
    }
    const ds3231_datetime written = chip_from_seconds(seconds);
    if (line_open_)
        (void)ds3231_sqw_time_written(&sqw_, &written);
}

int EdgeSource::failure(Output &out, ClockDevice &d, int err) const {
    // Only a timeout on the line points to the wiring. The same errno from the register path goes
    // to edge_failure() with the rest.
    if (line_open_ && err == -ETIMEDOUT)
        return out.error(printf_text("no falling edge on the GPIO line %s within %.1f s of "
                                     "switching INT/SQW to 1 Hz: the pin is not wired to that "
                                     "line, or lacks its pull-up",
                                     line_name_.data(), kEdgeTimeoutMs / 1000.0),
                         ETIMEDOUT, exit_failed);
    return edge_failure(out, d, err);
}

int EdgeSource::close() {
    if (!session_started_)
        return 0;
    const int err = ds3231_sqw_stop(&sqw_);
    // The flag survives a failed stop, so another call tries again; after a success, further calls
    // return 0 without touching the chip.
    if (err == 0)
        session_started_ = false;
    return err;
}

int EdgeSource::close_failure(Output &out, ClockDevice &d, int err) const {
    // Stage::write is the stage for which describe_failure() adds an aftermath sentence, and
    // Written::square_wave picks which one.
    return fail(out, d, Stage::write, err, "putting the control register back",
                Written::square_wave);
}

} // namespace ds3231ctl
