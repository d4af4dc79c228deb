/*
 * Models the chip as a register file plus the monotonic instant up to which it has been counted;
 * nothing ticks in between. An access first brings the state up to its own instant, then moves
 * bytes through the register pointer. catch_up_to turns real time into chip time in stretches of
 * constant rate, and count matches the alarms before the calendar registers move. Temperature and
 * aging change the rate only when a conversion ends, which is why stretches stop there.
 * latched_now_ holds the instant the current step works at, and source_ caches one temperature
 * reading per catch-up.
 */
#include "ds3231_model.h"

#include "clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

namespace emuboard {

using namespace ds3231;

namespace {

static_assert(to_bcd(0) == 0x00);
static_assert(to_bcd(9) == 0x09);
static_assert(to_bcd(10) == 0x10);
static_assert(to_bcd(59) == 0x59);
static_assert(to_bcd(99) == 0x99);
static_assert(from_bcd(0x00) == 0);
static_assert(from_bcd(0x23) == 23);
static_assert(from_bcd(0x99) == 99);
static_assert(from_bcd(0x0A) == 10); // digits are not validated
static_assert(from_bcd(to_bcd(47)) == 47);

constexpr std::int64_t NS_PER_S = 1'000'000'000;
constexpr std::int64_t NS_PER_MS = 1'000'000;
// Bounds one catch-up to about 285 years of chip time (more than the 200
// years the registers count), short of overflow.
constexpr double MAX_ADVANCE_NS = 9e18;

constexpr std::int64_t SECONDS_PER_MINUTE = 60;
constexpr std::int64_t MINUTES_PER_HOUR = 60;
constexpr std::int64_t HOURS_PER_DAY = 24;
constexpr std::int64_t DAYS_PER_WEEK = 7;
constexpr std::int64_t MONTHS_PER_YEAR = 12;
// The year register and the century bit together count 200 years.
constexpr std::int64_t YEARS_COUNTED = 200;
constexpr std::int64_t YEARS_PER_CENTURY = 100;
// The chip's leap rule repeats every four years, so does its calendar.
constexpr std::int64_t DAYS_PER_LEAP_CYCLE = 4 * 365 + 1;

// The count value of a field: one outside [first, last] counts as `last`,
// so the next tick wraps it to `first` and carries.
constexpr std::int64_t effective(unsigned value, unsigned first, unsigned last) {
    return (value < first || value > last) ? last : value;
}

// Every year register divisible by 4 is a leap year, 00 included.
constexpr std::int64_t month_length(std::int64_t month, std::int64_t year) {
    constexpr std::array<std::int64_t, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year % 4 == 0) {
        return 29;
    }
    return days[static_cast<std::size_t>(month - 1)];
}
static_assert(month_length(2, 0) == 29);
static_assert(month_length(2, 99) == 28);
static_assert(month_length(2, 24) == 29);
static_assert(month_length(12, 1) == 31);
static_assert(month_length(11, 1) == 30);

// The mask names the bits to drop, not those to keep: the result is the register with that field
// zeroed, ready to have a new value ORed in.
constexpr std::uint8_t keep(std::uint8_t reg, std::uint8_t field_mask) {
    return static_cast<std::uint8_t>(reg & ~field_mask);
}

// A pointer beyond the last register is not pulled back: it counts on through the unused addresses
// and reaches 0 by the 8-bit wrap after 0xFF.
constexpr std::uint8_t next_pointer(std::uint8_t p) {
    return p == REG_COUNT - 1 ? std::uint8_t{0} : static_cast<std::uint8_t>(p + 1);
}
static_assert(next_pointer(REG_TEMP_LSB) == REG_SECONDS);
static_assert(next_pointer(0xFF) == REG_SECONDS);
static_assert(next_pointer(REG_SECONDS) == REG_MINUTES);

// Adds `n` ticks to a field counting first..last; returns the carry.
std::int64_t count_field(std::uint8_t &reg, std::uint8_t mask, unsigned first, unsigned last,
                         std::int64_t n) {
    // Seconds 58 plus 5 ticks give a total of 63: the field becomes 3 and 1 minute is carried.
    // Bits outside `mask` stay as they are.
    const std::int64_t span = last - first + 1;
    const std::int64_t total = effective(from_bcd(reg & mask), first, last) - first + n;
    reg = static_cast<std::uint8_t>(keep(reg, mask) |
                                    to_bcd(static_cast<unsigned>(first + total % span)));
    return total / span;
}

// ---- Alarm matching ----------------------------------------------------------

constexpr std::int64_t SECONDS_PER_HOUR = SECONDS_PER_MINUTE * MINUTES_PER_HOUR;
constexpr std::int64_t SECONDS_PER_DAY = SECONDS_PER_HOUR * HOURS_PER_DAY;
// Every day of the month recurs within 62 days (31 February never does), every
// weekday within 7: an alarm that has not matched in this long never will.
constexpr std::int64_t LONGEST_ALARM_WAIT_S = 64 * SECONDS_PER_DAY;
constexpr int NO_MATCH = -1;

// The time the registers hold, as the counters count it.
struct Position {
    std::int64_t second = 0, minute = 0, hour = 0;           // hour 0-23
    std::int64_t weekday = 1, date = 1, month = 1, year = 0; // year 0-199
};

// An hours register (time or alarm, bit 7 ignored) as 0-23; NO_MATCH when it
// holds no hour.
int hour_index(std::uint8_t h) {
    if ((h & HOURS_12H) != 0) {
        const unsigned dial = from_bcd(h & HOURS_12H_MASK);
        if ((h & 0x0F) > 9 || dial < 1 || dial > 12)
            return NO_MATCH;
        return static_cast<int>(dial % 12 + ((h & HOURS_PM) != 0 ? 12 : 0));
    }
    const unsigned v = from_bcd(h & HOURS_24H_MASK);
    return (h & 0x0F) > 9 || v > 23 ? NO_MATCH : static_cast<int>(v);
}

// A BCD field compared by an alarm; NO_MATCH for a digit above 9.
int alarm_bcd(std::uint8_t v) {
    return (v & 0x0F) > 9 || (v >> 4U) > 9 ? NO_MATCH : static_cast<int>(from_bcd(v));
}

// Takes registers with any contents and returns fields in range, so month_length can index its
// table with the month. The registers themselves are not corrected.
Position position(const std::array<std::uint8_t, REG_COUNT> &r) {
    Position p;
    p.second = effective(from_bcd(r[REG_SECONDS] & SECONDS_MASK), 0, SECONDS_PER_MINUTE - 1);
    p.minute = effective(from_bcd(r[REG_MINUTES] & MINUTES_MASK), 0, MINUTES_PER_HOUR - 1);
    const int h = hour_index(static_cast<std::uint8_t>(r[REG_HOURS] & 0x7F));
    p.hour = h == NO_MATCH ? HOURS_PER_DAY - 1 : h;
    p.weekday = effective(r[REG_DAY] & DAY_MASK, 1, DAYS_PER_WEEK);
    p.month = effective(from_bcd(r[REG_MONTH] & MONTH_MASK), 1, MONTHS_PER_YEAR);
    p.year = effective(from_bcd(r[REG_YEAR]), 0, YEARS_PER_CENTURY - 1) +
             ((r[REG_MONTH] & MONTH_CENTURY) != 0 ? YEARS_PER_CENTURY : 0);
    // The date comes after month and year because its upper limit depends on both: 31 in a
    // February register counts as the 28th or 29th.
    p.date = effective(from_bcd(r[REG_DATE] & DATE_MASK), 1,
                       static_cast<unsigned>(month_length(p.month, p.year % YEARS_PER_CENTURY)));
    return p;
}

// Moves p on by `seconds` (less than two days).
void step(Position &p, std::int64_t seconds) {
    std::int64_t t =
        p.second + SECONDS_PER_MINUTE * (p.minute + MINUTES_PER_HOUR * p.hour) + seconds;
    const std::int64_t days = t / SECONDS_PER_DAY;
    t %= SECONDS_PER_DAY;
    p.hour = t / SECONDS_PER_HOUR;
    p.minute = t / SECONDS_PER_MINUTE % MINUTES_PER_HOUR;
    p.second = t % SECONDS_PER_MINUTE;
    for (std::int64_t d = 0; d < days; ++d) {
        p.weekday = p.weekday % DAYS_PER_WEEK + 1;
        if (++p.date > month_length(p.month, p.year % YEARS_PER_CENTURY)) {
            p.date = 1;
            if (++p.month > MONTHS_PER_YEAR) {
                p.month = 1;
                p.year = (p.year + 1) % YEARS_COUNTED;
            }
        }
    }
}

// Days from 2000-01-01 to the position's date, as the chip counts them
// (every fourth year leap, 200 years to the cycle).
std::int64_t day_number(const Position &p) {
    // (year + 3) / 4 is the number of leap years before `year`: 0 for year 0, 1 for years 1 to 4,
    // 2 for year 5. Year 1 therefore starts at day 365 + 1 = 366.
    std::int64_t days = 365 * p.year + (p.year + 3) / 4;
    for (std::int64_t m = 1; m < p.month; ++m)
        days += month_length(m, p.year % YEARS_PER_CENTURY);
    return days + p.date - 1;
}

// 365 * 200 + 50 = 73050 days, after which year and date start over.
constexpr std::int64_t DAYS_COUNTED = 365 * YEARS_COUNTED + YEARS_COUNTED / 4;

// The date of a day number (0 .. DAYS_COUNTED - 1) into p.
void set_day_number(Position &p, std::int64_t days) {
    p.year = 0;
    for (std::int64_t len = 366; days >= len; len = (p.year % 4 == 0) ? 366 : 365) {
        days -= len;
        ++p.year;
    }
    p.month = 1;
    while (days >= month_length(p.month, p.year % YEARS_PER_CENTURY)) {
        days -= month_length(p.month, p.year % YEARS_PER_CENTURY);
        ++p.month;
    }
    p.date = days + 1;
}

// What an alarm compares: a field is compared when its mask bit is 0;
// alarm 2 always compares second 00.
struct AlarmFields {
    bool second = false, minute = false, hour = false, day = false;
    bool weekday = false; // DY/DT: the day field is a weekday
    int second_value = 0, minute_value = 0, hour_value = 0, day_value = 0;
};

// Any `alarm` other than 1 is read as alarm 2. A field value that is not a valid number becomes
// NO_MATCH, which no time field equals, so such an alarm does not fire while that field is
// compared.
AlarmFields alarm_fields(const std::array<std::uint8_t, REG_COUNT> &r, int alarm) {
    AlarmFields a;
    const std::uint8_t first = alarm == 1 ? REG_ALARM1_SECONDS : REG_ALARM2_MINUTES;
    if (alarm == 1) {
        a.second = (r[first] & ALARM_MASK_BIT) == 0;
        a.second_value = alarm_bcd(r[first] & SECONDS_MASK);
    } else {
        a.second = true; // alarm 2 fires at second 00
    }
    const std::uint8_t m = r[alarm == 1 ? REG_ALARM1_MINUTES : REG_ALARM2_MINUTES];
    const std::uint8_t h = r[alarm == 1 ? REG_ALARM1_HOURS : REG_ALARM2_HOURS];
    const std::uint8_t d = r[alarm == 1 ? REG_ALARM1_DAY_DATE : REG_ALARM2_DAY_DATE];
    a.minute = (m & ALARM_MASK_BIT) == 0;
    a.minute_value = alarm_bcd(m & MINUTES_MASK);
    a.hour = (h & ALARM_MASK_BIT) == 0;
    a.hour_value = hour_index(static_cast<std::uint8_t>(h & 0x7F));
    a.day = (d & ALARM_MASK_BIT) == 0;
    a.weekday = (d & ALARM_DY_DT) != 0;
    // A weekday is a plain number, not BCD. A value outside 1 to 7 is kept and matches no day,
    // since p.weekday stays within that range.
    a.day_value = a.weekday ? (d & 0x0F) : alarm_bcd(d & DATE_MASK);
    return a;
}

// The number of ticks (1 to `seconds`) from p to the first at which the time
// matches the alarm, or NO_MATCH. Fields that differ skip ahead to where
// they could match.
std::int64_t alarm_wait(Position p, const AlarmFields &a, std::int64_t seconds) {
    const std::int64_t limit = std::min(seconds, LONGEST_ALARM_WAIT_S);
    std::int64_t used = 0;
    const auto advance = [&](std::int64_t k) {
        if (used + k > limit)
            return false;
        used += k;
        step(p, k);
        return true;
    };
    // The present second does not count as a match: an alarm fires on a tick that arrives at its
    // time, so the search starts one tick on.
    if (!advance(1))
        return NO_MATCH;
    for (;;) {
        const std::int64_t into_minute = p.second;
        const std::int64_t into_hour = p.minute * SECONDS_PER_MINUTE + into_minute;
        const std::int64_t into_day = p.hour * SECONDS_PER_HOUR + into_hour;
        const std::int64_t day_now = a.weekday ? p.weekday : p.date;
        bool ok = true;
        // The coarsest field that differs decides the skip. Testing the seconds first would walk
        // through a wrong day one second at a time.
        if (a.day && day_now != a.day_value)
            ok = advance(SECONDS_PER_DAY - into_day);
        else if (a.hour && p.hour != a.hour_value)
            ok = advance(SECONDS_PER_HOUR - into_hour);
        else if (a.minute && p.minute != a.minute_value)
            ok = advance(SECONDS_PER_MINUTE - into_minute);
        else if (a.second && p.second != a.second_value)
            ok = advance(1);
        else
            return used;
        if (!ok)
            return NO_MATCH;
    }
}

// One catch-up splits at most this many times at the 64-second periods'
// ends (about 48 days of chip time); the rest counts at the rate then.
constexpr int MAX_SEGMENTS = 1 << 16;

// Whole chip nanoseconds counted in `real_ns` at `ratio`, after `carry`
// (a part of one, left from the last count).
std::int64_t chip_ns_in(std::int64_t real_ns, double ratio, double carry) {
    double chip_ns = static_cast<double>(real_ns) * ratio + carry;
    if (!(chip_ns > 0.0)) { // also a stopped clock and a NaN speed
        return 0;
    }
    return static_cast<std::int64_t>(std::min(chip_ns, MAX_ADVANCE_NS));
}

// The fewest real nanoseconds in which `ratio` counts `chip_ns` (> 0)
// after `carry`.
std::int64_t real_ns_for(std::int64_t chip_ns, double ratio, double carry) {
    const double guess = std::ceil((static_cast<double>(chip_ns) - carry) / ratio);
    if (!(guess < MAX_ADVANCE_NS)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    auto t = static_cast<std::int64_t>(guess);
    t = std::max<std::int64_t>(t, 1);
    while (t > 1 && chip_ns_in(t - 1, ratio, carry) >= chip_ns)
        --t;
    while (chip_ns_in(t, ratio, carry) < chip_ns)
        ++t;
    return t;
}

// A uniform value in [-1, 1) for period `n` (splitmix64).
double period_hash(std::int64_t n) {
    std::uint64_t x = static_cast<std::uint64_t>(n) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
    x ^= x >> 31U;
    return static_cast<double>(x >> 11U) * 0x1.0p-52 - 1.0;
}

// Time that went backwards counts as none, and a difference too large for 64 bits is held at the
// largest value instead of wrapping.
std::int64_t elapsed(std::int64_t now, std::int64_t then) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(now, then, &d)) {
        return now > then ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return d < 0 ? 0 : d;
}

} // namespace

