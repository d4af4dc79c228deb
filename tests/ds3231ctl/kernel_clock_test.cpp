// What read_kernel_clock makes of adjtimex: synchronized or not, and the
// leap second the kernel was told of (insert or delete, as chrony's SOCK
// sample says it). This test binary's own adjtimex stands in for the C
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
using ds3231ctl::Leap;

TEST(KernelClock, TheStateAndStatusOfAdjtimex) {
    struct Case {
        int state;
        int status;
        bool synchronized;
        Leap leap;
    };
    const std::vector<Case> cases = {
        {TIME_OK, 0, true, Leap::none},
        {TIME_INS, STA_INS, true, Leap::insert},
        {TIME_DEL, STA_DEL, true, Leap::remove},
        {TIME_OOP, STA_INS, true, Leap::none}, // the leap second under way
        {TIME_WAIT, 0, true, Leap::none},
        {TIME_OK, STA_UNSYNC, false, Leap::none},
        {TIME_ERROR, 0, false, Leap::none},
    };
    for (const Case &c : cases) {
        answer_state = c.state;
        answer_status = c.status;
        KernelClock k;
        ASSERT_EQ(ds3231ctl::read_kernel_clock(k), 0);
        EXPECT_EQ(k.synchronized, c.synchronized) << c.state << " " << c.status;
        EXPECT_EQ(k.leap, c.leap) << c.state << " " << c.status;
    }
}

} // namespace
