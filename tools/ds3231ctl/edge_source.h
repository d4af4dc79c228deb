// Where systohc, hctosys and compare take the chip's second from, chosen
// once per run: the falling edge of the chip's 1 Hz square wave on the
// GPIO line wired to its INT/SQW pin (--sqw-line), stamped by the kernel,
// or else the seconds register read until it changes
// (TimeBackend::second_edge).
//
// Through the registers, keep and refclock, which follow the edges for
// long, lock the second's phase once an edge is found (drift, calibrate
// and the one-edge commands take every edge by the fine reads, for their
// precision): each later edge is taken in a window where it is due, one time
// read just before and one just after (two wake-ups, two transactions),
// the edge their middle and the bracket their span. The window's margin
// covers how well the phase is known, the wake-ups' recent lateness and
// the chip's rate for the seconds ahead; a window the edge did not fall
// in (a late wake-up, another program's write) finds the edge afresh.
//
// Through the line a run costs a handful of bus transactions: the control
// register read (and written, when the pin is not at 1 Hz yet, then the
// time read once: the second the switch fell in), one time read per edge,
// the control register written back at close. The control
// register is put back as open found it; a caller that ends the program on
// a signal calls close() first.
#pragma once

#include "clock_device.h"
#include "command_line.h"
#include "output.h"
#include "time_backend.h"

#include "ds3231_sqw.h"

#include <array>
#include <memory>

namespace ds3231ctl {

class ChipBackend;

class EdgeSource {
public:
    // How long open waits for the first edge after starting the square
    // wave before it calls the pin unwired, and every later wait's limit.
    static constexpr int kEdgeTimeoutMs = 1500;

    EdgeSource();
    EdgeSource(const EdgeSource &) = delete;
    EdgeSource &operator=(const EdgeSource &) = delete;
    // close(), the line released.
    ~EdgeSource();

    // Chooses the way for `o` on the open device `d`. Without o.sqw_line:
    // the register path. With it: the line requested (an error naming it
    // when it cannot be), the control register saved and the pin switched
    // to 1 Hz. When an alarm interrupt owns the pin, a note says why the
    // line is not used and the register path serves the run. Through a
    // kernel driver's RTC device the control register is only read (the
    // address forced): the line serves when the pin already gives 1 Hz,
    // else an error says what to do. A readable cancel_fd (-1: none) ends
    // a wait. exit_done, or the exit status of a failure whose message is
    // given to `out`.
    int open(const Options &o, ClockDevice &d, Output &out, int cancel_fd);

    // "sqw" or "i2c": what the JSON's "edge" says.
    const char *name() const { return line_open_ ? "sqw" : "i2c"; }
    bool through_line() const { return line_open_; }

    // The next second edge: the second that began and the system clocks'
    // readings at its start. 0 or a negative errno: -EINTR when cancel_fd
    // became readable, -ETIMEDOUT when the line gave no edge in time.
    int next(SecondEdge &edge);

    // Call right after writing the chip's time, `seconds`: an edge the
    // write makes is not a second boundary, nor one within the next 5 ms.
    void time_written(std::int64_t seconds);

    // The message and exit status for a failure of next().
    int failure(Output &out, ClockDevice &d, int err) const;

    // Puts the control register back as open found it (no transfer when
    // nothing was changed). 0 or a negative errno; safe to repeat.
    int close();

    // The failure of close() as a message and exit status 1.
    int close_failure(Output &out, ClockDevice &d, int err) const;

private:
    // The register path's lock on the second's phase (monotonic clock):
    // the latest edge taken finely and half its bracket, the first of the
    // lock (the chip's rate between them, once they are far enough apart),
    // and how late the wake-ups came of late: their mean, their high.
    struct PhaseLock {
        static constexpr std::int64_t kRateSpanS = 64;
        bool locked = false;
        std::int64_t fine_ns = 0;
        std::int64_t fine_seconds = 0;
        std::int64_t fine_half_ns = 0;
        std::int64_t first_ns = 0;
        std::int64_t first_seconds = 0;
        std::int64_t first_half_ns = 0;
        std::int64_t late_ns = 0;
        std::int64_t late_high_ns = 0;
        std::int64_t span_s() const;
        // When `second` begins, and how far off that may be.
        std::int64_t due_ns(std::int64_t second) const;
        std::int64_t uncertain_ns(std::int64_t second) const;
    };
    int next_registers(SecondEdge &edge);
    std::int64_t in_window(SecondEdge &edge);
    int open_line(ClockDevice &d, Output &out, ds3231_chip *chip);
    int open_forced(const Options &o, ClockDevice &d, Output &out, ds3231_chip *&chip);

    TimeBackend *backend_ = nullptr;
    PhaseLock lock_;
    int cancel_fd_ = -1;
    bool line_open_ = false;
    bool windowed_ = false; // the register path's edges in a window
    bool session_started_ = false;
    gpio_lines lines_{};
    ds3231_sqw sqw_{};
    std::unique_ptr<ChipBackend> forced_; // beside a kernel driver: reads only
    std::array<char, 128> line_name_{};
    std::array<char, DS3231_SQW_DESCRIPTION_SIZE> line_taken_{};
};

} // namespace ds3231ctl
