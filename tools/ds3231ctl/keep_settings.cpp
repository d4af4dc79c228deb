/*
 * Builds keep's settings from the command line laid over variables looked up by name, and words
 * the difference between two sets. The overload taking the file's text only wraps it in a lookup
 * and calls the other, so a start and a SIGHUP follow the same rules. Values gather in a local
 * copy that reaches the caller's settings after the last check, so a failed reload leaves the
 * running ones untouched.
 */
#include "keep_settings.h"

#include "command_line_internal.h"
#include "doctor_text.h"

#include <sys/un.h>

namespace ds3231ctl {

namespace {

// The value of `name`, nullopt when unset or empty.
std::optional<std::string> set_value(const VariableLookup &lookup, std::string_view name) {
    std::optional<std::string> v = lookup(name);
    if (v && v->empty())
        v.reset();
    return v;
}

std::string shown(const std::string &value) { return value.empty() ? "(none)" : value; }

} // namespace

bool read_keep_settings(const Options &o, const VariableLookup &lookup, KeepSettings &s,
                        std::string &problem) {
    // Starts fresh rather than from `s`: a variable since removed from the file falls back to its
    // default instead of keeping its old value.
    KeepSettings n;
    // A variable is looked up only when its option was not given, so a bad value hidden by an
    // option is not reported.
    n.max_offset_ms = o.max_offset_ms;
    if (!o.max_offset_given)
        if (const auto v = set_value(lookup, "DS3231CTL_KEEP_MAX_OFFSET_MS")) {
            long ms = 0;
            if (!detail::parse_integer(*v, 1, 10000, ms)) {
                problem = format_text("bad DS3231CTL_KEEP_MAX_OFFSET_MS '%s': milliseconds from "
                                      "1 to 10000, such as 5",
                                      v->c_str());
                return false;
            }
            n.max_offset_ms = ms;
        }
    n.metrics_interval_ms = o.metrics_interval_ms;
    // The text is in seconds but the bounds and the result are in milliseconds: "60" is stored as
    // 60000.
    if (!o.metrics_interval_given)
        if (const auto v = set_value(lookup, "DS3231CTL_KEEP_METRICS_INTERVAL"))
            if (!detail::parse_seconds(*v, 1000, 86400000, n.metrics_interval_ms)) {
                problem = format_text("bad DS3231CTL_KEEP_METRICS_INTERVAL '%s': seconds from 1 "
                                      "to 86400, such as 60",
                                      v->c_str());
                return false;
            }
    // The test is for null, so an option holding an empty string still overrides the variable.
    if (o.metrics_output != nullptr)
        n.metrics_output = o.metrics_output;
    else if (const auto v = set_value(lookup, "DS3231CTL_METRICS_DIR"))
        n.metrics_output = metrics_file_in(*v);
    if (o.socket != nullptr)
        n.socket = o.socket;
    else if (const auto v = set_value(lookup, "DS3231CTL_KEEP_SOCKET"))
        n.socket = *v;
    // One byte of sun_path is kept for the terminating null, so a path that fills the array
    // exactly is refused too.
    if (n.socket.size() >= sizeof(sockaddr_un::sun_path)) {
        problem = format_text("the socket path %s is too long (%zu bytes at most)",
                              n.socket.c_str(), sizeof(sockaddr_un::sun_path) - 1);
        return false;
    }
    s = n;
    return true;
}

bool read_keep_settings(const Options &o, std::string_view file_text, KeepSettings &s,
                        std::string &problem) {
    return read_keep_settings(
        o, [file_text](std::string_view name) { return shell_value(file_text, name); }, s, problem);
}

std::string keep_settings_change(const KeepSettings &a, const KeepSettings &b) {
    std::vector<std::string> changes;
    if (a.max_offset_ms != b.max_offset_ms)
        changes.push_back(format_text("max offset %lld -> %lld ms",
                                      static_cast<long long>(a.max_offset_ms),
                                      static_cast<long long>(b.max_offset_ms)));
    if (a.metrics_output != b.metrics_output)
        changes.push_back("metrics " + shown(a.metrics_output) + " -> " + shown(b.metrics_output));
    // Shown in seconds, as the setting is given: 60000 to 1500 reads "60 -> 1.5 s".
    if (a.metrics_interval_ms != b.metrics_interval_ms)
        changes.push_back(format_text("metrics interval %g -> %g s",
                                      static_cast<double>(a.metrics_interval_ms) / 1000,
                                      static_cast<double>(b.metrics_interval_ms) / 1000));
    if (a.socket != b.socket)
        changes.push_back("socket " + shown(a.socket) + " -> " + shown(b.socket));
    return joined(changes);
}

} // namespace ds3231ctl
