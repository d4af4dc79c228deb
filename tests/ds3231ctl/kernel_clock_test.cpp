// What read_kernel_clock makes of adjtimex: synchronized or not, whatever
// leap second the kernel was told of (the chip knows none, so nothing of
// it is passed on); and the relative step step_realtime_by asks for. This
// test binary's own adjtimex and clock_adjtime stand in for the C
// library's and answer as the case says.
#include "kernel_clock.h"

#include <sys/timex.h>
#include <time.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <vector>

namespace {

int answer_state = TIME_OK;
int answer_status = 0;
int adjtime_errno = 0; // clock_adjtime fails with it, 0: succeeds
clockid_t asked_clock = -1;
timex asked{};

} // namespace

// NOLINTNEXTLINE: the C library's name
extern "C" int adjtimex(struct timex *tx) noexcept {
    tx->status = answer_status;
    return answer_state;
}

// NOLINTNEXTLINE: the C library's name
extern "C" int clock_adjtime(clockid_t id, struct timex *tx) noexcept {
    asked_clock = id;
    asked = *tx;
    if (adjtime_errno != 0) {
        errno = adjtime_errno;
        return -1;
    }
    return TIME_OK;
}

namespace {

using ds3231ctl::KernelClock;

TEST(KernelClock, TheStateAndStatusOfAdjtimex) {
    struct Case {
        int state;
        int status;
        bool synchronized;
    };
    const std::vector<Case> cases = {
        {TIME_OK, 0, true},        {TIME_INS, STA_INS, true},    {TIME_DEL, STA_DEL, true},
        {TIME_OOP, STA_INS, true}, // the leap second under way
        {TIME_WAIT, 0, true},      {TIME_OK, STA_UNSYNC, false}, {TIME_ERROR, 0, false},
    };
    for (const Case &c : cases) {
        answer_state = c.state;
        answer_status = c.status;
        KernelClock k;
        ASSERT_EQ(ds3231ctl::read_kernel_clock(k), 0);
        EXPECT_EQ(k.synchronized, c.synchronized) << c.state << " " << c.status;
    }
}

// The offset in the kernel's form: whole seconds rounded down and a
// fraction of 0 to 999999999 ns, with ADJ_SETOFFSET | ADJ_NANO alone.
TEST(KernelClock, TheStepIsTheOffsetInTheKernelsForm) {
    struct Case {
        std::int64_t offset_ns;
        long long sec;
        long long frac;
    };
    const std::vector<Case> cases = {
        {0, 0, 0},
        {120, 0, 120},
        {-120, -1, 999999880},
        {-1250000000, -2, 750000000},
        {3600000000001, 3600, 1},
        {-1000000000, -1, 0},
    };
    adjtime_errno = 0;
    for (const Case &c : cases) {
        asked = timex{};
        asked_clock = -1;
        ASSERT_EQ(ds3231ctl::step_realtime_by(c.offset_ns), 0);
        EXPECT_EQ(asked_clock, CLOCK_REALTIME);
        EXPECT_EQ(asked.modes, static_cast<unsigned>(ADJ_SETOFFSET | ADJ_NANO)) << c.offset_ns;
        EXPECT_EQ(static_cast<long long>(asked.time.tv_sec), c.sec) << c.offset_ns;
        EXPECT_EQ(static_cast<long long>(asked.time.tv_usec), c.frac) << c.offset_ns;
    }
}

// A kernel without the relative step is told from one that refuses the
// change: only the first is worth an absolute set.
TEST(KernelClock, AFailedStepSaysWhetherTheKernelLacksIt) {
    struct Case {
        int err;
        bool unsupported;
    };
    const std::vector<Case> cases = {
        {ENOSYS, true}, {EOPNOTSUPP, true}, {EINVAL, true}, {EPERM, false}, {EFAULT, false},
    };
    for (const Case &c : cases) {
        adjtime_errno = c.err;
        const int err = ds3231ctl::step_realtime_by(1);
        EXPECT_EQ(err, -c.err);
        EXPECT_EQ(ds3231ctl::step_unsupported(err), c.unsupported) << c.err;
    }
    adjtime_errno = 0;
    EXPECT_FALSE(ds3231ctl::step_unsupported(ds3231ctl::step_realtime_by(1)));
}

} // namespace
