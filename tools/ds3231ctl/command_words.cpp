// The command and its arguments: the positional words of ds3231ctl's
// command line, checked before any device is opened.
#include "command_line_internal.h"

#include <cstdio>

namespace ds3231ctl {

namespace {

struct WaveName {
    SquareWave wave;
    std::string_view name;
};
// The one list that ties setting and word together, read both ways: square_wave_name goes from
// setting to word, the sqw branch of read_command from word to setting. The usage and error texts
// of that branch spell the words out by hand, so a new row needs those texts and the array's size
// changed with it.
constexpr std::array<WaveName, 5> kWaveNames{{
    {SquareWave::off, "off"},
    {SquareWave::hz1, "1hz"},
    {SquareWave::hz1024, "1024hz"},
    {SquareWave::hz4096, "4096hz"},
    {SquareWave::hz8192, "8192hz"},
}};

} // namespace

std::string_view square_wave_name(SquareWave w) {
    for (const WaveName &x : kWaveNames)
        if (x.wave == w)
            return x.name;
    // Reached for a value without a row in kWaveNames. The result, like the names, points at a
    // string literal, so a caller may keep it.
    return "?";
}

namespace detail {

// The first word picks a branch, which stores the command first and then checks the words after
// it, so after a failure `o` can be partly filled and only `r` tells whether it may be used. The
// set and alarm branches read o.zone, which therefore has to hold its final value before this
// call. `n` counts the command word too and must not exceed kMaxPositionals, as each pos[i] below
// `n` is read.
void read_command(const std::array<const char *, kMaxPositionals> &pos, std::size_t n, Options &o,
                  ParseResult &r) {
    // An empty command line means show. pos[0] may then be null, which is why the show branch
    // tests it before naming the form; the later branches need no such test, as they are reached
    // only with a word given.
    const char *const cmd_text = n > 0 ? pos[0] : "show";
    const std::string_view cmd(cmd_text);
    // The words after the command. Without the test, n = 0 would wrap around to a huge unsigned
    // number.
    const std::size_t args = n > 0 ? n - 1 : 0;
    // Checks the count of arguments and records the usage on a mismatch. For "aging 5", n is 2 and
    // args is 1, which lies in the [0, 1] that branch allows. Branches with nothing left to do
    // drop the result, as the failure is already in `r`.
    const auto want = [&](std::size_t lo, std::size_t hi, const char *form) {
        if (args < lo || args > hi) {
            fail(r, "usage: ds3231ctl %s", form);
            return false;
        }
        return true;
    };
    const auto alarm_number = [&](const char *text) {
        long v = 0;
        // parse_integer takes a sign, so "+1" would pass as 1; the second test refuses it. On
        // failure o.alarm keeps its value.
        if (!parse_integer(text, 1, 2, v) || text[0] == '+') {
            fail(r, "no alarm '%s': the chip has alarms 1 and 2", text);
            return false;
        }
        o.alarm = static_cast<int>(v);
        return true;
    };

    if (cmd == "show" || cmd == "systohc" || cmd == "hctosys" || cmd == "compare" ||
        cmd == "status" || cmd == "temp" || cmd == "drift" || cmd == "calibrate" ||
        cmd == "doctor") {
        // The last arm stands for temp without a comparison: a word added to the condition above
        // but not to this chain would run as temp.
        o.command = cmd == "show"        ? Command::show
                    : cmd == "systohc"   ? Command::systohc
                    : cmd == "hctosys"   ? Command::hctosys
                    : cmd == "compare"   ? Command::compare
                    : cmd == "status"    ? Command::status
                    : cmd == "drift"     ? Command::drift
                    : cmd == "calibrate" ? Command::calibrate
                    : cmd == "doctor"    ? Command::doctor
                                         : Command::temp;
        (void)want(0, 0, pos[0] == nullptr ? "show" : pos[0]);
    } else if (cmd == "set") {
        o.command = Command::set;
        if (!want(1, 1, "set TIME   (ISO 8601 such as 2026-12-22T05:41:07Z, or @SECONDS)"))
            return;
        const TimeParse t = parse_time(pos[1], o.zone);
        // A local time that fits two offsets, around a clock change. It is tested before the
        // general failure so that the message can show the typed TIME twice, once with each
        // offset, ready to be copied.
        if (!t.ok && t.offset_needed) {
            std::array<char, 8> before{};
            std::array<char, 8> after{};
            format_offset(t.offsets[0], before.data(), before.size());
            format_offset(t.offsets[1], after.data(), after.size());
            fail(r,
                 "bad TIME '%s': %s: give it with an offset, %s%s (before the change) or %s%s "
                 "(after)",
                 pos[1], t.reason, pos[1], before.data(), pos[1], after.data());
            return;
        }
        if (!t.ok) {
            fail(r, "bad TIME '%s': %s", pos[1], t.reason);
            return;
        }
        o.time = t.seconds;
    } else if (cmd == "alarm") {
        const char *const sub_text = n > 1 ? pos[1] : "";
        const std::string_view sub(sub_text);
        if (sub == "show") {
            o.command = Command::alarm_show;
            // `n` includes the words "alarm" and "show", so 3 means that a number follows. Without
            // one, o.alarm stays as the caller left it.
            if (n > 3) {
                fail(r, "usage: ds3231ctl alarm show [N]");
                return;
            }
            if (n == 3)
                (void)alarm_number(pos[2]);
        } else if (sub == "set") {
            o.command = Command::alarm_set;
            if (n < 4) {
                fail(r, "usage: ds3231ctl alarm set N SPEC [--interrupt]");
                return;
            }
            if (!alarm_number(pos[2]))
                return;
            std::array<char, 128> text{};
            std::size_t used = 0;
            // The SPEC may come as one quoted argument or as several words: they are joined with
            // single spaces into one text.
            for (std::size_t i = 3; i < n; ++i) {
                const int k = std::snprintf(text.data() + used, text.size() - used, "%s%s",
                                            i > 3 ? " " : "", pos[i]);
                // snprintf returns the length it wanted to write, so a sum that reaches the
                // buffer's size means the text was cut. 127 characters fit beside the terminating
                // zero.
                if (k < 0 || used + static_cast<std::size_t>(k) >= text.size()) {
                    fail(r, "the SPEC is too long");
                    return;
                }
                used += static_cast<std::size_t>(k);
            }
            // The last word, a time, may end in an offset (daily 07:30+01:00,
            // or Z).
            const std::string_view spec(text.data(), used);
            // With no space in the SPEC find_last_of gives npos, and npos + 1 wraps to 0: the only
            // word is then the last one.
            const std::size_t last = spec.find_last_of(' ') + 1;
            // A sign or Z counts as an offset only in a last word that starts with a digit. In
            // "daily 07:30+01:00" last is 6 and zone is 11, so "daily 07:30" goes to the
            // schedule's parser and "+01:00" to parse_offset.
            const std::size_t zone = last < used && spec[last] >= '0' && spec[last] <= '9'
                                         ? spec.find_first_of("+-Zz", last)
                                         : std::string_view::npos;
            const bool offset_given = zone != std::string_view::npos;
            int offset = 0;
            if (offset_given) {
                if (const char *problem = parse_offset(spec.substr(zone), offset);
                    problem != nullptr) {
                    fail(r, "bad SPEC for alarm %d: %s", o.alarm, problem);
                    return;
                }
            }
            AlarmParse a =
                parse_alarm_schedule(o.alarm, spec.substr(0, offset_given ? zone : used));
            // The shift to the offset can fail as well, so a.ok is judged once, after both steps.
            if (a.ok && offset_given)
                a = alarm_at_offset(a.schedule, offset);
            if (!a.ok) {
                fail(r, "bad SPEC for alarm %d: %s", o.alarm, a.reason);
                return;
            }
            o.schedule = a.schedule;
            // An offset written in the SPEC outweighs the zone option: the schedule is then no
            // longer in local time.
            o.schedule_local = o.zone == Zone::local && !offset_given;
        } else if (sub == "clear" || sub == "disable" || sub == "wait") {
            o.command = sub == "clear"     ? Command::alarm_clear
                        : sub == "disable" ? Command::alarm_disable
                                           : Command::alarm_wait;
            if (n != 3) {
                fail(r, "usage: ds3231ctl alarm %s N", pos[1]);
                return;
            }
            (void)alarm_number(pos[2]);
        } else {
            fail(r, "usage: ds3231ctl alarm show|set|clear|disable|wait N ...");
        }
    } else if (cmd == "aging") {
        o.command = Command::aging;
        if (!want(0, 1, "aging [N]   (N from -128 to 127)"))
            return;
        if (n == 2) {
            long v = 0;
            if (!parse_integer(pos[1], kAgingMin, kAgingMax, v)) {
                fail(r, "bad aging offset '%s': a whole number from -128 to 127", pos[1]);
                return;
            }
            // Tells "aging 0", which gives a value, from a bare "aging", which gives none.
            o.aging_given = true;
            o.aging = static_cast<int>(v);
        }
    } else if (cmd == "sqw") {
        o.command = Command::sqw;
        if (!want(1, 1, "sqw off|1hz|1024hz|4096hz|8192hz [--battery]"))
            return;
        const WaveName *w = nullptr;
        for (const WaveName &x : kWaveNames)
            if (x.name == pos[1])
                w = &x;
        if (w == nullptr) {
            fail(r, "bad square wave '%s': off, 1hz, 1024hz, 4096hz or 8192hz", pos[1]);
            return;
        }
        o.square_wave = w->wave;
    } else if (cmd == "32khz") {
        o.command = Command::output_32khz;
        if (!want(1, 1, "32khz on|off"))
            return;
        const std::string_view v = pos[1];
        if (v != "on" && v != "off") {
            fail(r, "bad 32khz setting '%s': on or off", pos[1]);
            return;
        }
        o.on = v == "on";
    } else if (cmd == "keep") {
        o.command = Command::keep;
        (void)want(0, 0,
                   "keep [--max-offset-ms MS] [--metrics-output FILE [--metrics-interval S]] "
                   "[--trim-rest S | --no-trim]");
    } else if (cmd == "refclock" || cmd == "metrics") {
        o.command = cmd == "refclock" ? Command::refclock : Command::metrics;
        (void)want(0, 0,
                   cmd == "refclock" ? "refclock --socket PATH [--interval S]"
                                     : "metrics [--output FILE]");
    } else {
        fail(r, "unknown command '%s' (ds3231ctl --help lists them)", pos[0]);
    }
}

} // namespace detail

} // namespace ds3231ctl
