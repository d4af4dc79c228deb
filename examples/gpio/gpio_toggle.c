/*
 * gpio_toggle: drive one GPIO pin high and low a few times through the
 * device access layer and read it back after every write.
 *
 *   gpio_toggle [PIN]        PIN is the kernel's GPIO number, default 17
 *
 * Exports the pin and makes it an output, writes 1, 0, 1, 0 with a pause
 * between the writes, prints what each read gives, ends the layer
 * (DEV_ModuleExit) and unexports the pin at the end. Exits with 1 when a read did not give back the level written,
 * 2 on a bad argument.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "DEV_Config.h"
#include "sysfs_gpio.h"

enum { DEFAULT_PIN = 17, TOGGLES = 4, PAUSE_MS = 200, PIN_MAX = 65535 };

int main(int argc, char **argv) {
    long pin = DEFAULT_PIN;
    if (argc > 1) {
        char *end = NULL;
        errno = 0;
        pin = strtol(argv[1], &end, 10);
        if (errno != 0 || end == argv[1] || *end != '\0' || pin < 0 || pin > PIN_MAX) {
            fprintf(stderr, "usage: %s [PIN]   (PIN 0 to %d)\n", argv[0], PIN_MAX);
            return 2;
        }
    }

    /* Export, then direction "out". The layer passes no failure up here; a
     * pin that did not become an output shows in the reads below. */
    DEV_GPIO_Mode((uint16_t)pin, 1);
    printf("pin %ld: output\n", pin);

    int mismatches = 0;
    for (int i = 0; i < TOGGLES; ++i) {
        const uint8_t level = (i % 2 == 0) ? 1 : 0;
        DEV_Digital_Write((uint16_t)pin, level);
        const uint8_t read_back = DEV_Digital_Read((uint16_t)pin); /* 255: read failed */
        printf("pin %ld: wrote %d, read %d\n", pin, level, read_back);
        if (read_back != level)
            ++mismatches;
        if (i + 1 < TOGGLES)
            DEV_Delay_ms(PAUSE_MS);
    }

    /* The pauses opened the layer's wake-up descriptor; give it back. */
    DEV_ModuleExit();

    if (SYSFS_GPIO_Unexport((int32_t)pin) != 0) {
        printf("pin %ld: cannot open the unexport file\n", pin);
        return 1;
    }
    printf("pin %ld: unexported\n", pin);
    return mismatches == 0 ? 0 : 1;
}
