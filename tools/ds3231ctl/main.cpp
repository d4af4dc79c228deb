// ds3231ctl: keeps the system's time with a DS3231 on I2C, and reaches the
// chip's alarms, outputs, aging offset and temperature. `ds3231ctl --help`
// lists the commands; exit status 0 done, 1 the device, the bus or the chip
// failed, 2 bad usage or bad input (nothing sent), 3 the chip's time is not
// valid.
#include "alarm_schedule.h"
#include "clock_device.h"
#include "clock_time.h"
#include "command_line.h"
#include "failure_text.h"
#include "json_writer.h"

#include "ds3231_chip.h"

#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#ifndef DS3231CTL_VERSION
#define DS3231CTL_VERSION "0"
#endif

namespace {

using namespace ds3231ctl;

enum Exit { exit_done = 0, exit_failed = 1, exit_usage = 2, exit_invalid_time = 3 };

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kEarlyWakeNs = 3 * kNsPerMs; // watched, not slept
constexpr double kPpmPerAgingStep = 0.1;

const char *const kLostPowerText =
    "the chip's time is not valid: its oscillator stopped (it lost power, or was never set). "
    "Set the system time from the network, then run: ds3231ctl systohc";

// Writes results: a line of text, or one JSON object, on standard output;
// errors on standard error, or as {"error", "errno"} on standard output.
class Output {
public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }
    JsonWriter &object() { return object_; }
    void text(const std::string &line) const {
        if (!json_)
            std::fputs(line.c_str(), stdout);
    }
    // Prints the JSON object (when --json) and gives `code` back.
    int done(int code) {
        if (json_) {
            const std::string_view j = object_.finish();
            std::fwrite(j.data(), 1, j.size(), stdout);
        }
        return code;
    }
    int error(const std::string &message, int err, int code) const {
        if (json_) {
            JsonWriter j;
            j.string("error", message);
            j.integer("errno", err);
            const std::string_view t = j.finish();
            std::fwrite(t.data(), 1, t.size(), stdout);
        } else {
            std::fprintf(stderr, "ds3231ctl: %s\n", message.c_str());
        }
        return code;
    }
    // A note beside a result (standard error, in both modes).
    static void note(const std::string &message) {
        std::fprintf(stderr, "ds3231ctl: %s\n", message.c_str());
    }

private:
    bool json_;
    JsonWriter object_;
};

std::string time_text(std::int64_t seconds, Zone zone) {
    std::array<char, kTimeTextSize> t{};
    (void)format_time(seconds, zone, t.data(), t.size());
    return t.data();
}

