/*
 * What a user can do about a failure of the chip library or the bus under
 * it: one text per errno, for every program that reports such failures
 * (ds3231ctl, the Python package), so that they all give the same advice
 * and the same commands.
 */
#ifndef DS3231_ADVICE_H
#define DS3231_ADVICE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the advice for err (an errno value, positive or negative: ENOENT,
 * EACCES, ENXIO, EBUSY, EBADMSG, ETIMEDOUT, EOPNOTSUPP, ENOTTY, EISDIR, ...; a
 * general check of the bus for the others) into buf, at most size - 1
 * characters and a NUL: one or two sentences, no line end. bus is the bus
 * number (-1 when unknown: the advice says how to find it), address the chip's
 * address (0: DS3231_DEFAULT_ADDRESS), driver the kernel driver that holds
 * the address (NULL or "" when unknown). For EBUSY the advice is the sysfs
 * command that unbinds that driver from the address; how to use the chip
 * beside it instead is the program's to add (its option differs).
 * Returns the advice's length, as snprintf does (size or more: it was
 * cut); -EINVAL for a NULL buf with size above 0. Prints nothing. */
int ds3231_failure_advice(int err, int bus, unsigned address, const char *driver, char *buf,
                          size_t size);

#ifdef __cplusplus
}
#endif

#endif
