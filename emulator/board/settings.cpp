/*
 * Turns text into board settings through one table whose rows hold a setting's names, limits,
 * default and store function. parse_value checks a text against a row's kind and gives a Value,
 * which the row's store function then writes into Settings. settings_from_environment runs that
 * pair over the table, first with the default and then with the environment variable, so a refused
 * variable leaves the default standing. The schedule and write-list parsers are run twice, once to
 * validate and once inside store, because a Value carries only the text for them. find_option,
 * expectation and usage_text read the same rows, so a changed range or default shows up in
 * messages and help without further edits.
 */
#include "settings.h"

#include "tcxo_residual.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace emuboard {

namespace {

// Fault names, in the order of Fault after Fault::none.
constexpr std::array<std::string_view, 5> kFaultNames{
    "open-enoent", "open-eacces", "slave-ebusy", "xfer-eio", "short-read",
};

// --clock-sync names, in the order of system_clock::Sync.
constexpr std::array<std::string_view, 4> kSyncNames{"host", "synced", "unsynced", "leap-insert"};

// The largest value either fault counter accepts, 2^62, which is half of what a long long can hold
// above zero.
constexpr long long kMaxCount = 1LL << 62;

// Drops trailing slashes so that later joins and comparisons see one spelling: "/tmp/gpio//"
// becomes "/tmp/gpio". An empty text stays empty, which Settings takes as no redirection.
std::string stripped_dir(std::string_view dir) {
    // The size test keeps the root directory as "/" and also keeps back() from being called on an
    // empty view.
    while (dir.size() > 1 && dir.back() == '/')
        dir.remove_suffix(1);
    return std::string(dir);
}

// The table. A new setting is one row here, a field in Settings (when the
// preload acts on it) and its behaviour where the board uses the field.
const std::array<Setting, 40> kTable{{
    {.option = "--issue",
     .metavar = "TEXT",
     .variable = "EMUBOARD_ISSUE",
     .kind = Kind::text,
     .help = "/etc/issue reads as TEXT",
     .clears = "EMUBOARD_ISSUE_MISSING",
     .store = [](Settings &s, const Value &v) { s.issue = std::string(v.text); }},
    {.option = "--no-issue",
     .variable = "EMUBOARD_ISSUE_MISSING",
     .kind = Kind::flag,
     .help = "opening /etc/issue fails with ENOENT",
     .clears = "EMUBOARD_ISSUE",
     .store = [](Settings &s, const Value &v) { s.issue_missing = v.integer != 0; }},
    {.option = "--speed",
     .metavar = "X",
     .variable = "EMUBOARD_SPEED",
     .kind = Kind::real,
     .real_low = 0,
     .real_high = ChipSettings::kMaxSpeed,
     .fallback = "1",
     .help = "chip seconds per real second",
     .store = [](Settings &s, const Value &v) { s.chip.speed = v.real; }},
    {.option = "--temperature",
     .metavar = "C",
     .variable = "EMUBOARD_TEMPERATURE",
     .kind = Kind::temperature,
     .low = ds3231::TEMP_MIN_QUARTERS,
     .high = ds3231::TEMP_MAX_QUARTERS,
     .fallback = "23.25",
     .help = "degrees C in 0.25 steps",
     .store =
         [](Settings &s, const Value &v) {
             // The value is already in quarters here, so the default of 23.25 arrives as 93. Its
             // range was checked against the row's low and high before the cast narrows it.
             s.chip.temperature_quarters = static_cast<std::int16_t>(v.integer);
         }},
    {.option = "--temperature-profile",
     .metavar = "FILE",
     .variable = "EMUBOARD_TEMPERATURE_PROFILE",
     .kind = Kind::path,
     .help = "the temperature over the board's time: lines of TIME C, linearly interpolated "
             "(a line 'repeat' repeats them)",
     .path_rule = PathRule::existing,
     .store = [](Settings &s, const Value &v) { s.temperature_profile = std::string(v.text); }},
    {.option = "--conv-ms",
     .metavar = "N",
     .variable = "EMUBOARD_CONV_MS",
     .kind = Kind::integer,
     .low = 0,
     .high = 3'600'000,
     .fallback = "125",
     .help = "temperature conversion time in ms",
     .store = [](Settings &s,
                 const Value &v) { s.chip.conversion_ms = static_cast<std::uint32_t>(v.integer); }},
    {.option = "--drift-ppm",
     .metavar = "X",
     .variable = "EMUBOARD_DRIFT_PPM",
     .kind = Kind::real,
     .real_low = -500'000,
     .real_high = 500'000,
     .fallback = "0",
     .help = "the oscillator's error in ppm (+ runs fast); the aging register adds to it",
     .store = [](Settings &s, const Value &v) { s.chip.drift_ppm = v.real; }},
    {.option = "--tcxo-step-ppm",
     .metavar = "X",
     .variable = "EMUBOARD_TCXO_STEP_PPM",
     .kind = Kind::real,
     .real_low = 0,
     .real_high = 1000,
     .fallback = "0",
     .help = "each 64 s conversion steps the rate by up to +-X ppm around its mean",
     .store = [](Settings &s, const Value &v) { s.chip.tcxo_step_ppm = v.real; }},
    {.option = "--tcxo-residual",
     .metavar = "SPEC",
     .variable = "EMUBOARD_TCXO_RESIDUAL",
     .kind = Kind::residual,
     .help = "what the compensation leaves at the temperature each conversion measures: "
             "cubic:A0,A1,A2,A3 (ppm over T - 25 C) or a file of lines C PPM, interpolated",
     .store = [](Settings &s, const Value &v) { s.tcxo_residual = std::string(v.text); }},
    {.option = "--no-chip",
     .variable = "EMUBOARD_NO_CHIP",
     .kind = Kind::flag,
     .help = "no chip on the bus: transfers to 0x68 fail with ENXIO",
     .store = [](Settings &s, const Value &v) { s.no_chip = v.integer != 0; }},
    {.option = "--kernel-driver",
     .variable = "EMUBOARD_KERNEL_DRIVER",
     .kind = Kind::flag,
     .help = "a kernel driver holds 0x68: I2C_SLAVE gives EBUSY, I2C_SLAVE_FORCE works",
     .store = [](Settings &s, const Value &v) { s.kernel_driver = v.integer != 0; }},
    {.option = "--smbus-only",
     .variable = "EMUBOARD_SMBUS_ONLY",
     .kind = Kind::flag,
     .help = "an SMBus-only adapter: I2C_FUNCS without I2C_FUNC_I2C, read, write and I2C_RDWR "
             "fail with EOPNOTSUPP",
     .store = [](Settings &s, const Value &v) { s.smbus_only = v.integer != 0; }},
    {.option = "--power-loss",
     .metavar = "SECONDS",
     .kind = Kind::integer,
     .low = 0,
     .high = 10'000'000'000,
     .help = "the chip's oscillator stood still SECONDS before this run (OSF set; with --state)"},
    {.option = "--int-gpio",
     .metavar = "N",
     .variable = "EMUBOARD_INT_GPIO",
     .kind = Kind::integer,
     .low = 0,
     .high = (1 << 21) - 1, // the last line of the most lines at the highest base; see int_gpio_row
     .help = "GPIO pin N follows the chip's INT/SQW output (0 while an alarm interrupts), in "
             "sysfs and on /dev/gpiochip0",
     .store = [](Settings &s,
                 const Value &v) { s.int_gpio = static_cast<std::int32_t>(v.integer); }},
    {.option = "--sqw-jitter-us",
     .metavar = "N",
     .variable = "EMUBOARD_SQW_JITTER_US",
     .kind = Kind::integer,
     .low = 0,
     .high = 100'000,
     .fallback = "0",
     .help = "INT/SQW edge events are stamped up to N us late (an interrupt's latency)",
     .store = [](Settings &s, const Value &v) { s.sqw_jitter_us = static_cast<int>(v.integer); }},
    {.option = "--sqw-latency-us",
     .metavar = "N",
     .variable = "EMUBOARD_SQW_LATENCY_US",
     .kind = Kind::integer,
     .low = 0,
     .high = 100'000,
     .fallback = "0",
     .help = "INT/SQW edge events are stamped N us late, before the jitter (an interrupt handled "
             "in a thread, a GPIO expander on I2C)",
     .store = [](Settings &s, const Value &v) { s.sqw_latency_us = static_cast<int>(v.integer); }},
    {.option = "--bus-khz",
     .metavar = "N",
     .variable = "EMUBOARD_BUS_KHZ",
     .kind = Kind::integer,
     .low = 0,
     .high = 5000,
     .fallback = "0",
     .help = "each bus transfer takes its bits at N kHz, the chip taking a write at its first "
             "register byte (0: instantaneous)",
     .store = [](Settings &s, const Value &v) { s.bus_khz = static_cast<int>(v.integer); }},
    {.option = "--state",
     .metavar = "FILE",
     .variable = "EMUBOARD_STATE",
     .kind = Kind::path,
     .help = "keep the chip in FILE between processes",
     .path_rule = PathRule::state_file,
     .store = [](Settings &s, const Value &v) { s.state_path = std::string(v.text); }},
    {.option = "--transcript",
     .metavar = "FILE",
     .variable = "EMUBOARD_TRANSCRIPT",
     .kind = Kind::path,
     .help = "append one line per bus transaction",
     .path_rule = PathRule::new_file,
     .store = [](Settings &s, const Value &v) { s.transcript_path = std::string(v.text); }},
    {.option = "--transcript-times",
     .variable = "EMUBOARD_TRANSCRIPT_TIMES",
     .kind = Kind::flag,
     .help = "start each transaction's line with the host's time, @SECONDS.NANOSECONDS",
     .store = [](Settings &s, const Value &v) { s.transcript_times = v.integer != 0; }},
    {.option = "--allow-settime",
     .variable = "EMUBOARD_ALLOW_SETTIME",
     .kind = Kind::flag,
     .help = "setting the system clock reaches the host (default: recorded in the transcript)",
     .store = [](Settings &s, const Value &v) { s.allow_settime = v.integer != 0; }},
    {.option = "--clock-sync",
     .metavar = "STATE",
     .variable = "EMUBOARD_CLOCK_SYNC",
     .kind = Kind::schedule,
     .choices = kSyncNames,
     .fallback = "host",
     .help = "what adjtimex reports: host, synced, unsynced or leap-insert; a schedule "
             "changes it at board times (synced,unsynced@6h,synced@12h)",
     .store =
         [](Settings &s, const Value &v) {
             // The optional is used without a test because store runs only after parse_value has
             // accepted the same text with the same parser. A caller that skips parse_value would
             // dereference an empty optional here.
             auto schedule = parse_sync_schedule(v.text);
             s.clock_sync = schedule->first;
             s.sync_changes = std::move(schedule->changes);
         }},
    {.option = "--foreign-write",
     .metavar = "SPEC",
     .variable = "EMUBOARD_FOREIGN_WRITE",
     .kind = Kind::writes,
     .help = "another program writes the chip at board times: time@600=+1.5 (seconds ahead), "
             "aging@300=5, control@120=0x1c; a comma list",
     .store = [](Settings &s,
                 const Value &v) { s.foreign_writes = *parse_foreign_writes(v.text); }},
    {.option = "--time-scale",
     .metavar = "X",
     .variable = "EMUBOARD_TIME_SCALE",
     .kind = Kind::real,
     .real_low = 0.001,
     .real_high = 1'000'000,
     .fallback = "1",
     .help = "the board's clocks, its chip and its waits run X times as fast as the host's",
     .store = [](Settings &s, const Value &v) { s.time_scale = v.real; }},
    {.option = "--system-drift-ppm",
     .metavar = "X",
     .variable = "EMUBOARD_SYSTEM_DRIFT_PPM",
     .kind = Kind::real,
     .real_low = -1000,
     .real_high = 1000,
     .fallback = "0",
     .help = "the board's system clock runs X ppm fast against true time while unsynchronized",
     .store = [](Settings &s, const Value &v) { s.system_drift_ppm = v.real; }},
    {.option = "--sync-error-us",
     .metavar = "N",
     .variable = "EMUBOARD_SYNC_ERROR_US",
     .kind = Kind::integer,
     .low = 0,
     .high = 1'000'000,
     .fallback = "0",
     .help = "a synchronized system clock is off true time by up to N us",
     .store = [](Settings &s, const Value &v) { s.sync_error_ns = v.integer * 1000; }},
    {.option = "--fault",
     .metavar = "KIND",
     .variable = "EMUBOARD_FAULT",
     .kind = Kind::choice,
     .choices = kFaultNames,
     .help = "open-enoent, open-eacces, slave-ebusy, xfer-eio or short-read",
     .store = [](Settings &s, const Value &v) { s.fault = static_cast<Fault>(v.integer + 1); }},
    {.option = "--fault-skip",
     .metavar = "N",
     .variable = "EMUBOARD_FAULT_SKIP",
     .kind = Kind::integer,
     .low = 0,
     .high = kMaxCount,
     .fallback = "0",
     .help = "the first N events are unaffected",
     .store = [](Settings &s, const Value &v) { s.fault_skip = v.integer; }},
    {.option = "--fault-count",
     .metavar = "N",
     .variable = "EMUBOARD_FAULT_COUNT",
     .kind = Kind::integer,
     .low = 0,
     .high = kMaxCount,
     .help = "then N events are affected and the fault clears (default: never)",
     .store = [](Settings &s, const Value &v) { s.fault_count = v.integer; }},
    {.option = "--bus",
     .metavar = "N",
     .variable = "EMUBOARD_BUS",
     .kind = Kind::integer,
     .low = 0,
     .high = 1'048'575, // the kernel's limit on adapter numbers
     .fallback = "0",
     .help = "the bus device is /dev/i2c-N",
     .store = [](Settings &s, const Value &v) { s.bus = static_cast<int>(v.integer); }},
    {.option = "--buses",
     .metavar = "N",
     .variable = "EMUBOARD_BUSES",
     .kind = Kind::integer,
     .low = 1,
     .high = 16,
     .fallback = "1",
     .help = "N adapters, the chip's bus (--bus) and the N-1 after it, which hold no device",
     .store = [](Settings &s, const Value &v) { s.buses = static_cast<int>(v.integer); }},
    {.option = "--gpio-dir",
     .metavar = "DIR",
     .variable = "EMUBOARD_GPIO_DIR",
     .kind = Kind::path,
     .help = "backing directory for /sys/class/gpio (default: a fresh one per run)",
     .path_rule = PathRule::gpio_backing,
     .store = [](Settings &s, const Value &v) { s.gpio_dir = stripped_dir(v.text); }},
    {.option = "--gpio-pins",
     .metavar = "N",
     .variable = "EMUBOARD_GPIO_PINS",
     .kind = Kind::integer,
     .low = 1,
     .high = 1 << 20,
     .fallback = "2048",
     .help = "lines of /dev/gpiochip0; sysfs numbers BASE to BASE+N-1",
     .store = [](Settings &s, const Value &v) { s.gpio_pins = v.integer; }},
    {.option = "--gpio-base",
     .metavar = "BASE",
     .variable = "EMUBOARD_GPIO_BASE",
     .kind = Kind::integer,
     .low = 0,
     .high = 1 << 20,
     .fallback = "0",
     .help = "sysfs number of line 0 (512: the numbering of current kernels)",
     .store = [](Settings &s, const Value &v) { s.gpio_base = v.integer; }},
    {.option = "--gpio-label",
     .metavar = "TEXT",
     .variable = "EMUBOARD_GPIO_LABEL",
     .kind = Kind::text,
     .fallback = "emuboard-gpio",
     .help = "the label of /dev/gpiochip0 (at most 31 bytes kept)",
     .store = [](Settings &s,
                 const Value &v) { s.gpio_label = std::string(v.text.substr(0, 31)); }},
    {.option = "--preload",
     .metavar = "PATH",
     .kind = Kind::path,
     .help = "the preload library to inject",
     .path_rule = PathRule::existing},
    {.option = "--help", .kind = Kind::flag, .help = "this text"},
    // Set by the launcher for the preload: the per-run GPIO directory and
    // the process that removes it.
    {.variable = "EMUBOARD_RUNDIR",
     .kind = Kind::path,
     .store = [](Settings &s, const Value &v) { s.rundir = std::string(v.text); }},
    // The run's start on the host's clocks, for the board's time.
    {.variable = "EMUBOARD_EPOCH",
     .kind = Kind::text,
     .store = [](Settings &s, const Value &v) { s.epoch = std::string(v.text); }},
    {.variable = "EMUBOARD_RUNDIR_OWNER",
     .kind = Kind::integer,
     .low = 1,
     .high = std::numeric_limits<pid_t>::max(),
     .store = [](Settings &s, const Value &v) { s.rundir_owner = static_cast<pid_t>(v.integer); }},
}};

// Accepts a text only when the number fills it completely, so "1.5x" and " 1.5" both fail.
// from_chars ignores the locale, so the decimal separator is a point everywhere, and it takes a
// leading minus but no leading plus.
std::optional<double> parse_double(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars reads "inf" and "nan" as numbers, so they are refused here. A NaN would otherwise
    // pass the callers' range tests, since its comparisons with both limits are false.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Decimal only: "0x1c" stops at the x and is refused, as is a leading plus. A number too large for
// long long comes back as an error and is refused, not clamped.
std::optional<long long> parse_integer(std::string_view text) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// A board time of the schedule: a number of seconds, or of minutes, hours
// or days with m, h or d (s allowed).
std::optional<std::int64_t> board_time_ns(std::string_view text) {
    // Seconds are the default unit, so "90" and "90s" mean the same time.
    double unit = 1;
    if (!text.empty()) {
        // The last character selects the unit. "1.5m" gives a unit of 60 and leaves "1.5", which
        // makes 90 seconds or 90,000,000,000 ns. A lone "m" leaves an empty text, which
        // parse_double refuses.
        switch (text.back()) {
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            break;
        default:
            // Zero marks that the last character is no unit, usually a digit. The character then
            // stays in the text and the unit goes back to 1, so a wrong letter such as in "5x" is
            // left for parse_double to refuse.
            unit = 0;
        }
        if (unit != 0)
            text.remove_suffix(1);
        else
            unit = 1;
    }
    auto x = parse_double(text);
    // This limit keeps the result in range: 1e9 seconds are 1e18 ns, and an int64 holds about
    // 9.2e18. It applies after the unit, so "20000d" is refused at 1.728e9 seconds although the
    // number itself is small.
    constexpr double kMaxSeconds = 1e9; // 31 years
    if (!x || *x < 0 || *x * unit > kMaxSeconds)
        return std::nullopt;
    // Rounds to the nearest nanosecond, because a decimal fraction is seldom exact in a double and
    // truncation could lose one.
    return static_cast<std::int64_t>(std::llround(*x * unit * 1e9));
}

// The index in kSyncNames becomes the enumerator, so the two lists must change together. The match
// is exact and case-sensitive, and an empty text matches nothing.
std::optional<system_clock::Sync> sync_name(std::string_view text) {
    for (std::size_t i = 0; i < kSyncNames.size(); ++i)
        if (kSyncNames[i] == text)
            return static_cast<system_clock::Sync>(i);
    return std::nullopt;
}

// Gives the shortest fixed notation that reads back as the same double, so a limit prints as
// "500000" or "0.001" and never with an exponent. A number that needs more than 32 characters
// comes out as "?".
std::string number_text(double v) {
    std::array<char, 32> buf{};
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buf.data(), end) : std::string("?");
}

} // namespace

