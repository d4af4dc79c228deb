// ds3231ctl's unit tests: TZ set for one test.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace ds3231ctl_test {

// Sets TZ for one test and restores it afterwards. POSIX rules, so no zone
// database is needed.
class ZoneGuard {
public:
    explicit ZoneGuard(const char *tz) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ZoneGuard(const ZoneGuard &) = delete;
    ZoneGuard &operator=(const ZoneGuard &) = delete;
    ~ZoneGuard() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

inline constexpr const char *central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
} // namespace ds3231ctl_test
