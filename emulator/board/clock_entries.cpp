// The interposed entry points that set or adjust the system clock, for
// emulator/board/system_clock.h: a request to change the host's clock is
// recorded and succeeds; reads of the clock's state go to the system, with
// the sync state the settings give.

// The interposed names must be the plain ones, whatever the build asks for.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "board.h"
#include "board_time.h"
#include "real.h"
#include "system_clock.h"
#include "time64.h"

#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace emuboard {

namespace {

using system_clock::Call;

using real::next_fn;

constexpr std::int64_t kNsPerUs = 1000;
constexpr std::int64_t kNsPerS = 1000000000;
// Modes that only read: 0, and the old adjtime's read of its offset.
constexpr unsigned kReadOnlyModes = ADJ_OFFSET_SS_READ;

// A set of the realtime clock to sec + nsec, checked as the kernel checks
// it; 0 when recorded, 1 when the settings pass it on, or -1 with errno.
int set_request(Call call, const void *value, std::int64_t sec, std::int64_t nsec) {
    if (value == nullptr)
        return fail(EFAULT);
    if (nsec < 0 || nsec >= kNsPerS)
        return fail(EINVAL);
    if (!system_clock::record_set(call, sec, nsec, false))
        return 1;
    if (board_time::active())
        board_time::set_realtime(sec * kNsPerS + nsec);
    return 0;
}

// set_request for a timespec of either time size (the entry points' own
// pointers are declared non-null, so they are checked here).
template <typename Timespec> int set_to(Call call, const Timespec *ts) {
    return set_request(call, ts, ts != nullptr ? static_cast<std::int64_t>(ts->tv_sec) : 0,
                       ts != nullptr ? static_cast<std::int64_t>(ts->tv_nsec) : 0);
}

int set_stime(const time_t *t) {
    return set_request(Call::stime, t, t != nullptr ? static_cast<std::int64_t>(*t) : 0, 0);
}

template <typename Timeval> int set_to_timeval(Call call, const Timeval *tv) {
    if (tv != nullptr && (tv->tv_usec < 0 || tv->tv_usec >= 1000000))
        return fail(EINVAL);
    return set_request(call, tv, tv != nullptr ? static_cast<std::int64_t>(tv->tv_sec) : 0,
                       tv != nullptr ? static_cast<std::int64_t>(tv->tv_usec) * kNsPerUs : 0);
}

// What adjtimex reports of the board's own system clock: its sync state
// (unless --clock-sync host leaves that to the host), the remaining offset
// and the frequency correction, and the error estimates.
template <typename Timex> int report_board_clock(int state, int &status, Timex &tx) {
    const board_time::Discipline d = board_time::discipline();
    if (!d.host) {
        if (d.synced) {
            status &= ~STA_UNSYNC;
            if (state == TIME_ERROR)
                state = TIME_OK;
        } else {
            status |= STA_UNSYNC;
            state = TIME_ERROR;
        }
    }
    tx.offset = (status & STA_NANO) != 0 ? d.offset_ns : d.offset_ns / kNsPerUs;
    tx.freq = std::llround(d.freq_ppm * 65536.0);
    tx.maxerror = d.maxerror_us;
    tx.esterror = d.esterror_us;
    return state;
}

// adjtimex and clock_adjtime on a struct of either time size: `real` does
// the system's call on it.
template <typename Timex, typename Real> int adjust(Call call, Timex *tx, Real real) {
    if (tx == nullptr)
        return fail(EFAULT);
    const unsigned modes = tx->modes;
    if (modes != 0 && modes != kReadOnlyModes) {
        bool recorded = true;
        if ((modes & ADJ_SETOFFSET) != 0) {
            const std::int64_t unit = (modes & ADJ_NANO) != 0 ? 1 : kNsPerUs;
            const std::int64_t frac = static_cast<std::int64_t>(tx->time.tv_usec);
            if (frac < 0 || frac * unit >= kNsPerS)
                return fail(EINVAL);
            const auto sec = static_cast<std::int64_t>(tx->time.tv_sec);
            recorded = system_clock::record_set(call, sec, frac * unit, true);
            if (recorded && board_time::active())
                board_time::shift_realtime(sec * kNsPerS + frac * unit);
        }
        if ((modes & ~static_cast<unsigned>(ADJ_SETOFFSET | ADJ_NANO)) != 0)
            recorded = system_clock::record_adjust(call, modes) && recorded;
        if (!recorded)
            return real(tx);
        tx->modes = 0; // what the clock's state is now, without the change
    }
    int state = real(tx);
    tx->modes = modes;
    if (state < 0)
        return state;
    int status = tx->status;
    if (board_time::active())
        state = report_board_clock(state, status, *tx);
    else
        state = system_clock::reported_state(state, status);
    tx->status = status;
    return state;
}

using settime_fn = int (*)(clockid_t, const timespec *);
using settimeofday_fn = int (*)(const timeval *, const void *);
using stime_fn = int (*)(const time_t *);
using adjtimex_fn = int (*)(timex *);
using clock_adjtime_fn = int (*)(clockid_t, timex *);

std::atomic<settime_fn> next_clock_settime{nullptr};
std::atomic<settimeofday_fn> next_settimeofday{nullptr};
std::atomic<stime_fn> next_stime{nullptr};
std::atomic<adjtimex_fn> next_adjtimex{nullptr};
std::atomic<clock_adjtime_fn> next_clock_adjtime{nullptr};

int real_adjtimex(timex *tx) {
    auto fn = next_fn(next_adjtimex, "adjtimex");
    return fn != nullptr ? fn(tx) : fail(ENOSYS);
}

#if __TIMESIZE == 32
// glibc's __timex64 of 32-bit targets, the kernel's __kernel_timex.
struct Timex64 {
    unsigned modes;
    std::int32_t pad0;
    std::int64_t offset, freq, maxerror, esterror;
    int status;
    std::int32_t pad1;
    std::int64_t constant, precision, tolerance;
    Timeval64 time;
    std::int64_t tick, ppsfreq, jitter;
    int shift;
    std::int32_t pad2;
    std::int64_t stabil, jitcnt, calcnt, errcnt, stbcnt;
    int tai;
    std::int32_t reserved[11];
};
static_assert(offsetof(Timex64, status) == 40 && offsetof(Timex64, time) == 72);
static_assert(sizeof(Timex64) == 208);

using settime64_fn = int (*)(clockid_t, const Timespec64 *);
using settimeofday64_fn = int (*)(const Timeval64 *, const void *);
using adjtimex64_fn = int (*)(Timex64 *);
using clock_adjtime64_fn = int (*)(clockid_t, Timex64 *);

std::atomic<settime64_fn> next_clock_settime64{nullptr};
std::atomic<settimeofday64_fn> next_settimeofday64{nullptr};
std::atomic<adjtimex64_fn> next_adjtimex64{nullptr};
std::atomic<clock_adjtime64_fn> next_clock_adjtime64{nullptr};
#endif

} // namespace

} // namespace emuboard

