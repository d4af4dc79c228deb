// The options of ds3231ctl's command line, read with getopt_long (GNU long
// options: `--name VALUE`, `--name=VALUE`, `--` ending them), in the order
// given, options and words mixed. What getopt_long allows beyond that is
// refused here: an abbreviated name (--coun), -h inside a cluster (-hx).
// A word that looks like a negative number (aging -5) is a word, not an
// option.
#include "command_line_internal.h"

#include "bus_clock.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ds3231ctl {

namespace {

// getopt_long's answers for the long options (beyond every character).
enum OptionId : int {
    // The same code that getopt_long returns for the short -h, so both spellings of help reach the
    // loop as one value.
    opt_help = 'h',
    // From 0x100 up, no id can equal a character code that getopt_long also returns, such as '?'
    // or ':', nor the 1 it gives for a plain word.
    opt_device = 0x100,
    opt_bus,
    opt_address,
    opt_count,
    opt_interval,
    opt_timeout,
    opt_json,
    opt_utc,
    opt_local,
    opt_force,
    opt_if_synced,
    opt_convert,
    opt_interrupt,
    opt_battery,
    opt_version,
    opt_sqw_line,
    opt_socket,
    opt_output,
    opt_state_dir,
    opt_duration,
    opt_ignore_sync,
    opt_target,
    opt_max_duration,
    opt_dry_run,
    opt_correct_drift,
    opt_wait,
    opt_lock_dir,
    opt_any_time,
    opt_fix,
    opt_root,
    opt_max_offset_ms,
    opt_metrics_output,
    opt_metrics_interval,
    opt_config,
    opt_trim_rest,
    opt_no_trim,
    opt_by_temperature,
    opt_show,
    opt_bus_khz,
};

// The null flag column makes getopt_long return the id in the last one. The help row has to stay
// first, because parse_command_line takes kLongOptions[0] for -h, and the row of nulls has to
// close the table, as getopt_long looks for it to find the end. The size counts that closing row.
constexpr std::array<option, 41> kLongOptions{{
    {"help", no_argument, nullptr, opt_help},
    {"device", required_argument, nullptr, opt_device},
    {"bus", required_argument, nullptr, opt_bus},
    {"address", required_argument, nullptr, opt_address},
    {"count", required_argument, nullptr, opt_count},
    {"interval", required_argument, nullptr, opt_interval},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"json", no_argument, nullptr, opt_json},
    {"utc", no_argument, nullptr, opt_utc},
    {"local", no_argument, nullptr, opt_local},
    {"force", no_argument, nullptr, opt_force},
    {"if-synced", no_argument, nullptr, opt_if_synced},
    {"convert", no_argument, nullptr, opt_convert},
    {"interrupt", no_argument, nullptr, opt_interrupt},
    {"battery", no_argument, nullptr, opt_battery},
    {"version", no_argument, nullptr, opt_version},
    {"sqw-line", required_argument, nullptr, opt_sqw_line},
    {"socket", required_argument, nullptr, opt_socket},
    {"output", required_argument, nullptr, opt_output},
    {"state-dir", required_argument, nullptr, opt_state_dir},
    {"duration", required_argument, nullptr, opt_duration},
    {"ignore-sync", no_argument, nullptr, opt_ignore_sync},
    {"target", required_argument, nullptr, opt_target},
    {"max-duration", required_argument, nullptr, opt_max_duration},
    {"dry-run", no_argument, nullptr, opt_dry_run},
    {"correct-drift", no_argument, nullptr, opt_correct_drift},
    {"wait", required_argument, nullptr, opt_wait},
    {"lock-dir", required_argument, nullptr, opt_lock_dir},
    {"any-time", no_argument, nullptr, opt_any_time},
    {"fix", no_argument, nullptr, opt_fix},
    {"root", required_argument, nullptr, opt_root},
    {"max-offset-ms", required_argument, nullptr, opt_max_offset_ms},
    {"metrics-output", required_argument, nullptr, opt_metrics_output},
    {"metrics-interval", required_argument, nullptr, opt_metrics_interval},
    {"config", required_argument, nullptr, opt_config},
    {"trim-rest", required_argument, nullptr, opt_trim_rest},
    {"no-trim", no_argument, nullptr, opt_no_trim},
    {"by-temperature", no_argument, nullptr, opt_by_temperature},
    {"show", no_argument, nullptr, opt_show},
    {"bus-khz", required_argument, nullptr, opt_bus_khz},
    {nullptr, 0, nullptr, 0},
}};

