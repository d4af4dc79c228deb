// The square-wave line and session on the emulated board, for
// sqw_board_test.
//
//   sqw_session_probe line SPEC...
//       Opens each SPEC in turn with ds3231_sqw_line_open, holding every
//       line it got until the end. Prints "line RC DESCRIPTION" for each
//       (RC 0 or the errno), then for a line held "flags INPUT FALLING
//       RISING REALTIME" as 0/1 from the chip's line info.
//   sqw_session_probe edge SPEC
//       Puts the power-up control value (INTCN, 8 kHz) in the chip, starts
//       a session, waits for an edge and 600 ms more (the pin is high
//       then), sets the time to 2026-05-31 23:59:58, tells the session of
//       the seconds write and waits for the next edge. Prints "written LOW
//       HIGH" (the host's realtime ns before and after the time write),
//       "edge RC NS TIME" and "control BEFORE AFTER" (hex, around start
//       and stop).
#include "ds3231_chip.h"
#include "ds3231_sqw.h"
#include "gpio_chip.h"

#include <time.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char *what, int rc) {
    std::fprintf(stderr, "sqw_session_probe: %s: %s\n", what, std::strerror(-rc));
    std::exit(1);
}

void check(const char *what, int rc) {
    if (rc != 0)
        die(what, rc);
}

uint64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The flags the chip reports for a held line, by its description.
void print_flags(const char *description) {
    const char *colon = std::strrchr(description, ':');
    if (colon == nullptr)
        return;
    const std::string chip_name(description, colon);
    gpio_chip chip{-1};
    check("open the chip again", gpio_chip_open_named(&chip, chip_name.c_str()));
    gpio_line_info info{};
    check("line info",
          gpio_chip_line_info(&chip, static_cast<uint32_t>(std::atoi(colon + 1)), &info));
    const auto has = [&](uint64_t flag) { return (info.flags & flag) != 0 ? 1 : 0; };
    std::printf("flags %d %d %d %d\n", has(GPIO_LINE_INPUT), has(GPIO_LINE_EDGE_FALLING),
                has(GPIO_LINE_EDGE_RISING), has(GPIO_LINE_EVENT_CLOCK_REALTIME));
    gpio_chip_close(&chip);
}

int lines(int argc, char **argv) {
    gpio_lines none{};
    none.fd = -1;
    std::vector<gpio_lines> held(static_cast<size_t>(argc), none);
    for (int i = 2; i < argc; ++i) {
        char description[DS3231_SQW_DESCRIPTION_SIZE] = {};
        const int rc =
            ds3231_sqw_line_open(argv[i], "sqw_session_probe", &held[static_cast<size_t>(i)],
                                 description, sizeof description);
        std::printf("line %d %s\n", -rc, description);
        if (rc == 0)
            print_flags(description);
    }
    for (gpio_lines &l : held)
        if (l.fd >= 0)
            gpio_lines_release(&l);
    return 0;
}

int edge(const char *spec) {
    gpio_lines line{};
    char description[DS3231_SQW_DESCRIPTION_SIZE] = {};
    check("line",
          ds3231_sqw_line_open(spec, "sqw_session_probe", &line, description, sizeof description));
    i2c_bus bus = I2C_BUS_CLOSED;
    ds3231_chip chip{};
    check("open bus 0", i2c_bus_open(&bus, 0));
    check("open the chip", ds3231_open(&chip, &bus, 0, 0));
    const ds3231_datetime from{2026, 5, 31, 0, 23, 59, 58};
    check("control", ds3231_update_control(&chip, 0xFF, DS3231_CONTROL_INTCN | DS3231_RATE_MASK));
    uint8_t before = 0;
    check("read control", ds3231_read_control(&chip, &before));
    ds3231_sqw sqw{};
    check("start", ds3231_sqw_start(&sqw, &chip, &line, -1));
    // Into the high half of a second, so that the time write makes an edge.
    ds3231_sqw_edge first{};
    check("first edge", ds3231_sqw_wait(&sqw, 5000, &first));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const uint64_t low = realtime_ns();
    check("set time", ds3231_set_time(&chip, &from));
    const uint64_t high = realtime_ns();
    check("time written", ds3231_sqw_time_written(&sqw, &from));
    ds3231_sqw_edge got{};
    const int rc = ds3231_sqw_wait(&sqw, 5000, &got);
    check("stop", ds3231_sqw_stop(&sqw));
    uint8_t after = 0;
    check("read control", ds3231_read_control(&chip, &after));
    std::printf("written %" PRIu64 " %" PRIu64 "\n", low, high);
    std::printf("edge %d %" PRIu64 " %04u-%02u-%02u %02u:%02u:%02u\n", -rc, got.realtime_ns,
                got.time.year, got.time.month, got.time.day, got.time.hour, got.time.minute,
                got.time.second);
    std::printf("control %02x %02x\n", before, after);
    gpio_lines_release(&line);
    (void)i2c_bus_close(&bus);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "line") == 0)
        return lines(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "edge") == 0)
        return edge(argv[2]);
    std::fprintf(stderr, "sqw_session_probe: line SPEC... | edge SPEC\n");
    return 2;
}