extern "C" {

using emuboard::fail;
using emuboard::system_clock::Call;

__attribute__((visibility("default"))) int clock_settime(clockid_t id,
                                                         const struct timespec *ts) noexcept {
    if (id == CLOCK_REALTIME) {
        const int r = emuboard::set_to(Call::clock_settime, ts);
        if (r <= 0)
            return r;
    }
    auto fn = emuboard::real::next_fn(emuboard::next_clock_settime, "clock_settime");
    return fn != nullptr ? fn(id, ts) : fail(ENOSYS);
}

__attribute__((visibility("default"))) int settimeofday(const struct timeval *tv,
                                                        const struct timezone *tz) noexcept {
    if (tv == nullptr && !emuboard::settings().allow_settime)
        return 0; // the kernel's time zone only: not the host's to change
    if (tv != nullptr) {
        const int r = emuboard::set_to_timeval(Call::settimeofday, tv);
        if (r <= 0)
            return r;
    }
    auto fn = emuboard::real::next_fn(emuboard::next_settimeofday, "settimeofday");
    return fn != nullptr ? fn(tv, tz) : fail(ENOSYS);
}

// Gone from the C library's headers, still in it for old programs.
__attribute__((visibility("default"))) int stime(const time_t *t) noexcept {
    const int r = emuboard::set_stime(t);
    if (r <= 0)
        return r;
    auto fn = emuboard::real::next_fn(emuboard::next_stime, "stime");
    return fn != nullptr ? fn(t) : fail(ENOSYS);
}

__attribute__((visibility("default"))) int adjtimex(struct timex *tx) noexcept {
    return emuboard::adjust(Call::adjtimex, tx, emuboard::real_adjtimex);
}

__attribute__((visibility("default"))) int ntp_adjtime(struct timex *tx) noexcept {
    return emuboard::adjust(Call::adjtimex, tx, emuboard::real_adjtimex);
}

__attribute__((visibility("default"))) int __adjtimex(struct timex *tx) noexcept {
    return emuboard::adjust(Call::adjtimex, tx, emuboard::real_adjtimex);
}

__attribute__((visibility("default"))) int clock_adjtime(clockid_t id, struct timex *tx) noexcept {
    auto fn = emuboard::real::next_fn(emuboard::next_clock_adjtime, "clock_adjtime");
    const auto real = [fn, id](timex *t) { return fn != nullptr ? fn(id, t) : fail(ENOSYS); };
    if (id != CLOCK_REALTIME)
        return real(tx);
    return emuboard::adjust(Call::clock_adjtime, tx, real);
}

#if __TIMESIZE == 32
__attribute__((visibility("default"))) int
__clock_settime64(clockid_t id, const emuboard::Timespec64 *ts) noexcept {
    if (id == CLOCK_REALTIME) {
        const int r = emuboard::set_to(Call::clock_settime, ts);
        if (r <= 0)
            return r;
    }
    auto fn = emuboard::real::next_fn(emuboard::next_clock_settime64, "__clock_settime64");
    return fn != nullptr ? fn(id, ts) : fail(ENOSYS);
}

__attribute__((visibility("default"))) int __settimeofday64(const emuboard::Timeval64 *tv,
                                                            const void *tz) noexcept {
    if (tv == nullptr && !emuboard::settings().allow_settime)
        return 0;
    if (tv != nullptr) {
        const int r = emuboard::set_to_timeval(Call::settimeofday, tv);
        if (r <= 0)
            return r;
    }
    auto fn = emuboard::real::next_fn(emuboard::next_settimeofday64, "__settimeofday64");
    return fn != nullptr ? fn(tv, tz) : fail(ENOSYS);
}

__attribute__((visibility("default"))) int ___adjtimex64(emuboard::Timex64 *tx) noexcept {
    const auto real = [](emuboard::Timex64 *t) {
        auto fn = emuboard::real::next_fn(emuboard::next_adjtimex64, "___adjtimex64");
        return fn != nullptr ? fn(t) : fail(ENOSYS);
    };
    return emuboard::adjust(Call::adjtimex, tx, real);
}

__attribute__((visibility("default"))) int __clock_adjtime64(clockid_t id,
                                                             emuboard::Timex64 *tx) noexcept {
    auto fn = emuboard::real::next_fn(emuboard::next_clock_adjtime64, "__clock_adjtime64");
    const auto real = [fn, id](emuboard::Timex64 *t) {
        return fn != nullptr ? fn(id, t) : fail(ENOSYS);
    };
    if (id != CLOCK_REALTIME)
        return real(tx);
    return emuboard::adjust(Call::clock_adjtime, tx, real);
}
#endif

} // extern "C"
