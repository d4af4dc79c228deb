// What the kernel's RTC driver for the chip provides while it holds the
// chip's address (--kernel-driver): the RTC device /dev/rtc0 answering
// RTC_RD_TIME and RTC_SET_TIME on the same chip, and the sysfs files that
// tie it to the bus and the address (/sys/bus/i2c/devices/B-0068/: uevent
// with DRIVER=rtc-ds1307, name, rtc/rtc0/, hwmon/hwmon0/temp1_input), with
// /sys/class/rtc/rtc0/ beside them.
#pragma once

#include <linux/rtc.h>

#include <cstdint>
#include <span>
#include <vector>

namespace emuboard::kernel_rtc {

// Whether the path is one of those files. Only asked when the driver holds
// the address.
bool owns(const char *path);

// Opens one of them: a descriptor, or -1 with errno (ENOENT for a path of
// the tree that the driver does not provide, EACCES for writing a sysfs
// file).
int open(const char *path, int flags);

// RTC_RD_TIME, RTC_SET_TIME on the RTC device; others ENOTTY. Each one is
// the driver's transactions on the chip: a status read first (an oscillator
// that stopped gives EINVAL, as the driver says "set the time"), then the
// seven time registers; a set clears the oscillator-stop flag.
int ioctl(int fd, unsigned long request, void *arg);

// The time the seven time registers hold, as the driver reads them (12-hour
// mode and the century bit taken in; the weekday as tm_wday + 1).
rtc_time time_of_registers(std::span<const std::uint8_t, 7> regs);

// The driver's write of the time `t` (checked): the pointer 0 and the seven
// registers, in 24-hour mode, the weekday as tm_wday + 1.
std::vector<std::uint8_t> time_write(const rtc_time &t);

} // namespace emuboard::kernel_rtc
