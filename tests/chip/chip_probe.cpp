// The chip handle at speed on the emulated board, for chip_board_test.
//
//   chip_probe coherence N
//       From 2099-12-31 23:59:00: N reads of the chip handle, then N reads
//       through DS3231_Read_Calendar + DS3231_Read_Time, each sequence
//       counted for readings that go back in time (a read torn by a carry).
//       Prints "coherent N BACK" and "per-register N BACK".
//   chip_probe alarm ALARM MODE DAY HOUR MINUTE SECOND FROM... PIN
//       Sets the time to FROM (YEAR MONTH DAY HOUR MINUTE SECOND), clears the
//       flags, sets the alarm and enables its interrupt, exports PIN as an
//       input, then polls (time, pin, status) until the flag is set.
//       Prints "clear TIME PIN" for the last poll without the flag, "fired
//       TIME PIN" for the first with it (time and pin read after the flag), "kept FLAG" two chip seconds
//       later and "cleared FLAG PIN" after clearing it.
//   chip_probe edges LINE
//       Requests LINE of /dev/gpiochip0 as an input with both edges, sets
//       alarm 1 to second 59 from 2026-05-31 23:59:57 with its interrupt,
//       waits for an edge, reads the time and the flag, clears the flag and
//       waits for the next edge. Prints "level V" before, "edge RC KIND
//       OFFSET" for each wait, "after TIME FLAG" after the first and "level
//       V" after the second.
//   chip_probe convert
//       Forces a conversion, then another with the cancel descriptor (an
//       eventfd) already readable. Prints "plain RC WROTE MS" and
//       "cancelled RC WROTE MS": the result, ds3231_wrote and the time taken.
#include "DEV_Config.h"
#include "DS3231.h"
#include "ds3231_chip.h"
#include "gpio_chip.h"
#include "sysfs_gpio.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