std::int64_t Ds3231Model::monotonic_now() { return clock_ns(CLOCK_MONOTONIC); }

// The chip starts at the moment of construction, with its registers at 1 January of year 0, a
// valid date from which the counters can go on.
Ds3231Model::Ds3231Model(const ChipSettings &settings, NowFn now)
    : settings_(settings), now_(now != nullptr ? now : &monotonic_now) {
    latched_now_ = now_();
    st_.at_ns = latched_now_;
    st_.regs[REG_HOURS] = 0x00; // 24-hour mode, 00
    st_.regs[REG_DAY] = 1;
    st_.regs[REG_DATE] = 0x01;
    st_.regs[REG_MONTH] = 0x01;
    st_.regs[REG_YEAR] = 0x00;
    st_.regs[REG_CONTROL] = CONTROL_POWER_UP;
    st_.regs[REG_STATUS] = STATUS_POWER_UP;
    // The power-up conversion.
    if (source().given) {
        set_temperature(source().quarters);
    } else if (settings_.temperature_profile != nullptr) {
        set_temperature(settings_.temperature_profile(latched_now_));
    } else {
        set_temperature(settings_.temperature_quarters);
    }
    // Drops the cached reading, so the next use asks the temperature source again instead of
    // repeating the one from power-up.
    source_ = {};
}

