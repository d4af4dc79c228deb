/* A program built against the installed headers and libraries, from C: sets
 * the chip on bus 0, reads it back through the driver and prints it, then
 * reads it again through the chip handle. */
#include <stdio.h>
#include <string.h>

#include <DEV_Config.h>
#include <DS3231.h>
#include <ds3231_chip.h>
#include <i2c_bus.h>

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

    i2c_bus bus = I2C_BUS_CLOSED;
    ds3231_chip chip;
    ds3231_datetime now;
    int rc = i2c_bus_open(&bus, 0);
    if (rc == 0)
        rc = ds3231_open(&chip, &bus, DS3231_DEFAULT_ADDRESS, 0);
    if (rc == 0)
        rc = ds3231_read_time(&chip, &now);
    (void)i2c_bus_close(&bus);
    if (rc != 0) {
        fprintf(stderr, "consumer c: chip handle: %s\n", strerror(-rc));
        return 1;
    }
    printf("consumer c: chip handle %04u-%02u-%02u %02u:%02u:%02u\n", (unsigned)now.year,
           (unsigned)now.month, (unsigned)now.day, (unsigned)now.hour, (unsigned)now.minute,
           (unsigned)now.second);
    return 0;
}
