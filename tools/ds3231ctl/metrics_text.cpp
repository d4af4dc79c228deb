// The exposition text of ds3231ctl metrics.
#include "metrics_text.h"

#include <cstdio>
#include <cstdlib>

namespace ds3231ctl {

namespace {

// Collects the exposition text in call order, so the order of calls is the order in the file. The
// label goes between quotes as it is given and must already be escaped, which exposition_text does
// through label_value.
class Writer {
public:
    explicit Writer(std::string label) : label_(std::move(label)) {}

    // A gauge's HELP and TYPE lines and its one sample.
    void gauge(const char *name, const char *help, const std::string &value,
               const char *extra_label = nullptr) {
        head(name, help);
        sample(name, value, extra_label);
    }
    void counter(const char *name, const char *help, const std::string &value) {
        head(name, help, "counter");
        sample(name, value);
    }
    // Kept apart from sample() so that one HELP and TYPE pair can stand above several samples of
    // the same name, as the two alarm flags need.
    void head(const char *name, const char *help, const char *type = "gauge") {
        text_ += std::string("# HELP ") + name + " " + help + "\n";
        text_ += std::string("# TYPE ") + name + " " + type + "\n";
    }
    // extra_label is a ready name="value" pair, written after the device without escaping:
    // alarm="1" gives ds3231_alarm_fired{device="/dev/i2c-1",alarm="1"} 1. The order and spacing
    // here are what sample_value matches on, so the two must change together.
    void sample(const char *name, const std::string &value, const char *extra_label = nullptr) {
        text_ += std::string(name) + "{device=\"" + label_ + "\"";
        if (extra_label != nullptr)
            text_ += std::string(",") + extra_label;
        text_ += "} " + value + "\n";
    }
    // Moves the text out, so it is the last call on a writer.
    std::string take() { return std::move(text_); }

private:
    std::string label_;
    std::string text_;
};

// Fixed notation with the given decimals, without an exponent: number(9, 0.0000025) gives
// 0.000002500. The buffer bounds the result to 63 characters.
std::string number(int decimals, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
std::string flag(bool b) { return b ? "1" : "0"; }

// Ratios are printed with nine decimals, so a drift of 1.234 ppm becomes 0.000001234 and 0.001 ppm
// is the last digit.
constexpr double kRatioPerPpm = 1e-6;
// Shared by the writing and the reading side, so that a later run finds the sample under the same
// name. It views a string literal, which is why its data() can be passed on as a terminated C
// string.
constexpr std::string_view kLastSuccess = "ds3231_last_success_timestamp_seconds";

} // namespace

// Works byte by byte, so a backslash it has added is not escaped again: a"b becomes a\"b.
// sample_value uses it too, so a device name needing escapes is still found in a written file.
std::string label_value(std::string_view device) {
    std::string s;
    for (const char c : device) {
        if (c == '\\')
            s += "\\\\";
        else if (c == '"')
            s += "\\\"";
        else if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}

std::string exposition_text(const Metrics &m) {
    Writer w(label_value(m.device));
    // Written whether or not the chip answered; the blocks below leave out what is absent instead
    // of giving it a zero, which would read as a measurement.
    w.gauge("ds3231_up",
            "Whether the DS3231 answered (1), on its bus or through the kernel's RTC device, "
            "or not (0).",
            flag(m.chip.has_value()));
    if (m.last_success)
        w.gauge(kLastSuccess.data(), "When the DS3231 last answered, in seconds since the epoch.",
                number(3, *m.last_success));
    if (m.chip) {
        const ChipFigures &c = *m.chip;
        if (c.offset_seconds)
            w.gauge("ds3231_offset_seconds",
                    "The DS3231's time minus the system clock's, in seconds, at the chip's second.",
                    number(6, *c.offset_seconds));
        // Dividing by 4.0 rather than 4 keeps the fraction, and two decimals hold a quarter
        // exactly: 101 quarters are 25.25.
        if (c.temperature_quarters)
            w.gauge("ds3231_temperature_celsius", "The DS3231's temperature sensor, in degrees C.",
                    number(2, *c.temperature_quarters / 4.0));
        if (c.aging)
            w.gauge("ds3231_aging_offset",
                    "The DS3231's aging offset register, in steps (about 0.1 ppm each, + slows).",
                    std::to_string(*c.aging));
        w.gauge("ds3231_oscillator_stopped",
                "Whether the DS3231's oscillator stopped since its time was set (OSF): its time "
                "is then not valid.",
                flag(c.oscillator_stopped));
        if (c.alarms) {
            // The format allows one HELP and TYPE pair for a metric name, so the head is written
            // once and the alarm label tells the samples apart.
            w.head("ds3231_alarm_fired",
                   "Whether the DS3231's alarm has fired and its flag is set.");
            w.sample("ds3231_alarm_fired", flag(c.alarms->alarm1_fired), "alarm=\"1\"");
            w.sample("ds3231_alarm_fired", flag(c.alarms->alarm2_fired), "alarm=\"2\"");
        }
    }
    if (m.drift) {
        // As ratios, Prometheus' base unit (1 ppm is 1e-06), to the 0.001 ppm
        // the record keeps.
        w.gauge("ds3231_drift_ratio",
                "The DS3231's last measured drift against the system clock, as a ratio (+ fast; "
                "1e-06 is 1 ppm).",
                number(9, m.drift->ppm * kRatioPerPpm));
        w.gauge("ds3231_drift_uncertainty_ratio", "The uncertainty of that drift, as a ratio.",
                number(9, m.drift->uncertainty_ppm * kRatioPerPpm));
        w.gauge("ds3231_drift_measured_timestamp_seconds",
                "When that drift was measured, in seconds since the epoch.",
                std::to_string(m.drift->measured_at));
    }
    if (m.residual) {
        w.gauge("ds3231_residual_rate_ratio",
                "The DS3231's rate learned at its temperature now (its 0.5 C bin of the "
                "calibration record's table, as at aging offset 0; a bin with little data "
                "borrows), as a ratio (+ fast).",
                number(9, m.residual->ppm * kRatioPerPpm));
        w.gauge("ds3231_residual_rate_uncertainty_ratio",
                "The uncertainty of that rate, as a ratio.",
                number(9, m.residual->uncertainty_ppm * kRatioPerPpm));
    }
    if (m.clock_synchronized)
        w.gauge("ds3231_system_clock_synchronized",
                "Whether the kernel reports the system clock synchronized.",
                flag(*m.clock_synchronized));
    // running_keeper reads the up and interval samples back from this text. A file without the
    // interval is not accepted as fresh, and an up of 0 makes it refuse the file at once, whatever
    // its age.
    if (m.keeper) {
        const KeeperFigures &k = *m.keeper;
        w.gauge("ds3231_keeper_up",
                "Whether ds3231ctl keep runs its loop for the DS3231 (0: it ended).", flag(k.up));
        w.counter("ds3231_foreign_writes_total",
                  "Writes of the DS3231's time, aging offset or control register by other "
                  "programs that ds3231ctl keep noticed since it started.",
                  std::to_string(k.foreign_writes));
        if (k.sample_age_seconds)
            w.gauge("ds3231_keeper_last_sample_age_seconds",
                    "The time since ds3231ctl keep's last good sample of the DS3231's second, in "
                    "seconds.",
                    number(3, *k.sample_age_seconds));
        if (k.unsent)
            w.counter("ds3231_keeper_refclock_unsent_total",
                      "Samples of the DS3231's second that ds3231ctl keep could not hand to "
                      "chrony's refclock socket (no chronyd, or its queue full) since it started.",
                      std::to_string(*k.unsent));
        if (k.interval_seconds)
            w.gauge("ds3231_keeper_metrics_interval_seconds",
                    "How often ds3231ctl keep replaces this file, in seconds.",
                    number(3, *k.interval_seconds));
    }
    return w.take();
}

std::optional<double> previous_last_success(std::string_view text, std::string_view device) {
    return sample_value(text, kLastSuccess, device);
}

// Scans line by line; the first line that matches decides the result, even when its value cannot
// be read.
std::optional<double> sample_value(std::string_view text, std::string_view name,
                                   std::string_view device) {
    // The prefix runs through the closing brace and a space, so it fits neither a longer metric
    // name nor a sample with a further label: the alarm samples are not found this way.
    const std::string prefix = std::string(name) + "{device=\"" + label_value(device) + "\"} ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // A last line without a line feed is still examined.
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, prefix.size()) == prefix) {
            // Copied into a string because strtod needs a terminated text, and a view into the
            // file would let it read on past the line.
            const std::string value(line.substr(prefix.size()));
            char *rest = nullptr;
            const double v = std::strtod(value.c_str(), &rest);
            // Some digits must have been read and nothing may follow them: "1.5" is taken, while
            // an empty value or "1.5 1700000000" gives nullopt.
            if (rest != value.c_str() && *rest == '\0')
                return v;
            return std::nullopt;
        }
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace ds3231ctl