// An empty write carries not even a pointer byte, so it changes nothing and does not bring the
// chip up to date.
void Ds3231Model::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    catch_up();
    store_written(bytes);
}

void Ds3231Model::write_at(std::int64_t at, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    advance_to(at);
    // advance_to does not go back, so the chip may already be later than `at`. A conversion
    // started by these bytes is timed from latched_now_, which therefore has to be the instant the
    // chip really stands at.
    latched_now_ = st_.at_ns;
    store_written(bytes);
}

// The first byte sets the pointer and the others go to successive registers. Bytes 00 50 store
// 0x50 in the seconds and leave the pointer at the minutes; a single byte moves just the pointer,
// which is how a read's start is chosen.
void Ds3231Model::store_written(std::span<const std::uint8_t> bytes) {
    std::uint8_t p = bytes[0];
    bool seconds_written = false;
    for (std::uint8_t b : bytes.subspan(1)) {
        // Tested for each byte, not just for the starting address, because a long write can wrap
        // round to the seconds register.
        seconds_written = seconds_written || p == REG_SECONDS;
        store(p, b);
        p = next_pointer(p);
    }
    st_.pointer = p;
    if (seconds_written) {
        st_.subsecond_ns = 0; // the countdown to the next second starts now
        carry_ = 0.0;
    }
}

void Ds3231Model::read(std::span<std::uint8_t> out) {
    catch_up();
    load_read(out);
}

void Ds3231Model::read_at(std::int64_t at, std::span<std::uint8_t> out) {
    advance_to(at);
    latched_now_ = st_.at_ns;
    load_read(out);
}

// The pointer stays where the read ended, so a following read goes on from there. All bytes come
// from one caught-up state, so a carry cannot fall between the seconds and the minutes of one
// read. Addresses past the last register give 0.
void Ds3231Model::load_read(std::span<std::uint8_t> out) {
    std::uint8_t p = st_.pointer;
    for (std::uint8_t &b : out) {
        b = p < REG_COUNT ? st_.regs[p] : std::uint8_t{0};
        p = next_pointer(p);
    }
    st_.pointer = p;
}

