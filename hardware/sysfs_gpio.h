/*
 * GPIO pins over the Linux sysfs interface (/sys/class/gpio).
 *
 * No state: every operation opens the one file it needs, makes one transfer
 * and closes the file again on every path. Nothing is printed.
 */
#ifndef SYSFS_GPIO_H
#define SYSFS_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SYSFS_GPIO_IN 0
#define SYSFS_GPIO_OUT 1
#define SYSFS_GPIO_LOW 0
#define SYSFS_GPIO_HIGH 1

/* open("/sys/class/gpio/export", O_WRONLY), write the pin's complete decimal
 * text (every 32-bit number, 1000 and above and negative ones too; no
 * terminator, no line feed), close. 0 once the control file was opened,
 * whatever the kernel answers to the write; -1 when it cannot be opened, and
 * then nothing is written. */
int32_t SYSFS_GPIO_Export(int32_t Pin);

/* As SYSFS_GPIO_Export, on "/sys/class/gpio/unexport". */
int32_t SYSFS_GPIO_Unexport(int32_t Pin);

/* open("/sys/class/gpio/gpioN/direction", O_WRONLY), write "in" for Dir 0 and
 * "out" otherwise, close. 0 on success; -1 when the open fails or the write
 * gives a negative result. */
int32_t SYSFS_GPIO_Direction(int32_t Pin, int32_t Dir);

/* open("/sys/class/gpio/gpioN/value", O_RDONLY), read at most 3 bytes, close,
 * convert as atoi does. The level (0 or 1; 0 for an empty read), or -1 when
 * the open or the read fails. */
int32_t SYSFS_GPIO_Read(int32_t Pin);

/* open("/sys/class/gpio/gpioN/value", O_WRONLY), write "0" for value 0 and
 * "1" otherwise, close. 0 on success; -1 when the open fails or the write
 * gives a negative result. */
int32_t SYSFS_GPIO_Write(int32_t Pin, int32_t value);

#ifdef __cplusplus
}
#endif

#endif
