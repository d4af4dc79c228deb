// The exposition text of ds3231ctl metrics: the gauges that are there for
// each state of the chip, in the format node exporter's text files need.
#include "metrics_text.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ds3231ctl;

// Splits at line feeds and leaves them out. Text after the last one is not returned but fails the
// check at the end.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        v.push_back(text.substr(at, end - at));
    // After the loop `at` is just past the last line feed, so it equals the size only if nothing
    // follows; an empty text passes too. An ASSERT cannot stand here, since it returns void from a
    // function that has a value to give.
    EXPECT_EQ(at, text.size()) << "the text ends in a line feed";
    return v;
}

// The names of the samples' metrics, in order, without labels and values.
std::vector<std::string> sample_lines(const std::string &text) {
    // Lines are kept whole, so callers compare labels and values as well; a caller that wants only
    // the name cuts it at the brace.
    std::vector<std::string> v;
    for (const std::string &l : lines(text))
        if (l.rfind('#', 0) != 0)
            v.push_back(l);
    return v;
}

// The common starting point of these tests: the chip answers and every figure of it is set, while
// drift, residual and keeper stay unset. Each test adds or resets what its state needs, so a
// change here shifts the expected text in several of them.
Metrics answering() {
    Metrics m;
    m.device = "/dev/i2c-1";
    ChipFigures c;
    // The seventh decimal tells rounding from cutting off: six decimals must give 3.000013, not
    // 3.000012.
    c.offset_seconds = 3.0000126;
    c.temperature_quarters = -9; // -2.25 °C
    c.aging = -7;
    c.oscillator_stopped = true;
    // The two alarms differ, so samples with swapped alarm labels would fail.
    c.alarms = AlarmFlags{false, true};
    m.chip = c;
    // A quarter of a second is exact in a double and in the three decimals written, so reading it
    // back can be compared for equality.
    m.last_success = 1797918067.25;
    m.clock_synchronized = false;
    return m;
}

TEST(MetricsText, TheSamplesOfEachState) {
    Metrics calibrated = answering();
    // Given in ppm and written as a ratio with nine decimals: 1.25 becomes 0.000001250.
    calibrated.drift = DriftFigures{1.25, 0.05, 1797900000};
    // Without chip figures only ds3231_up 0 and the system clock's state are written; none of the
    // chip's gauges appears with a made-up value.
    Metrics down;
    down.device = "/dev/i2c-1";
    down.clock_synchronized = true;
    // Through the kernel's RTC device: no aging offset, no alarm flags, and
    // no time while the oscillator is stopped.
    Metrics through_rtc = answering();
    // A figure that is reset takes its whole sample out of the text, with no zero or NaN in its
    // place.
    through_rtc.chip->offset_seconds.reset();
    through_rtc.chip->aging.reset();
    through_rtc.chip->alarms.reset();
    Metrics learned = answering();
    learned.residual = ResidualFigures{-0.312, 0.021};
    Metrics down_before = down;
    down_before.last_success = 1797918000;
    struct Case {
        const char *what;
        Metrics m;
        std::vector<std::string> samples;
    };
    // The closing brace is left off so that the alarm samples can add their second label before
    // it.
    const std::string d = "{device=\"/dev/i2c-1\"";
    // The answering chip's samples, then `more`, then the clock's state.
    const auto answering_samples = [&](const std::vector<std::string> &more) {
        std::vector<std::string> v{"ds3231_up" + d + "} 1",
                                   "ds3231_last_success_timestamp_seconds" + d + "} 1797918067.250",
                                   "ds3231_offset_seconds" + d + "} 3.000013",
                                   "ds3231_temperature_celsius" + d + "} -2.25",
                                   "ds3231_aging_offset" + d + "} -7",
                                   "ds3231_oscillator_stopped" + d + "} 1",
                                   "ds3231_alarm_fired" + d + ",alarm=\"1\"} 0",
                                   "ds3231_alarm_fired" + d + ",alarm=\"2\"} 1"};
        v.insert(v.end(), more.begin(), more.end());
        v.push_back("ds3231_system_clock_synchronized" + d + "} 0");
        return v;
    };
    const Case cases[] = {
        {"answering, no calibration record", answering(), answering_samples({})},
        {"answering, calibrated", calibrated,
         answering_samples({"ds3231_drift_ratio" + d + "} 0.000001250",
                            "ds3231_drift_uncertainty_ratio" + d + "} 0.000000050",
                            "ds3231_drift_measured_timestamp_seconds" + d + "} 1797900000"})},
        {"answering, a learned rate at its temperature", learned,
         answering_samples({"ds3231_residual_rate_ratio" + d + "} -0.000000312",
                            "ds3231_residual_rate_uncertainty_ratio" + d + "} 0.000000021"})},
        {"through the kernel's RTC device, oscillator stopped",
         through_rtc,
         {"ds3231_up" + d + "} 1", "ds3231_last_success_timestamp_seconds" + d + "} 1797918067.250",
          "ds3231_temperature_celsius" + d + "} -2.25", "ds3231_oscillator_stopped" + d + "} 1",
          "ds3231_system_clock_synchronized" + d + "} 0"}},
        {"no chip, never seen",
         down,
         {"ds3231_up" + d + "} 0", "ds3231_system_clock_synchronized" + d + "} 1"}},
        {"no chip, seen before",
         down_before,
         {"ds3231_up" + d + "} 0", "ds3231_last_success_timestamp_seconds" + d + "} 1797918000.000",
          "ds3231_system_clock_synchronized" + d + "} 1"}},
    };
    // Whole vectors are compared, so a missing sample, an extra one or another order fails, not
    // just a wrong value.
    for (const Case &c : cases)
        EXPECT_EQ(sample_lines(exposition_text(c.m)), c.samples) << c.what;
}

