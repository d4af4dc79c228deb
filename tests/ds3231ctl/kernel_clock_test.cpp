// What read_kernel_clock makes of adjtimex: synchronized or not, whatever
// leap second the kernel was told of (the chip knows none, so nothing of
// it is passed on). This test binary's own adjtimex stands in for the C
// library's and answers as the case says.
#include "kernel_clock.h"

#include <sys/timex.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

int answer_state = TIME_OK;
int answer_status = 0;

} // namespace

// NOLINTNEXTLINE: the C library's name
extern "C" int adjtimex(struct timex *tx) noexcept {
    tx->status = answer_status;
    return answer_state;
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

} // namespace
