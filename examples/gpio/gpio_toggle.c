/*
 * gpio_toggle: drive one GPIO pin high and low a few times through the
 * device access layer and read it back after every write.
 *
 *   gpio_toggle [PIN]              PIN is the kernel's sysfs GPIO number, default 17
 *   gpio_toggle --chip CHIP [LINE] LINE of the GPIO character device CHIP
 *                                  (/dev/gpiochip0, gpiochip0 or a label), default 17
 *
 * On sysfs it exports the pin and makes it an output; on a chip it requests
 * the line as an output. It writes 1, 0, 1, 0 with a pause between the
 * writes, prints what each read gives, ends the layer (DEV_ModuleExit: it
 * gives back the wake-up descriptor of the pauses, and the chip's line) and
 * unexports a sysfs pin. Exits with 1 when a read did not give back the
 * level written or the line could not be had, 2 on a bad argument.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "DEV_Config.h"
#include "sysfs_gpio.h"

enum { DEFAULT_PIN = 17, TOGGLES = 4, PAUSE_MS = 200, PIN_MAX = 65535 };

static int usage(const char *program) {
    fprintf(stderr, "usage: %s [PIN]  or  %s --chip CHIP [LINE]   (PIN, LINE 0 to %d)\n", program,
            program, PIN_MAX);
    return 2;
}

int main(int argc, char **argv) {
    const char *chip = NULL;
    int arg = 1;
    if (argc > 1 && strcmp(argv[1], "--chip") == 0) {
        if (argc < 3)
            return usage(argv[0]);
        chip = argv[2];
        arg = 3;
    }
    if (argc > arg + 1)
        return usage(argv[0]);
    long pin = DEFAULT_PIN;
    if (argc > arg) {
        char *end = NULL;
        errno = 0;
        pin = strtol(argv[arg], &end, 10);
        if (errno != 0 || end == argv[arg] || *end != '\0' || pin < 0 || pin > PIN_MAX)
            return usage(argv[0]);
    }
    const char *what = chip != NULL ? "line" : "pin";

    if (chip != NULL) {
        const int32_t selected = DEV_GPIO_Use_Chip(chip);
        if (selected != 0) {
            printf("chip %s: %s\n", chip, strerror((int)-selected));
            return 1;
        }
        const int32_t number = DEV_GPIO_Sysfs_Number(chip, (uint16_t)pin);
        if (number >= 0)
            printf("line %ld of %s: sysfs GPIO %d\n", pin, chip, (int)number);
    }

    /* sysfs: export, then direction "out"; the export's own answer is not
     * looked at, the direction write's is. A chip: request the line as an
     * output, held until the end. */
    const int32_t mode = DEV_GPIO_Request((uint16_t)pin, 1);
    if (chip != NULL && mode != 0) {
        printf("line %ld: %s\n", pin, strerror((int)-mode));
        return 1;
    }
    if (mode != 0) {
        /* Most often a kernel whose sysfs numbers start at its chip's base
         * (512 on many current kernels): --chip tells the number. */
        printf("pin %ld: cannot make it an output: %s (is it this kernel's sysfs number? "
               "--chip gpiochip0 %ld tells the number of line %ld)\n",
               pin, strerror((int)-mode), pin, pin);
        DEV_ModuleExit();
        return 1;
    }
    printf("%s %ld: output\n", what, pin);

    int mismatches = 0;
    for (int i = 0; i < TOGGLES; ++i) {
        const uint8_t level = (i % 2 == 0) ? 1 : 0;
        DEV_Digital_Write((uint16_t)pin, level);
        const uint8_t read_back = DEV_Digital_Read((uint16_t)pin); /* 255: read failed */
        printf("%s %ld: wrote %d, read %d\n", what, pin, level, read_back);
        if (read_back != level)
            ++mismatches;
        if (i + 1 < TOGGLES)
            DEV_Delay_ms(PAUSE_MS);
    }

    /* The pauses opened the layer's wake-up descriptor, and on a chip the
     * line is held: DEV_ModuleExit gives both back. */
    DEV_ModuleExit();

    if (chip != NULL) {
        printf("line %ld: released\n", pin);
    } else if (SYSFS_GPIO_Unexport((int32_t)pin) != 0) {
        printf("pin %ld: cannot open the unexport file\n", pin);
        return 1;
    } else {
        printf("pin %ld: unexported\n", pin);
    }
    return mismatches == 0 ? 0 : 1;
}
