// The doctor's look at the devices: the buses i2c-dev shows, what answers
// at 0x68 on each, the kernel's driver and its RTC device, the chip's
// status and time, and the INT/SQW line. Everything is read; nothing is
// written to the chip or to a file.
#include "doctor_devices.h"

#include "dir_entries.h"
#include "doctor_text.h"
#include "fd_guard.h"
#include "kernel_clock.h"
#include "sysfs_attribute.h"
#include "time_backend.h"

#include "ds3231_chip.h"
#include "ds3231_sqw.h"
#include "gpio_chip.h"
#include "i2c_bus.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

namespace ds3231ctl {

namespace {

constexpr int kMaxProbed = 16;    // /dev/i2c-0.. tried without /sys/class/i2c-dev
constexpr int kMaxNumbered = 16;  // rtcN looked for under the client
constexpr int kEdgeWaitMs = 1500; // the INT/SQW line's first edge
constexpr unsigned kAddress = 0x68;

std::string attribute(const std::string &path) {
    std::array<char, 256> text{};
    if (devlayer::read_attribute(path.c_str(), text.data(), text.size()) < 0)
        return "";
    return std::string(trimmed(text.data()));
}

// Tries a real open, so true means both that the file exists and that this process may read it.
bool readable(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    (void)::close(fd);
    return true;
}

double now_s() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Gives the bus numbers in ascending order. `listed` tells whether the i2c-dev class folder could
// be opened; without it the numbers 0 to 15 are tried one by one.
std::vector<int> bus_numbers(bool &listed) {
    std::vector<int> numbers;
    const devlayer::FdGuard dir(::open("/sys/class/i2c-dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    listed = dir.valid();
    if (listed) {
        (void)devlayer::for_each_entry(dir.get(), [&](const char *entry) {
            int n = -1;
            const std::string_view name = entry;
            if (name.rfind("i2c-", 0) == 0 && bus_of_device(name.substr(4), n))
                numbers.push_back(n);
            return false;
        });
    } else {
        for (int n = 0; n < kMaxProbed; ++n) {
            i2c_bus bus = I2C_BUS_CLOSED;
            const int e = i2c_bus_open(&bus, static_cast<std::uint32_t>(n));
            // A bus refused with -EOPNOTSUPP was still found, so it is listed; any other error
            // leaves the number out.
            if (e == 0 || e == -EOPNOTSUPP)
                numbers.push_back(n);
            (void)i2c_bus_close(&bus);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// What answers at the chip's address: 0, -EBUSY (a driver holds it),
// -ENXIO (nothing), or the bus's failure.
int probe(int number) {
    i2c_bus bus = I2C_BUS_CLOSED;
    if (const int e = i2c_bus_open(&bus, static_cast<std::uint32_t>(number)); e < 0)
        return e;
    ds3231_chip chip{};
    int e = ds3231_open(&chip, &bus, kAddress, 0);
    // Opening the chip does not settle the answer: the result is 0 only once its status register
    // has been read as well.
    if (e == 0) {
        std::uint8_t status = 0;
        e = ds3231_read_status(&chip, &status);
    }
    (void)i2c_bus_close(&bus);
    return e;
}

// The chip's status and time, read only (beside a driver, with the
// address forced: reads change nothing the driver keeps).
void read_chip(DeviceFacts &f, bool forced) {
    // Each step runs only if the one before it succeeded, and time_read ends up with the first
    // error or 0. Fields whose read failed are left unset, so a status can be present without a
    // time.
    i2c_bus bus = I2C_BUS_CLOSED;
    if (const int e = i2c_bus_open(&bus, static_cast<std::uint32_t>(f.chip_bus)); e < 0) {
        f.time_read = e;
        return;
    }
    ds3231_chip chip{};
    int e = ds3231_open(&chip, &bus, kAddress, forced ? DS3231_OPEN_FORCE : 0);
    std::uint8_t status = 0;
    if (e == 0 && (e = ds3231_read_status(&chip, &status)) == 0)
        f.status = status;
    ds3231_datetime dt{};
    if (e == 0)
        e = ds3231_read_time(&chip, &dt);
    // Taken straight after the chip's time, so that the two clocks can be compared with little
    // delay between them.
    f.system_time = now_s();
    if (e == 0)
        f.chip_time = seconds_from_civil(civil_from_chip(dt));
    f.time_read = e;
    std::uint8_t control = 0;
    // The output is a 1 Hz square wave only when INTCN is clear (the pin is not an alarm
    // interrupt) and both rate bits are zero, hence one mask compared with 0. sqw_1hz stays unset
    // if the register was not read.
    if (!f.sqw_line.empty() && ds3231_read_control(&chip, &control) == 0)
        f.sqw_1hz = (control & (DS3231_CONTROL_INTCN | DS3231_RATE_MASK)) == 0;
    (void)i2c_bus_close(&bus);
}

void read_driver(DeviceFacts &f) {
    // The kernel names an I2C client by bus and four hex digits of address: bus 1 gives "1-0068".
    const std::string client = format_text("/sys/bus/i2c/devices/%d-%04x", f.chip_bus, kAddress);
    std::array<char, 512> uevent{};
    if (devlayer::read_attribute((client + "/uevent").c_str(), uevent.data(), uevent.size()) >= 0)
        if (const std::optional<std::string> d = shell_value(uevent.data(), "DRIVER"))
            f.driver = *d;
    // Stops at the first rtcN with a readable dev file. The number is the system-wide RTC index,
    // which need not be 0 when the machine has another clock.
    for (int n = 0; n < kMaxNumbered && f.rtc_device.empty(); ++n) {
        const std::string rtc = format_text("%s/rtc/rtc%d", client.c_str(), n);
        if (!readable(rtc + "/dev"))
            continue;
        f.rtc_device = format_text("/dev/rtc%d", n);
        f.rtc_interrupt = readable(rtc + "/wakealarm");
    }
    if (f.rtc_device.empty())
        return;
    const int fd = ::open(f.rtc_device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        f.rtc_read = -errno;
        return;
    }
    rtc_time t{};
    f.rtc_read = ::ioctl(fd, RTC_RD_TIME, &t) < 0 ? -errno : 0;
    (void)::close(fd);
}

void watch_line(DeviceFacts &f) {
    gpio_lines lines{};
    // A zeroed struct would hold descriptor 0, which is standard input, so the unopened state is
    // set to -1.
    lines.fd = -1;
    std::array<char, DS3231_SQW_DESCRIPTION_SIZE> taken{};
    f.sqw_request = ds3231_sqw_line_open(f.sqw_line.c_str(), "ds3231ctl doctor", &lines,
                                         taken.data(), taken.size());
    if (f.sqw_request != 0)
        return;
    // Waiting makes sense only when the chip is known to be giving 1 Hz. That signal has an edge
    // in every full second, so 1500 ms covers more than one period. If none arrives, sqw_edge_s
    // stays unset.
    if (f.sqw_1hz.value_or(false)) {
        const double start = now_s();
        gpio_edge_event event{};
        if (gpio_lines_read_event(&lines, kEdgeWaitMs, &event) == 0)
            f.sqw_edge_s = now_s() - start;
    }
    gpio_lines_release(&lines);
}

} // namespace

// The order matters: the buses settle chip_bus, the probe result settles whether a driver holds
// the chip, and read_chip sets the sqw_1hz that watch_line depends on. Anything already in `f` is
// discarded first, and sqw_line must be stored before read_chip looks at it.
void gather_devices(const std::string &sqw_line, DeviceFacts &f) {
    f = DeviceFacts{};
    f.examined = true;
    f.sqw_line = sqw_line;
    for (const int n : bus_numbers(f.i2c_dev)) {
        BusFacts b;
        b.number = n;
        b.name = attribute(format_text("/sys/class/i2c-adapter/i2c-%d/name", n));
        b.chip = probe(n);
        // The first match wins, and the numbers are sorted, so this is the lowest bus with an
        // answer. -EBUSY counts as an answer because a driver has claimed the address.
        if (f.chip_bus < 0 && (b.chip == 0 || b.chip == -EBUSY))
            f.chip_bus = n;
        f.buses.push_back(b);
    }
    if (f.chip_bus < 0)
        return;
    bool held = false;
    for (const BusFacts &b : f.buses)
        held = held || (b.number == f.chip_bus && b.chip == -EBUSY);
    // The same flag decides both whether there is a driver to describe and whether read_chip must
    // force the address; an unforced open would be refused with -EBUSY again.
    if (held)
        read_driver(f);
    read_chip(f, held);
    KernelClock k;
    if (read_kernel_clock(k) == 0)
        f.synchronized = k.synchronized;
    if (!f.sqw_line.empty())
        watch_line(f);
}

} // namespace ds3231ctl