// The span points at the static table, so it and the row pointers from find_option stay valid for
// the life of the program.
std::span<const Setting> setting_table() { return kTable; }

std::optional<std::int64_t> parse_board_time(std::string_view text) { return board_time_ns(text); }

// Walks the comma list one entry at a time and gives up on the first bad one.
// "synced,unsynced@6h,synced@12h" gives synced as the first state and two changes, unsynced at
// 21,600 s and synced at 43,200 s, both held in nanoseconds.
std::optional<SyncSchedule> parse_sync_schedule(std::string_view text) {
    SyncSchedule out;
    bool first = true;
    std::int64_t last = 0;
    while (true) {
        // Without a further comma this is npos, and substr then takes the rest of the text. The
        // same holds for the '@' below, so a state without a time needs no case of its own.
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        const std::size_t at = entry.find('@');
        auto state = sync_name(entry.substr(0, at));
        // An unknown state ends the parse, and so does host after the first entry, because host
        // cannot be switched to later.
        if (!state || (!first && *state == system_clock::Sync::host))
            return std::nullopt;
        if (first) {
            // The first state holds from the start of the run, so a time on it is optional and
            // must be zero: "synced@0" is accepted, "synced@5" is not.
            if (at != std::string_view::npos) {
                auto when = board_time_ns(entry.substr(at + 1));
                if (!when || *when != 0)
                    return std::nullopt;
            }
            out.first = *state;
        } else {
            // Each later entry needs a time, and none may follow host: "host,synced@5" is refused.
            if (at == std::string_view::npos || out.first == system_clock::Sync::host)
                return std::nullopt;
            auto when = board_time_ns(entry.substr(at + 1));
            // Times must rise strictly. Since last starts at 0, a change at time 0 is refused too,
            // as it would compete with the first state, and so are two changes at the same time.
            if (!when || *when <= last)
                return std::nullopt;
            last = *when;
            out.changes.push_back({*when, *state});
        }
        first = false;
        if (comma == std::string_view::npos)
            return out;
        // A trailing comma leaves an empty text for the next round, where sync_name refuses it, so
        // "synced," does not parse.
        text.remove_prefix(comma + 1);
    }
}