std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
std::string printf_text(const char *format, ...) {
    std::array<char, 512> buf{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    return buf.data();
}

// The failure's message and exit status 1.
int fail(Output &out, const ClockDevice &device, Stage stage, int err, const char *doing) {
    std::array<char, 700> text{};
    (void)describe_failure(stage, err < 0 ? -err : err, device.context(doing), text.data(),
                           text.size());
    return out.error(text.data(), err < 0 ? -err : err, exit_failed);
}

const char *via(const ClockDevice &d) { return d.via_rtc() ? "rtc" : "i2c"; }

// find_second_edge's failure: a chip whose seconds stand still, or the read's.
int edge_failure(Output &out, const ClockDevice &d, int err) {
    if (err == -ETIME)
        return out.error("the chip's seconds do not advance: is its oscillator running "
                         "(ds3231ctl status)?",
                         ETIME, exit_failed);
    return fail(out, d, d.via_rtc() ? Stage::rtc : Stage::transfer, err, "reading the time");
}

// Until the system clock reads `ns`: a sleep to shortly before it, then
// watching the clock, so that a late wake-up on a busy system does not
// delay what follows.
void wait_until_realtime(std::int64_t ns) {
    const std::int64_t wake = ns - kEarlyWakeNs;
    const timespec ts{static_cast<time_t>(wake / kNsPerS), static_cast<long>(wake % kNsPerS)};
    for (std::int64_t now = realtime_ns(); now < ns; now = realtime_ns()) {
        // Asleep until shortly before; again after EINTR or a clock set back.
        if (now < wake)
            (void)clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
    }
}

void sleep_ns(std::int64_t ns) {
    const timespec ts{static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)};
    (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// ---- Time ------------------------------------------------------------------

int cmd_show(const Options &o, ClockDevice &d, Output &out) {
    bool lost = false;
    if (const int err = d.lost_power(lost); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the status");
    std::int64_t t = 0;
    const int err = d.read_time(t);
    if (err < 0 && !(lost && d.via_rtc()))
        return fail(out, d, d.via_rtc() ? Stage::rtc : Stage::transfer, err, "reading the time");
    if (err < 0) // the kernel's driver refuses to read a time that is not valid
        return out.error(kLostPowerText, EINVAL, exit_invalid_time);
    out.text(time_text(t, o.zone) + "\n");
    out.object().string("time", time_text(t, o.zone));
    out.object().boolean("lost_power", lost);
    out.object().string("via", via(d));
    if (lost)
        Output::note(kLostPowerText);
    return out.done(lost ? exit_invalid_time : exit_done);
}

int write_and_report(const Options &o, ClockDevice &d, Output &out, std::int64_t t) {
    if (const int err = d.write_time(t); err < 0)
        return fail(out, d, d.via_rtc() ? Stage::rtc : Stage::write, err, "setting the time");
    out.text(time_text(t, o.zone) + "\n");
    out.object().string("time", time_text(t, o.zone));
    out.object().string("via", via(d));
    return out.done(exit_done);
}

int cmd_set(const Options &o, ClockDevice &d, Output &out) {
    return write_and_report(o, d, out, o.time);
}

int cmd_systohc(const Options &o, ClockDevice &d, Output &out) {
    if (o.if_synced) {
        timex tx{};
        const int state = ::adjtimex(&tx);
        const bool synced = state >= 0 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
        out.object().boolean("synchronized", synced);
        if (!synced) {
            out.text("the system clock is not synchronized (the kernel reports STA_UNSYNC): "
                     "the chip is left as it is\n");
            out.object().boolean("set", false);
            return out.done(exit_done);
        }
        out.object().boolean("set", true);
    }
    // Write at the system clock's next second boundary, so the chip's
    // second starts with the system's.
    const std::int64_t now = realtime_ns();
    const std::int64_t target = now / kNsPerS + 1;
    if (target < kEarliestTime || target > kLatestTime)
        return out.error(printf_text("the system clock reads %s, outside the years 2000-2199 "
                                     "that the chip holds: set the system time first",
                                     time_text(now / kNsPerS, Zone::utc).c_str()),
                         ERANGE, exit_failed);
    wait_until_realtime(target * kNsPerS);
    return write_and_report(o, d, out, target);
}

int cmd_hctosys(const Options &o, ClockDevice &d, Output &out) {
    bool lost = false;
    if (const int err = d.lost_power(lost); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the status");
    if (lost)
        return out.error(std::string(kLostPowerText) + " (the system clock is left as it is)",
                         EINVAL, exit_invalid_time);
    SecondEdge edge;
    if (const int err = find_second_edge(d, edge); err < 0)
        return edge_failure(out, d, err);
    // The chip's time now is its edge second plus what passed since.
    const std::int64_t set_ns = edge.seconds * kNsPerS + (monotonic_ns() - edge.monotonic_ns);
    const timespec ts{static_cast<time_t>(set_ns / kNsPerS), static_cast<long>(set_ns % kNsPerS)};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return fail(out, d, Stage::settime, errno, "setting the system clock");
    out.text(time_text(edge.seconds, o.zone) + "\n");
    out.object().string("time", time_text(edge.seconds, o.zone));
    out.object().string("via", via(d));
    return out.done(exit_done);
}

// One sample: chip minus system time at the chip's second edge, in ms, and
// the system time of the edge in seconds.
struct Sample {
    double offset_ms;
    double at_s;
};

int cmd_compare(const Options &o, ClockDevice &d, Output &out) {
    bool lost = false;
    if (const int err = d.lost_power(lost); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the status");
    if (lost)
        return out.error(kLostPowerText, EINVAL, exit_invalid_time);
    std::vector<Sample> samples;
    const std::int64_t start = monotonic_ns();
    for (int i = 0; i < o.count; ++i) {
        if (i > 0) {
            const std::int64_t due = start + i * o.interval_ms * kNsPerMs;
            const std::int64_t left = due - monotonic_ns();
            if (left > 0)
                sleep_ns(left);
        }
        SecondEdge edge;
        if (const int err = find_second_edge(d, edge); err < 0)
            return edge_failure(out, d, err);
        const double offset =
            static_cast<double>(edge.seconds * kNsPerS - edge.realtime_ns) / kNsPerMs;
        samples.push_back({offset, static_cast<double>(edge.realtime_ns) / kNsPerS});
        if (o.count > 1)
            out.text(printf_text("%+.1f ms\n", offset));
    }
    const double last = samples.back().offset_ms;
    out.object().number("offset_ms", last, 1);
    if (o.count == 1)
        out.text(printf_text("%+.1f ms\n", last));
    if (o.count > 1) {
        // Least-squares slope of the offset (ms) over time (s): ms per s is
        // a thousandth, so x1000 gives ppm.
        double mx = 0;
        double my = 0;
        for (const Sample &s : samples) {
            mx += s.at_s;
            my += s.offset_ms;
        }
        mx /= static_cast<double>(samples.size());
        my /= static_cast<double>(samples.size());
        double sxy = 0;
        double sxx = 0;
        for (const Sample &s : samples) {
            sxy += (s.at_s - mx) * (s.offset_ms - my);
            sxx += (s.at_s - mx) * (s.at_s - mx);
        }
        const double ppm = sxx > 0 ? sxy / sxx * 1000.0 : 0.0;
        out.object().number("drift_ppm", ppm, 2);
        out.object().integer("samples", o.count);
        const double span = samples.back().at_s - samples.front().at_s;
        out.text(printf_text("drift: %+.2f ppm over %.1f s (%d samples)\n", ppm, span, o.count));
        if (d.via_rtc()) {
            out.object().null("suggested_aging");
        } else {
            int8_t aging = 0;
            if (const int err = ds3231_read_aging(d.chip(), &aging); err < 0)
                return fail(out, d, Stage::transfer, err, "reading the aging offset");
            // A fast chip (drift > 0) wants a larger offset: positive slows it.
            const long suggested =
                std::clamp(std::lround(aging + ppm / kPpmPerAgingStep),
                           static_cast<long>(kAgingMin), static_cast<long>(kAgingMax));
            out.object().integer("aging", aging);
            out.object().integer("suggested_aging", suggested);
            out.text(printf_text("suggested aging offset: %ld (now %d): ds3231ctl aging %ld\n",
                                 suggested, aging, suggested));
        }
    }
    out.object().string("via", via(d));
    return out.done(exit_done);
}

// ---- Chip features -----------------------------------------------------------

int cmd_temp(const Options &o, ClockDevice &d, Output &out) {
    if (o.convert && !d.via_rtc()) {
        if (const int err = ds3231_convert_temperature(d.chip()); err < 0)
            return fail(out, d, Stage::transfer, err, "converting the temperature");
    }
    int quarters = 0;
    if (const int err = d.read_temperature(quarters); err < 0)
        return fail(out, d, d.via_rtc() ? Stage::hwmon : Stage::transfer, err,
                    "reading the temperature");
    const double c = quarters / 4.0;
    out.text(printf_text("%.2f °C\n", c));
    out.object().number("temperature", c, 2);
    out.object().string("via", via(d));
    return out.done(exit_done);
}

struct AlarmState {
    bool valid = false;
    AlarmSchedule schedule;
    bool fired = false;
    bool interrupt = false;
};

AlarmSchedule schedule_from_chip(int alarm, const ds3231_alarm &a) {
    AlarmSchedule s;
    s.alarm = alarm;
    s.day = a.day == 0 ? 1 : a.day;
    s.hour = a.hour;
    s.minute = a.minute;
    s.second = alarm == 1 ? a.second : 0;
    switch (a.mode) {
    case DS3231_ALARM_EVERY_SECOND:
        s.mode = AlarmMode::every_second;
        break;
    case DS3231_ALARM_EVERY_MINUTE:
    case DS3231_ALARM_MATCH_SECONDS:
        s.mode = AlarmMode::every_minute;
        break;
    case DS3231_ALARM_MATCH_MINUTES:
        s.mode = AlarmMode::hourly;
        break;
    case DS3231_ALARM_MATCH_HOURS:
        s.mode = AlarmMode::daily;
        break;
    case DS3231_ALARM_MATCH_DATE:
        s.mode = AlarmMode::monthly;
        break;
    default:
        s.mode = AlarmMode::weekly;
        break;
    }
    return s;
}

ds3231_alarm chip_from_schedule(const AlarmSchedule &s) {
    ds3231_alarm a{};
    const bool one = s.alarm == 1;
    switch (s.mode) {
    case AlarmMode::every_second:
        a.mode = DS3231_ALARM_EVERY_SECOND;
        break;
    case AlarmMode::every_minute:
        a.mode = one ? DS3231_ALARM_MATCH_SECONDS : DS3231_ALARM_EVERY_MINUTE;
        a.second = one ? static_cast<uint8_t>(s.second) : 0;
        break;
    case AlarmMode::hourly:
    case AlarmMode::daily:
    case AlarmMode::weekly:
    case AlarmMode::monthly:
        a.mode = s.mode == AlarmMode::hourly   ? DS3231_ALARM_MATCH_MINUTES
                 : s.mode == AlarmMode::daily  ? DS3231_ALARM_MATCH_HOURS
                 : s.mode == AlarmMode::weekly ? DS3231_ALARM_MATCH_WEEKDAY
                                               : DS3231_ALARM_MATCH_DATE;
        a.second = one ? static_cast<uint8_t>(s.second) : 0;
        a.minute = static_cast<uint8_t>(s.minute);
        if (s.mode != AlarmMode::hourly)
            a.hour = static_cast<uint8_t>(s.hour);
        if (s.mode == AlarmMode::weekly || s.mode == AlarmMode::monthly)
            a.day = static_cast<uint8_t>(s.day);
        break;
    }
    return a;
}

int read_alarm_state(ClockDevice &d, int alarm, AlarmState &st, Output &out, int &code) {
    ds3231_alarm a{};
    const int err = ds3231_read_alarm(d.chip(), alarm, &a);
    if (err < 0 && err != -EBADMSG) {
        code = fail(out, d, Stage::transfer, err, "reading the alarm");
        return err;
    }
    st.valid = err == 0;
    if (st.valid)
        st.schedule = schedule_from_chip(alarm, a);
    uint8_t status = 0;
    uint8_t control = 0;
    int e = ds3231_read_status(d.chip(), &status);
    if (e == 0)
        e = ds3231_read_control(d.chip(), &control);
    if (e < 0) {
        code = fail(out, d, Stage::transfer, e, "reading the status");
        return e;
    }
    st.fired = (status & (alarm == 1 ? DS3231_STATUS_A1F : DS3231_STATUS_A2F)) != 0;
    st.interrupt = (control & (alarm == 1 ? DS3231_CONTROL_A1IE : DS3231_CONTROL_A2IE)) != 0 &&
                   (control & DS3231_CONTROL_INTCN) != 0;
    return 0;
}

std::string schedule_text(const AlarmState &st) {
    if (!st.valid)
        return "";
    std::array<char, kAlarmTextSize> t{};
    (void)format_alarm_schedule(st.schedule, t.data(), t.size());
    return t.data();
}

void put_alarm(Output &out, int alarm, const AlarmState &st) {
    out.object().begin_object(alarm == 1 ? "alarm1" : "alarm2");
    out.object().boolean("fired", st.fired);
    out.object().boolean("interrupt", st.interrupt);
    if (st.valid)
        out.object().string("spec", schedule_text(st));
    else
        out.object().null("spec");
    out.object().end_object();
    out.text(printf_text("alarm %d: %s, interrupt %s, %s\n", alarm,
                         st.valid ? schedule_text(st).c_str() : "(registers hold no valid alarm)",
                         st.interrupt ? "on" : "off", st.fired ? "fired" : "not fired"));
}

// Alarm `which`, or both for 0, into the output; exit_done, or the
// failure's exit status.
int put_alarms(ClockDevice &d, Output &out, int which) {
    for (int alarm = 1; alarm <= 2; ++alarm) {
        if (which != 0 && which != alarm)
            continue;
        AlarmState st;
        int code = 0;
        if (read_alarm_state(d, alarm, st, out, code) < 0)
            return code;
        put_alarm(out, alarm, st);
    }
    return exit_done;
}

int show_alarms(ClockDevice &d, Output &out, int which) {
    if (const int code = put_alarms(d, out, which); code != exit_done)
        return code;
    return out.done(exit_done);
}

int cmd_alarm(const Options &o, ClockDevice &d, Output &out) {
    int err = 0;
    const char *doing = "changing the alarm";
    switch (o.command) {
    case Command::alarm_show:
        return show_alarms(d, out, o.alarm);
    case Command::alarm_set: {
        const ds3231_alarm a = chip_from_schedule(o.schedule);
        err = ds3231_set_alarm(d.chip(), o.alarm, &a);
        // A flag left from the old setting would make a wait return at once.
        if (err == 0)
            err = ds3231_clear_alarm(d.chip(), o.alarm);
        if (err == 0 && o.interrupt)
            err = ds3231_enable_alarm(d.chip(), o.alarm, 1);
        doing = "setting the alarm";
        break;
    }
    case Command::alarm_clear:
        err = ds3231_clear_alarm(d.chip(), o.alarm);
        doing = "clearing the alarm flag";
        break;
    case Command::alarm_disable:
        err = ds3231_enable_alarm(d.chip(), o.alarm, 0);
        doing = "turning the alarm interrupt off";
        break;
    default:
        break;
    }
    if (err < 0)
        return fail(out, d, Stage::write, err, doing);
    return show_alarms(d, out, o.alarm);
}

// Sleeps until the alarm is due by the chip's clock, then confirms its flag.
// Far from it, half the time left (as fast as the chip has been seen to
// run) at a time; within two chip seconds, a tenth of a second.
int cmd_alarm_wait(const Options &o, ClockDevice &d, Output &out) {
    AlarmState st;
    int code = 0;
    if (read_alarm_state(d, o.alarm, st, out, code) < 0)
        return code;
    if (!st.valid)
        return out.error(printf_text("alarm %d holds no valid setting: ds3231ctl alarm set %d "
                                     "SPEC",
                                     o.alarm, o.alarm),
                         EINVAL, exit_failed);
    const std::int64_t start = monotonic_ns();
    const std::int64_t deadline = o.timeout_ms >= 0 ? start + o.timeout_ms * kNsPerMs : -1;
    std::int64_t first_chip = -1;
    for (;;) {
        ds3231_datetime dt{};
        if (const int err = ds3231_read_time(d.chip(), &dt); err < 0)
            return fail(out, d, Stage::transfer, err, "reading the time");
        int fired = 0;
        if (const int err = ds3231_alarm_fired(d.chip(), o.alarm, &fired); err < 0)
            return fail(out, d, Stage::transfer, err, "reading the alarm flag");
        if (fired != 0) {
            if (const int err = ds3231_clear_alarm(d.chip(), o.alarm); err < 0)
                return fail(out, d, Stage::write, err, "clearing the alarm flag");
            out.text(printf_text("alarm %d fired: %s\n", o.alarm, schedule_text(st).c_str()));
            out.object().integer("alarm", o.alarm);
            out.object().boolean("fired", true);
            out.object().string("spec", schedule_text(st));
            return out.done(exit_done);
        }
        const std::int64_t now = monotonic_ns();
        if (deadline >= 0 && now >= deadline)
            return out.error(printf_text("alarm %d did not fire within %lld.%03lld s", o.alarm,
                                         static_cast<long long>(o.timeout_ms / 1000),
                                         static_cast<long long>(o.timeout_ms % 1000)),
                             ETIMEDOUT, exit_failed);
        const CivilTime c = civil_from_chip(dt);
        const std::int64_t chip_now = seconds_from_civil(c);
        if (first_chip < 0)
            first_chip = chip_now;
        const std::int64_t left = seconds_to_alarm(st.schedule, c);
        if (left == 0)
            return out.error(printf_text("alarm %d never matches the chip's calendar", o.alarm),
                             EINVAL, exit_failed);
        // The chip's rate, at most: chip seconds seen (plus the one that
        // may be under way) over real seconds; 1 before a second passed.
        const double real_s = static_cast<double>(now - start) / kNsPerS;
        const double rate =
            real_s >= 1.0 ? std::max(1.0, static_cast<double>(chip_now - first_chip + 1) / real_s)
                          : 1.0;
        double pause_s = left > 2 ? static_cast<double>(left) / 2.0 / rate : 0.1 / rate;
        if (real_s < 1.0)
            pause_s = std::min(pause_s, 1.0); // first learn how fast the chip runs
        std::int64_t pause = static_cast<std::int64_t>(pause_s * kNsPerS);
        pause = std::max<std::int64_t>(pause, 10 * kNsPerMs);
        if (deadline >= 0)
            pause = std::min(pause, deadline - now);
        sleep_ns(pause);
    }
}

int cmd_status(const Options &, ClockDevice &d, Output &out) {
    uint8_t status = 0;
    uint8_t control = 0;
    int8_t aging = 0;
    int16_t quarters = 0;
    int err = ds3231_read_status(d.chip(), &status);
    if (err == 0)
        err = ds3231_read_control(d.chip(), &control);
    if (err == 0)
        err = ds3231_read_aging(d.chip(), &aging);
    if (err == 0)
        err = ds3231_read_temperature(d.chip(), &quarters);
    if (err < 0)
        return fail(out, d, Stage::transfer, err, "reading the status");
    const bool lost = (status & DS3231_STATUS_OSF) != 0;
    const bool busy = (status & DS3231_STATUS_BSY) != 0;
    const bool out32 = (status & DS3231_STATUS_EN32KHZ) != 0;
    const bool intcn = (control & DS3231_CONTROL_INTCN) != 0;
    const bool bbsqw = (control & DS3231_CONTROL_BBSQW) != 0;
    const unsigned rate = control & DS3231_RATE_MASK;
    const SquareWave wave = intcn                        ? SquareWave::off
                            : rate == DS3231_RATE_1HZ    ? SquareWave::hz1
                            : rate == DS3231_RATE_1024HZ ? SquareWave::hz1024
                            : rate == DS3231_RATE_4096HZ ? SquareWave::hz4096
                                                         : SquareWave::hz8192;
    const std::string wave_name(square_wave_name(wave));
    JsonWriter &j = out.object();
    j.boolean("lost_power", lost);
    j.boolean("busy", busy);
    j.boolean("output_32khz", out32);
    j.boolean("intcn", intcn);
    j.string("square_wave", wave_name);
    j.boolean("battery_square_wave", bbsqw);
    j.integer("aging", aging);
    j.number("temperature", quarters / 4.0, 2);
    const auto yes = [](bool b) { return b ? "yes" : "no"; };
    out.text(printf_text("lost power (OSF):      %s\n", yes(lost)));
    out.text(printf_text("busy (BSY):            %s\n", yes(busy)));
    out.text(printf_text("32 kHz output:         %s\n", out32 ? "on" : "off"));
    out.text(printf_text("INTCN:                 %d\n", intcn ? 1 : 0));
    out.text(printf_text("square wave:           %s\n", wave_name.c_str()));
    out.text(printf_text("square wave on battery: %s\n", yes(bbsqw)));
    out.text(printf_text("aging offset:          %d\n", aging));
    out.text(printf_text("temperature:           %.2f °C\n", quarters / 4.0));
    if (const int code = put_alarms(d, out, 0); code != exit_done)
        return code;
    if (lost)
        Output::note(kLostPowerText);
    return out.done(exit_done);
}

int cmd_aging(const Options &o, ClockDevice &d, Output &out) {
    if (o.aging_given) {
        if (const int err = ds3231_set_aging(d.chip(), o.aging); err < 0)
            return fail(out, d, Stage::write, err, "setting the aging offset");
    }
    int8_t aging = 0;
    if (const int err = ds3231_read_aging(d.chip(), &aging); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the aging offset");
    out.text(printf_text("%d\n", aging));
    out.object().integer("aging", aging);
    return out.done(exit_done);
}

int cmd_sqw(const Options &o, ClockDevice &d, Output &out) {
    uint8_t rate = DS3231_RATE_1HZ;
    switch (o.square_wave) {
    case SquareWave::off:
    case SquareWave::hz1:
        break;
    case SquareWave::hz1024:
        rate = DS3231_RATE_1024HZ;
        break;
    case SquareWave::hz4096:
        rate = DS3231_RATE_4096HZ;
        break;
    case SquareWave::hz8192:
        rate = DS3231_RATE_8192HZ;
        break;
    }
    // One control write: off gives the pin back to the alarms (INTCN) and
    // leaves no square wave for the battery either.
    const bool off = o.square_wave == SquareWave::off;
    const uint8_t mask =
        DS3231_CONTROL_INTCN | DS3231_CONTROL_BBSQW | (off ? 0U : DS3231_RATE_MASK);
    const uint8_t value =
        off ? DS3231_CONTROL_INTCN
            : static_cast<uint8_t>(rate | (o.battery ? DS3231_CONTROL_BBSQW : 0U));
    if (const int err = ds3231_update_control(d.chip(), mask, value); err < 0)
        return fail(out, d, Stage::write, err, "setting the square wave");
    uint8_t control = 0;
    if (const int err = ds3231_read_control(d.chip(), &control); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the control register");
    const std::string name(square_wave_name(o.square_wave));
    out.text(name + ((control & DS3231_CONTROL_BBSQW) != 0 ? " (on battery too)\n" : "\n"));
    out.object().string("square_wave", name);
    out.object().boolean("battery_square_wave", (control & DS3231_CONTROL_BBSQW) != 0);
    if (!off && (control & (DS3231_CONTROL_A1IE | DS3231_CONTROL_A2IE)) != 0)
        Output::note("the alarms do not drive INT/SQW while the square wave runs (ds3231ctl sqw "
                     "off gives the pin back)");
    return out.done(exit_done);
}

int cmd_32khz(const Options &o, ClockDevice &d, Output &out) {
    if (const int err = ds3231_update_status(d.chip(), DS3231_STATUS_EN32KHZ,
                                             o.on ? DS3231_STATUS_EN32KHZ : 0U);
        err < 0)
        return fail(out, d, Stage::write, err, "setting the 32 kHz output");
    out.text(o.on ? "on\n" : "off\n");
    out.object().boolean("output_32khz", o.on);
    return out.done(exit_done);
}

// Commands that the kernel's RTC device can serve.
bool rtc_capable(Command c) {
    return c == Command::show || c == Command::set || c == Command::systohc ||
           c == Command::hctosys || c == Command::compare || c == Command::temp;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    const ParseResult parsed = parse_command_line(argc, argv, std::getenv("DS3231CTL_DEVICE"),
                                                  std::getenv("DS3231CTL_ADDRESS"), o);
    bool json = false;
    for (int i = 1; i < argc; ++i)
        json = json || std::strcmp(argv[i], "--json") == 0;
    Output out(json);
    if (!parsed.ok)
        return out.error(parsed.message.data(), EINVAL, exit_usage);
    if (o.command == Command::help) {
        std::fputs(usage_text(), stdout);
        return exit_done;
    }
    if (o.command == Command::version) {
        std::printf("ds3231ctl %s\n", DS3231CTL_VERSION);
        return exit_done;
    }

    std::array<char, 256> device{};
    if (device_path(o, device.data(), device.size()) == 0)
        return out.error("the device path is too long", ENAMETOOLONG, exit_usage);
    ClockDevice d;
    Failure f;
    if (!d.open(device.data(), o.address, o.force, rtc_capable(o.command), f)) {
        if (f.stage == Stage::select && f.err == EBUSY && !rtc_capable(o.command)) {
            std::array<char, 700> text{};
            (void)describe_failure(f.stage, f.err, d.context(), text.data(), text.size());
            return out.error(std::string(text.data()) +
                                 " This command needs the chip itself; the kernel's RTC "
                                 "device serves show, set, systohc, hctosys, compare and temp.",
                             EBUSY, exit_failed);
        }
        return fail(out, d, f.stage, f.err, f.doing);
    }
    if (d.via_rtc())
        Output::note(printf_text("the kernel driver %s holds address 0x%02x: going through %s",
                                 d.driver()[0] != '\0' ? d.driver() : "(unknown)", o.address,
                                 d.rtc_path()));

    switch (o.command) {
    case Command::show:
        return cmd_show(o, d, out);
    case Command::set:
        return cmd_set(o, d, out);
    case Command::systohc:
        return cmd_systohc(o, d, out);
    case Command::hctosys:
        return cmd_hctosys(o, d, out);
    case Command::compare:
        return cmd_compare(o, d, out);
    case Command::status:
        return cmd_status(o, d, out);
    case Command::temp:
        return cmd_temp(o, d, out);
    case Command::alarm_wait:
        return cmd_alarm_wait(o, d, out);
    case Command::alarm_show:
    case Command::alarm_set:
    case Command::alarm_clear:
    case Command::alarm_disable:
        return cmd_alarm(o, d, out);
    case Command::aging:
        return cmd_aging(o, d, out);
    case Command::sqw:
        return cmd_sqw(o, d, out);
    case Command::output_32khz:
        return cmd_32khz(o, d, out);
    case Command::help:
    case Command::version:
        break;
    }
    return exit_done;
}