// Each metric's HELP and TYPE gauge lines come once, right before its
// first sample, as the text format requires.
TEST(MetricsText, EachMetricHasItsHelpAndTypeBeforeItsSamples) {
    // The keeper stays unset because some of its metrics are counters, and the loop below expects
    // TYPE gauge throughout.
    Metrics m = answering();
    m.drift = DriftFigures{1, 1, 1};
    m.residual = ResidualFigures{1, 1};
    const std::vector<std::string> l = lines(exposition_text(m));
    std::string current;
    int metrics = 0;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i].rfind("# HELP ", 0) == 0) {
            // The name starts after the seven characters of "# HELP " and runs to the next space.
            const std::string name = l[i].substr(7, l[i].find(' ', 7) - 7);
            // This has to stop the test, since the next line would otherwise read past the end of
            // the vector.
            ASSERT_LT(i + 1, l.size());
            EXPECT_EQ(l[i + 1], "# TYPE " + name + " gauge");
            // Only the metric just before is compared. One that comes back further down raises the
            // count checked at the end instead.
            EXPECT_NE(name, current) << "HELP twice";
            current = name;
            ++metrics;
            // Steps over the TYPE line just checked, which would otherwise be taken for a sample.
            ++i;
            continue;
        }
        ASSERT_FALSE(current.empty()) << l[i];
        // With the brace included, a longer name that merely begins with the current one does not
        // pass.
        EXPECT_EQ(l[i].substr(0, current.size() + 1), current + "{") << l[i];
    }
    // Eight for the answering chip and the clock, three for drift and two for the residual rate.
    // The two alarm samples share one metric.
    EXPECT_EQ(metrics, 13);
}

