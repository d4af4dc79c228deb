/*
 * Converts between seconds since the epoch, civil dates and ISO 8601 text, in UTC or the system's
 * local zone. Parsing goes from the text through a cursor to civil fields, which are
 * range-checked, then to seconds less the offset, and ends in one check of the chip's range. A
 * time without an offset in the local zone is resolved by trying the offsets in force around it,
 * since a clock change can make it occur twice or not at all. Formatting takes the opposite way
 * and falls back to UTC when the local offset cannot be written.
 */
#include "clock_time.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace ds3231ctl {

namespace {

// Floor division and remainder for negative seconds too.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
    // differ. With 86400 as divisor, -1 gives day -1 and not day 0, while -86400 divides evenly
    // and stays -1.
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// A cursor over the text being parsed.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    // The end of the text reads as a NUL, which matches no digit, sign or separator, so the
    // callers need no bounds check of their own.
    char peek() const { return done() ? '\0' : text_[pos_]; }
    // The cursor moves only on a match, so alternatives can be tried one after the other at the
    // same place.
    bool take(char c) {
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }
    // Exactly n decimal digits.
    bool digits(int n, int &value) {
        // The caller's value is set only once all n digits are there. The cursor is not moved back
        // on failure, so the callers give up instead of trying another form.
        int v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = peek();
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
            ++pos_;
        }
        value = v;
        return true;
    }

    std::string_view rest() const { return text_.substr(pos_); }

private:
    // The view does not own the characters; the text given must outlive the reader.
    std::string_view text_;
    std::size_t pos_ = 0;
};

TimeParse refuse(const char *reason) {
    TimeParse r;
    r.reason = reason;
    return r;
}

TimeParse accept(std::int64_t seconds) {
    // The range applies to the moment in UTC, after any offset. So 2200-01-01T00:30:00+01:00 is
    // accepted, being 23:30 on the last day of 2199.
    if (seconds < kEarliestTime || seconds > kLatestTime)
        return refuse("the chip holds the years 2000-2199 only");
    TimeParse r;
    r.ok = true;
    r.seconds = seconds;
    return r;
}

TimeParse parse_epoch(std::string_view digits) {
    if (digits.empty())
        return refuse("expected digits after '@'");
    std::int64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return refuse("@SECONDS takes decimal digits only");
        // Checking before each multiplication keeps v from overflowing, however many digits are
        // given: it can never exceed ten times the latest time plus 9. The exact limits are left
        // to accept.
        if (v > kLatestTime)
            return refuse("the chip holds the years 2000-2199 only");
        v = v * 10 + (c - '0');
    }
    return accept(v);
}

} // namespace

CivilTime civil_from_seconds(std::int64_t seconds) {
    // Floor division keeps the second of the day within 0 to 86399 for times before 1970 as well:
    // -1 becomes day -1 and second 86399, which is 23:59:59 on 1969-12-31.
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t sod = seconds - days * kSecondsPerDay;
    const ds3231_civil_date date = ds3231_civil_from_days(days);
    CivilTime t;
    t.year = static_cast<int>(date.year);
    t.month = date.month;
    t.day = date.day;
    t.weekday = ds3231_weekday_of_days(days);
    t.hour = static_cast<int>(sod / 3600);
    t.minute = static_cast<int>(sod / 60 % 60);
    t.second = static_cast<int>(sod % 60);
    return t;
}

// The fields are taken as UTC and are not checked here; parse_time rejects impossible dates and
// times before it calls this.
std::int64_t seconds_from_civil(const CivilTime &t) {
    return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
               kSecondsPerDay +
           std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second;
}

int weekday_of(std::int64_t seconds) {
    return ds3231_weekday_of_days(floor_div(seconds, kSecondsPerDay));
}

// Null means success; otherwise the result is the reason as a fixed string, and offset is left
// untouched.
const char *parse_offset(std::string_view text, int &offset) {
    if (text == "Z" || text == "z") {
        offset = 0;
        return nullptr;
    }
    Reader in(text);
    if (in.peek() != '+' && in.peek() != '-')
        return "expected the offset as Z or +HH:MM";
    const int sign = in.take('-') ? -1 : 1;
    (void)in.take('+');
    int oh = 0;
    int om = 0;
    if (!in.digits(2, oh))
        return "expected the offset as +HH:MM";
    // The minutes and the colon are both optional: +05, +0530 and +05:30 all parse, and hours
    // alone leave the minutes at 0.
    if (!in.done()) {
        (void)in.take(':');
        if (!in.digits(2, om))
            return "expected the offset as +HH:MM";
    }
    if (oh > 24 || om > 59) // a zone rule may go up to 24 hours
        return "the offset is out of range";
    if (!in.done())
        return "unexpected text after the offset";
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800 seconds.
    offset = sign * (oh * 3600 + om * 60);
    return nullptr;
}

