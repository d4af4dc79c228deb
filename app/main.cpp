// Clock demonstration: sets the DS3231 to 2099-12-31 23:59:50 and reports
// weekday, date, time and temperature about once a second until SIGINT.
#include "DEV_Config.h"
#include "DS3231.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t kChipAddress = 0x68;
constexpr uint16_t kHourMode = 24;
constexpr uint16_t kStartYear = 2099;
constexpr uint16_t kStartMonth = 12;
constexpr uint16_t kStartDate = 31;
constexpr uint16_t kStartWeekday = 7;
constexpr uint8_t kStartHour = 23;
constexpr uint8_t kStartMinute = 59;
constexpr uint8_t kStartSecond = 50;
constexpr uint32_t kReportPeriodMs = 1000;

// The stop work, in the main flow: the handler only records the request.
[[noreturn]] void stop_program() {
    std::puts("\r\nHandler:Program stop\r");
    DEV_ModuleExit();
    std::exit(0);
}

void stop_if_requested() {
    if (DEV_Stop_Requested() != 0)
        stop_program();
}

} // namespace

// SIGINT: async-signal-safe only. Asks the layer to stop, which ends its
// waits; main sees the request before its next line.
extern "C" void Handler(int) { DEV_Request_Stop(); }

int main(int, char **) {
    struct sigaction action {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    // Interrupted transfers and reads resume; the layer's sleeps end anyway.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    DEV_ModuleInit(); // always 0; a held start-up returns once a stop is requested
    stop_if_requested();

    DEV_I2C_Init(kChipAddress);
    DS3231_SET_Hour_Mode(kHourMode);
    DS3231_SET_Calendar(kStartYear, kStartMonth, kStartDate);
    DS3231_SET_Day(kStartWeekday);
    DS3231_SET_Time(kStartHour, kStartMinute, kStartSecond);

    DS3231_Calendar calendar{0, 0, 0};
    DS3231_Time time{0, 0, 0};
    for (;;) {
        const uint16_t day = DS3231_Read_Day();
        stop_if_requested();
        std::printf("Day  %d\r\n", day);

        DS3231_Read_Calendar(&calendar);
        stop_if_requested();
        std::printf("Calendar %d %d %d\r\n", calendar.year, calendar.month, calendar.date);

        DS3231_Read_Time(&time);
        stop_if_requested();
        std::printf("hour : %d : %d : %d \r\n", time.hour, time.minute, time.second);

        const float temperature = DS3231_Read_Temperature();
        stop_if_requested();
        std::printf("temperature : %0.2f Celsius\r\n\r\n", static_cast<double>(temperature));
        std::fflush(stdout);

        DEV_Delay_ms(kReportPeriodMs);
        stop_if_requested(); // a stop ends the wait early: no further transfer
    }
}