TEST(MetricsText, TheDeviceLabelIsEscaped) {
    struct Case {
        const char *device;
        const char *label;
    };
    // Quotes, backslashes and line feeds are escaped. A raw line feed would break the sample into
    // two lines.
    const Case cases[] = {
        {"/dev/i2c-1", "/dev/i2c-1"},
        {"/dev/by \"name\"", "/dev/by \\\"name\\\""},
        {"a\\b\nc", "a\\\\b\\nc"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(label_value(c.device), c.label);
        Metrics m;
        m.device = c.device;
        // A device alone is enough here: with no chip figures the first sample is ds3231_up 0.
        EXPECT_EQ(sample_lines(exposition_text(m)).at(0),
                  std::string("ds3231_up{device=\"") + c.label + "\"} 0");
    }
}

TEST(MetricsText, TheLastSuccessIsReadBackForItsDeviceOnly) {
    Metrics m = answering();
    const std::string before = exposition_text(m);
    EXPECT_EQ(previous_last_success(before, "/dev/i2c-1"), 1797918067.25);
    EXPECT_EQ(previous_last_success(before, "/dev/i2c-2"), std::nullopt);
    m.device = "/dev/\"x\"";
    // The caller passes the plain device name, so it has to match a label that was written
    // escaped.
    EXPECT_EQ(previous_last_success(exposition_text(m), "/dev/\"x\""), 1797918067.25);
    EXPECT_EQ(previous_last_success("", "/dev/i2c-1"), std::nullopt);
    // A number followed by other characters counts as no value, not as 12.
    EXPECT_EQ(
        previous_last_success("ds3231_last_success_timestamp_seconds{device=\"/dev/i2c-1\"} 12x\n",
                              "/dev/i2c-1"),
        std::nullopt);
}

// The shipped alert rules watch only gauges that the text holds (the
// keeper's among them): a renamed gauge cannot leave a rule watching
// nothing.
TEST(MetricsText, TheAlertRulesWatchItsGaugesOrTheKeepers) {
    Metrics m = answering();
    m.drift = DriftFigures{1, 1, 1};
    m.keeper = KeeperFigures{true, 2, 1.5, std::nullopt, std::nullopt};
    // A set, because the two alarm samples carry the same name.
    std::set<std::string> written;
    for (const std::string &l : sample_lines(exposition_text(m)))
        written.insert(l.substr(0, l.find('{')));
    const std::set<std::string> keepers{"ds3231_foreign_writes_total", "ds3231_keeper_up"};
    const std::string rules = testsupport::read_file(DS3231_ALERTS);
    // Matches anywhere in the rules file, not only in expressions, so a lower-case name of this
    // form in a description must be a written metric too.
    const std::regex name("ds3231_[a-z0-9_]+");
    std::set<std::string> watched;
    for (auto i = std::sregex_iterator(rules.begin(), rules.end(), name);
         i != std::sregex_iterator(); ++i)
        watched.insert(i->str());
    // Without a lower bound, a rules file in which nothing matched would pass the loop below
    // unchecked.
    EXPECT_GE(watched.size(), 8U) << rules;
    for (const std::string &w : watched)
        EXPECT_EQ(written.count(w), 1U) << w << " is not written";
    // The other direction: the rules have to watch these two, not merely be allowed to.
    for (const std::string &k : keepers)
        EXPECT_EQ(watched.count(k), 1U) << k;
}

// The keeper's figures: up, its count of other writers' writes as a
// counter, the age of its last good sample in seconds, and with a socket
// the samples chrony did not get; none in a text that the keeper does not
// write.
TEST(MetricsText, TheKeepersFiguresFollowItsState) {
    Metrics m = answering();
    EXPECT_EQ(exposition_text(m).find("keeper"), std::string::npos);
    // The first three are up, the count of foreign writes and the age of the last sample in
    // seconds.
    m.keeper = KeeperFigures{true, 3, 0.25, std::nullopt, std::nullopt};
    const std::string text = exposition_text(m);
    // Searching for both lines as one string also checks that the sample directly follows its TYPE
    // line.
    EXPECT_NE(text.find("# TYPE ds3231_foreign_writes_total counter\n"
                        "ds3231_foreign_writes_total{device=\"/dev/i2c-1\"} 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ds3231_keeper_up{device=\"/dev/i2c-1\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ds3231_keeper_last_sample_age_seconds{device=\"/dev/i2c-1\"} 0.250\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("refclock"), std::string::npos) << text; // no socket
    m.keeper->unsent = 7;
    m.keeper->interval_seconds = 2.5;
    const std::string fed = exposition_text(m);
    EXPECT_NE(fed.find("# TYPE ds3231_keeper_refclock_unsent_total counter\n"
                       "ds3231_keeper_refclock_unsent_total{device=\"/dev/i2c-1\"} 7\n"),
              std::string::npos)
        << fed;
    // What `metrics` and `status` read back from the keeper's file.
    EXPECT_EQ(sample_value(fed, "ds3231_keeper_metrics_interval_seconds", "/dev/i2c-1"), 2.5);
    EXPECT_EQ(sample_value(fed, "ds3231_keeper_up", "/dev/i2c-1"), 1.0);
    EXPECT_EQ(sample_value(fed, "ds3231_keeper_up", "/dev/i2c-2"), std::nullopt);
    // A keeper that has ended is not the same as none: it still writes ds3231_keeper_up 0, but
    // without an age, as it has no sample to date.
    m.keeper = KeeperFigures{false, 0, std::nullopt, std::nullopt, std::nullopt};
    const std::string ended = exposition_text(m);
    EXPECT_NE(ended.find("ds3231_keeper_up{device=\"/dev/i2c-1\"} 0\n"), std::string::npos)
        << ended;
    EXPECT_EQ(ended.find("ds3231_keeper_last_sample_age_seconds"), std::string::npos) << ended;
}

} // namespace
