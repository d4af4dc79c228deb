// The ways ds3231ctl reaches the chip's time, one implementation each,
// chosen once when the device is opened: the chip's registers through the
// chip library (ChipBackend), or the kernel's RTC device when a kernel
// driver holds the address (RtcBackend). Every operation gives 0 or a
// negative errno; each backend says which failure stage its errors are, so
// that the commands need not ask which one they have.
#pragma once

#include "clock_time.h"
#include "failure_text.h"

#include "ds3231_chip.h"

#include <cstdint>

namespace ds3231ctl {

// The moment the clock's seconds changed: the new second and the system
// clocks' readings (nanoseconds) at that moment, estimated as the middle
// between the last read before and the first read after it, and the
// bracket the change lies in: from the start of the last read that showed
// the old second to the end of the first that showed the new one (0 when
// the kernel stamped the edge). A read preempted widens it.
struct SecondEdge {
    std::int64_t seconds = 0;
    std::int64_t monotonic_ns = 0;
    std::int64_t realtime_ns = 0;
    std::int64_t bracket_ns = 0;
};

class TimeBackend {
public:
    TimeBackend() = default;
    TimeBackend(const TimeBackend &) = delete;
    TimeBackend &operator=(const TimeBackend &) = delete;
    virtual ~TimeBackend() = default;

    // What the JSON's "via" says: "i2c", "rtc".
    virtual const char *via() const = 0;
    // The device that messages name (the bus device, /dev/rtcN).
    virtual const char *path() const = 0;
    // The stage of a failed read_time, lost_power or second_edge; of a
    // failed write_time; of a failed temperature.
    virtual Stage read_stage() const = 0;
    virtual Stage write_stage() const = 0;
    // After a failed write_time: whether the write may have reached the
    // chip (false: nothing on it changed).
    virtual bool wrote() const { return true; }
    virtual Stage temperature_stage() const = 0;

    // The time in seconds since the epoch (UTC).
    virtual int read_time(std::int64_t &seconds) = 0;
    // Sets the time (the chip restarts its second at the write).
    virtual int write_time(std::int64_t seconds) = 0;
    // Whether the chip's time is not valid (its oscillator stopped).
    virtual int lost_power(bool &lost) = 0;
    // A fresh temperature conversion, where the backend can ask for one.
    virtual int convert_temperature() = 0;
    // Degrees C in quarters.
    virtual int read_temperature(int &quarters) = 0;
    // Waits for a change of the seconds: by default reads the time 16 ms
    // apart until it changes, then a quarter millisecond apart from shortly
    // before the next change is due, and gives that one (up to about two
    // seconds, under 150 reads; ETIME when the seconds did not move for
    // about 1.05 s). Within 10 s of an edge found, the next is watched
    // finely where it is due, without the coarse reads. A readable
    // `cancel_fd` (-1: none) ends the wait with EINTR.
    virtual int second_edge(SecondEdge &edge, int cancel_fd);

    // The chip handle, for the commands that need the chip itself; null
    // when the backend does not reach the chip's registers.
    virtual ds3231_chip *chip() { return nullptr; }

private:
    static constexpr std::int64_t kAnySecond = -1;
    int until_change(std::int64_t step, std::int64_t &seconds, std::int64_t &before,
                     std::int64_t &at, std::int64_t &after, int cancel_fd);
    int fine_edge(std::int64_t watch_from, std::int64_t expect, SecondEdge &edge, int cancel_fd);
    SecondEdge last_edge_; // monotonic_ns 0: none yet
};

std::int64_t monotonic_ns();
std::int64_t realtime_ns();
// Sleeps `ns`; true when cancel_fd (-1: none) became readable meanwhile.
bool pause_or_cancel(std::int64_t ns, int cancel_fd);
// The system time minus the monotonic time, from the closest of a few
// pairs of readings (a pair preempted between its readings is not taken).
std::int64_t realtime_minus_monotonic_ns();

// The chip's date and time registers as a CivilTime, weekday included,
// and back.
CivilTime civil_from_chip(const ds3231_datetime &dt);
ds3231_datetime chip_from_seconds(std::int64_t seconds);

} // namespace ds3231ctl