// Splits each entry at its '@' and '=' into register kind, time and value. "control@120=0x1c"
// becomes a write to the control register at 120 s with the value 28. One bad entry discards the
// whole list, and an empty text is refused because it has neither separator.
std::optional<std::vector<ForeignWrite>> parse_foreign_writes(std::string_view text) {
    using Target = ForeignWrite::Target;
    std::vector<ForeignWrite> out;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        const std::size_t at = entry.find('@');
        const std::size_t eq = entry.find('=');
        // Both separators must be there, with '@' first. The order matters below, where eq - at -
        // 1 is the length of the time and would wrap around to a huge unsigned number if '=' came
        // first.
        if (at == std::string_view::npos || eq == std::string_view::npos || eq < at)
            return std::nullopt;
        const std::string_view kind = entry.substr(0, at);
        ForeignWrite w;
        auto when = board_time_ns(entry.substr(at + 1, eq - at - 1));
        if (!when)
            return std::nullopt;
        w.at_ns = *when;
        std::string_view value = entry.substr(eq + 1);
        // The target needs no assignment in this branch because a new ForeignWrite already starts
        // as time.
        if (kind == "time") {
            // from_chars refuses a leading plus, so it is taken off here. This holds for time
            // offsets only: "aging@300=+5" does not parse.
            if (!value.empty() && value.front() == '+')
                value.remove_prefix(1);
            auto x = parse_double(value);
            if (!x || std::fabs(*x) > 1e9)
                return std::nullopt;
            w.value = *x;
        } else {
            const bool aging = kind == "aging";
            if (!aging && kind != "control")
                return std::nullopt;
            w.target = aging ? Target::aging : Target::control;
            std::optional<long long> n;
            // from_chars does not accept the 0x prefix even in base 16, so it is skipped by hand.
            // A bare "0x" is too short for this branch and fails in parse_integer, which stops at
            // the x.
            if (value.size() > 2 && (value.substr(0, 2) == "0x" || value.substr(0, 2) == "0X")) {
                long long h = 0;
                auto [end, ec] =
                    std::from_chars(value.data() + 2, value.data() + value.size(), h, 16);
                if (ec == std::errc{} && end == value.data() + value.size())
                    n = h;
            } else {
                n = parse_integer(value);
            }
            // Hex digits give a number and not a bit pattern, so aging takes -1 but refuses 0xff,
            // which is 255 and above 127. The same 0xff is valid for control, whose range is 0 to
            // 255.
            if (!n || *n < (aging ? -128 : 0) || *n > (aging ? 127 : 255))
                return std::nullopt;
            // A double holds these small whole numbers exactly, so nothing is lost by sharing the
            // field with the fractional seconds of a time write.
            w.value = static_cast<double>(*n);
        }
        out.push_back(w);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    // The list may be given in any order, unlike a sync schedule: "aging@300=5,control@120=0x1c"
    // puts the control write first. The sort has to be stable, or two writes to one register at
    // the same time could swap and leave a different final value.
    std::stable_sort(out.begin(), out.end(), [](const ForeignWrite &a, const ForeignWrite &b) {
        return a.at_ns < b.at_ns;
    });
    return out;
}