std::uint8_t Ds3231Model::peek(std::uint8_t reg) {
    catch_up();
    return reg < REG_COUNT ? st_.regs[reg] : std::uint8_t{0};
}

ChipState Ds3231Model::state() {
    catch_up();
    return st_;
}

// Accepts a state from outside and brings it back within the ranges the counting relies on: a
// sub-second part below one second, no negative counters, and CONV and BSY in agreement with
// conversion_end_ns, where 0 means no forced conversion. The lost carry_ is less than one chip
// nanosecond.
void Ds3231Model::restore(const ChipState &state) {
    st_ = state;
    carry_ = 0.0;
    if (st_.subsecond_ns < 0 || st_.subsecond_ns >= NS_PER_S) {
        st_.subsecond_ns = 0;
    }
    if (st_.conversion_end_ns < 0) {
        st_.conversion_end_ns = 0;
    }
    auto &r = st_.regs;
    if (st_.conversion_end_ns == 0) {
        r[REG_CONTROL] = keep(r[REG_CONTROL], CONTROL_CONV);
        r[REG_STATUS] = keep(r[REG_STATUS], STATUS_BSY);
    } else {
        r[REG_CONTROL] |= CONTROL_CONV;
        r[REG_STATUS] |= STATUS_BSY;
    }
    if (st_.counted_seconds < 0) {
        st_.counted_seconds = 0;
    }
    // Comes after counted_seconds has been corrected, because BSY is also set by the position in
    // the 64-second period, not just by a forced conversion.
    update_auto_conversion();
    // Without a source the temperature is the settings', in every process;
    // with one, the last conversion's stays until the next.
    source_ = {};
    if (!source().given && settings_.temperature_profile == nullptr) {
        set_temperature(settings_.temperature_quarters);
    }
    source_ = {};
}

// Each pass counts one stretch during which the rate is constant, then applies what happened at
// its end. The loop ends with the stretch that reaches `now`. If `now` lies before at_ns, nothing
// is counted and the chip simply takes the earlier instant; advance_to exists for callers that
// must not allow that.
void Ds3231Model::catch_up_to(std::int64_t now) {
    latched_now_ = now;
    source_ = {};
    for (int segment = 0;; ++segment) {
        const std::int64_t real_ns = elapsed(now, st_.at_ns);
        const double r = ratio();
        // A stretch at one rate: up to the end of the 64-second period (its
        // conversion may change the rate) or of a forced conversion.
        std::int64_t seg_ns = real_ns;
        std::int64_t to_period_end = 0;
        bool period_end = false;
        // When no conversion can change the rate, the whole time is counted in one pass. Otherwise
        // a long absence is cut at each period end, up to the limit on segments.
        if (r > 0.0 && segment < MAX_SEGMENTS && !rate_settled()) {
            // With 130 seconds counted and 0.25 s into the next, 130 % 64 = 2, so (64 - 2) - 0.25
            // = 61.75 chip seconds remain.
            to_period_end =
                (AUTO_CONVERSION_PERIOD_S - st_.counted_seconds % AUTO_CONVERSION_PERIOD_S) *
                    NS_PER_S -
                st_.subsecond_ns;
            const std::int64_t need = real_ns_for(to_period_end, r, carry_);
            if (need <= real_ns) {
                seg_ns = need;
                period_end = true;
            }
        }
        const std::int64_t to_forced_end =
            st_.conversion_end_ns != 0 ? elapsed(st_.conversion_end_ns, st_.at_ns) : 0;
        // A forced conversion that ends sooner takes over as the end of the stretch. The period's
        // end is then no longer reached in this pass and is worked out anew in the next.
        if (to_forced_end > 0 && to_forced_end < seg_ns) {
            seg_ns = to_forced_end;
            period_end = false;
        }
        std::int64_t chip_ns = chip_ns_in(seg_ns, r, carry_);
        if (period_end) {
            // Rounding must not leave the stretch just short of the boundary, or the conversion
            // there would not be noticed below.
            chip_ns = std::max(chip_ns, to_period_end);
        }
        if (r > 0.0) {
            // Keeps the fraction that rounding down dropped, so frequent short catch-ups do not
            // slow the clock. At ratio 1.000003, 200000 ns make 200000.6: 200000 are counted and
            // 0.6 is kept, and the next equal stretch counts 200001.
            const double left =
                static_cast<double>(seg_ns) * r + carry_ - static_cast<double>(chip_ns);
            carry_ = left > 0.0 && left < 1.0 ? left : 0.0;
        }
        const std::int64_t total = st_.subsecond_ns + chip_ns;
        const bool last = seg_ns == real_ns;
        st_.at_ns = last ? now : st_.at_ns + seg_ns;
        st_.subsecond_ns = total % NS_PER_S;
        const std::int64_t before = st_.counted_seconds;
        count(total / NS_PER_S);
        // Comparing period numbers finds a crossing whether the stretch was cut at the boundary or
        // ran over several of them.
        if (before / AUTO_CONVERSION_PERIOD_S != st_.counted_seconds / AUTO_CONVERSION_PERIOD_S) {
            // An automatic conversion ended at the period's end: when one
            // stretch crossed several, at the last of them.
            const std::int64_t since_end =
                (st_.counted_seconds % AUTO_CONVERSION_PERIOD_S) * NS_PER_S + st_.subsecond_ns;
            const std::int64_t back =
                r > 0.0 ? static_cast<std::int64_t>(static_cast<double>(since_end) / r) : 0;
            // The time since the boundary is converted back to real time to date the conversion.
            // The limit of seg_ns keeps it from being dated before this stretch began.
            end_conversion(st_.at_ns - std::min(back, seg_ns));
        }
        // update_conversion compares against latched_now_, so it has to see this stretch's end and
        // not the final `now`; otherwise a forced conversion would be finished while the chip has
        // not yet counted up to it.
        latched_now_ = st_.at_ns;
        update_conversion();
        if (last) {
            break;
        }
    }
    latched_now_ = now;
    update_auto_conversion();
}