// Options that belong to one command, and the command (an option on
// several rows belongs to each of their commands).
struct CommandOption {
    int id;
    Command command;
    const char *name;
    // Text for the refusal only. An option with several rows names its commands together in each
    // of them, so the message reads the same whichever row is reported.
    const char *command_name;
};
// A row's index is also its bit in Seen::command_options, an unsigned of 32 bits on Linux, so the
// table can grow to 32 rows before that type has to be widened. Options missing here are accepted
// with every command, apart from --ignore-sync, which parse_command_line checks by itself.
constexpr std::array<CommandOption, 30> kCommandOptions{{
    {opt_if_synced, Command::systohc, "--if-synced", "systohc"},
    {opt_bus_khz, Command::systohc, "--bus-khz", "systohc or keep"},
    {opt_bus_khz, Command::keep, "--bus-khz", "systohc or keep"},
    {opt_count, Command::compare, "--count", "compare"},
    {opt_interval, Command::compare, "--interval", "compare or refclock"},
    {opt_interval, Command::refclock, "--interval", "compare or refclock"},
    {opt_socket, Command::refclock, "--socket", "refclock or keep"},
    {opt_socket, Command::keep, "--socket", "refclock or keep"},
    {opt_output, Command::metrics, "--output", "metrics"},
    {opt_convert, Command::temp, "--convert", "temp"},
    {opt_interrupt, Command::alarm_set, "--interrupt", "alarm set"},
    {opt_timeout, Command::alarm_wait, "--timeout", "alarm wait"},
    {opt_battery, Command::sqw, "--battery", "sqw"},
    {opt_duration, Command::drift, "--duration", "drift"},
    {opt_by_temperature, Command::drift, "--by-temperature", "drift"},
    {opt_show, Command::drift, "--show", "drift"},
    {opt_target, Command::calibrate, "--target", "calibrate"},
    {opt_max_duration, Command::calibrate, "--max-duration", "calibrate"},
    {opt_dry_run, Command::calibrate, "--dry-run", "calibrate or doctor"},
    {opt_dry_run, Command::doctor, "--dry-run", "calibrate or doctor"},
    {opt_fix, Command::doctor, "--fix", "doctor"},
    {opt_root, Command::doctor, "--root", "doctor"},
    {opt_max_offset_ms, Command::keep, "--max-offset-ms", "keep"},
    {opt_metrics_output, Command::keep, "--metrics-output", "keep"},
    {opt_metrics_interval, Command::keep, "--metrics-interval", "keep"},
    {opt_config, Command::keep, "--config", "keep"},
    {opt_trim_rest, Command::keep, "--trim-rest", "keep"},
    {opt_no_trim, Command::keep, "--no-trim", "keep"},
    {opt_correct_drift, Command::hctosys, "--correct-drift", "hctosys"},
    {opt_any_time, Command::hctosys, "--any-time", "hctosys"},
}};