const Setting *find_option(std::string_view option) {
    // Rows that only the environment sets have an empty option. Without the first test, an empty
    // argument would match one of them.
    for (const auto &row : kTable)
        if (!row.option.empty() && row.option == option)
            return &row;
    return nullptr;
}

// Checks the text against the row's kind and fills the one member of Value that the kind uses. For
// the kinds that keep text, the result is a view of the caller's characters, so these must outlive
// the call to store, which makes its own copy.
std::optional<Value> parse_value(const Setting &setting, std::string_view text) {
    Value v;
    switch (setting.kind) {
    case Kind::flag:
        // An empty text counts as off, just like "0". Other words, "true" and "yes" among them,
        // are refused.
        if (text != "1" && text != "0" && !text.empty())
            return std::nullopt;
        v.integer = text == "1" ? 1 : 0;
        return v;
    case Kind::text:
    // Takes everything, even an empty text, so setting EMUBOARD_ISSUE to nothing gives an empty
    // /etc/issue and not an unset one. Whether a path exists is not examined here.
    case Kind::path:
        v.text = text;
        return v;
    case Kind::integer: {
        auto n = parse_integer(text);
        if (!n || *n < setting.low || *n > setting.high)
            return std::nullopt;
        v.integer = *n;
        return v;
    }
    case Kind::real: {
        auto x = parse_double(text);
        if (!x || *x < setting.real_low || *x > setting.real_high)
            return std::nullopt;
        v.real = *x;
        return v;
    }
    case Kind::temperature: {
        auto x = parse_double(text);
        if (!x)
            return std::nullopt;
        // Multiplying by 4 is exact in binary floating point, so the whole-number test below is
        // exact as well: 23.25 gives 93 and passes, 23.3 gives about 93.2 and is refused. The
        // range is tested before the cast, which would be undefined for a number too large for
        // long long.
        const double quarters = *x * 4.0;
        if (quarters != std::floor(quarters) || quarters < static_cast<double>(setting.low) ||
            quarters > static_cast<double>(setting.high))
            return std::nullopt;
        v.integer = static_cast<long long>(quarters);
        return v;
    }
    case Kind::schedule:
        // The parsed schedule is dropped because Value has no place for it. The row's store
        // function parses the text again.
        if (!parse_sync_schedule(text))
            return std::nullopt;
        v.text = text;
        return v;
    case Kind::writes:
        if (!parse_foreign_writes(text))
            return std::nullopt;
        v.text = text;
        return v;
    case Kind::residual: {
        std::string why;
        // Only the cubic form can be judged from the text alone. Another non-empty text is taken
        // as a file name and passes without being opened. The reason in why is not handed on, so
        // the caller sees just a refusal.
        if (text.empty() || (is_cubic_residual(text) && !parse_cubic_residual(text, why)))
            return std::nullopt;
        v.text = text;
        return v;
    }
    case Kind::choice:
        for (std::size_t i = 0; i < setting.choices.size(); ++i)
            if (setting.choices[i] == text) {
                // The index counts from the row's own list. For --fault the store function adds 1,
                // because Fault::none has no name: "xfer-eio" is index 3 and becomes 4,
                // Fault::xfer_eio.
                v.integer = static_cast<long long>(i);
                return v;
            }
        return std::nullopt;
    }
    return std::nullopt;
}

