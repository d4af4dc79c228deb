#include "clock_device.h"

#include "clock_time.h"
#include "fd_guard.h"
#include "sysfs_attribute.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace ds3231ctl {

namespace {

constexpr int kMaxNumbered = 16; // rtcN and hwmonN looked for under the client
constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kEdgePollNs = 250000;
constexpr std::int64_t kEdgeBudgetNs = 1050000000;

std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    (void)clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

bool file_exists(const char *path) {
    const devlayer::FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

ds3231_datetime to_chip(std::int64_t seconds) {
    const CivilTime c = civil_from_seconds(seconds);
    ds3231_datetime dt{};
    dt.year = static_cast<uint16_t>(c.year);
    dt.month = static_cast<uint8_t>(c.month);
    dt.day = static_cast<uint8_t>(c.day);
    dt.weekday = static_cast<uint8_t>(c.weekday);
    dt.hour = static_cast<uint8_t>(c.hour);
    dt.minute = static_cast<uint8_t>(c.minute);
    dt.second = static_cast<uint8_t>(c.second);
    return dt;
}

std::int64_t from_fields(int year, int month, int day, int hour, int minute, int second) {
    CivilTime c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    return seconds_from_civil(c);
}

} // namespace

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::int64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }

CivilTime civil_from_chip(const ds3231_datetime &dt) {
    CivilTime c;
    c.year = dt.year;
    c.month = dt.month;
    c.day = dt.day;
    c.weekday = dt.weekday;
    c.hour = dt.hour;
    c.minute = dt.minute;
    c.second = dt.second;
    return c;
}

ClockDevice::~ClockDevice() {
    (void)i2c_bus_close(&bus_);
    if (rtc_fd_ >= 0)
        (void)::close(rtc_fd_);
}

FailureContext ClockDevice::context(const char *doing) const {
    FailureContext c;
    c.device = via_rtc() ? rtc_path_.data() : device_.data();
    c.address = address_;
    c.bus = bus_number_;
    c.driver = driver_.data();
    c.doing = doing;
    return c;
}

bool ClockDevice::open(const char *device, int address, bool force, bool rtc_allowed,
                       Failure &failure) {
    std::snprintf(device_.data(), device_.size(), "%s", device);
    address_ = address;
    bus_number_ = bus_number_of(device);
    if (const int err = i2c_bus_open_path(&bus_, device); err < 0) {
        failure = {Stage::open, -err, nullptr};
        return false;
    }
    const int err =
        ds3231_open(&chip_, &bus_, static_cast<uint8_t>(address), force ? DS3231_OPEN_FORCE : 0U);
    if (err == 0)
        return true;
    failure = {Stage::select, -err, nullptr};
    if (err != -EBUSY || bus_number_ < 0)
        return false;

    // Who holds it: the DRIVER= line of the client's uevent.
    std::array<char, 128> path{};
    std::array<char, 512> uevent{};
    std::snprintf(path.data(), path.size(), "/sys/bus/i2c/devices/%d-%04x/uevent", bus_number_,
                  address);
    if (devlayer::read_attribute(path.data(), uevent.data(), uevent.size()) >= 0) {
        const std::string_view text = uevent.data();
        const std::size_t at = text.find("DRIVER=");
        if (at != std::string_view::npos) {
            const std::string_view rest = text.substr(at + 7);
            const std::string_view name = rest.substr(0, rest.find('\n'));
            std::snprintf(driver_.data(), driver_.size(), "%.*s", static_cast<int>(name.size()),
                          name.data());
        }
    }
    if (!rtc_allowed)
        return false;
    return open_rtc(bus_number_, address, failure);
}

