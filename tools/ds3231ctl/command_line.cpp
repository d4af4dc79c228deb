#include "command_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ds3231ctl {

namespace {

constexpr int kMinAddress = 0x03; // 7-bit addresses that are not reserved
constexpr int kMaxAddress = 0x77;
constexpr int kMaxBus = 9999;
constexpr std::size_t kMaxPositionals = 8;

struct WaveName {
    SquareWave wave;
    std::string_view name;
};
constexpr std::array<WaveName, 5> kWaveNames{{
    {SquareWave::off, "off"},
    {SquareWave::hz1, "1hz"},
    {SquareWave::hz1024, "1024hz"},
    {SquareWave::hz4096, "4096hz"},
    {SquareWave::hz8192, "8192hz"},
}};

// Options that belong to one command.
enum CommandOption : unsigned {
    opt_if_synced = 1U << 0,
    opt_count = 1U << 1,
    opt_interval = 1U << 2,
    opt_convert = 1U << 3,
    opt_interrupt = 1U << 4,
    opt_timeout = 1U << 5,
    opt_battery = 1U << 6,
};

struct CommandOptionName {
    CommandOption bit;
    const char *name;
    const char *command; // the command it belongs to
};
constexpr std::array<CommandOptionName, 7> kCommandOptionNames{{
    {opt_if_synced, "--if-synced", "systohc"},
    {opt_count, "--count", "compare"},
    {opt_interval, "--interval", "compare"},
    {opt_convert, "--convert", "temp"},
    {opt_interrupt, "--interrupt", "alarm set"},
    {opt_timeout, "--timeout", "alarm wait"},
    {opt_battery, "--battery", "sqw"},
}};

unsigned allowed_options(Command c) {
    switch (c) {
    case Command::systohc:
        return opt_if_synced;
    case Command::compare:
        return opt_count | opt_interval;
    case Command::temp:
        return opt_convert;
    case Command::alarm_set:
        return opt_interrupt;
    case Command::alarm_wait:
        return opt_timeout;
    case Command::sqw:
        return opt_battery;
    default:
        return 0;
    }
}

// printf-style, so the compiler checks each call's arguments against its format.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void fail(ParseResult &r, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(r.message.data(), r.message.size(), format, args);
    va_end(args);
    r.ok = false;
}

// A whole decimal number in [lo, hi].
bool parse_integer(std::string_view text, long lo, long hi, long &value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return false;
    value = v;
    return true;
}

// 0x-prefixed hexadecimal or decimal.
bool parse_address(std::string_view text, int &address) {
    long v = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        if (text.size() > 2)
            return false;
        for (const char c : text) {
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
    } else if (!parse_integer(text, 0, 255, v) || text.front() == '-' || text.front() == '+') {
        return false;
    }
    if (v < kMinAddress || v > kMaxAddress)
        return false;
    address = static_cast<int>(v);
    return true;
}

// Seconds with up to three decimals ("10", "0.5") as milliseconds, in
// [lo_ms, hi_ms].
bool parse_seconds(std::string_view text, std::int64_t lo_ms, std::int64_t hi_ms,
                   std::int64_t &ms) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if ((whole.empty() && frac.empty()) || whole.size() > 9 || frac.size() > 3)
        return false;
    if (dot != std::string_view::npos && frac.empty())
        return false;
    std::int64_t v = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    std::int64_t f = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = i < frac.size() ? frac[i] : '0';
        if (c < '0' || c > '9')
            return false;
        f = f * 10 + (c - '0');
    }
    v = v * 1000 + f;
    if (v < lo_ms || v > hi_ms)
        return false;
    ms = v;
    return true;
}