// Describes in words what parse_value accepts for the row, so a change to a kind there needs the
// matching change here. Ranges come from the row that is passed in, so a row from int_gpio_row
// yields the narrowed range.
std::string expectation(const Setting &setting) {
    switch (setting.kind) {
    case Kind::flag:
        return "no value";
    case Kind::text:
        return "a text";
    case Kind::path:
        return "a path";
    case Kind::integer:
        return "a whole number from " + std::to_string(setting.low) + " to " +
               std::to_string(setting.high);
    case Kind::real:
        return "a number from " + number_text(setting.real_low) + " to " +
               number_text(setting.real_high);
    case Kind::temperature:
        // The limits are stored in quarters, so they are divided by 4.0's whole-number equal to
        // print as degrees.
        return "degrees C from " + number_text(static_cast<double>(setting.low) / 4) + " to " +
               number_text(static_cast<double>(setting.high) / 4) + " in 0.25 steps";
    case Kind::schedule:
        return "host, synced, unsynced or a schedule such as synced,unsynced@6h,synced@12h";
    case Kind::writes:
        return "writes such as time@600=+1.5,aging@300=5,control@120=0x1c";
    case Kind::residual:
        return "cubic:A0,A1,A2,A3 (four numbers, ppm, each within +-1000) or a file";
    case Kind::choice: {
        std::string out = "one of";
        for (std::size_t i = 0; i < setting.choices.size(); ++i)
            out += (i == 0 ? " " : ", ") + std::string(setting.choices[i]);
        return out;
    }
    }
    return {};
}