bool ClockDevice::open_rtc(int bus_number, int address, Failure &failure) {
    std::array<char, 160> path{};
    for (int n = 0; n < kMaxNumbered; ++n) {
        std::snprintf(path.data(), path.size(), "/sys/bus/i2c/devices/%d-%04x/rtc/rtc%d/dev",
                      bus_number, address, n);
        if (!file_exists(path.data()))
            continue;
        std::snprintf(rtc_path_.data(), rtc_path_.size(), "/dev/rtc%d", n);
        break;
    }
    if (rtc_path_[0] == '\0')
        return false; // the EBUSY failure stands: no RTC device to go through
    for (int n = 0; n < kMaxNumbered; ++n) {
        std::snprintf(path.data(), path.size(),
                      "/sys/bus/i2c/devices/%d-%04x/hwmon/hwmon%d/temp1_input", bus_number, address,
                      n);
        if (file_exists(path.data())) {
            std::snprintf(hwmon_path_.data(), hwmon_path_.size(), "%s", path.data());
            break;
        }
    }
    rtc_fd_ = ::open(rtc_path_.data(), O_RDWR | O_CLOEXEC);
    if (rtc_fd_ < 0) {
        failure = {Stage::rtc, errno, "cannot open the kernel's RTC device"};
        return false;
    }
    (void)i2c_bus_close(&bus_);
    return true;
}

int ClockDevice::read_time(std::int64_t &seconds) {
    if (via_rtc()) {
        rtc_time t{};
        if (::ioctl(rtc_fd_, RTC_RD_TIME, &t) < 0)
            return -errno;
        seconds =
            from_fields(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        return 0;
    }
    ds3231_datetime dt{};
    if (const int err = ds3231_read_time(&chip_, &dt); err < 0)
        return err;
    seconds = seconds_from_civil(civil_from_chip(dt));
    return 0;
}

int ClockDevice::write_time(std::int64_t seconds) {
    const ds3231_datetime dt = to_chip(seconds);
    if (via_rtc()) {
        rtc_time t{};
        t.tm_year = dt.year - 1900;
        t.tm_mon = dt.month - 1;
        t.tm_mday = dt.day;
        t.tm_hour = dt.hour;
        t.tm_min = dt.minute;
        t.tm_sec = dt.second;
        t.tm_wday = dt.weekday % 7; // Sunday = 0
        return ::ioctl(rtc_fd_, RTC_SET_TIME, &t) < 0 ? -errno : 0;
    }
    return ds3231_set_time(&chip_, &dt);
}

int ClockDevice::lost_power(bool &lost) {
    if (via_rtc()) {
        rtc_time t{};
        lost = ::ioctl(rtc_fd_, RTC_RD_TIME, &t) < 0 && errno == EINVAL;
        return 0;
    }
    int l = 0;
    const int err = ds3231_lost_power(&chip_, &l);
    lost = l != 0;
    return err;
}

int ClockDevice::read_temperature(int &quarters) {
    if (via_rtc()) {
        if (hwmon_path_[0] == '\0')
            return -ENOENT;
        std::array<char, 32> text{};
        if (const ssize_t got =
                devlayer::read_attribute(hwmon_path_.data(), text.data(), text.size());
            got < 0)
            return static_cast<int>(got);
        char *end = nullptr;
        const long milli = std::strtol(text.data(), &end, 10);
        if (end == text.data())
            return -EBADMSG;
        // Millidegrees to quarters, rounded to the nearest.
        quarters = static_cast<int>((milli >= 0 ? milli + 125 : milli - 125) / 250);
        return 0;
    }
    int16_t q = 0;
    const int err = ds3231_read_temperature(&chip_, &q);
    quarters = q;
    return err;
}

int find_second_edge(ClockDevice &device, SecondEdge &edge) {
    std::int64_t first = 0;
    std::int64_t before = monotonic_ns();
    if (const int err = device.read_time(first); err < 0)
        return err;
    const std::int64_t give_up = before + kEdgeBudgetNs;
    const timespec pause{0, kEdgePollNs};
    for (;;) {
        (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        const std::int64_t at = monotonic_ns();
        std::int64_t now = 0;
        if (const int err = device.read_time(now); err < 0)
            return err;
        if (now != first) {
            edge.seconds = now;
            edge.monotonic_ns = before + (at - before) / 2;
            const std::int64_t mono = monotonic_ns();
            edge.realtime_ns = edge.monotonic_ns + (realtime_ns() - mono);
            return 0;
        }
        if (at > give_up)
            return -ETIME;
        before = at;
    }
}

} // namespace ds3231ctl
