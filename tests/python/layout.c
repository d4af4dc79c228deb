/* Prints the sizes, field offsets and constants of the chip library's C
 * interface as JSON, for the Python test that compares them with the
 * package's ctypes declarations. */
#include <stddef.h>
#include <stdio.h>

#include "ds3231_chip.h"
#include "ds3231_lock.h"
#include "ds3231_sqw.h"
#include "gpio_chip.h"
#include "i2c_bus.h"

/* Builds one JSON object on stdout in a single pass: main prints the opening brace, each macro use
   adds one entry ending in a comma and a space, and the last printf closes the object. Keys come
   from the macro arguments turned into text, so they match the spelling in the C source. A field's
   entry is the pair [offset, size] in bytes; four bytes at offset 8 give [8, 4]. The null pointer
   is never dereferenced, because sizeof doesn't evaluate its operand here. Bit-fields can't be
   listed, as neither offsetof nor sizeof accepts them. */
#define FIELD(type, field)                                                                         \
    printf("\"%s.%s\": [%zu, %zu], ", #type, #field, offsetof(type, field),                        \
           sizeof(((type *)0)->field))
/* For types named through their struct tag. The keyword stays out of the key, so the entry reads
   gpio_chip.fd, in the same form as those from FIELD. */
#define STRUCT_FIELD(tag, field)                                                                   \
    printf("\"%s.%s\": [%zu, %zu], ", #tag, #field, offsetof(struct tag, field),                   \
           sizeof(((struct tag *)0)->field))
/* Spells the key as sizeof(tag) without the struct keyword, matching what VALUE(sizeof(i2c_bus))
   prints for a typedef. */
#define STRUCT_SIZE(tag) printf("\"sizeof(%s)\": %zu, ", #tag, sizeof(struct tag))
/* The # operator takes the argument before macro expansion, so the key stays the constant's name
   while the value is its number. The cast lets one format serve size_t, enumerators and macros of
   differing integer types. */
#define VALUE(name) printf("\"%s\": %lld, ", #name, (long long)(name))

/* A field or constant that is renamed or removed in the headers stops this from compiling. One
   that is added there goes unreported until it gets a line here. */
int main(void) {
    printf("{");
    FIELD(i2c_bus, fd);
    FIELD(i2c_bus, address);
    FIELD(i2c_bus, funcs);
    FIELD(ds3231_chip, bus);
    FIELD(ds3231_chip, address);
    FIELD(ds3231_chip, wrote);
    FIELD(ds3231_chip, select_flags);
    FIELD(ds3231_chip, cancel_fd);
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
    FIELD(ds3231_sqw, chip);
    FIELD(ds3231_sqw, line);
    FIELD(ds3231_sqw, cancel_fd);
    FIELD(ds3231_sqw, found_control);
    FIELD(ds3231_sqw, restore);
    FIELD(ds3231_sqw, edges_from_ns);
    FIELD(ds3231_sqw, before_state);
    FIELD(ds3231_sqw, before);
    FIELD(ds3231_sqw_edge, realtime_ns);
    FIELD(ds3231_sqw_edge, time);
    FIELD(ds3231_lock, fd);
    FIELD(ds3231_lock_holder, pid);
    FIELD(ds3231_lock_holder, since);
    FIELD(ds3231_lock_holder, command);
    STRUCT_FIELD(gpio_chip, fd);
    STRUCT_FIELD(gpio_chip_info, name);
    STRUCT_FIELD(gpio_chip_info, label);
    STRUCT_FIELD(gpio_chip_info, lines);
    STRUCT_FIELD(gpio_line_info, name);
    STRUCT_FIELD(gpio_line_info, consumer);
    STRUCT_FIELD(gpio_line_info, offset);
    STRUCT_FIELD(gpio_line_info, flags);
    STRUCT_FIELD(gpio_lines_config, consumer);
    STRUCT_FIELD(gpio_lines_config, flags);
    STRUCT_FIELD(gpio_lines_config, values);
    STRUCT_FIELD(gpio_lines_config, event_buffer_size);
    STRUCT_FIELD(gpio_lines, fd);
    STRUCT_FIELD(gpio_lines, num_lines);
    STRUCT_FIELD(gpio_lines, offsets);
    STRUCT_FIELD(gpio_edge_event, timestamp_ns);
    STRUCT_FIELD(gpio_edge_event, kind);
    STRUCT_FIELD(gpio_edge_event, offset);
    STRUCT_FIELD(gpio_edge_event, seqno);
    STRUCT_FIELD(gpio_edge_event, line_seqno);
    /* Whole sizes also cover trailing padding and fields not listed above, which offsets alone
       can't reveal. */
    VALUE(sizeof(i2c_bus));
    VALUE(sizeof(ds3231_chip));
    VALUE(sizeof(ds3231_datetime));
    VALUE(sizeof(ds3231_alarm));
    VALUE(sizeof(ds3231_sqw));
    VALUE(sizeof(ds3231_sqw_edge));
    VALUE(sizeof(ds3231_lock));
    VALUE(sizeof(ds3231_lock_holder));
    VALUE(DS3231_LOCK_PATH_SIZE);
    VALUE(DS3231_LOCK_COMMAND_SIZE);
    STRUCT_SIZE(gpio_chip);
    STRUCT_SIZE(gpio_chip_info);
    STRUCT_SIZE(gpio_line_info);
    STRUCT_SIZE(gpio_lines_config);
    STRUCT_SIZE(gpio_lines);
    STRUCT_SIZE(gpio_edge_event);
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
    VALUE(GPIO_CHIP_NAME_SIZE);
    VALUE(GPIO_CHIP_LINES_MAX);
    VALUE(GPIO_LINE_USED);
    VALUE(GPIO_LINE_ACTIVE_LOW);
    VALUE(GPIO_LINE_INPUT);
    VALUE(GPIO_LINE_OUTPUT);
    VALUE(GPIO_LINE_EDGE_RISING);
    VALUE(GPIO_LINE_EDGE_FALLING);
    VALUE(GPIO_LINE_OPEN_DRAIN);
    VALUE(GPIO_LINE_OPEN_SOURCE);
    VALUE(GPIO_LINE_BIAS_PULL_UP);
    VALUE(GPIO_LINE_BIAS_PULL_DOWN);
    VALUE(GPIO_LINE_BIAS_DISABLED);
    VALUE(GPIO_LINE_EVENT_CLOCK_REALTIME);
    VALUE(GPIO_EDGE_RISING);
    VALUE(GPIO_EDGE_FALLING);
    /* JSON allows no comma after the last entry, so this closing one absorbs the comma left by the
       line before it. New entries must go above it. */
    printf("\"end\": 0}\n");
    return 0;
}