// Builds one line per option in table order, so moving a row moves its line in the help.
std::string usage_text() {
    std::string out = "usage: emuboard [options] -- COMMAND [ARGS...]\n"
                      "Runs COMMAND on the emulated board: a DS3231 on /dev/i2c-0 at 0x68,\n"
                      "/etc/issue and /sys/class/gpio as the options say.\n\n";
    constexpr std::size_t column = 22;
    for (const auto &row : kTable) {
        if (row.option.empty())
            continue;
        std::string head = "  " + std::string(row.option);
        if (!row.metavar.empty())
            head += " " + std::string(row.metavar);
        // Pads the option to the help column, or adds one space when it is already longer. "
        // --speed X" has 11 characters and grows to 22, while "  --temperature-profile FILE" has
        // 28 and grows to 29. The size only increases, so no option is cut.
        head.resize(std::max(head.size() + 1, column), ' ');
        std::string line = head + std::string(row.help);
        if (!row.fallback.empty())
            line += ", default " + std::string(row.fallback);
        // A flag shows the value that turns it on, as in (EMUBOARD_NO_CHIP=1). Options without a
        // variable, such as --preload, get no parentheses.
        if (!row.variable.empty())
            line += " (" + std::string(row.variable) + (row.kind == Kind::flag ? "=1)" : ")");
        out += line + "\n";
    }
    return out;
}