void Ds3231Model::count(std::int64_t seconds) {
    if (seconds <= 0) {
        return;
    }
    // Must run before advance_seconds: the search looks forward from the time the registers hold
    // before these seconds are added.
    match_alarms(seconds);
    // On overflow the count restarts at a small value instead of turning negative, which would
    // upset the divisions by the period length.
    if (__builtin_add_overflow(st_.counted_seconds, seconds, &st_.counted_seconds)) {
        st_.counted_seconds = seconds % AUTO_CONVERSION_PERIOD_S;
    }
    advance_seconds(seconds);
}

// Chip nanoseconds per real nanosecond: speed 1 and +10 ppm give 1.00001. A speed of 0 stops the
// oscillator.
double Ds3231Model::ratio() const { return settings_.speed * (1.0 + rate_ppm() * 1e-6); }

// True when no coming conversion can change ratio(), which lets catch_up_to and instant_after take
// any length in one step. A pending aging value, a running conversion or a random step per period
// rules that out at once.
bool Ds3231Model::rate_settled() const {
    if (settings_.tcxo_step_ppm != 0.0 || st_.conversion_end_ns != 0 ||
        static_cast<std::int8_t>(st_.regs[REG_AGING]) != st_.aging_applied) {
        return false;
    }
    if (st_.aging_applied == 0 && settings_.tcxo_residual == nullptr) {
        return true; // the temperature moves neither a step nor the residual
    }
    const SourceReading &src = source();
    // A source already in effect settles the rate once the temperature registers show its reading.
    // One that takes effect later will still change it, hence the false further down.
    if (src.given && src.since_ns <= st_.at_ns) {
        return src.quarters == temperature_quarters();
    }
    if (settings_.temperature_profile != nullptr) {
        return false; // it may move at any conversion
    }
    if (src.given) {
        return false;
    }
    return settings_.temperature_quarters == temperature_quarters();
}

// Finds the monotonic instant at which the chip will have counted `chip_ns` more, by running a
// copy through the same stretches as catch_up_to. The chip's own registers and flags are
// untouched. There is no answer when the clock stands still, the instant overflows or the segments
// run out.
std::optional<std::int64_t> Ds3231Model::instant_after(std::int64_t chip_ns) const {
    Ds3231Model c = *this;
    std::int64_t left = chip_ns;
    for (int segment = 0; segment < MAX_SEGMENTS; ++segment) {
        const double r = c.ratio();
        if (!(r > 0.0)) {
            return std::nullopt; // the oscillator stands still
        }
        if (left <= 0) {
            return c.st_.at_ns;
        }
        std::int64_t stretch = std::numeric_limits<std::int64_t>::max(); // chip ns at rate r
        if (!c.rate_settled()) {
            stretch =
                (AUTO_CONVERSION_PERIOD_S - c.st_.counted_seconds % AUTO_CONVERSION_PERIOD_S) *
                    NS_PER_S -
                c.st_.subsecond_ns;
        }
        std::int64_t until = c.st_.at_ns;
        if (__builtin_add_overflow(until, real_ns_for(std::min(left, stretch), r, c.carry_),
                                   &until)) {
            return std::nullopt;
        }
        const std::int64_t forced = c.st_.conversion_end_ns;
        // A forced conversion ending first may change the rate, so the estimate holds just up to
        // there; the copy is advanced to that point and the rest is worked out at the new rate.
        if (forced != 0 && forced > c.st_.at_ns && forced < until) {
            until = forced;
        } else if (left <= stretch) {
            return until;
        }
        const std::int64_t s0 = c.st_.counted_seconds;
        const std::int64_t n0 = c.st_.subsecond_ns;
        c.catch_up_to(until);
        // Subtracts what the copy really counted, not what was planned, since a stretch can
        // overshoot its boundary by rounding.
        left -= (c.st_.counted_seconds - s0) * NS_PER_S + (c.st_.subsecond_ns - n0);
        if (left <= 0) {
            return until;
        }
    }
    return std::nullopt;
}

// The one place where a written aging value starts to act on the rate: until a conversion ends,
// rate_ppm uses the previous one in aging_applied.
void Ds3231Model::end_conversion(std::int64_t at_ns) {
    set_temperature(temperature_at(at_ns));
    st_.aging_applied = static_cast<std::int8_t>(st_.regs[REG_AGING]);
}

// Asks the source once and repeats the answer until source_ is reset, so all stretches of one
// catch-up work with the same reading.
const Ds3231Model::SourceReading &Ds3231Model::source() const {
    if (!source_.asked) {
        source_.asked = true;
        source_.given = settings_.temperature_source != nullptr &&
                        settings_.temperature_source(source_.quarters, source_.since_ns);
    }
    return source_;
}

// A source counts from since_ns on. For an earlier instant the profile is used if there is one;
// without it the registers keep their temperature, because the settings' fixed value applies just
// when no source is given.
std::int16_t Ds3231Model::temperature_at(std::int64_t at_ns) const {
    const SourceReading &src = source();
    if (src.given && src.since_ns <= at_ns) {
        return src.quarters;
    }
    if (settings_.temperature_profile != nullptr) {
        return settings_.temperature_profile(at_ns);
    }
    return src.given ? temperature_quarters() : settings_.temperature_quarters;
}

bool Ds3231Model::output_low() {
    catch_up();
    return output_low_as_is();
}

void Ds3231Model::advance_to(std::int64_t now) {
    // Bringing the chip to an instant it has already passed does nothing, so state from a later
    // look is not taken back.
    if (now > st_.at_ns) {
        catch_up_to(now);
    }
}

bool Ds3231Model::output_low_as_is() const {
    const std::uint8_t c = st_.regs[REG_CONTROL];
    if ((c & CONTROL_INTCN) != 0) {
        const std::uint8_t f = st_.regs[REG_STATUS];
        return ((c & CONTROL_A1IE) != 0 && (f & STATUS_A1F) != 0) ||
               ((c & CONTROL_A2IE) != 0 && (f & STATUS_A2F) != 0);
    }
    // The shift moves the two rate-select bits down to a number from 0 to 3.
    const std::int64_t half = sqw_half_period_ticks((c & (CONTROL_RS2 | CONTROL_RS1)) >> 3U);
    const std::int64_t ticks = st_.subsecond_ns * CRYSTAL_HZ / NS_PER_S;
    // The wave starts each second low: with a half period of 4 ticks, ticks 0 to 3 are low and 4
    // to 7 high. Since the phase comes from subsecond_ns, writing the seconds register restarts
    // the wave as well.
    return (ticks / half) % 2 == 0;
}

