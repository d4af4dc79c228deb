// The chip times hctosys takes: the floor from this build and the
// calibration record, and the 30 years after it.
#include "clock_time.h"
#include "plausible_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using namespace ds3231ctl;

constexpr std::int64_t kDay = 86400;
// A fixed midnight UTC stands in for the build time, so the dates expected in the reasons don't
// change with the day of the build.
constexpr std::int64_t kBuild = days_from_civil(2026, 12, 25) * kDay;

// Both ends belong to the range: the floor itself and the floor plus kPlausibleSpanS pass, and one
// second outside either is refused.
TEST(PlausibleTime, BeforeTheFloorOrThirtyYearsAfterItIsRefused) {
    const TimeFloor floor{kBuild, false};
    struct Case {
        std::int64_t t;
        Plausibility want;
        const char *text; // in the reason
    } const cases[] = {
        {kBuild, Plausibility::plausible, ""},
        {kBuild + 365 * kDay, Plausibility::plausible, ""},
        {kBuild + kPlausibleSpanS, Plausibility::plausible, ""},
        {kBuild - 1, Plausibility::before_floor, ", before 2026-12-25T00:00:00Z"},
        {kEarliestTime, Plausibility::before_floor, "2000-01-01T00:00:00Z, before"},
        {kBuild + kPlausibleSpanS + 1, Plausibility::beyond_span, ", more than 30 years after"},
        {days_from_civil(2099, 12, 31) * kDay, Plausibility::beyond_span, "2099-12-31"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(plausibility(c.t, floor), c.want) << c.t;
        const std::string why = implausible_text(c.t, floor);
        // A search for an empty text succeeds in any string, so a plausible time needs the
        // comparison to show that no reason is given.
        if (c.want == Plausibility::plausible)
            EXPECT_EQ(why, "") << c.t;
        else
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
    }
}

TEST(PlausibleTime, TheFloorIsTheLaterOfTheBuildAndTheRecordsGoodTime) {
    EXPECT_EQ(time_floor(kBuild, nullptr).time, kBuild);
    CalibrationRecord r;
    // This measurement's time is a day before the build, so the record must not pull the floor
    // back.
    r.add_measurement({static_cast<double>(kBuild - kDay), 600, "sqw", 0, 0.1, 25, 0});
    EXPECT_EQ(time_floor(kBuild, &r).time, kBuild);
    EXPECT_FALSE(time_floor(kBuild, &r).from_record);
    // The fraction is dropped: a set at ten days and 0.75 s gives a floor of exactly ten days
    // after the build.
    r.note_set(static_cast<double>(kBuild + 10 * kDay) + 0.75, "systohc");
    const TimeFloor later = time_floor(kBuild, &r);
    EXPECT_EQ(later.time, kBuild + 10 * kDay);
    EXPECT_TRUE(later.from_record);
    // One day after the build would pass the build's floor, but it is nine days short of the
    // record's.
    EXPECT_EQ(plausibility(kBuild + kDay, later), Plausibility::before_floor);
    EXPECT_NE(implausible_text(kBuild + kDay, later).find("the calibration record"),
              std::string::npos);
}

TEST(PlausibleTime, TheBuildTimeIsADateOfThisCentury) {
    EXPECT_GE(build_time(), days_from_civil(2020, 1, 1) * kDay);
    // The extra day tolerates a host clock up to 86400 s behind the build time.
    EXPECT_LE(build_time(), static_cast<std::int64_t>(std::time(nullptr)) + kDay);
}

} // namespace
