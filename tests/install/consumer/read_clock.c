/* A program built against the installed headers and libraries, from C: sets
 * the chip on bus 0, reads it back through the driver and prints it. */
#include <stdio.h>

#include <DEV_Config.h>
#include <DS3231.h>

int main(void) {
    DS3231_Calendar calendar;
    DS3231_Time time;

    DEV_ModuleInit();
    DEV_I2C_Init(0x68);
    DS3231_SET_Hour_Mode(24);
    DS3231_SET_Calendar(2099, 12, 31);
    DS3231_SET_Day(7);
    DS3231_SET_Time(23, 59, 50);

    DS3231_Read_Calendar(&calendar);
    DS3231_Read_Time(&time);
    printf("consumer c: day %u %04u-%02u-%02u %02u:%02u:%02u %.2f\n", (unsigned)DS3231_Read_Day(),
           (unsigned)calendar.year, (unsigned)calendar.month, (unsigned)calendar.date,
           (unsigned)time.hour, (unsigned)time.minute, (unsigned)time.second,
           (double)DS3231_Read_Temperature());
    DEV_ModuleExit();
    return 0;
}