// Works on a copy, so the table keeps its wide range. With a base of 512 and 2048 pins the range
// becomes 512 to 2559. The pins and base must already be loaded: a fresh Settings has 0 pins,
// which gives the empty range 0 to -1.
Setting int_gpio_row(const Settings &s) {
    Setting row = *find_option("--int-gpio");
    row.low = s.gpio_base;
    row.high = s.gpio_base + s.gpio_pins - 1;
    return row;
}

Settings settings_from_environment() {
    Settings s;
    for (const auto &row : kTable) {
        // Rows without a store function are for the launcher alone and have no variable to read.
        if (row.store == nullptr)
            continue;
        // The default goes in before the variable is looked at, so each later way out of this
        // round leaves it in place. A row without one keeps the initial value from Settings, such
        // as -1 for fault_count.
        if (!row.fallback.empty())
            if (auto v = parse_value(row, row.fallback))
                row.store(s, *v);
        // getenv needs a terminated string, which a string_view does not promise.
        const std::string name(row.variable);
        const char *text = std::getenv(name.c_str());
        // An empty variable counts as unset for these two kinds, since no choice or state has an
        // empty name. For a number, an empty text goes on to parse_value, fails there and is noted
        // as a problem.
        if (text == nullptr ||
            ((row.kind == Kind::choice || row.kind == Kind::schedule) && *text == '\0'))
            continue;
        if (auto v = parse_value(row, text))
            row.store(s, *v);
        else
            s.problems.push_back("ignoring " + name + "=" + text);
    }
    // Bounded by settings after it in the table.
    if (const Setting row = int_gpio_row(s);
        s.int_gpio >= 0 && (s.int_gpio < row.low || s.int_gpio > row.high)) {
        // The pin could pass the table's wide range in the loop and still miss the chip: pin 100
        // with a base of 512 ends up here. A pin of -1 means none was asked for and is not
        // reported.
        s.problems.push_back("ignoring " + std::string(row.variable) + "=" +
                             std::to_string(s.int_gpio) + ": the chip's lines are " +
                             std::to_string(row.low) + " to " + std::to_string(row.high));
        // Back to no pin, the same state as when the variable is not set, so the rest of the
        // settings stay usable.
        s.int_gpio = -1;
    }
    return s;
}

} // namespace emuboard
