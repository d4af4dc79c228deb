// ds3231ctl's TIME and SPEC parsers and its command line over any bytes.
// Nothing crashes; whatever a parser accepts is in range and prints back to
// a text that parses to the same value; a command line parses the same
// each time.
//
// The first byte picks the parser: 0 TIME in UTC, 1 TIME in a local zone
// (the second byte picks the zone), 2 SPEC of alarm 1, 3 SPEC of alarm 2,
// 4 a whole command line (NUL-separated words). The rest is the text.
#include "alarm_schedule.h"
#include "clock_time.h"
#include "command_line.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, std::string_view text) {
    std::fprintf(stderr, "ds3231ctl parse: %s: '%.*s'\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// POSIX rules, so no zone database is needed: whole hours, half hours,
// summer time both sides of the equator, and offsets that have no ISO form.
constexpr std::array<const char *, 6> zones{
    "UTC0",     "CET-1CEST,M3.5.0,M10.5.0/3",   "EST5EDT,M3.2.0,M11.1.0",
    "IST-5:30", "AEST-10AEDT,M10.1.0,M4.1.0/3", "ODD-0:00:30"};

void check_time(std::string_view text, ds3231ctl::Zone zone) {
    using namespace ds3231ctl;
    const TimeParse p = parse_time(text, zone);
    if (!p.ok) {
        if (p.reason == nullptr || *p.reason == '\0')
            fail("refused without a reason", text);
        return;
    }
    if (p.seconds < kEarliestTime || p.seconds > kLatestTime)
        fail("accepted a time outside 2000-2199", text);
    for (const Zone out : {Zone::utc, zone}) {
        char printed[kTimeTextSize];
        if (format_time(p.seconds, out, printed, sizeof printed) == 0)
            fail("could not print an accepted time", text);
        const TimeParse again = parse_time(printed, Zone::utc);
        if (!again.ok || again.seconds != p.seconds)
            fail("printed time does not read back", printed);
    }
}

void check_schedule(std::string_view text, int alarm) {
    using namespace ds3231ctl;
    const AlarmParse p = parse_alarm_schedule(alarm, text);
    if (!p.ok) {
        if (p.reason == nullptr || *p.reason == '\0')
            fail("refused without a reason", text);
        return;
    }
    char printed[kAlarmTextSize];
    if (format_alarm_schedule(p.schedule, printed, sizeof printed) == 0)
        fail("could not print an accepted SPEC", text);
    const AlarmParse again = parse_alarm_schedule(alarm, printed);
    if (!again.ok || !(again.schedule == p.schedule))
        fail("printed SPEC does not read back", printed);
    CivilTime now = civil_from_seconds(kEarliestTime);
    const std::int64_t wait = seconds_to_alarm(p.schedule, now);
    if (wait < 1 || wait > 62 * kSecondsPerDay)
        fail("no next match within two months", printed);
}

void check_command_line(std::string_view text) {
    std::vector<std::string> words{"ds3231ctl"};
    std::size_t start = 0;
    while (start <= text.size() && words.size() < 20) {
        const std::size_t end = text.find('\0', start);
        words.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::vector<const char *> argv;
    argv.reserve(words.size());
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    ds3231ctl::Options options;
    const ds3231ctl::ParseResult r = ds3231ctl::parse_command_line(
        static_cast<int>(argv.size()), argv.data(), nullptr, nullptr, options);
    if (!r.ok && r.message[0] == '\0')
        fail("refused without a reason", text);
    // Each parse starts over: a line read again after another one (that
    // may have left the option reader mid-word) gives the same answer.
    const std::array<const char *, 2> other{"ds3231ctl", "-hx"};
    ds3231ctl::Options scratch;
    (void)ds3231ctl::parse_command_line(2, other.data(), nullptr, nullptr, scratch);
    ds3231ctl::Options again;
    const ds3231ctl::ParseResult r2 = ds3231ctl::parse_command_line(
        static_cast<int>(argv.size()), argv.data(), nullptr, nullptr, again);
    if (r2.ok != r.ok || r2.message != r.message || again.command != options.command ||
        again.json != options.json)
        fail("a second parse differs", text);
    if (r.ok && options.command == ds3231ctl::Command::set &&
        (options.time < ds3231ctl::kEarliestTime || options.time > ds3231ctl::kLatestTime))
        fail("set accepted a time outside 2000-2199", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 2, size - 2);
    switch (data[0] % 5) {
    case 0:
        check_time(text, ds3231ctl::Zone::utc);
        break;
    case 1:
        ::setenv("TZ", zones[data[1] % zones.size()], 1);
        ::tzset();
        check_time(text, ds3231ctl::Zone::local);
        break;
    case 2:
    case 3:
        check_schedule(text, data[0] % 5 == 2 ? 1 : 2);
        break;
    default:
        check_command_line(text);
        break;
    }
    return 0;
}