bool looks_like_number(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// DS3231CTL_DEVICE: a path, or a bus number.
bool apply_device(std::string_view value, const char *raw, Options &o) {
    long bus = 0;
    if (parse_integer(value, 0, kMaxBus, bus) && value.front() != '-' && value.front() != '+') {
        o.device = nullptr;
        o.bus = static_cast<int>(bus);
        return true;
    }
    if (value.empty())
        return false;
    o.device = raw;
    return true;
}

// The command and its arguments, from the positional words.
void read_command(const std::array<const char *, kMaxPositionals> &pos, std::size_t n, Options &o,
                  ParseResult &r) {
    r.ok = true;
    const char *const cmd_text = n > 0 ? pos[0] : "show";
    const std::string_view cmd(cmd_text);
    const std::size_t args = n > 0 ? n - 1 : 0;
    const auto want = [&](std::size_t lo, std::size_t hi, const char *form) {
        if (args < lo || args > hi) {
            fail(r, "usage: ds3231ctl %s", form);
            return false;
        }
        return true;
    };
    const auto alarm_number = [&](const char *text) {
        long v = 0;
        if (!parse_integer(text, 1, 2, v) || text[0] == '+') {
            fail(r, "no alarm '%s': the chip has alarms 1 and 2", text);
            return false;
        }
        o.alarm = static_cast<int>(v);
        return true;
    };

    if (cmd == "show" || cmd == "systohc" || cmd == "hctosys" || cmd == "compare" ||
        cmd == "status" || cmd == "temp") {
        o.command = cmd == "show"      ? Command::show
                    : cmd == "systohc" ? Command::systohc
                    : cmd == "hctosys" ? Command::hctosys
                    : cmd == "compare" ? Command::compare
                    : cmd == "status"  ? Command::status
                                       : Command::temp;
        (void)want(0, 0, pos[0] == nullptr ? "show" : pos[0]);
    } else if (cmd == "set") {
        o.command = Command::set;
        if (!want(1, 1, "set TIME   (ISO 8601 such as 2026-12-22T05:41:07Z, or @SECONDS)"))
            return;
        const TimeParse t = parse_time(pos[1], o.zone);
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
            for (std::size_t i = 3; i < n; ++i) {
                const int k = std::snprintf(text.data() + used, text.size() - used, "%s%s",
                                            i > 3 ? " " : "", pos[i]);
                if (k < 0 || used + static_cast<std::size_t>(k) >= text.size()) {
                    fail(r, "the SPEC is too long");
                    return;
                }
                used += static_cast<std::size_t>(k);
            }
            const AlarmParse a = parse_alarm_schedule(o.alarm, std::string_view(text.data(), used));
            if (!a.ok) {
                fail(r, "bad SPEC for alarm %d: %s", o.alarm, a.reason);
                return;
            }
            o.schedule = a.schedule;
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
    } else {
        fail(r, "unknown command '%s' (ds3231ctl --help lists them)", pos[0]);
    }
}

} // namespace

std::string_view square_wave_name(SquareWave w) {
    for (const WaveName &x : kWaveNames)
        if (x.wave == w)
            return x.name;
    return "?";
}

