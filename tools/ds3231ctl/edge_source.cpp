#include "edge_source.h"

#include "chip_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ds3231ctl {

namespace {

constexpr uint8_t kPinBits = DS3231_CONTROL_INTCN | DS3231_RATE_MASK;
constexpr uint8_t kAlarmEnables = DS3231_CONTROL_A1IE | DS3231_CONTROL_A2IE;
static_assert(DS3231_RATE_1HZ == 0, "INTCN = 0 and RS2 = RS1 = 0 give 1 Hz");
constexpr const char *kConsumer = "ds3231ctl";

constexpr bool alarm_owns_pin(uint8_t control) {
    return (control & DS3231_CONTROL_INTCN) != 0 && (control & kAlarmEnables) != 0;
}

// The note when an alarm interrupt keeps the line from being used.
void refuse_line(uint8_t control, const char *line) {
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

EdgeSource::EdgeSource() { lines_.fd = -1; }

EdgeSource::~EdgeSource() {
    (void)close();
    gpio_lines_release(&lines_);
}

int EdgeSource::open(const Options &o, ClockDevice &d, Output &out, int cancel_fd) {
    backend_ = &d.backend();
    cancel_fd_ = cancel_fd;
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
    chip = forced_->chip();
    return exit_done;
}

int EdgeSource::open_line(ClockDevice &d, Output &out, ds3231_chip *chip) {
    const int err = ds3231_sqw_line_open(line_name_.data(), kConsumer, &lines_, line_taken_.data(),
                                         line_taken_.size());
    if (err < 0) {
        const std::string name = line_name_.data();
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
    session_started_ = true;
    const int started = ds3231_sqw_start(&sqw_, chip, &lines_, cancel_fd_);
    if (started == -DS3231_SQW_ALARM_OWNS_PIN) {
        session_started_ = false; // nothing was written
        gpio_lines_release(&lines_);
        refuse_line(sqw_.found_control, line_name_.data());
        return exit_done;
    }
    if (started < 0) {
        (void)close(); // a failed write may have reached the chip
        return fail(out, d, Stage::transfer, started, "switching INT/SQW to the 1 Hz square wave",
                    Written::square_wave);
    }
    line_open_ = true;
    return exit_done;
}

int EdgeSource::next(SecondEdge &edge) {
    if (!line_open_)
        return backend_->second_edge(edge, cancel_fd_);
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
    const ds3231_datetime written = chip_from_seconds(seconds);
    if (line_open_)
        (void)ds3231_sqw_time_written(&sqw_, &written);
}

int EdgeSource::failure(Output &out, ClockDevice &d, int err) const {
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
    if (err == 0)
        session_started_ = false;
    return err;
}

int EdgeSource::close_failure(Output &out, ClockDevice &d, int err) const {
    return fail(out, d, Stage::write, err, "putting the control register back",
                Written::square_wave);
}

} // namespace ds3231ctl
