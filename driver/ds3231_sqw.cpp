// The square-wave session: the control register switched to 1 Hz and back,
// falling edges filtered by their stamps, one time read per edge.
#include "ds3231_sqw.h"

#include <poll.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace {

constexpr uint8_t kPinBits = DS3231_CONTROL_INTCN | DS3231_RATE_MASK;
constexpr uint8_t kAlarmEnables = DS3231_CONTROL_A1IE | DS3231_CONTROL_A2IE;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr int64_t kNsPerMs = 1000000;
static_assert(DS3231_RATE_1HZ == 0, "1 Hz is RS2 = RS1 = 0");
static_assert(DS3231_SQW_SETTLE_NS < DS3231_SQW_LATE_READ_NS);

// The control value that gives 1 Hz on the pin, the rest as found; CONV
// written 0 starts nothing.
constexpr uint8_t square_wave_control(uint8_t found) {
    return static_cast<uint8_t>(found & ~(kPinBits | DS3231_CONTROL_CONV));
}
static_assert(square_wave_control(0x1C) == 0x00); // the power-up value
static_assert(square_wave_control(0xE6 & ~kAlarmEnables) == 0xC0);

constexpr bool alarm_owns_pin(uint8_t control) {
    return (control & DS3231_CONTROL_INTCN) != 0 && (control & kAlarmEnables) != 0;
}

