/* Prints the sizes, field offsets and constants of the chip library's C
 * interface as JSON, for the Python test that compares them with the
 * package's ctypes declarations. */
#include <stddef.h>
#include <stdio.h>

#include "ds3231_chip.h"
#include "i2c_bus.h"

#define FIELD(type, field)                                                                         \
    printf("\"%s.%s\": [%zu, %zu], ", #type, #field, offsetof(type, field),                        \
           sizeof(((type *)0)->field))
#define VALUE(name) printf("\"%s\": %lld, ", #name, (long long)(name))

int main(void) {
    printf("{");
    FIELD(i2c_bus, fd);
    FIELD(i2c_bus, address);
    FIELD(i2c_bus, funcs);
    FIELD(ds3231_chip, bus);
    FIELD(ds3231_chip, address);
    FIELD(ds3231_chip, select_flags);
    FIELD(ds3231_datetime, year);
    FIELD(ds3231_datetime, month);
    FIELD(ds3231_datetime, day);
    FIELD(ds3231_datetime, weekday);
    FIELD(ds3231_datetime, hour);
    FIELD(ds3231_datetime, minute);
    FIELD(ds3231_datetime, second);
    FIELD(ds3231_alarm, mode);
    FIELD(ds3231_alarm, day);
    FIELD(ds3231_alarm, hour);
    FIELD(ds3231_alarm, minute);
    FIELD(ds3231_alarm, second);
    VALUE(sizeof(i2c_bus));
    VALUE(sizeof(ds3231_chip));
    VALUE(sizeof(ds3231_datetime));
    VALUE(sizeof(ds3231_alarm));
    VALUE(DS3231_ALARM_EVERY_SECOND);
    VALUE(DS3231_ALARM_EVERY_MINUTE);
    VALUE(DS3231_ALARM_MATCH_SECONDS);
    VALUE(DS3231_ALARM_MATCH_MINUTES);
    VALUE(DS3231_ALARM_MATCH_HOURS);
    VALUE(DS3231_ALARM_MATCH_DATE);
    VALUE(DS3231_ALARM_MATCH_WEEKDAY);
    VALUE(DS3231_RATE_1HZ);
    VALUE(DS3231_RATE_1024HZ);
    VALUE(DS3231_RATE_4096HZ);
    VALUE(DS3231_RATE_8192HZ);
    VALUE(I2C_BUS_FORCE);
    VALUE(DS3231_OPEN_FORCE);
    VALUE(DS3231_REG_CONTROL);
    VALUE(DS3231_REG_STATUS);
    VALUE(DS3231_CONTROL_EOSC);
    VALUE(DS3231_CONTROL_BBSQW);
    VALUE(DS3231_CONTROL_CONV);
    VALUE(DS3231_CONTROL_INTCN);
    VALUE(DS3231_CONTROL_A2IE);
    VALUE(DS3231_CONTROL_A1IE);
    VALUE(DS3231_STATUS_OSF);
    VALUE(DS3231_STATUS_EN32KHZ);
    VALUE(DS3231_STATUS_BSY);
    VALUE(DS3231_STATUS_A2F);
    VALUE(DS3231_STATUS_A1F);
    printf("\"end\": 0}\n");
    return 0;
}