ParseResult parse_command_line(int argc, const char *const *argv, const char *env_device,
                               const char *env_address, Options &o) {
    ParseResult r;
    o = Options{};
    if (env_device != nullptr && !apply_device(env_device, env_device, o)) {
        fail(r, "DS3231CTL_DEVICE is empty: set it to a device such as /dev/i2c-1, or unset it");
        return r;
    }
    if (env_address != nullptr && !parse_address(env_address, o.address)) {
        fail(r, "bad DS3231CTL_ADDRESS '%s': an address from 0x03 to 0x77 such as 0x68",
             env_address);
        return r;
    }

    std::array<const char *, kMaxPositionals> pos{};
    std::size_t npos = 0;
    unsigned seen = 0;
    bool device_given = false;
    bool bus_given = false;
    bool utc_given = false;
    bool local_given = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-' || looks_like_number(arg)) {
            if (npos == pos.size()) {
                fail(r, "too many arguments");
                return r;
            }
            pos[npos++] = argv[i];
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.command = Command::help;
            r.ok = true;
            return r;
        }
        if (arg == "--version") {
            o.command = Command::version;
            r.ok = true;
            return r;
        }
        // --name or --name=value
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const char *inline_value = eq == std::string_view::npos ? nullptr : argv[i] + eq + 1;
        const auto value = [&]() -> const char * {
            if (inline_value != nullptr)
                return inline_value;
            if (i + 1 >= argc) {
                fail(r, "option %.*s needs a value", static_cast<int>(name.size()), name.data());
                return nullptr;
            }
            return argv[++i];
        };
        const auto no_value = [&]() {
            if (inline_value != nullptr) {
                fail(r, "option %.*s takes no value", static_cast<int>(name.size()), name.data());
                return false;
            }
            return true;
        };

        if (name == "--device") {
            const char *v = value();
            if (v == nullptr)
                return r;
            if (*v == '\0') {
                fail(r, "--device needs a path such as /dev/i2c-1");
                return r;
            }
            o.device = v;
            device_given = true;
        } else if (name == "--bus") {
            const char *v = value();
            long bus = 0;
            if (v == nullptr)
                return r;
            if (!parse_integer(v, 0, kMaxBus, bus) || v[0] == '-' || v[0] == '+') {
                fail(r, "bad bus number '%s'", v);
                return r;
            }
            o.bus = static_cast<int>(bus);
            o.device = nullptr;
            bus_given = true;
        } else if (name == "--address") {
            const char *v = value();
            if (v == nullptr)
                return r;
            if (!parse_address(v, o.address)) {
                fail(r, "bad address '%s': from 0x03 to 0x77, such as 0x68", v);
                return r;
            }
        } else if (name == "--count") {
            const char *v = value();
            long c = 0;
            if (v == nullptr)
                return r;
            if (!parse_integer(v, 1, 100000, c) || v[0] == '+') {
                fail(r, "bad count '%s': a whole number from 1 to 100000", v);
                return r;
            }
            o.count = static_cast<int>(c);
            seen |= opt_count;
        } else if (name == "--interval") {
            const char *v = value();
            if (v == nullptr)
                return r;
            if (!parse_seconds(v, 1, 86400000, o.interval_ms)) {
                fail(r, "bad interval '%s': seconds from 0.001 to 86400, such as 10 or 0.5", v);
                return r;
            }
            seen |= opt_interval;
        } else if (name == "--timeout") {
            const char *v = value();
            if (v == nullptr)
                return r;
            if (!parse_seconds(v, 0, 86400000LL * 366, o.timeout_ms)) {
                fail(r, "bad timeout '%s': seconds, such as 60 or 0.5", v);
                return r;
            }
            seen |= opt_timeout;
        } else {
            if (!no_value())
                return r;
            if (name == "--json") {
                o.json = true;
            } else if (name == "--utc") {
                o.zone = Zone::utc;
                utc_given = true;
            } else if (name == "--local") {
                o.zone = Zone::local;
                local_given = true;
            } else if (name == "--force") {
                o.force = true;
            } else if (name == "--if-synced") {
                o.if_synced = true;
                seen |= opt_if_synced;
            } else if (name == "--convert") {
                o.convert = true;
                seen |= opt_convert;
            } else if (name == "--interrupt") {
                o.interrupt = true;
                seen |= opt_interrupt;
            } else if (name == "--battery") {
                o.battery = true;
                seen |= opt_battery;
            } else {
                fail(r, "unknown option '%s' (ds3231ctl --help lists them)", argv[i]);
                return r;
            }
        }
    }
    if (device_given && bus_given) {
        fail(r, "give --device or --bus, not both");
        return r;
    }
    if (utc_given && local_given) {
        fail(r, "give --utc or --local, not both");
        return r;
    }

    read_command(pos, npos, o, r);
    if (!r.ok)
        return r;
    const unsigned stray = seen & ~allowed_options(o.command);
    for (const CommandOptionName &c : kCommandOptionNames) {
        if ((stray & c.bit) != 0) {
            fail(r, "option %s belongs to the command %s", c.name, c.command);
            return r;
        }
    }
    if (o.command == Command::sqw && o.battery && o.square_wave == SquareWave::off) {
        fail(r, "--battery keeps a square wave running on battery: give a rate, not off");
        return r;
    }
    return r;
}

