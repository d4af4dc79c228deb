// The alarm commands: alarm show, set, clear, disable and wait, and the
// conversions between the alarm SPECs and the chip's alarm registers.
#include "alarm_schedule.h"
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace ds3231ctl {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;

// The wait is relative and its result is dropped, so a signal can end it early; the loop in
// cmd_alarm_wait bears that, since it reads the chip again after each sleep. 1500000000 ns splits
// into 1 s and 500000000 ns.
void sleep_ns(std::int64_t ns) {
    const timespec ts{static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)};
    (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

// One alarm as read from the chip. schedule means something only while valid is true; fired and
// interrupt are filled in either way.
struct AlarmState {
    bool valid = false;
    AlarmSchedule schedule;
    bool fired = false;
    bool interrupt = false;
};

// Inverse of chip_from_schedule. Fields the mode does not use are carried over too, so the mode
// decides which of them count.
AlarmSchedule schedule_from_chip(int alarm, const ds3231_alarm &a) {
    AlarmSchedule s;
    s.alarm = alarm;
    // Days and dates on the chip count from 1, so a 0 from a mode that matches no day is raised to
    // 1.
    s.day = a.day == 0 ? 1 : a.day;
    s.hour = a.hour;
    s.minute = a.minute;
    // Alarm 2 has no seconds register and matches at second 0.
    s.second = alarm == 1 ? a.second : 0;
    switch (a.mode) {
    case DS3231_ALARM_EVERY_SECOND:
        s.mode = AlarmMode::every_second;
        break;
    case DS3231_ALARM_EVERY_MINUTE:
    // Two chip modes share one schedule mode: alarm 2 fires each minute at second 0, alarm 1 when
    // its seconds match. chip_from_schedule uses the alarm number to tell them apart again.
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
    // Takes the weekday match, and also whatever mode value the cases above do not name.
    default:
        s.mode = AlarmMode::weekly;
        break;
    }
    return s;
}

// Fields the mode does not match on stay 0. Daily 07:30:15 on alarm 1 gives the hour match with
// second 15, minute 30, hour 7 and day 0; on alarm 2 the second becomes 0.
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

// Returns 0 or a negative error. On an error the failure has already been reported and code holds
// the exit code, so callers just return it; on success code is left untouched.
int read_alarm_state(ClockDevice &d, int alarm, AlarmState &st, Output &out, int &code) {
    ds3231_alarm a{};
    const int err = ds3231_read_alarm(d.chip(), alarm, &a);
    // -EBADMSG means the registers were read but hold no valid alarm. That is a state to show, not
    // a failure, so it goes on with valid false and still reads the flags.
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
    // The alarm's own enable bit is not enough: with INTCN clear the pin carries the square wave
    // instead of alarm interrupts.
    st.interrupt = (control & (alarm == 1 ? DS3231_CONTROL_A1IE : DS3231_CONTROL_A2IE)) != 0 &&
                   (control & DS3231_CONTROL_INTCN) != 0;
    return 0;
}

std::string spec_text(const AlarmSchedule &s) {
    std::array<char, kAlarmTextSize> t{};
    (void)format_alarm_schedule(s, t.data(), t.size());
    return t.data();
}

std::string offset_text(int offset) {
    std::array<char, 8> t{};
    format_offset(offset, t.data(), t.size());
    return t.data();
}

std::string schedule_text(const AlarmState &st) { return st.valid ? spec_text(st.schedule) : ""; }

// Adds the alarm to both the JSON record and the text. Invalid registers give a null spec rather
// than an empty string.
void put_alarm(Output &out, int alarm, const AlarmState &st) {
    JsonRecord j;
    j.boolean("fired", st.fired);
    j.boolean("interrupt", st.interrupt);
    if (st.valid)
        j.string("spec", schedule_text(st));
    else
        j.null("spec");
    out.object().object(alarm == 1 ? "alarm1" : "alarm2", j);
    out.text(printf_text("alarm %d: %s, interrupt %s, %s\n", alarm,
                         st.valid ? schedule_text(st).c_str() : "(registers hold no valid alarm)",
                         st.interrupt ? "on" : "off", st.fired ? "fired" : "not fired"));
}

// --local: the SPEC's local wall time in the chip's time (UTC), by the
// local offset at its next match after the chip's present time. A time the
// clocks skip or pass twice there is refused unless both sides agree (an
// hourly alarm's minute). exit_done, or the code of what was reported.
int schedule_in_chip_time(const Options &o, ClockDevice &d, Output &out, AlarmSchedule &utc) {
    // utc holds the unconverted local schedule until the last step, so it may be used only when
    // exit_done is returned. The two modes below name no hour or minute to shift and pass through
    // as they are.
    utc = o.schedule;
    if (o.schedule.mode == AlarmMode::every_second || o.schedule.mode == AlarmMode::every_minute)
        return exit_done;
    ds3231_datetime dt{};
    if (const int err = ds3231_read_time(d.chip(), &dt); err < 0)
        return fail(out, d, Stage::transfer, err, "reading the time");
    const std::int64_t now = seconds_from_civil(civil_from_chip(dt));
    // Wall time is kept as seconds too, shifted by the offset. With the chip at 10:00 UTC and an
    // offset of 7200, wall_now stands for 12:00; a daily 07:30 is then 70200 s ahead, on the next
    // day.
    const std::int64_t wall_now = now + local_offset(now);
    const std::int64_t ahead = seconds_to_alarm(o.schedule, civil_from_seconds(wall_now));
    if (ahead == 0)
        return out.error(printf_text("alarm %d never matches the calendar", o.alarm), EINVAL,
                         exit_usage);
    const std::int64_t wall = wall_now + ahead;
    const CivilTime when = civil_from_seconds(wall);
    const LocalMoments m = local_moments(when);
    std::array<int, 2> offsets = m.offsets; // none or two moments: both sides
    // An offset is wall time minus the moment it falls on. If 02:30 falls on both 00:30 and 01:30
    // UTC, the offsets are 7200 and 3600. With one moment both entries are equal, so the
    // comparison below passes.
    if (m.count >= 1)
        offsets = {static_cast<int>(wall - m.seconds[0]),
                   static_cast<int>(wall - m.seconds[m.count - 1])};
    const AlarmParse first = alarm_at_offset(o.schedule, offsets[0]);
    const AlarmParse second = alarm_at_offset(o.schedule, offsets[1]);
    const std::string spec = spec_text(o.schedule);
    if (!first.ok || !second.ok)
        return out.error(printf_text("bad SPEC for alarm %d: %s", o.alarm,
                                     first.ok ? second.reason : first.reason),
                         EINVAL, exit_usage);
    // With offsets 7200 and 3600, daily 02:30 becomes 00:30 or 01:30 and is refused, while hourly
    // at minute 30 stays at minute 30 both times and is accepted.
    if (!(first.schedule == second.schedule))
        return out.error(
            printf_text("alarm %d: %s in local time comes next on %04d-%02d-%02d, where the "
                        "local time %s (the clocks %s): give the time with an offset, %s%s or "
                        "%s%s",
                        o.alarm, spec.c_str(), when.year, when.month, when.day,
                        m.count == 0 ? "does not exist" : "occurs twice",
                        m.count == 0 ? "skip it" : "go back over it", spec.c_str(),
                        offset_text(offsets[0]).c_str(), spec.c_str(),
                        offset_text(offsets[1]).c_str()),
            EINVAL, exit_usage);
    utc = first.schedule;
    Output::note(printf_text("alarm %d: %s in local time (%s) is %s in the chip's time (UTC); "
                             "it stays there when the local offset changes",
                             o.alarm, spec.c_str(), offset_text(offsets[0]).c_str(),
                             spec_text(utc).c_str()));
    return exit_done;
}

// put_alarms leaves the output open for more fields; this finishes it.
int show_alarms(ClockDevice &d, Output &out, int which) {
    if (const int code = put_alarms(d, out, which); code != exit_done)
        return code;
    return out.done(exit_done);
}

} // namespace

// which is 1 or 2 for a single alarm, 0 for both. If reading alarm 2 fails, alarm 1 has already
// been added to out.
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

int cmd_alarm_show(const Options &o, ClockDevice &d, Output &out) {
    return show_alarms(d, out, o.alarm);
}

int cmd_alarm_change(const Options &o, ClockDevice &d, Output &out) {
    int err = 0;
    const char *doing = "changing the alarm";
    // written names the part of the chip the current write touches. It is moved on before each
    // further write, so that a failure is reported against the step that failed.
    Written written = Written::alarm;
    switch (o.command) {
    case Command::alarm_set: {
        AlarmSchedule schedule = o.schedule;
        // Runs before any write, so a refused SPEC leaves the alarm as it was. The error has been
        // reported by then.
        if (o.schedule_local)
            if (const int code = schedule_in_chip_time(o, d, out, schedule); code != exit_done)
                return code;
        const ds3231_alarm a = chip_from_schedule(schedule);
        doing = "setting the alarm";
        err = ds3231_set_alarm(d.chip(), o.alarm, &a);
        // A flag left from the old setting would make a wait return at once.
        if (err == 0) {
            written = Written::alarm_flag;
            err = ds3231_clear_alarm(d.chip(), o.alarm);
        }
        // Comes after the flag is cleared, because a set flag together with an enabled interrupt
        // drives the pin at once.
        if (err == 0 && o.interrupt) {
            written = Written::alarm_interrupt;
            err = ds3231_enable_alarm(d.chip(), o.alarm, 1);
        }
        break;
    }
    case Command::alarm_clear:
        written = Written::alarm_flag;
        err = ds3231_clear_alarm(d.chip(), o.alarm);
        doing = "clearing the alarm flag";
        break;
    case Command::alarm_disable:
        written = Written::alarm_interrupt;
        err = ds3231_enable_alarm(d.chip(), o.alarm, 0);
        doing = "turning the alarm interrupt off";
        break;
    default:
        break;
    }
    if (err < 0)
        return fail(out, d, Stage::write, err, doing, written);
    // Reads the chip again, so the output shows what the registers hold and not what was asked
    // for.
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
    // -1 stands for no time limit. A timeout of 0 puts the deadline at start, which gives one look
    // at the flag and then the timeout error.
    const std::int64_t deadline = o.timeout_ms >= 0 ? start + o.timeout_ms * kNsPerMs : -1;
    std::int64_t first_chip = -1;
    for (;;) {
        ds3231_datetime dt{};
        if (const int err = ds3231_read_time(d.chip(), &dt); err < 0)
            return fail(out, d, Stage::transfer, err, "reading the time");
        // The flag must be read after the time. Were it read first, an alarm firing between the
        // two reads would go unseen while left already counted to the next match, perhaps a day
        // away.
        int fired = 0;
        if (const int err = ds3231_alarm_fired(d.chip(), o.alarm, &fired); err < 0)
            return fail(out, d, Stage::transfer, err, "reading the alarm flag");
        if (fired != 0) {
            // Cleared before success is reported, so that the next wait does not end on this same
            // firing.
            if (const int err = ds3231_clear_alarm(d.chip(), o.alarm); err < 0)
                return fail(out, d, Stage::write, err, "clearing the alarm flag",
                            Written::alarm_flag);
            out.text(printf_text("alarm %d fired: %s\n", o.alarm, schedule_text(st).c_str()));
            out.object().integer("alarm", o.alarm);
            out.object().boolean("fired", true);
            out.object().string("spec", schedule_text(st));
            return out.done(exit_done);
        }
        const std::int64_t now = monotonic_ns();
        // Checked after the flag, so an alarm that has fired by the deadline still counts as
        // success.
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
        // If the chip moved 600 s in 10 real seconds, the rate is 601 / 10 = 60.1. Rating it too
        // fast only shortens the sleep, whereas too slow could sleep past the match.
        const double rate =
            real_s >= 1.0 ? std::max(1.0, static_cast<double>(chip_now - first_chip + 1) / real_s)
                          : 1.0;
        // With 3600 s left at rate 60.1 this sleeps about 30 s; at rate 1, 1800 s. Each pass
        // halves what remains, so errors in the rate shrink along with it.
        double pause_s = left > 2 ? static_cast<double>(left) / 2.0 / rate : 0.1 / rate;
        if (real_s < 1.0)
            pause_s = std::min(pause_s, 1.0); // first learn how fast the chip runs
        std::int64_t pause = static_cast<std::int64_t>(pause_s * kNsPerS);
        // Keeps a fast chip from turning the loop into a busy one: 0.1 / 60.1 s is under 2 ms and
        // is raised to 10 ms.
        pause = std::max<std::int64_t>(pause, 10 * kNsPerMs);
        // Applied after the minimum, so the last sleep may be shorter than 10 ms. The difference
        // is above 0, as a passed deadline has already returned.
        if (deadline >= 0)
            pause = std::min(pause, deadline - now);
        sleep_ns(pause);
    }
}

} // namespace ds3231ctl
