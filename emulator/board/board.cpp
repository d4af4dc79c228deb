/*
 * Reads the settings once, on first use, and reports problems found in them as lines on standard
 * error, alongside small helpers for one-time warnings and errno-style failure.
 */
#include "board.h"

#include "real.h"

#include <cerrno>
#include <string>

namespace emuboard {

namespace {
std::atomic<bool> settings_reading{false};
} // namespace

bool settings_being_read() { return settings_reading.load(std::memory_order_acquire); }

const Settings &settings() {
    // Never destroyed: calls may still arrive while the process exits.
    static const Settings *s = [] {
        // Raised around the read because a nested settings() call on this thread would re-enter
        // the static's initialization, which C++ leaves undefined.
        settings_reading.store(true, std::memory_order_release);
        auto *p = new Settings(settings_from_environment());
        settings_reading.store(false, std::memory_order_release);
        for (const auto &problem : p->problems)
            warn(problem);
        return p;
    }();
    return *s;
}

void warn(std::string_view text) {
    std::string line = "emuboard: ";
    line += text;
    line += '\n';
    real::write_all(2, line.data(), line.size());
}

void WarnOnce::operator()(std::string_view text) {
    if (!given_.exchange(true, std::memory_order_relaxed))
        warn(text);
}

int fail(int err) {
    errno = err;
    return -1;
}

} // namespace emuboard
