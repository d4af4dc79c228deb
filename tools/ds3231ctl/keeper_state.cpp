/*
 * Finds who holds the chip's lock and, when that is a keeper, attaches its metrics file if recent
 * enough. The lock alone decides between nullopt and a result; every later failure returns the
 * holder with an empty path. Path, text and age are filled together, after all checks have passed.
 */
#include "keeper_state.h"

#include "doctor_text.h"
#include "keep_settings.h"
#include "metrics_text.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace ds3231ctl {

namespace {

// Whether the lock's holder runs keep: "keep" one of its words.
bool is_keeper(const ds3231_lock_holder &h) {
    const std::string_view command(h.command);
    for (std::size_t at = 0; at <= command.size();) {
        std::size_t end = command.find(' ', at);
        if (end == std::string_view::npos)
            end = command.size();
        // Whole words are compared, so "keeper" or a path containing "keep" does not match.
        if (command.substr(at, end - at) == "keep")
            return true;
        at = end + 1;
    }
    return false;
}

double seconds_of(const timespec &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

std::optional<KeeperState> running_keeper(const Options &o, const char *device) {
    KeeperState k;
    if (ds3231_lock_holder_of(o.lock_dir, device, static_cast<unsigned>(o.address), &k.holder) !=
            1 ||
        k.holder.pid <= 0 || !is_keeper(k.holder))
        return std::nullopt;
    const char *dir = std::getenv("DS3231CTL_METRICS_DIR");
    if (dir == nullptr || *dir == '\0')
        return k;
    const std::string path = metrics_file_in(dir);
    std::string text;
    struct stat st {};
    if (read_config_file(path.c_str(), text) < 0 || ::stat(path.c_str(), &st) != 0)
        return k;
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    const double age = seconds_of(now) - seconds_of(st.st_mtim);
    const std::optional<double> up = sample_value(text, "ds3231_keeper_up", device);
    const std::optional<double> interval =
        sample_value(text, "ds3231_keeper_metrics_interval_seconds", device);
    // A missing up sample compares unequal to 1.0 and is refused like a 0. With an interval of 60
    // s, the file counts up to an age of 121 s.
    if (up != 1.0 || !interval || age > 2 * *interval + 1)
        return k;
    k.path = path;
    k.text = std::move(text);
    // A file time ahead of the clock gives a negative age, which passes the limit above and is
    // reported as 0.
    k.age_seconds = age < 0 ? 0 : age;
    return k;
}

} // namespace ds3231ctl
