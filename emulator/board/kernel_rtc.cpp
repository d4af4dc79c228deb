/*
 * Answers the RTC ioctls and sysfs reads by running I2C transactions against the emulated chip, so
 * what a program sees through the kernel's interface comes from the same registers as direct bus
 * access. A path goes through owns first and then open, which hands out either an RTC descriptor
 * or a memory file filled with text. Both ioctls and the temperature file end in driver_transfer,
 * which returns 0 or an errno; open and ioctl turn that errno into the caller's result through
 * fail. No time is cached here: each request reads or writes the chip anew.
 */
#include "kernel_rtc.h"

#include "board.h"
#include "fd_table.h"
#include "issue.h"
#include "real.h"
#include "transfer.h"
#include "user_memory.h"

#include "../model/ds3231_model.h"

#include <fcntl.h>
#include <linux/rtc.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace emuboard::kernel_rtc {

namespace {

namespace reg = ds3231;

constexpr const char *kDriverName = "rtc-ds1307"; // the kernel's driver for the DS1307 family
constexpr const char *kRtcDev = "/dev/rtc0";
constexpr const char *kRtcNumbers = "253:0\n"; // the RTC class's major, minor 0

// The address is printed as four hex digits, so bus 1 gives 1-0068.
std::string client_dir() {
    char dir[64];
    std::snprintf(dir, sizeof dir, "/sys/bus/i2c/devices/%d-%04x", settings().bus,
                  reg::BUS_ADDRESS);
    return dir;
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// One transaction of the driver: a write of `out`, then (when `in` is given)
// a read of `in_len` bytes into it. 0 or the errno.
int driver_transfer(std::vector<std::uint8_t> out, std::uint8_t *in, std::size_t in_len) {
    // Both messages go into one transfer call, so the read starts at the register the write has
    // just selected.
    std::vector<Message> msgs(1);
    msgs[0].addr = reg::BUS_ADDRESS;
    msgs[0].data = std::move(out);
    if (in != nullptr) {
        Message r;
        r.addr = reg::BUS_ADDRESS;
        r.read = true;
        r.data.resize(in_len);
        msgs.push_back(std::move(r));
    }
    power_up_chip();
    const int err = transfer(msgs);
    if (err != 0)
        return err;
    if (in != nullptr) {
        // A short read becomes EIO before the copy, leaving the caller's buffer untouched.
        if (msgs[1].delivered != in_len)
            return EIO;
        std::memcpy(in, msgs[1].data.data(), in_len);
    }
    return 0;
}

int read_status(std::uint8_t &status) { return driver_transfer({reg::REG_STATUS}, &status, 1); }

// The status comes first because a set OSF means the time registers cannot be relied on; t is
// assigned only after both reads succeed.
int read_time(rtc_time &t) {
    std::uint8_t status = 0;
    if (const int err = read_status(status); err != 0)
        return err;
    if ((status & reg::STATUS_OSF) != 0)
        return EINVAL; // the driver's "oscillator failed, set time!"
    std::array<std::uint8_t, 7> r{};
    if (const int err = driver_transfer({reg::REG_SECONDS}, r.data(), r.size()); err != 0)
        return err;
    t = time_of_registers(r);
    return 0;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The RTC core's checks: a valid date and time, then the chip's range
// (2000-2199), ERANGE outside it.
int check_time(const rtc_time &t) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month's range is tested here because it indexes days below.
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour < 0 ||
        t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59)
        return EINVAL;
    const int year = t.tm_year + 1900;
    // February gets its extra day by the Gregorian rule: 29 February is accepted in 2000 but gives
    // EINVAL in 2100.
    if (t.tm_mday > days[t.tm_mon] + (t.tm_mon == 1 && leap(year) ? 1 : 0))
        return EINVAL;
    // A valid date from 1970 to 1999 gets ERANGE, while a year before 1970 has already given
    // EINVAL.
    if (year < 2000 || year > 2199)
        return ERANGE;
    return 0;
}

int set_time(const rtc_time &t) {
    if (const int err = check_time(t); err != 0)
        return err;
    // The time is written before OSF is cleared, so if this transaction fails the flag still marks
    // the time as invalid.
    if (const int err = driver_transfer(time_write(t), nullptr, 0); err != 0)
        return err;
    // The time is valid again: the driver clears the oscillator-stop flag.
    std::uint8_t status = 0;
    if (const int err = read_status(status); err != 0)
        return err;
    if ((status & reg::STATUS_OSF) == 0)
        return 0;
    // Writes back the status just read with OSF alone masked out, so the other bits keep the
    // values they were read with.
    return driver_transfer({reg::REG_STATUS, static_cast<std::uint8_t>(status & ~reg::STATUS_OSF)},
                           nullptr, 0);
}

// temp1_input: millidegrees of the temperature registers.
int temperature_text(std::string &text) {
    std::array<std::uint8_t, 2> r{};
    if (const int err = driver_transfer({reg::REG_TEMP_MSB}, r.data(), r.size()); err != 0)
        return err;
    // The first byte is signed whole degrees and the second adds quarters upwards, also below
    // zero: 0x19 with one quarter is 101 quarters, or 25250; 0xFF with three is -4 + 3 = -1, or
    // -250.
    const int quarters =
        static_cast<std::int8_t>(r[0]) * 4 +
        static_cast<int>((r[1] & reg::TEMP_LSB_QUARTERS_MASK) >> reg::TEMP_LSB_QUARTERS_SHIFT);
    text = std::to_string(quarters * 250) + "\n";
    return 0;
}

// The text of a sysfs file, or false when the driver has no such file.
bool sysfs_text(const std::string &path, std::string &text, int &err) {
    const std::string client = client_dir();
    char device[16];
    std::snprintf(device, sizeof device, "%d-%04x", settings().bus, reg::BUS_ADDRESS);
    err = 0;
    if (path == client + "/uevent") {
        text = std::string("DRIVER=") + kDriverName + "\nMODALIAS=i2c:ds3231\n";
    } else if (path == client + "/name" || path == client + "/hwmon/hwmon0/name") {
        text = "ds3231\n";
    } else if (path == client + "/rtc/rtc0/dev" || path == "/sys/class/rtc/rtc0/dev") {
        text = kRtcNumbers;
    } else if (path == client + "/rtc/rtc0/name" || path == "/sys/class/rtc/rtc0/name") {
        text = std::string(kDriverName) + " " + device + "\n";
    } else if (path == client + "/hwmon/hwmon0/temp1_input") {
        err = temperature_text(text);
    } else {
        return false;
    }
    return true;
}

} // namespace