// Looks ahead from the state as it stands, without catching up, and returns a monotonic instant.
// Without a further write to the chip the output keeps its level until then; no value means that
// no change is foreseen.
std::optional<std::int64_t> Ds3231Model::next_output_change() const {
    const std::uint8_t c = st_.regs[REG_CONTROL];
    if ((c & CONTROL_INTCN) != 0) {
        if (output_low_as_is()) {
            return std::nullopt; // only a write lets it go
        }
        // The first tick at which an enabled alarm sets its flag.
        const Position now = position(st_.regs);
        std::int64_t first = NO_MATCH;
        for (const auto &[alarm, enable] :
             {std::pair{1, CONTROL_A1IE}, std::pair{2, CONTROL_A2IE}}) {
            if ((c & enable) == 0) {
                continue;
            }
            const std::int64_t n =
                alarm_wait(now, alarm_fields(st_.regs, alarm), LONGEST_ALARM_WAIT_S);
            if (n != NO_MATCH && (first == NO_MATCH || n < first)) {
                first = n;
            }
        }
        if (first == NO_MATCH) {
            return std::nullopt;
        }
        // The first tick needs just the rest of the current second, the others a full one each.
        // For 3 ticks at 0.4 s into the second that is 2 + 0.6 = 2.6 chip seconds.
        return instant_after((first - 1) * NS_PER_S + (NS_PER_S - st_.subsecond_ns));
    }
    // The square wave: the next half period's start.
    const std::int64_t half = sqw_half_period_ticks((c & (CONTROL_RS2 | CONTROL_RS1)) >> 3U);
    // The next multiple of the half period after the current tick: at tick 5 with a half of 4 it
    // is (5 / 4 + 1) * 4 = 8.
    const std::int64_t next_tick = (st_.subsecond_ns * CRYSTAL_HZ / NS_PER_S / half + 1) * half;
    // Rounded up so that output_low_as_is, which rounds down, already sees the new tick at this
    // instant. At 32768 Hz tick 1 falls at 30517.6 ns: 30518 yields tick 1, 30517 would still
    // yield tick 0.
    const std::int64_t at = (next_tick * NS_PER_S + CRYSTAL_HZ - 1) / CRYSTAL_HZ;
    return instant_after(at - st_.subsecond_ns);
}

// Sets a flag whether or not its interrupt is enabled, as the enable bits matter just for the
// output. A flag that is already set stays so until a write clears it, which makes a new search
// pointless.
void Ds3231Model::match_alarms(std::int64_t seconds) {
    auto &status = st_.regs[REG_STATUS];
    const Position now = position(st_.regs);
    for (const auto &[alarm, flag] : {std::pair{1, STATUS_A1F}, std::pair{2, STATUS_A2F}}) {
        if ((status & flag) == 0 &&
            alarm_wait(now, alarm_fields(st_.regs, alarm), seconds) != NO_MATCH) {
            status |= flag;
        }
    }
}

// An automatic conversion occupies the last conversion_ms of each period, so that it ends exactly
// where catch_up_to takes its result. With 200 ms, BSY shows from 63.8 s on. A duration of 0 gives
// no busy time, and one above the period is cut to it.
void Ds3231Model::update_auto_conversion() {
    const std::int64_t period_ns = AUTO_CONVERSION_PERIOD_S * NS_PER_S;
    const std::int64_t window_ns = std::min<std::int64_t>(
        static_cast<std::int64_t>(settings_.conversion_ms) * NS_PER_MS, period_ns);
    const std::int64_t into_period =
        (st_.counted_seconds % AUTO_CONVERSION_PERIOD_S) * NS_PER_S + st_.subsecond_ns;
    const bool automatic = window_ns > 0 && into_period >= period_ns - window_ns;
    const bool forced = st_.conversion_end_ns != 0;
    auto &status = st_.regs[REG_STATUS];
    status = (automatic || forced) ? static_cast<std::uint8_t>(status | STATUS_BSY)
                                   : keep(status, STATUS_BSY);
}

// Unlike output_low, this reports false while the pin carries the square wave, even in its low
// half.
bool Ds3231Model::interrupt_active() {
    catch_up();
    const std::uint8_t c = st_.regs[REG_CONTROL];
    const std::uint8_t f = st_.regs[REG_STATUS];
    return (c & CONTROL_INTCN) != 0 && (((c & CONTROL_A1IE) != 0 && (f & STATUS_A1F) != 0) ||
                                        ((c & CONTROL_A2IE) != 0 && (f & STATUS_A2F) != 0));
}