TimeParse parse_time(std::string_view text, Zone zone) {
    // Epoch seconds already name one moment, so the zone plays no part in this form.
    if (!text.empty() && text.front() == '@')
        return parse_epoch(text.substr(1));

    Reader in(text);
    CivilTime t;
    // The widths are fixed, so 2027-1-4 is refused: the second month digit would be a hyphen. The
    // checks stop at the first mismatch, which matters because each one moves the cursor.
    if (!in.digits(4, t.year) || !in.take('-') || !in.digits(2, t.month) || !in.take('-') ||
        !in.digits(2, t.day))
        return refuse("expected YYYY-MM-DDTHH:MM:SS (ISO 8601) or @SECONDS");
    if (!in.take('T') && !in.take('t') && !in.take(' '))
        return refuse("expected 'T' and the time of day after the date");
    if (!in.digits(2, t.hour) || !in.take(':') || !in.digits(2, t.minute))
        return refuse("expected the time of day as HH:MM:SS");
    // The seconds may be left out together with their colon, but a colon without two digits after
    // it is an error.
    if (in.take(':') && !in.digits(2, t.second))
        return refuse("expected two digits of seconds");
    // Tested ahead of the zone so that a fraction gets its own message and not the general one
    // about unexpected text.
    if (in.peek() == '.' || in.peek() == ',')
        return refuse("the chip keeps whole seconds: leave out the fraction");
    // The month must be checked before the day, because days_in_month is then called with it.
    if (t.month < 1 || t.month > 12)
        return refuse("the month is out of range (01-12)");
    if (t.day < 1 ||
        t.day > static_cast<int>(days_in_month(t.year, static_cast<unsigned>(t.month))))
        return refuse("no such day in that month");
    if (t.hour > 23 || t.minute > 59 || t.second > 59)
        return refuse("the time of day is out of range (00:00:00-23:59:59)");

    bool has_zone = true;
    int offset = 0; // seconds east of UTC
    if (in.take('Z') || in.take('z')) {
        offset = 0;
        if (!in.done())
            return refuse("unexpected text after the time");
    } else if (in.peek() == '+' || in.peek() == '-') {
        // The rest still begins with its sign, which parse_offset expects, and that function also
        // refuses anything trailing, so no check for the end is needed here.
        if (const char *problem = parse_offset(in.rest(), offset); problem != nullptr)
            return refuse(problem);
    } else if (!in.done()) {
        return refuse("unexpected text after the time");
    } else {
        has_zone = false;
    }

    if (!has_zone && zone == Zone::local) {
        const LocalMoments m = local_moments(t);
        if (m.count == 1)
            return accept(m.seconds[0]);
        // The offsets on both sides of the change go back with the refusal, so that the caller can
        // offer them as ways to make the time definite.
        TimeParse r = refuse(m.count == 0 ? "the local time does not exist (the clocks skip it)"
                                          : "the local time occurs twice (the clocks go back "
                                            "over it)");
        r.offset_needed = true;
        r.offsets = m.offsets;
        return r;
    }
    // The offset counts east of UTC and is therefore subtracted: 12:00+02:00 is 10:00 UTC. A time
    // without a zone read as UTC has offset 0.
    return accept(seconds_from_civil(t) - offset);
}

int local_offset(std::int64_t seconds) {
    const auto v = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // A moment that the C library cannot convert is treated as UTC.
    if (localtime_r(&v, &tm) == nullptr)
        return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

LocalMoments local_moments(const CivilTime &wall) {
    // The wall time read as UTC; each offset near it that maps a moment
    // back onto it is one answer (zones change at most once a day).
    const std::int64_t w = seconds_from_civil(wall);
    LocalMoments m;
    m.offsets = {local_offset(w - kSecondsPerDay), local_offset(w + kSecondsPerDay)};
    const std::array<int, 3> tried{m.offsets[0], local_offset(w), m.offsets[1]};
    for (const int off : tried) {
        const std::int64_t t = w - off;
        // Suppose +01:00 changes to +02:00 at 01:00 UTC, and the wall says 02:30. The first offset
        // gives 01:30 UTC, where +02:00 holds, and the second gives 00:30 UTC, where +01:00 holds,
        // so neither fits and the count stays 0. When the clocks go back at 01:00 UTC, both fit
        // and the count is 2.
        if (local_offset(t) != off)
            continue;
        // On a day without a change all three offsets agree and give the same moment, which must
        // count once or the time would seem ambiguous.
        bool seen = false;
        for (int i = 0; i < m.count; ++i)
            seen = seen || m.seconds[static_cast<std::size_t>(i)] == t;
        if (!seen && m.count < 2)
            m.seconds[static_cast<std::size_t>(m.count++)] = t;
    }
    if (m.count == 2 && m.seconds[0] > m.seconds[1])
        std::swap(m.seconds[0], m.seconds[1]);
    return m;
}

void format_offset(int offset, char *out, std::size_t size) {
    // The sign is printed separately, so the parts come from the absolute value: -19800 gives 5
    // and 30, hence -05:30.
    const int a = offset < 0 ? -offset : offset;
    std::snprintf(out, size, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600 % 100, a / 60 % 60);
}

std::size_t format_time(std::int64_t seconds, Zone zone, char *out, std::size_t size) {
    // The fields and the suffix start out as UTC and are replaced together, so a local time never
    // carries a Z.
    CivilTime t = civil_from_seconds(seconds);
    char suffix[16] = "Z";
    const auto v = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // An offset with seconds, or beyond 24:59 (a TZ rule can say so), has no
    // form that parse_time reads: such a time is given in UTC, which names
    // it exactly too.
    constexpr long max_offset = 24 * 3600 + 59 * 60;
    if (zone == Zone::local && localtime_r(&v, &tm) != nullptr && tm.tm_gmtoff % 60 == 0 &&
        tm.tm_gmtoff >= -max_offset && tm.tm_gmtoff <= max_offset) {
        set_civil(t, tm);
        format_offset(static_cast<int>(tm.tm_gmtoff), suffix, sizeof suffix);
    }
    const int n = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d%s", t.year, t.month,
                                t.day, t.hour, t.minute, t.second, suffix);
    // snprintf returns the length it needed without the terminator, so a result equal to size was
    // already cut. The buffer is then emptied, because a cut time could pass for a complete one,
    // and 0 tells the caller.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n);
}

} // namespace ds3231ctl