// Only the first two characters decide: -5 and -5x pass, while a lone -, -x and --5 do not.
bool looks_like_number(std::string_view arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// The long option a word names exactly ("--count" or "--count=5"), null
// for any other word.
const option *named(std::string_view word) {
    // The length test keeps a bare --, which ends the options, from counting as a name.
    if (word.size() < 3 || word.substr(0, 2) != "--")
        return nullptr;
    // For --count=5 the '=' is at 7, which gives 5 characters, "count". Without an '=' find
    // returns npos, and npos - 2 is still far longer than the word, so substr takes all the rest.
    const std::string_view name = word.substr(2, word.find('=') - 2);
    // Whole names are compared, so --coun finds nothing here although getopt_long would accept it
    // as --count.
    for (const option &o : kLongOptions)
        if (o.name != nullptr && name == o.name)
            return &o;
    return nullptr;
}

// The command line's words as getopt_long reads them: a word that looks
// like a negative number is handed over without its '-', so that it is not
// taken for a cluster of short options, and is given back whole.
class Words {
public:
    // Keeps the caller's argv and builds a second list of pointers into the same strings, without
    // copying text. argv therefore has to outlive this object and whatever original() hands out.
    Words(int argc, const char *const *argv) : argv_(argv) {
        words_.reserve(static_cast<std::size_t>(argc) + 1);
        for (int i = 0; i < argc; ++i) {
            const char *w = argv[i];
            // getopt_long only reads the words (it permutes none when the
            // order is kept, as here).
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
            words_.push_back(const_cast<char *>(i > 0 && looks_like_number(w) ? w + 1 : w));
        }
        // Stands for argv[argc], which is null in a C argument list; original() leaves it out of
        // its search.
        words_.push_back(nullptr);
    }
    char *const *data() { return words_.data(); }
    // The caller's text for a word or a value getopt_long gave.
    const char *original(const char *text) const {
        // Pointers are compared, not texts, so two equal words are not confused. For --count -5
        // getopt_long returns the pointer to "5", found here and given back as "-5". A value
        // inside a word, as in --count=-5, starts at no entry and is returned unchanged, already
        // whole.
        for (std::size_t i = 1; i + 1 < words_.size(); ++i)
            if (words_[i] == text)
                return argv_[i];
        return text;
    }
    const char *at(int i) const { return argv_[i]; }

private:
    const char *const *argv_;
    std::vector<char *> words_;
};

// What the command line itself gave, kept apart from Options because defaults and the environment
// fill in Options too. That way DS3231CTL_DEVICE together with --bus is no conflict, while
// --device together with --bus is.
struct Seen {
    unsigned command_options = 0; // bits by kCommandOptions' index
    bool device = false;
    bool bus = false;
    bool utc = false;
    bool local = false;
};

// A bus clock in kHz, 0 to kMaxBusKhz.
bool parse_bus_khz(const char *v, int &khz) {
    long k = 0;
    // A leading '+' is refused here separately, so +100 is a bad clock. khz is written only on
    // success, which leaves the earlier value in place after a refusal.
    if (!detail::parse_integer(v, 0, kMaxBusKhz, k) || v[0] == '+')
        return false;
    khz = static_cast<int>(k);
    return true;
}

// One option with its value (null for those without).
void apply(int id, const char *v, Options &o, Seen &seen, ParseResult &r) {
    // How a case ends matters. break leads to the loop below that records the option for the check
    // against its command; return skips it, for options that are not in kCommandOptions. A new
    // option tied to a command needs both a row there and a break here.
    switch (id) {
    case opt_device:
        if (*v == '\0') {
            detail::fail(r, "--device needs a path such as /dev/i2c-1");
            return;
        }
        // Options holds the pointer, not a copy, here and for the other texts below, so the words
        // of argv have to live as long as the options are used.
        o.device = v;
        o.device_from_environment = false;
        o.device_given = true;
        seen.device = true;
        return;
    case opt_bus:
        if (!detail::bus_number(v, o.bus)) {
            detail::fail(r, "bad bus number '%s'", v);
            return;
        }
        // device_path prefers a path to a number, so a path from DS3231CTL_DEVICE has to be
        // dropped or --bus would have no effect.
        o.device = nullptr;
        o.device_from_environment = false;
        o.device_given = true;
        seen.bus = true;
        return;
    case opt_address:
        if (!detail::parse_address(v, o.address))
            detail::fail(r, "bad address '%s': from 0x03 to 0x77, such as 0x68", v);
        return;
    case opt_count: {
        long c = 0;
        if (!detail::parse_integer(v, 1, 100000, c) || v[0] == '+')
            detail::fail(r, "bad count '%s': a whole number from 1 to 100000", v);
        o.count = static_cast<int>(c);
        break;
    }
    case opt_interval:
        // The limits are in milliseconds, from 1 ms to one day: 0.5 is stored as 500.
        if (!detail::parse_seconds(v, 1, 86400000, o.interval_ms))
            detail::fail(r, "bad interval '%s': seconds from 0.001 to 86400, such as 10 or 0.5", v);
        break;
    case opt_timeout:
        // 366 days are 31622400000 ms, more than 32 bits hold, hence the LL. 0 is accepted, and -1
        // in Options remains the mark for no timeout.
        if (!detail::parse_seconds(v, 0, 86400000LL * 366, o.timeout_ms))
            detail::fail(r, "bad timeout '%s': seconds, such as 60 or 0.5", v);
        break;
    case opt_json:
        o.json = true;
        return;
    case opt_utc:
        o.zone = Zone::utc;
        seen.utc = true;
        return;
    case opt_local:
        o.zone = Zone::local;
        seen.local = true;
        return;
    case opt_force:
        o.force = true;
        return;
    case opt_sqw_line:
        if (*v == '\0')
            detail::fail(r, "--sqw-line needs a GPIO line: CHIP:OFFSET such as gpiochip0:17, "
                            "or a line name");
        o.sqw_line = v;
        return;
    case opt_if_synced:
        o.if_synced = true;
        break;
    case opt_convert:
        o.convert = true;
        break;
    case opt_interrupt:
        o.interrupt = true;
        break;
    case opt_battery:
        o.battery = true;
        break;
    case opt_socket:
        if (*v == '\0')
            detail::fail(r, "--socket needs the path of chrony's refclock SOCK socket");
        o.socket = v;
        break;
    case opt_output:
        if (*v == '\0')
            detail::fail(r, "--output needs a file name, such as "
                            "/var/lib/prometheus/node-exporter/ds3231.prom");
        o.output = v;
        break;
    case opt_state_dir:
        if (*v == '\0')
            detail::fail(r, "--state-dir needs a folder such as /var/lib/ds3231ctl");
        o.state_dir = v;
        return;
    case opt_duration:
        // 10 seconds to 30 days, in milliseconds.
        if (!detail::parse_seconds(v, 10000, 86400000LL * 30, o.duration_ms))
            detail::fail(r, "bad duration '%s': seconds from 10 to 2592000, such as 600", v);
        break;
    case opt_by_temperature:
        o.by_temperature = true;
        break;
    case opt_show:
        o.show = true;
        break;
    case opt_ignore_sync:
        o.ignore_sync = true;
        return; // drift and calibrate: checked below
    case opt_target:
        // ppm with up to three decimals, read as parts per billion.
        if (!detail::parse_seconds(v, 1, 100000, o.target_ppb))
            detail::fail(r, "bad target '%s': ppm from 0.001 to 100, such as 0.1", v);
        break;
    case opt_max_duration:
        if (!detail::parse_seconds(v, 20000, 86400000LL * 30, o.max_duration_ms))
            detail::fail(r, "bad maximum duration '%s': seconds from 20 to 2592000, such as 3600",
                         v);
        break;
    case opt_dry_run:
        o.dry_run = true;
        break;
    case opt_correct_drift:
        o.correct_drift = true;
        break;
    case opt_wait:
        if (!detail::parse_seconds(v, 0, 86400000, o.wait_ms))
            detail::fail(r, "bad wait '%s': seconds from 0 to 86400, such as 5 or 0", v);
        return;
    case opt_lock_dir:
        if (*v == '\0')
            detail::fail(r, "--lock-dir needs a folder such as /run/lock");
        o.lock_dir = v;
        return;
    case opt_any_time:
        o.any_time = true;
        break;
    case opt_fix:
        o.fix = true;
        break;
    case opt_root:
        if (*v == '\0')
            detail::fail(r, "--root needs a folder: an image's or a scratch tree's root");
        o.root = v;
        break;
    case opt_max_offset_ms: {
        long ms = 0;
        if (!detail::parse_integer(v, 1, 10000, ms))
            detail::fail(r, "bad maximum offset '%s': milliseconds from 1 to 10000, such as 5", v);
        o.max_offset_ms = ms;
        o.max_offset_given = true;
        break;
    }
    case opt_metrics_output:
        if (*v == '\0')
            detail::fail(r, "--metrics-output needs a file name, such as "
                            "/var/lib/prometheus/node-exporter/ds3231.prom");
        o.metrics_output = v;
        break;
    case opt_bus_khz:
        if (!parse_bus_khz(v, o.bus_khz))
            detail::fail(r,
                         "bad bus clock '%s': kHz from 0 to %d, such as 100 or 400 (0: the "
                         "write starts at the second)",
                         v, kMaxBusKhz);
        // The command line has replaced the value of DS3231CTL_BUS_KHZ, so the clock no longer
        // counts as coming from there.
        o.bus_khz_from_environment = false;
        break;
    case opt_metrics_interval:
        if (!detail::parse_seconds(v, 1000, 86400000, o.metrics_interval_ms))
            detail::fail(r, "bad metrics interval '%s': seconds from 1 to 86400, such as 60", v);
        o.metrics_interval_given = true;
        break;
    case opt_config:
        if (*v == '\0')
            detail::fail(r, "--config needs the defaults file, such as /etc/default/ds3231ctl");
        o.config = v;
        break;
    case opt_trim_rest:
        // One minute to 365 days, in milliseconds.
        if (!detail::parse_seconds(v, 60000, 31536000000, o.trim_rest_ms))
            detail::fail(r, "bad trim rest '%s': seconds from 60 to 31536000, such as 3600", v);
        break;
    case opt_no_trim:
        o.trim = false;
        break;
    default:
        return;
    }
    // Sets a bit for each row of the option, not just the first: --interval marks rows 4 and 5,
    // for compare and refclock.
    for (std::size_t i = 0; i < kCommandOptions.size(); ++i)
        if (kCommandOptions[i].id == id)
            seen.command_options |= 1U << i;
}

// DS3231CTL_DEVICE: a path, or a bus number.
void apply_environment(const char *env_device, const char *env_address, const char *env_sqw_line,
                       const char *env_state_dir, const char *env_bus_khz, Options &o,
                       ParseResult &r) {
    // Set but empty: the adapter's clock, as when unset.
    if (env_bus_khz != nullptr && *env_bus_khz != '\0') {
        // Runs before the command line is read, so the value is a default that --bus-khz can
        // replace. A bad value is a failure all the same, and after a failure the options that
        // follow are no longer applied.
        if (!parse_bus_khz(env_bus_khz, o.bus_khz))
            detail::fail(r, "bad DS3231CTL_BUS_KHZ '%s': kHz from 0 to %d, such as 100 or 400",
                         env_bus_khz, kMaxBusKhz);
        o.bus_khz_from_environment = true;
    }
    if (env_device != nullptr) {
        // A bus number is tried before a path, so 1 selects bus 1 and /dev/i2c-1 is kept as a
        // path. Unlike the GPIO line and the bus clock, an empty device is refused and does not
        // count as unset.
        if (*env_device == '\0')
            detail::fail(r, "DS3231CTL_DEVICE is empty: set it to a device such as /dev/i2c-1, "
                            "or unset it");
        else if (!detail::bus_number(env_device, o.bus))
            o.device = env_device;
        o.device_from_environment = *env_device != '\0';
    }
    if (env_address != nullptr && !detail::parse_address(env_address, o.address))
        detail::fail(r, "bad DS3231CTL_ADDRESS '%s': an address from 0x03 to 0x77 such as 0x68",
                     env_address);
    // Set but empty: no line, as when unset (a commented-out default).
    if (env_sqw_line != nullptr && *env_sqw_line != '\0')
        o.sqw_line = env_sqw_line;
    if (env_state_dir != nullptr) {
        if (*env_state_dir == '\0')
            detail::fail(r, "DS3231CTL_STATE_DIR is empty: set it to a folder such as "
                            "/var/lib/ds3231ctl, or unset it");
        else
            o.state_dir = env_state_dir;
    }
}

} // namespace