rtc_time time_of_registers(std::span<const std::uint8_t, 7> r) {
    rtc_time t{};
    t.tm_sec = static_cast<int>(reg::from_bcd(r[0] & reg::SECONDS_MASK));
    t.tm_min = static_cast<int>(reg::from_bcd(r[1] & reg::MINUTES_MASK));
    if ((r[2] & reg::HOURS_12H) != 0) {
        // The remainder turns hour 12 into 0 before the PM offset: 12 AM gives 0, 12 PM gives 12
        // and 3 PM gives 15.
        const int h = static_cast<int>(reg::from_bcd(r[2] & reg::HOURS_12H_MASK)) % 12;
        t.tm_hour = h + ((r[2] & reg::HOURS_PM) != 0 ? 12 : 0);
    } else {
        t.tm_hour = static_cast<int>(reg::from_bcd(r[2] & reg::HOURS_24H_MASK));
    }
    t.tm_wday = static_cast<int>(r[3] & reg::DAY_MASK) - 1;
    t.tm_mday = static_cast<int>(reg::from_bcd(r[4] & reg::DATE_MASK));
    t.tm_mon = static_cast<int>(reg::from_bcd(r[5] & reg::MONTH_MASK)) - 1;
    // tm_year counts from 1900, so register year 26 gives 126 (2026), or 226 (2126) with the
    // century bit set.
    t.tm_year =
        static_cast<int>(reg::from_bcd(r[6])) + 100 + ((r[5] & reg::MONTH_CENTURY) != 0 ? 100 : 0);
    return t;
}

// Expects a time that passed check_time, since negative fields would wrap in the unsigned
// conversion. Year 2126 is stored as 26 with the century bit in the month byte.
std::vector<std::uint8_t> time_write(const rtc_time &t) {
    const int year = t.tm_year + 1900;
    const std::uint8_t month = static_cast<std::uint8_t>(
        reg::to_bcd(static_cast<unsigned>(t.tm_mon + 1)) | (year >= 2100 ? reg::MONTH_CENTURY : 0));
    const auto bcd = [](int v) { return reg::to_bcd(static_cast<unsigned>(v)); };
    return {reg::REG_SECONDS,   bcd(t.tm_sec),  bcd(t.tm_min), bcd(t.tm_hour),
            bcd(t.tm_wday + 1), bcd(t.tm_mday), month,         bcd(year % 100)};
}

bool owns(const char *path) {
    if (path == nullptr)
        return false;
    const std::string p = path;
    // Claims the whole tree, including names sysfs_text does not know, which open then answers
    // with ENOENT. The added slash keeps out siblings whose names merely begin with the client's.
    return p == kRtcDev || starts_with(p, client_dir() + "/") || p == client_dir() ||
           starts_with(p, "/sys/class/rtc/");
}

int open(const char *path, int flags) {
    if (std::strcmp(path, kRtcDev) == 0)
        return open_emulated(FdKind::rtc, flags);
    std::string text;
    int err = 0;
    // The text is produced at open time, so a descriptor on temp1_input keeps the temperature of
    // that moment; a new reading needs a new open.
    if (!sysfs_text(path, text, err))
        return fail(ENOENT);
    if (err != 0)
        return fail(err);
    if ((flags & O_ACCMODE) != O_RDONLY)
        return fail(EACCES);
    return open_issue(text, flags);
}

int ioctl(int fd, unsigned long request, void *arg) {
    (void)fd;
    rtc_time t{};
    switch (request) {
    case RTC_RD_TIME: {
        if (const int err = read_time(t); err != 0)
            return fail(err);
        return copy_to_user(arg, &t, sizeof t) ? 0 : fail(EFAULT);
    }
    case RTC_SET_TIME: {
        // The argument is copied in before set_time runs, so a bad pointer gives EFAULT with the
        // chip unchanged.
        if (!copy_from_user(&t, arg, sizeof t))
            return fail(EFAULT);
        const int err = set_time(t);
        return err == 0 ? 0 : fail(err);
    }
    default:
        return fail(ENOTTY);
    }
}

} // namespace emuboard::kernel_rtc