namespace {

[[noreturn]] void die(const char *what, int rc) {
    std::fprintf(stderr, "chip_probe: %s: %s\n", what, std::strerror(-rc));
    std::exit(1);
}

void check(const char *what, int rc) {
    if (rc != 0)
        die(what, rc);
}

std::string text(const ds3231_datetime &t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

auto key(const ds3231_datetime &t) {
    return std::tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Seconds from a to b within a day (b a little later than a).
int seconds_between(const ds3231_datetime &a, const ds3231_datetime &b) {
    const auto tod = [](const ds3231_datetime &t) {
        return t.hour * 3600 + t.minute * 60 + t.second;
    };
    const int d = tod(b) - tod(a);
    return d < 0 ? d + 86400 : d;
}

unsigned num(char **argv, int i) {
    return static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
}

int coherence(ds3231_chip &chip, unsigned n) {
    const ds3231_datetime start{2099, 12, 31, 0, 23, 59, 0};
    check("set time", ds3231_set_time(&chip, &start));
    ds3231_datetime prev = start;
    unsigned back = 0;
    for (unsigned i = 0; i < n; ++i) {
        ds3231_datetime t{};
        check("read time", ds3231_read_time(&chip, &t));
        back += key(t) < key(prev) ? 1U : 0U;
        prev = t;
    }
    std::printf("coherent %u %u\n", n, back);

    check("set time", ds3231_set_time(&chip, &start));
    DEV_I2C_Init(static_cast<uint8_t>(DS3231_DEFAULT_ADDRESS)); // the layer's own bus device
    prev = start;
    back = 0;
    for (unsigned i = 0; i < n; ++i) {
        DS3231_Calendar cal{};
        DS3231_Time tm{};
        DS3231_Read_Calendar(&cal);
        DS3231_Read_Time(&tm);
        const ds3231_datetime t{cal.year,
                                static_cast<uint8_t>(cal.month),
                                static_cast<uint8_t>(cal.date),
                                0,
                                tm.hour,
                                tm.minute,
                                tm.second};
        back += key(t) < key(prev) ? 1U : 0U;
        prev = t;
    }
    DEV_ModuleExit();
    std::printf("per-register %u %u\n", n, back);
    return 0;
}

int alarm(ds3231_chip &chip, char **argv) {
    const int which = static_cast<int>(num(argv, 2));
    const ds3231_alarm a{static_cast<uint8_t>(num(argv, 3)), static_cast<uint8_t>(num(argv, 4)),
                         static_cast<uint8_t>(num(argv, 5)), static_cast<uint8_t>(num(argv, 6)),
                         static_cast<uint8_t>(num(argv, 7))};
    const ds3231_datetime from{
        static_cast<uint16_t>(num(argv, 8)), static_cast<uint8_t>(num(argv, 9)),
        static_cast<uint8_t>(num(argv, 10)), 0,
        static_cast<uint8_t>(num(argv, 11)), static_cast<uint8_t>(num(argv, 12)),
        static_cast<uint8_t>(num(argv, 13))};
    const auto pin = static_cast<int32_t>(num(argv, 14));
    if (SYSFS_GPIO_Export(pin) != 0 || SYSFS_GPIO_Direction(pin, SYSFS_GPIO_IN) != 0)
        die("export the pin", -EIO);
    check("set alarm", ds3231_set_alarm(&chip, which, &a));
    check("set time", ds3231_set_time(&chip, &from));
    check("clear flags", ds3231_update_status(&chip, DS3231_STATUS_A1F | DS3231_STATUS_A2F, 0));
    check("enable", ds3231_enable_alarm(&chip, which, 1));
    ds3231_datetime t{};
    std::string last = "none";
    int last_pin = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // The time and the pin before the flag (a clear flag means the match
        // had not come when they were read), the time and the pin after it
        // (a set flag stays set): the match lies between, however long any
        // step took.
        ds3231_datetime before{};
        check("read time", ds3231_read_time(&chip, &before));
        const int level_before = SYSFS_GPIO_Read(pin);
        int fired = 0;
        check("fired", ds3231_alarm_fired(&chip, which, &fired));
        if (fired != 0) {
            check("read time", ds3231_read_time(&chip, &t));
            std::printf("clear %s %d\nfired %s %d\n", last.c_str(), last_pin, text(t).c_str(),
                        SYSFS_GPIO_Read(pin));
            break;
        }
        last = text(before);
        last_pin = level_before;
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("clear %s %d\nnever\n", last.c_str(), last_pin);
            return 0;
        }
    }
    // Two chip seconds on (at most one more match for the every-second
    // mode), the flag is still there; then cleared, the pin goes high.
    for (ds3231_datetime now = t; seconds_between(t, now) < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        check("read time", ds3231_read_time(&chip, &now));
    }
    int kept = 0;
    check("fired", ds3231_alarm_fired(&chip, which, &kept));
    std::printf("kept %d\n", kept);
    check("disable", ds3231_enable_alarm(&chip, which, 0));
    check("clear", ds3231_clear_alarm(&chip, which));
    int after = 0;
    check("fired", ds3231_alarm_fired(&chip, which, &after));
    std::printf("cleared %d %d\n", after, SYSFS_GPIO_Read(pin));
    return 0;
}

void print_edge(const gpio_lines &lines, int timeout_ms) {
    gpio_edge_event e{};
    const int rc = gpio_lines_read_event(&lines, timeout_ms, &e);
    std::printf("edge %d %u %u\n", rc, rc == 0 ? e.kind : 0U, rc == 0 ? e.offset : 0U);
}

void print_level(const gpio_lines &lines) {
    uint64_t bits = 0;
    check("get", gpio_lines_get(&lines, 1, &bits));
    std::printf("level %u\n", static_cast<unsigned>(bits & 1));
}

int edges(ds3231_chip &chip, char **argv) {
    const uint32_t line = num(argv, 2);
    gpio_chip gc{-1};
    check("open /dev/gpiochip0", gpio_chip_open(&gc, "/dev/gpiochip0"));
    gpio_lines_config config{};
    config.consumer = "alarm";
    config.flags = GPIO_LINE_INPUT | GPIO_LINE_EDGE_BOTH;
    gpio_lines lines{};
    check("request", gpio_lines_request(&gc, &line, 1, &config, &lines));
    const ds3231_alarm a{2, 0, 0, 0, 59};
    const ds3231_datetime from{2026, 5, 31, 0, 23, 59, 57};
    check("set alarm", ds3231_set_alarm(&chip, 1, &a));
    check("set time", ds3231_set_time(&chip, &from));
    check("clear flags", ds3231_update_status(&chip, DS3231_STATUS_A1F | DS3231_STATUS_A2F, 0));
    check("enable", ds3231_enable_alarm(&chip, 1, 1));
    print_level(lines);
    print_edge(lines, 10000);
    ds3231_datetime t{};
    int fired = 0;
    check("read time", ds3231_read_time(&chip, &t));
    check("fired", ds3231_alarm_fired(&chip, 1, &fired));
    std::printf("after %s %d\n", text(t).c_str(), fired);
    check("clear", ds3231_clear_alarm(&chip, 1));
    print_edge(lines, 10000);
    print_level(lines);
    gpio_lines_release(&lines);
    gpio_chip_close(&gc);
    return 0;
}

void print_conversion(ds3231_chip &chip, const char *what) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = ds3231_convert_temperature(&chip);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("%s %d %d %lld\n", what, rc, ds3231_wrote(&chip), static_cast<long long>(ms));
}

int convert(ds3231_chip &chip) {
    print_conversion(chip, "plain");
    const int cancel = eventfd(1, EFD_CLOEXEC);
    if (cancel < 0)
        die("eventfd", -errno);
    check("set the cancel descriptor", ds3231_set_cancel_fd(&chip, cancel));
    print_conversion(chip, "cancelled");
    close(cancel);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    i2c_bus bus = I2C_BUS_CLOSED;
    ds3231_chip chip{};
    check("open bus 0", i2c_bus_open(&bus, 0));
    check("open the chip", ds3231_open(&chip, &bus, 0, 0));
    int rc = 2;
    if (argc == 3 && std::strcmp(argv[1], "coherence") == 0)
        rc = coherence(chip, num(argv, 2));
    else if (argc == 15 && std::strcmp(argv[1], "alarm") == 0)
        rc = alarm(chip, argv);
    else if (argc == 3 && std::strcmp(argv[1], "edges") == 0)
        rc = edges(chip, argv);
    else if (argc == 2 && std::strcmp(argv[1], "convert") == 0)
        rc = convert(chip);
    else
        std::fprintf(stderr, "chip_probe: coherence N | alarm ALARM MODE DAY H M S FROM... PIN | "
                             "edges LINE | convert\n");
    (void)i2c_bus_close(&bus);
    return rc;
}