namespace detail {

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the attribute
void fail(ParseResult &r, const char *format, ...) {
    // The first failure wins: later calls change nothing, so callers may go on checking without
    // hiding the original reason.
    if (r.message[0] != '\0')
        return;
    va_list args;
    va_start(args, format);
    // A message longer than the array is cut to fit, terminating NUL included; long words from the
    // user may cause that.
    std::vsnprintf(r.message.data(), r.message.size(), format, args);
    va_end(args);
    // parse_command_line recognises a failure by a non-empty message, so an empty one would pass
    // for success.
    if (r.message[0] == '\0')
        r.message[0] = '?';
    r.ok = false;
}

} // namespace detail

// Works in stages that depend on their order: defaults, then the environment, then options and
// words as they come, then the words turned into a command, and last the checks that need to know
// that command. r.ok stays false until the end, so an early return is a refusal unless -h or
// --version was met.
ParseResult parse_command_line(int argc, const char *const *argv, const char *env_device,
                               const char *env_address, Options &o, const char *env_sqw_line,
                               const char *env_state_dir, const char *env_bus_khz) {
    ParseResult r;
    // The reset has to come before the environment is applied, or it would wipe those defaults.
    o = Options{};
    apply_environment(env_device, env_address, env_sqw_line, env_state_dir, env_bus_khz, o, r);

    std::array<const char *, detail::kMaxPositionals> pos{};
    std::size_t npos = 0;
    const auto word = [&](const char *w) {
        if (npos == pos.size())
            detail::fail(r, "too many arguments");
        else
            pos[npos++] = w;
    };
    Seen seen;
    // Has to live through the whole loop, since getopt_long reads its list at each call. What
    // original() returns points into argv and stays valid afterwards.
    Words words(argc, argv);
    // After a failure the rest is still read, for --json alone: the failure
    // is reported in the form the whole command line asks for.
    const auto failed = [&] { return r.message[0] != '\0'; };
    bool done = false; // -h or --version: the rest is not looked at
    // 0 rather than 1: the GNU version then also resets its internal state, so a second call of
    // this function starts fresh.
    optind = 0;        // getopt_long starts over
    opterr = 0;        // its messages are not ours
    for (;;) {
        // The index is taken before the call, because getopt_long moves optind past the word and
        // its value. It is still 0 on the first round, where scanning begins at word 1. Inside a
        // cluster optind stays on the same word, so -hx is seen whole both times.
        const int at = optind > 0 ? optind : 1;
        int index = -1;
        // The '-' returns plain words in their place as code 1, the ':' tells a missing value
        // (':') from other errors ('?'), and h is the only short option. index stays -1 unless a
        // long option was accepted.
        const int c = getopt_long(argc, words.data(), "-:h", kLongOptions.data(), &index);
        if (c == -1)
            break;
        if (c == 1) { // a word
            if (!failed())
                word(words.original(optarg));
            continue;
        }
        const std::string_view text = words.at(at);
        const option *exact = named(text);
        // named() knows long names only, so -h borrows the row of --help. In the cluster -hx the
        // text differs, exact stays null and the word is refused below.
        if (c == opt_help && text == "-h")
            exact = &kLongOptions[0];
        // getopt_long takes --coun for --count and reports no error; the exact name being null is
        // what refuses it here.
        if (exact == nullptr ||
            (index >= 0 && exact != &kLongOptions[static_cast<std::size_t>(index)])) {
            detail::fail(r, "unknown option '%s' (ds3231ctl --help lists them)", words.at(at));
            continue;
        }
        if (c == '?' || c == ':') { // an exact name, refused for its value
            // --json=1 ends up in the first branch, and --count as the last word in the second.
            if (exact->has_arg == no_argument)
                detail::fail(r, "option --%s takes no value", exact->name);
            else
                detail::fail(r, "option --%s needs a value", exact->name);
            continue;
        }
        // Reading on through getopt_long, rather than searching argv for the text, keeps values
        // apart from options: in --socket --json the second word is the value of the first and
        // does not switch JSON on.
        if (failed()) {
            if (exact->val == opt_json)
                o.json = true;
            continue;
        }
        // Reached only while nothing has failed: -h --bogus shows the help, --bogus -h reports the
        // unknown option.
        if (exact->val == opt_help || exact->val == opt_version) {
            o.command = exact->val == opt_help ? Command::help : Command::version;
            done = true;
            break;
        }
        // original() restores the '-' of a value such as -5, so a refusal quotes what the user
        // typed.
        apply(exact->val, exact->has_arg == required_argument ? words.original(optarg) : nullptr, o,
              seen, r);
    }
    if (done) {
        // Success without looking at the words or the option checks, so -h works next to an
        // incomplete command. Options read before it stay set in o.
        r = ParseResult{};
        r.ok = true;
        return r;
    }
    // optind now points past the --. These words come straight from argv, so -5 is whole and even
    // --count is a plain word here.
    for (int i = optind; i < argc; ++i) // after --
        if (!failed())
            word(argv[i]);
    if (failed())
        return r;
    // Checked after the loop, since the two options may come in either order.
    if (seen.device && seen.bus)
        detail::fail(r, "give --device or --bus, not both");
    if (seen.utc && seen.local)
        detail::fail(r, "give --utc or --local, not both");
    if (failed())
        return r;

    // Turns the collected words into o.command and its arguments. The checks below compare against
    // o.command, so they cannot move above this call.
    detail::read_command(pos, npos, o, r);
    if (failed())
        return r;
    // Taken from the recorded bits, because interval_ms and count hold defaults that look no
    // different from values given by the user.
    bool interval_given = false;
    bool count_given = false;
    for (std::size_t i = 0; i < kCommandOptions.size(); ++i) {
        const CommandOption &c = kCommandOptions[i];
        if ((seen.command_options & (1U << i)) == 0)
            continue;
        interval_given = interval_given || c.id == opt_interval;
        count_given = count_given || c.id == opt_count;
        // The whole table is searched again, not just this row: keep --bus-khz 100 sets the bits
        // of rows 1 and 2, and row 1 names systohc, yet row 2 allows it.
        bool belongs = false;
        for (const CommandOption &other : kCommandOptions)
            belongs = belongs || (other.id == c.id && other.command == o.command);
        if (!belongs) {
            detail::fail(r, "option %s belongs to the command %s", c.name, c.command_name);
            return r;
        }
    }
    // With one sample there is nothing to wait between, so compare --interval 60 and compare
    // --count 1 --interval 60 are both refused.
    if (o.command == Command::compare && interval_given && (!count_given || o.count < 2))
        detail::fail(r, "--interval is the time between compare's samples: give --count 2 or "
                        "more with it, such as compare --count 10 --interval 60");
    if (o.json && (o.command == Command::metrics || o.command == Command::refclock))
        detail::fail(r, o.command == Command::metrics
                            ? "--json does not apply to metrics, which prints Prometheus' text "
                              "format; ds3231ctl --json status gives the chip's state as JSON"
                            : "--json does not apply to refclock, which sends chrony its samples "
                              "and logs on standard error");
    if (o.json && o.command == Command::keep)
        detail::fail(r, "--json does not apply to keep, which logs on standard error");
    // Options starts with 10000 ms, which suits compare; refclock gets its own 16000 ms unless
    // --interval was given.
    if (o.command == Command::refclock && !interval_given)
        o.interval_ms = kRefclockIntervalMs;
    if (o.command == Command::refclock && o.socket == nullptr)
        detail::fail(r, "usage: ds3231ctl refclock --socket PATH [--interval S]   (PATH: "
                        "chrony's refclock SOCK socket)");
    // Not in the table of command options, so it needs its own test against the command.
    if (o.ignore_sync && o.command != Command::drift && o.command != Command::calibrate)
        detail::fail(r, "option --ignore-sync belongs to the commands drift and calibrate");
    // square_wave is known only once the words are read, so --battery cannot be judged in apply().
    if (o.command == Command::sqw && o.battery && o.square_wave == SquareWave::off)
        detail::fail(r, "--battery keeps a square wave running on battery: give a rate, not off");
    if (o.show && !o.by_temperature)
        detail::fail(r, "--show prints the table that drift --by-temperature learns: give both");
    if (o.command == Command::doctor && o.dry_run && !o.fix)
        detail::fail(r, "--dry-run shows what --fix would do: give both");
    // The checks above do not return one by one; any of them may have left a message, and the
    // first one stands.
    r.ok = !failed();
    return r;
}

// A path wins over the bus number, which is why --bus clears the path.
std::size_t device_path(const Options &o, char *out, std::size_t size) {
    const int n = o.device != nullptr ? std::snprintf(out, size, "%s", o.device)
                                      : std::snprintf(out, size, "/dev/i2c-%d", o.bus);
    // snprintf returns the length without the NUL, so a result equal to size is already cut:
    // /dev/i2c-1 has 10 characters and needs 11 bytes.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        // A cut path could name another device: in 11 bytes /dev/i2c-12 would become /dev/i2c-1.
        // The text is emptied instead, unless there is no byte to write to.
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n);
}

} // namespace ds3231ctl
