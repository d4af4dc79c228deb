#include "settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace emuboard {

namespace {

constexpr std::array<std::pair<std::string_view, Fault>, 5> fault_names{{
    {"open-enoent", Fault::open_enoent},
    {"open-eacces", Fault::open_eacces},
    {"slave-ebusy", Fault::slave_ebusy},
    {"xfer-eio", Fault::xfer_eio},
    {"short-read", Fault::short_read},
}};

std::optional<double> parse_double(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

const char *env(const char *name) { return std::getenv(name); }

} // namespace

std::optional<Fault> parse_fault(std::string_view text) {
    for (const auto &[name, kind] : fault_names)
        if (name == text)
            return kind;
    return std::nullopt;
}

std::optional<long long> parse_integer(std::string_view text, long long lo, long long hi) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<double> parse_speed(std::string_view text) {
    auto v = parse_double(text);
    if (!v || *v < 0)
        return std::nullopt;
    return v;
}

std::optional<std::int16_t> parse_temperature(std::string_view text) {
    auto v = parse_double(text);
    if (!v)
        return std::nullopt;
    double quarters = *v * 4.0;
    if (quarters != std::floor(quarters) || quarters < -512.0 || quarters > 511.0)
        return std::nullopt;
    return static_cast<std::int16_t>(quarters);
}

Settings settings_from_environment() {
    Settings s;
    auto note = [&s](const char *name, const char *value) {
        s.problems.push_back(std::string("ignoring ") + name + "=" + value);
    };
    if (const char *v = env("EMUBOARD_BUS")) {
        if (auto n = parse_integer(v, 0, 1048575))
            s.bus = static_cast<int>(*n);
        else
            note("EMUBOARD_BUS", v);
    }
    if (const char *v = env("EMUBOARD_ISSUE"))
        s.issue = std::string(v);
    if (const char *v = env("EMUBOARD_ISSUE_MISSING"))
        s.issue_missing = std::string_view(v) == "1";
    if (const char *v = env("EMUBOARD_GPIO_DIR"))
        s.gpio_dir = v;
    while (!s.gpio_dir.empty() && s.gpio_dir.size() > 1 && s.gpio_dir.back() == '/')
        s.gpio_dir.pop_back();
    if (const char *v = env("EMUBOARD_GPIO_PINS")) {
        if (auto n = parse_integer(v, 1, 1 << 20))
            s.gpio_pins = *n;
        else
            note("EMUBOARD_GPIO_PINS", v);
    }
    if (const char *v = env("EMUBOARD_STATE"))
        s.state_path = v;
    if (const char *v = env("EMUBOARD_TRANSCRIPT"))
        s.transcript_path = v;
    if (const char *v = env("EMUBOARD_FAULT"); v != nullptr && *v != '\0') {
        if (auto f = parse_fault(v))
            s.fault = *f;
        else
            note("EMUBOARD_FAULT", v);
    }
    if (const char *v = env("EMUBOARD_FAULT_SKIP")) {
        if (auto n = parse_integer(v, 0, 1LL << 62))
            s.fault_skip = *n;
        else
            note("EMUBOARD_FAULT_SKIP", v);
    }
    if (const char *v = env("EMUBOARD_FAULT_COUNT")) {
        if (auto n = parse_integer(v, 0, 1LL << 62))
            s.fault_count = *n;
        else
            note("EMUBOARD_FAULT_COUNT", v);
    }
    if (const char *v = env("EMUBOARD_SPEED")) {
        if (auto x = parse_speed(v))
            s.chip.speed = *x;
        else
            note("EMUBOARD_SPEED", v);
    }
    if (const char *v = env("EMUBOARD_TEMPERATURE")) {
        if (auto q = parse_temperature(v))
            s.chip.temperature_quarters = *q;
        else
            note("EMUBOARD_TEMPERATURE", v);
    }
    if (const char *v = env("EMUBOARD_CONV_MS")) {
        if (auto n = parse_integer(v, 0, 3600000))
            s.chip.conversion_ms = static_cast<std::uint32_t>(*n);
        else
            note("EMUBOARD_CONV_MS", v);
    }
    if (const char *v = env("EMUBOARD_RUNDIR"))
        s.rundir = v;
    if (const char *v = env("EMUBOARD_RUNDIR_OWNER")) {
        if (auto n = parse_integer(v, 1, 1LL << 31))
            s.rundir_owner = static_cast<pid_t>(*n);
    }
    return s;
}

} // namespace emuboard
