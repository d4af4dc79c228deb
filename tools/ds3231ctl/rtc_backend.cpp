/*
 * Reaches the clock through the kernel's driver instead of the chip's registers. open() finds the
 * device nodes by probing sysfs and must succeed before the time calls, which are ioctls on the
 * one descriptor it keeps until destruction. The temperature is read by path at each call and does
 * not use that descriptor.
 */
#include "rtc_backend.h"

#include "fd_guard.h"
#include "sysfs_attribute.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ds3231ctl {

namespace {

constexpr int kMaxNumbered = 16; // rtcN and hwmonN looked for under the client

// A file that exists but cannot be opened for reading counts as absent.
bool file_exists(const char *path) {
    const devlayer::FdGuard fd(::open(path, O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

} // namespace

RtcBackend::~RtcBackend() {
    if (fd_ >= 0)
        (void)::close(fd_);
}

int RtcBackend::open(int bus_number, int address) {
    std::array<char, 160> path{};
    // The first hit fills rtc_path_, which ends the loop. Bus 1 and address 0x68 probe
    // 1-0068/rtc/rtc0/dev, then rtc1, up to rtc15.
    for (int n = 0; n < kMaxNumbered && rtc_path_[0] == '\0'; ++n) {
        std::snprintf(path.data(), path.size(), "/sys/bus/i2c/devices/%d-%04x/rtc/rtc%d/dev",
                      bus_number, address, n);
        if (file_exists(path.data()))
            std::snprintf(rtc_path_.data(), rtc_path_.size(), "/dev/rtc%d", n);
    }
    if (rtc_path_[0] == '\0')
        return -ENOENT;
    // Finding no sensor is no error here: the path stays empty, read_temperature() answers -ENOENT
    // and the time calls still work.
    for (int n = 0; n < kMaxNumbered && hwmon_path_[0] == '\0'; ++n) {
        std::snprintf(path.data(), path.size(),
                      "/sys/bus/i2c/devices/%d-%04x/hwmon/hwmon%d/temp1_input", bus_number, address,
                      n);
        if (file_exists(path.data()))
            std::snprintf(hwmon_path_.data(), hwmon_path_.size(), "%s", path.data());
    }
    fd_ = ::open(rtc_path_.data(), O_RDWR | O_CLOEXEC);
    return fd_ < 0 ? -errno : 0;
}

int RtcBackend::read_time(std::int64_t &seconds) {
    rtc_time t{};
    if (::ioctl(fd_, RTC_RD_TIME, &t) < 0)
        return -errno;
    CivilTime c;
    set_civil(c, t);
    seconds = seconds_from_civil(c);
    return 0;
}

int RtcBackend::write_time(std::int64_t seconds) {
    const ds3231_datetime dt = chip_from_seconds(seconds);
    rtc_time t{};
    // rtc_time counts like struct tm, years from 1900 and months from 0: March 2024 becomes 124
    // and 2.
    t.tm_year = dt.year - 1900;
    t.tm_mon = dt.month - 1;
    t.tm_mday = dt.day;
    t.tm_hour = dt.hour;
    t.tm_min = dt.minute;
    t.tm_sec = dt.second;
    t.tm_wday = dt.weekday % 7; // Sunday = 0
    return ::ioctl(fd_, RTC_SET_TIME, &t) < 0 ? -errno : 0;
}

int RtcBackend::lost_power(bool &lost) {
    rtc_time t{};
    // Stays false when another errno is returned, so the result counts only after a return of 0.
    lost = false;
    if (::ioctl(fd_, RTC_RD_TIME, &t) == 0)
        return 0;
    if (errno != EINVAL)
        return -errno;
    lost = true;
    return 0;
}

// Half a step is added away from zero because the division truncates: 25300 gives 25425 / 250 =
// 101 quarters (25.25 degrees), and -10200 gives -41.
int RtcBackend::read_temperature(int &quarters) {
    if (hwmon_path_[0] == '\0')
        return -ENOENT;
    std::array<char, 32> text{};
    if (const ssize_t got = devlayer::read_attribute(hwmon_path_.data(), text.data(), text.size());
        got < 0)
        return static_cast<int>(got);
    char *end = nullptr;
    const long milli = std::strtol(text.data(), &end, 10);
    // No digits were found, which would otherwise pass for 0 degrees.
    if (end == text.data())
        return -EBADMSG;
    // Millidegrees to quarters, rounded to the nearest.
    quarters = static_cast<int>((milli >= 0 ? milli + 125 : milli - 125) / 250);
    return 0;
}

} // namespace ds3231ctl