void Ds3231Model::power_loss(std::int64_t seconds) {
    // The chip first counts up to now; the lost seconds are then taken off that time. Alarm flags
    // raised by this catch-up remain set.
    catch_up_to(now_());
    // The seconds it did not count: the time registers go back by them
    // (through the 200-year count the registers hold), the weekday with them.
    Position p = position(st_.regs);
    // Going back a whole 200-year cycle changes no date, so just the remainder matters; that also
    // keeps the subtraction below from overflowing. A negative duration counts as none.
    const std::int64_t back = seconds < 0 ? 0 : seconds % (DAYS_COUNTED * SECONDS_PER_DAY);
    std::int64_t t = day_number(p) * SECONDS_PER_DAY + p.hour * SECONDS_PER_HOUR +
                     p.minute * SECONDS_PER_MINUTE + p.second - back;
    const std::int64_t cycle = DAYS_COUNTED * SECONDS_PER_DAY;
    // Whole days gone back (floor division: t may be below 0 before the wrap).
    const std::int64_t new_day = t >= 0 ? t / SECONDS_PER_DAY : -((-t - 1) / SECONDS_PER_DAY) - 1;
    // Taken before t is wrapped: 20 seconds back from 00:00:10 on day 0 gives t = -10, new_day =
    // -1 and one day back, while the wrapped date is 31 December of year 199.
    const std::int64_t days_back = day_number(p) - new_day;
    t = ((t % cycle) + cycle) % cycle;
    set_day_number(p, t / SECONDS_PER_DAY);
    // The weekday is a counter of its own, not derived from the date. It goes back by the days
    // really crossed, because the cycle of 73050 days is not a whole number of weeks. Adding 7
    // brings a negative remainder into range: weekday 1 less one day is 7.
    p.weekday = ((p.weekday - 1 - days_back) % DAYS_PER_WEEK + DAYS_PER_WEEK) % DAYS_PER_WEEK + 1;
    const std::int64_t tod = t % SECONDS_PER_DAY;
    auto &r = st_.regs;
    r[REG_SECONDS] = static_cast<std::uint8_t>(keep(r[REG_SECONDS], SECONDS_MASK) |
                                               to_bcd(static_cast<unsigned>(tod % 60)));
    r[REG_MINUTES] = static_cast<std::uint8_t>(keep(r[REG_MINUTES], MINUTES_MASK) |
                                               to_bcd(static_cast<unsigned>(tod / 60 % 60)));
    const auto hour = static_cast<unsigned>(tod / SECONDS_PER_HOUR);
    std::uint8_t &h = r[REG_HOURS];
    // The register keeps the mode the program chose. Hour 0 is written as 12 with PM clear, hour
    // 13 as 1 with PM set.
    if ((h & HOURS_12H) != 0) {
        const unsigned dial = hour % 12 == 0 ? 12 : hour % 12;
        h = static_cast<std::uint8_t>(keep(h, HOURS_PM | HOURS_12H_MASK) |
                                      (hour >= 12 ? HOURS_PM : 0) | to_bcd(dial));
    } else {
        h = static_cast<std::uint8_t>(keep(h, HOURS_24H_MASK) | to_bcd(hour));
    }
    r[REG_DAY] = static_cast<std::uint8_t>(keep(r[REG_DAY], DAY_MASK) | p.weekday);
    r[REG_DATE] = static_cast<std::uint8_t>(keep(r[REG_DATE], DATE_MASK) |
                                            to_bcd(static_cast<unsigned>(p.date)));
    r[REG_MONTH] = static_cast<std::uint8_t>(keep(r[REG_MONTH], MONTH_CENTURY | MONTH_MASK) |
                                             (p.year >= YEARS_PER_CENTURY ? MONTH_CENTURY : 0) |
                                             to_bcd(static_cast<unsigned>(p.month)));
    r[REG_YEAR] = to_bcd(static_cast<unsigned>(p.year % YEARS_PER_CENTURY));
    r[REG_STATUS] |= STATUS_OSF;
}

double Ds3231Model::rate_ppm() const {
    const std::int16_t t = temperature_quarters();
    const double residual = settings_.tcxo_residual != nullptr ? settings_.tcxo_residual(t) : 0.0;
    // Positive ppm makes the chip run fast. Aging is subtracted, so a positive aging value slows
    // it: at 0.1 ppm per step, +10 takes off 1 ppm.
    return settings_.drift_ppm + residual + tcxo_ppm() - aging_ppm_per_step(t) * st_.aging_applied;
}

double Ds3231Model::tcxo_ppm() const {
    if (settings_.tcxo_step_ppm == 0.0) {
        return 0.0;
    }
    // The step depends on the period's number alone, so it is constant within a period and changes
    // at the boundary where catch_up_to cuts.
    return settings_.tcxo_step_ppm * period_hash(st_.counted_seconds / AUTO_CONVERSION_PERIOD_S);
}

// Carries ripple upwards, and a register is rewritten just when a carry reaches it. 23:59:58 plus
// 3 seconds leaves 1 in the seconds, 0 in the minutes and hours, and one day for advance_days. An
// odd value a program wrote higher up stays readable until then.
void Ds3231Model::advance_seconds(std::int64_t seconds) {
    if (seconds <= 0) {
        return;
    }
    auto &r = st_.regs;
    const std::int64_t minutes =
        count_field(r[REG_SECONDS], SECONDS_MASK, 0, SECONDS_PER_MINUTE - 1, seconds);
    if (minutes == 0) {
        return;
    }
    const std::int64_t hours =
        count_field(r[REG_MINUTES], MINUTES_MASK, 0, MINUTES_PER_HOUR - 1, minutes);
    if (hours == 0) {
        return;
    }

    // Hours as an index 0-23 from midnight; in 12-hour mode 12 AM is 0 and
    // 12 PM is 12. The 12/24 bit and bit 7 stay as they are.
    std::uint8_t &h = r[REG_HOURS];
    const bool twelve = (h & HOURS_12H) != 0;
    std::int64_t index = 0;
    if (twelve) {
        const unsigned dial = from_bcd(h & HOURS_12H_MASK);
        const std::int64_t half = (h & HOURS_PM) != 0 ? 12 : 0;
        // A dial hour out of range counts as the last hour of its half (11),
        // so the next tick reaches 12 and turns AM/PM.
        index = half + ((dial >= 1 && dial <= 12) ? dial % 12 : 11);
    } else {
        index = effective(from_bcd(h & HOURS_24H_MASK), 0, HOURS_PER_DAY - 1);
    }
    // 11 PM is index 23, so one more hour gives 24: index 0, shown as 12 with PM clear, and one
    // day carried.
    const std::int64_t total = index + hours;
    index = total % HOURS_PER_DAY;
    if (twelve) {
        const auto dial = static_cast<unsigned>(index % 12 == 0 ? 12 : index % 12);
        h = static_cast<std::uint8_t>(keep(h, HOURS_PM | HOURS_12H_MASK) |
                                      (index >= 12 ? HOURS_PM : 0) | to_bcd(dial));
    } else {
        h = static_cast<std::uint8_t>(keep(h, HOURS_24H_MASK) |
                                      to_bcd(static_cast<unsigned>(index)));
    }
    advance_days(total / HOURS_PER_DAY);
}

