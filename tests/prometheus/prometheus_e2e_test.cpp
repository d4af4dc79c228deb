// Debian's Prometheus scraping Debian's node exporter, whose text-file
// collector reads `ds3231ctl metrics --output` on the emulated board, with
// the shipped alert rules loaded: the gauges come through its HTTP API, and
// a chip whose oscillator stopped raises its alert. Both servers are the
// test's own, on free ports of 127.0.0.1, with scratch folders; scrapes and
// rule evaluations every second.
#include "chip_ahead.h"
#include "node_exporter.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

namespace ds3231ctl_e2e {
namespace {

using json = nlohmann::json;
using testsupport::Child;
using testsupport::http_get;

constexpr auto kPatience = 30s; // for each thing waited for

// The shipped rules with each `for:` made 0s, so that an alert fires at the
// first evaluation that finds its expression true; the expressions, labels
// and annotations are the shipped ones.
std::string firing_at_once(const std::string &rules) {
    // "$01": the first group, then "0s".
    return std::regex_replace(rules, std::regex("(\n +for: )[0-9smhdwy]+"), "$010s");
}

// True once `done` is, false when kPatience passed first.
bool wait_until(const std::function<bool()> &done) {
    const auto end = Clock::now() + kPatience;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

class Prometheus : public ChipAhead {
protected:
    void SetUp() override {
        if (BOARD_HOST_TOOLS == 0)
            GTEST_SKIP() << "skipped under qemu: the test runs the host's Prometheus and node "
                            "exporter beside the board natively only";
        const auto exporter = find_server("prometheus-node-exporter", "prometheus-node-exporter");
        const auto prometheus = find_server("prometheus", "prometheus");
        if (!exporter.missing.empty() || !prometheus.missing.empty())
            GTEST_SKIP() << exporter.missing << prometheus.missing;

        fs::create_directory(file("textfiles"));
        exporter_ = std::make_unique<TextfileExporter>(exporter["prometheus-node-exporter"],
                                                       file("textfiles"));
        ASSERT_TRUE(exporter_->answers()) << exporter_->err();

        std::ofstream(file("ds3231-alerts.yml")) << firing_at_once(read_file(DS3231_ALERTS));
        std::ofstream(file("prometheus.yml"))
            << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            << "rule_files:\n  - " << file("ds3231-alerts.yml") << "\n"
            << "scrape_configs:\n  - job_name: ds3231\n    static_configs:\n"
            << "      - targets: ['127.0.0.1:" << exporter_->port() << "']\n";
        port_ = testsupport::free_port();
        prometheus_ = std::make_unique<Child>(
            Child::spawn({prometheus["prometheus"], "--config.file=" + file("prometheus.yml"),
                          "--storage.tsdb.path=" + file("tsdb"),
                          "--web.listen-address=127.0.0.1:" + std::to_string(port_)}));
        ASSERT_TRUE(wait_until([&] { return !http_get(port_, "/-/ready").empty(); }))
            << prometheus_->err();
    }

    void TearDown() override {
        if (prometheus_) {
            prometheus_->send(SIGTERM);
            prometheus_->wait(10s);
        }
    }

    std::string prom() const { return file("textfiles") + "/ds3231.prom"; }

    // The JSON of GET `target` from Prometheus' API, its "data" when the
    // status is success; null otherwise. Not const: a missing member is null.
    json api(const std::string &target) const {
        json j = json::parse(http_get(port_, target), nullptr, false);
        return j.is_object() && j.value("status", "") == "success" ? j["data"] : json();
    }

    // data.result of an instant query.
    json query(const std::string &expr) const {
        return api("/api/v1/query?query=" + testsupport::url_encoded(expr))["result"];
    }

    // The value of the one sample of `expr` for the chip, NaN when there is
    // none (or more than one).
    double value(const std::string &expr) const {
        json r = query(expr);
        if (!r.is_array() || r.size() != 1 || !r[0]["value"][1].is_string())
            return std::nan("");
        const json &metric = r[0]["metric"];
        EXPECT_EQ(metric.value("device", ""), "/dev/i2c-0") << r;
        EXPECT_EQ(metric.value("job", ""), "ds3231") << r;
        return std::stod(r[0]["value"][1].get<std::string>());
    }

    // The names of the firing alerts, each with the chip's device.
    std::set<std::string> firing() const {
        json alerts = api("/api/v1/alerts")["alerts"];
        std::set<std::string> names;
        if (!alerts.is_array())
            return {"(no answer)"};
        for (json &a : alerts)
            if (a.value("state", "") == "firing") {
                EXPECT_EQ(a["labels"].value("device", ""), "/dev/i2c-0") << a;
                names.insert(a["labels"].value("alertname", ""));
            }
        return names;
    }

    std::unique_ptr<TextfileExporter> exporter_;
    int port_ = 0;
    std::unique_ptr<Child> prometheus_;
};

// The chip's oscillator stood still for a minute (OSF set, its time 60 s
// behind): its gauges reach Prometheus and the oscillator and offset alerts
// fire. Once systohc set it again, they are over.
TEST_F(Prometheus, TheGaugesComeThroughAndAStoppedOscillatorRaisesItsAlert) {
    set_ahead(0);
    const std::vector<std::string> stopped{"--power-loss=60", "--temperature=31.5",
                                           "--clock-sync=synced"};
    const Result r = ctl({"metrics", "--output", prom()}, stopped);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_TRUE(wait_until([&] { return value("ds3231_oscillator_stopped") == 1; }))
        << query("ds3231_oscillator_stopped");
    EXPECT_EQ(value("ds3231_up"), 1);
    EXPECT_EQ(value("ds3231_temperature_celsius"), 31.5);
    EXPECT_EQ(value("ds3231_system_clock_synchronized"), 1);
    EXPECT_NEAR(value("ds3231_offset_seconds"), -60, 1.5);
    const std::set<std::string> expected{"DS3231OffsetTooLarge", "DS3231OscillatorStopped"};
    EXPECT_TRUE(wait_until([&] { return firing() == expected; }))
        << "firing: " << testing::PrintToString(firing());

    const std::vector<std::string> synced{"--clock-sync", "synced"};
    const Result set = ctl({"systohc"}, synced);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    ASSERT_EQ(ctl({"metrics", "--output", prom()}, synced).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return value("ds3231_oscillator_stopped") == 0; }))
        << query("ds3231_oscillator_stopped");
    EXPECT_LT(std::abs(value("ds3231_offset_seconds")), 0.1);
    EXPECT_TRUE(wait_until([&] { return firing().empty(); }))
        << "firing: " << testing::PrintToString(firing());
}

} // namespace
} // namespace ds3231ctl_e2e