uint64_t clock_ns(clockid_t clock) {
    timespec ts{};
    (void)clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

int write_control(ds3231_chip *chip, uint8_t value) {
    return ds3231_write_registers(chip, DS3231_REG_CONTROL, &value, 1);
}

bool same_time(const ds3231_datetime &a, const ds3231_datetime &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// Milliseconds left until deadline_ns (monotonic) for poll; -1 without one.
int poll_budget(bool limited, uint64_t deadline_ns) {
    if (!limited)
        return -1;
    const uint64_t now = clock_ns(CLOCK_MONOTONIC);
    if (now >= deadline_ns)
        return 0;
    const uint64_t left_ms = (deadline_ns - now + kNsPerMs - 1) / kNsPerMs;
    return left_ms > INT32_MAX ? INT32_MAX : static_cast<int>(left_ms);
}

// What the descriptors said in one poll.
enum class Ready { nothing, cancelled, event, failed };

Ready poll_line(const ds3231_sqw *sqw, int timeout_ms, int *err) {
    std::array<pollfd, 2> fds{pollfd{sqw->line->fd, POLLIN, 0}, pollfd{sqw->cancel_fd, POLLIN, 0}};
    const nfds_t count = sqw->cancel_fd >= 0 ? 2 : 1;
    const int r = ::poll(fds.data(), count, timeout_ms);
    if (r < 0) {
        *err = errno == EINTR ? -EINTR : -errno;
        return Ready::failed;
    }
    // A closed writer (POLLHUP) or a bad descriptor cancels as well: the
    // caller's descriptor can no longer say anything else.
    if (count == 2 && fds[1].revents != 0)
        return Ready::cancelled;
    if ((fds[0].revents & POLLIN) != 0)
        return Ready::event;
    if (fds[0].revents != 0) {
        *err = -EIO;
        return Ready::failed;
    }
    return Ready::nothing;
}

} // namespace

extern "C" {

int ds3231_sqw_start(ds3231_sqw *sqw, ds3231_chip *chip, const gpio_lines *line, int cancel_fd) {
    if (sqw == nullptr || chip == nullptr || line == nullptr || line->fd < 0)
        return -EINVAL;
    *sqw = ds3231_sqw{chip,
                      line,
                      cancel_fd < 0 ? -1 : cancel_fd,
                      0,
                      0,
                      clock_ns(CLOCK_REALTIME),
                      DS3231_SQW_ANY_SECOND,
                      {}};
    uint8_t control = 0;
    if (const int err = ds3231_read_control(chip, &control); err != 0)
        return err;
    sqw->found_control = control;
    if (alarm_owns_pin(control))
        return -DS3231_SQW_ALARM_OWNS_PIN;
    if ((control & kPinBits) == 0)
        return 0;
    // A failed write may still have reached the chip: stop writes back.
    sqw->restore = 1;
    if (const int err = write_control(chip, square_wave_control(control)); err != 0)
        return err;
    return ds3231_sqw_time_written(sqw, nullptr);
}

int ds3231_sqw_time_written(ds3231_sqw *sqw, const ds3231_datetime *written) {
    if (sqw == nullptr)
        return -EINVAL;
    // The second running now is the one written, or the one the switch
    // fell in: an edge whose time shows it began none.
    sqw->edges_from_ns = clock_ns(CLOCK_REALTIME) + DS3231_SQW_SETTLE_NS;
    if (written != nullptr) {
        sqw->before = *written;
        sqw->before_state = DS3231_SQW_NEW_SECOND;
    } else {
        sqw->before_state = DS3231_SQW_READ_SECOND;
    }
    return 0;
}

int ds3231_sqw_wait(ds3231_sqw *sqw, int timeout_ms, ds3231_sqw_edge *edge) {
    if (sqw == nullptr || sqw->chip == nullptr || sqw->line == nullptr || sqw->line->fd < 0 ||
        edge == nullptr)
        return -EINVAL;
    const bool limited = timeout_ms >= 0;
    const uint64_t deadline =
        limited ? clock_ns(CLOCK_MONOTONIC) + static_cast<uint64_t>(timeout_ms) * kNsPerMs : 0;
    if (sqw->before_state == DS3231_SQW_READ_SECOND) {
        if (const int r = ds3231_read_time(sqw->chip, &sqw->before); r != 0)
            return r;
        sqw->before_state = DS3231_SQW_NEW_SECOND;
    }
    bool have = false;
    uint64_t stamp = 0;
    for (;;) {
        // With an edge in hand, only the ones queued behind it are read.
        int err = 0;
        switch (poll_line(sqw, have ? 0 : poll_budget(limited, deadline), &err)) {
        case Ready::cancelled:
            return -EINTR;
        case Ready::failed:
            return err;
        case Ready::event: {
            gpio_edge_event ev{};
            const int r = gpio_lines_read_event(sqw->line, 0, &ev);
            if (r == -ETIMEDOUT)
                continue;
            if (r != 0)
                return r;
            if (ev.kind == GPIO_EDGE_FALLING && ev.timestamp_ns >= sqw->edges_from_ns) {
                have = true;
                stamp = ev.timestamp_ns;
            }
            continue;
        }
        case Ready::nothing:
            break;
        }
        if (!have) {
            if (poll_budget(limited, deadline) == 0)
                return -ETIMEDOUT;
            continue;
        }
        ds3231_datetime now{};
        if (const int r = ds3231_read_time(sqw->chip, &now); r != 0)
            return r;
        have = false;
        if (clock_ns(CLOCK_REALTIME) > stamp + DS3231_SQW_LATE_READ_NS)
            continue; // read too long after the edge to be its second
        // The second already running: the edge began none.
        if (sqw->before_state == DS3231_SQW_NEW_SECOND && same_time(now, sqw->before))
            continue;
        sqw->before = now;
        sqw->before_state = DS3231_SQW_NEW_SECOND;
        edge->realtime_ns = stamp;
        edge->time = now;
        return 0;
    }
}

int ds3231_sqw_stop(ds3231_sqw *sqw) {
    if (sqw == nullptr)
        return -EINVAL;
    if (sqw->restore == 0)
        return 0;
    if (sqw->chip == nullptr)
        return -EINVAL;
    const auto found = static_cast<uint8_t>(sqw->found_control & ~DS3231_CONTROL_CONV);
    if (const int err = write_control(sqw->chip, found); err != 0)
        return err;
    sqw->restore = 0;
    return 0;
}

} // extern "C"