std::size_t device_path(const Options &o, char *out, std::size_t size) {
    const int n = o.device != nullptr ? std::snprintf(out, size, "%s", o.device)
                                      : std::snprintf(out, size, "/dev/i2c-%d", o.bus);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n);
}

const char *usage_text() {
    return "Usage: ds3231ctl [OPTIONS] [COMMAND [ARGS]]\n"
           "Keeps the system's time with a DS3231 real-time clock on I2C.\n"
           "\n"
           "Commands (default: show):\n"
           "  show                     print the chip's time (ISO 8601)\n"
           "  set TIME                 set the chip; TIME is ISO 8601 (2026-12-22T05:41:07Z,\n"
           "                           with an offset, or without a zone = UTC) or @SECONDS\n"
           "  systohc [--if-synced]    set the chip from the system clock at its second's\n"
           "                           edge; --if-synced: only when the kernel reports the\n"
           "                           system clock synchronized\n"
           "  hctosys                  set the system clock from the chip at the chip's\n"
           "                           second's edge\n"
           "  compare [--count N] [--interval S]\n"
           "                           chip minus system time in ms; with N samples S seconds\n"
           "                           apart (default 10), the drift in ppm and the aging\n"
           "                           offset that would cancel it\n"
           "  status                   oscillator-stop flag, busy, outputs, alarms, aging\n"
           "                           offset, temperature\n"
           "  temp [--convert]         the temperature in degrees C; --convert: a fresh\n"
           "                           conversion first\n"
           "  alarm show [N]           alarms 1 and 2, or N\n"
           "  alarm set N SPEC [--interrupt]\n"
           "                           set alarm N; --interrupt: drive the INT pin (INTCN)\n"
           "  alarm clear N            clear alarm N's flag\n"
           "  alarm disable N          turn alarm N's interrupt off\n"
           "  alarm wait N [--timeout S]\n"
           "                           sleep until alarm N fires, clear its flag; exit 1 at\n"
           "                           the timeout\n"
           "  aging [N]                show or set the aging offset (-128..127)\n"
           "  sqw off|1hz|1024hz|4096hz|8192hz [--battery]\n"
           "                           the INT/SQW pin's square wave (off: alarm interrupts);\n"
           "                           --battery: keep it running on battery\n"
           "  32khz on|off             the 32 kHz output\n"
           "\n"
           "SPEC (seconds SS are alarm 1's only):\n"
           "  every-second             alarm 1 only\n"
           "  every-minute [SS]        alarm 1 at second SS (default 00); alarm 2 at second 00\n"
           "  hourly MM[:SS]           daily HH:MM[:SS]\n"
           "  weekly D HH:MM[:SS]      D 1-7, Monday = 1\n"
           "  monthly D HH:MM[:SS]     D 1-31\n"
           "\n"
           "Options:\n"
           "  --device PATH            the I2C bus device (default /dev/i2c-0; the variable\n"
           "                           DS3231CTL_DEVICE gives a default: a path or a number)\n"
           "  --bus N                  the bus device /dev/i2c-N\n"
           "  --address ADDR           the chip's address (default 0x68; the variable\n"
           "                           DS3231CTL_ADDRESS gives a default)\n"
           "  --force                  use the address even when a kernel driver holds it\n"
           "  --json                   one JSON object on standard output\n"
           "  --utc                    times in UTC (the default)\n"
           "  --local                  times in the local zone (TZ); a TIME without a zone is\n"
           "                           local time\n"
           "  -h, --help               this text\n"
           "  --version                the version\n"
           "\n"
           "When a kernel RTC driver holds the address, show, set, systohc, hctosys,\n"
           "compare and temp go through its /dev/rtcN instead.\n"
           "\n"
           "Exit status: 0 done; 1 the device, the bus or the chip failed; 2 bad usage or\n"
           "bad input (nothing was sent to the chip); 3 the chip's time is not valid (its\n"
           "oscillator stopped: set the system time, then ds3231ctl systohc).\n";
}

} // namespace ds3231ctl