// Walks month by month from the date in the registers. For 30 January plus 5 days, 2 are used to
// reach 1 February and the remaining 3 lead to the 4th.
void Ds3231Model::advance_days(std::int64_t days) {
    if (days <= 0) {
        return;
    }
    auto &r = st_.regs;
    // The remainder is enough for the weekday, whose carry is of no use: weeks do not feed the
    // date.
    count_field(r[REG_DAY], DAY_MASK, 1, DAYS_PER_WEEK, days % DAYS_PER_WEEK);

    std::int64_t month = effective(from_bcd(r[REG_MONTH] & MONTH_MASK), 1, MONTHS_PER_YEAR);
    std::int64_t year = effective(from_bcd(r[REG_YEAR]), 0, YEARS_PER_CENTURY - 1) +
                        ((r[REG_MONTH] & MONTH_CENTURY) != 0 ? YEARS_PER_CENTURY : 0);
    std::int64_t date =
        effective(from_bcd(r[REG_DATE] & DATE_MASK), 1,
                  static_cast<unsigned>(month_length(month, year % YEARS_PER_CENTURY)));
    // Month and year are written back just when they moved, so an out-of-range value stays
    // readable until a carry reaches it.
    bool month_changed = false;
    bool year_changed = false;
    while (days > 0) {
        const std::int64_t length = month_length(month, year % YEARS_PER_CENTURY);
        if (days <= length - date) {
            date += days;
            break;
        }
        days -= length - date + 1;
        date = 1;
        month_changed = true;
        if (++month > MONTHS_PER_YEAR) {
            month = 1;
            year = (year + 1) % YEARS_COUNTED;
            year_changed = true;
        }
        // From the first of a month, whole leap cycles land on the same
        // date four years on.
        if (days >= DAYS_PER_LEAP_CYCLE) {
            // Saves walking through centuries: 3000 days are 2 cycles of 1461 with 78 left, so the
            // year goes on by 8. Fifty cycles make the full 200 years, so the count is reduced to
            // that before it is multiplied.
            const std::int64_t cycles = days / DAYS_PER_LEAP_CYCLE;
            days -= cycles * DAYS_PER_LEAP_CYCLE;
            year = (year + 4 * (cycles % (YEARS_COUNTED / 4))) % YEARS_COUNTED;
            year_changed = true;
        }
    }
    r[REG_DATE] = static_cast<std::uint8_t>(keep(r[REG_DATE], DATE_MASK) |
                                            to_bcd(static_cast<unsigned>(date)));
    if (month_changed) {
        r[REG_MONTH] = static_cast<std::uint8_t>(keep(r[REG_MONTH], MONTH_CENTURY | MONTH_MASK) |
                                                 (year >= YEARS_PER_CENTURY ? MONTH_CENTURY : 0) |
                                                 to_bcd(static_cast<unsigned>(month)));
    }
    if (year_changed) {
        r[REG_YEAR] = to_bcd(static_cast<unsigned>(year % YEARS_PER_CENTURY));
    }
}

// The register rules for one written byte. Times are taken from latched_now_, so the caller has to
// bring the chip to the access's instant first.
void Ds3231Model::store(std::uint8_t reg, std::uint8_t value) {
    auto &r = st_.regs;
    switch (reg) {
    case REG_CONTROL: {
        bool running = st_.conversion_end_ns != 0;
        // A CONV bit written during a running conversion neither restarts nor lengthens it.
        if (!running && (value & CONTROL_CONV) != 0) {
            if (settings_.conversion_ms == 0) {
                end_conversion(latched_now_); // done at once
            } else {
                st_.conversion_end_ns =
                    latched_now_ + static_cast<std::int64_t>(settings_.conversion_ms) * NS_PER_MS;
                if (st_.conversion_end_ns <= 0) {
                    st_.conversion_end_ns = 1; // 0 means idle
                }
                r[REG_STATUS] |= STATUS_BSY;
                running = true;
            }
        }
        // CONV reads 1 for as long as a conversion runs, whatever is written.
        r[REG_CONTROL] =
            running ? static_cast<std::uint8_t>(value | CONTROL_CONV) : keep(value, CONTROL_CONV);
        break;
    }
    case REG_STATUS: {
        // OSF, A2F and A1F can only be cleared; BSY is the converter's.
        constexpr std::uint8_t clear_only = STATUS_OSF | STATUS_A2F | STATUS_A1F;
        // Writing 1 to a flag leaves it as it was and writing 0 clears it: with A1F and A2F both
        // set, a value with just A2F set clears A1F alone. A program can thus clear one flag
        // without losing another.
        r[REG_STATUS] =
            static_cast<std::uint8_t>((r[REG_STATUS] & clear_only & value) |
                                      (value & STATUS_EN32KHZ) | (r[REG_STATUS] & STATUS_BSY));
        break;
    }
    case REG_TEMP_MSB:
    case REG_TEMP_LSB:
        break; // read-only
    default:
        // Bytes sent to addresses past the last register are dropped, while the pointer still
        // moves on.
        if (reg < REG_COUNT) {
            r[reg] = value;
        }
        break;
    }
}

// Ends a forced conversion once latched_now_ has reached its end; an earlier call changes nothing.
// BSY may be set again by update_auto_conversion when an automatic one is due as well.
void Ds3231Model::update_conversion() {
    if (st_.conversion_end_ns == 0 || latched_now_ < st_.conversion_end_ns) {
        return;
    }
    const std::int64_t end = st_.conversion_end_ns;
    st_.conversion_end_ns = 0;
    st_.regs[REG_CONTROL] = keep(st_.regs[REG_CONTROL], CONTROL_CONV);
    st_.regs[REG_STATUS] = keep(st_.regs[REG_STATUS], STATUS_BSY);
    // Uses the scheduled end, not the current instant, so a late look at the chip still gets the
    // temperature of the moment the conversion finished.
    end_conversion(end);
}

// Undoes set_temperature. The high byte is signed, the quarters are added to it: for -0.25 degrees
// it holds -1, and -1 * 4 + 3 gives -1 quarter.
std::int16_t Ds3231Model::temperature_quarters() const {
    return static_cast<std::int16_t>(static_cast<std::int8_t>(st_.regs[REG_TEMP_MSB]) * 4 +
                                     (st_.regs[REG_TEMP_LSB] >> TEMP_LSB_QUARTERS_SHIFT));
}

void Ds3231Model::set_temperature(std::int16_t quarters) {
    int q = quarters;
    // Values beyond the limits stick at the nearer one, so the whole degrees fit the signed high
    // byte.
    q = q < TEMP_MIN_QUARTERS ? TEMP_MIN_QUARTERS : (q > TEMP_MAX_QUARTERS ? TEMP_MAX_QUARTERS : q);
    // Whole degrees round toward minus infinity; the quarters above them
    // go into bits 7-6: -0.25 is -1 + 3/4.
    st_.regs[REG_TEMP_MSB] = static_cast<std::uint8_t>(q >> 2);
    st_.regs[REG_TEMP_LSB] =
        static_cast<std::uint8_t>(static_cast<unsigned>(q & 3) << TEMP_LSB_QUARTERS_SHIFT);
}

} // namespace emuboard
