/*
 * An I2C bus through the Linux i2c-dev interface, as a handle the caller
 * owns (on the stack, in a struct, anywhere; no heap).
 *
 * The library keeps no state of its own: every bus lives in its handle, so
 * any number of handles on any number of buses work side by side. It never
 * prints and never ends the process. Every call returns 0 on success or a
 * negative errno value on failure (-ENXIO: no device acknowledged the
 * address, -EIO: a short transfer, and whatever the kernel reports).
 * A handle is used by one thread at a time.
 */
#ifndef I2C_BUS_H
#define I2C_BUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* No address selected yet (i2c_bus.address). */
#define I2C_BUS_NO_ADDRESS 0xFFFFu
/* The largest 7-bit address. */
#define I2C_BUS_MAX_ADDRESS 0x7Fu
/* The kernel's limit on the bytes of one message of a transfer. */
#define I2C_BUS_MAX_MESSAGE 8192u

/* i2c_bus_select flag: take the address even where a kernel driver holds
 * it (I2C_SLAVE_FORCE). Only for a caller that knows what it is doing: the
 * kernel driver and this program then talk to the same chip. */
#define I2C_BUS_FORCE 0x1u

/* The handle. Read its fields, do not write them. fd is -1 while the handle
 * is closed; a handle that open() failed on is closed. */
typedef struct i2c_bus {
    int fd;           /* the bus device, opened O_RDWR | O_CLOEXEC */
    uint16_t address; /* the selected 7-bit address, or I2C_BUS_NO_ADDRESS */
    uint32_t funcs;   /* the adapter's I2C_FUNCS bits, read at open */
} i2c_bus;

/* A closed handle, for a variable that may be closed before it was opened:
 * i2c_bus bus = I2C_BUS_CLOSED; */
#define I2C_BUS_CLOSED                                                                             \
    { -1, I2C_BUS_NO_ADDRESS, 0 }

/* Opens the bus device at path (e.g. "/dev/i2c-1") and asks the adapter
 * for its functions (I2C_FUNCS) once. 0, or -errno of open() or the
 * ioctl, or -EOPNOTSUPP when the adapter speaks only SMBus (no plain I2C
 * transfers): nothing stays open then. A handle that was open is not
 * closed first: close it yourself. */
int i2c_bus_open_path(i2c_bus *bus, const char *path);

/* i2c_bus_open_path on "/dev/i2c-<number>". */
int i2c_bus_open(i2c_bus *bus, uint32_t number);

/* Finds the number of the bus whose adapter name is exactly `name` (the
 * content of <class_dir>/i2c-N/name without its line end). class_dir NULL
 * means "/sys/class/i2c-adapter". Bus numbers can change between boots;
 * adapter names do not, which is why a bus is looked up by name. A name
 * that several adapters have is refused: their numbers can swap between
 * boots as well, so picking one (the lowest, the first listed) could give
 * another bus than last time. 0 with *number set; -ENOTUNIQ when more than
 * one adapter has that name (open the bus by number then); -ENOENT when
 * none has it; -errno when the directory cannot be read; -EINVAL for a
 * NULL name or number. *number is set only on success. */
int i2c_bus_find(const char *class_dir, const char *name, uint32_t *number);

/* Closes the bus device; the handle is closed afterwards whatever close()
 * reported. 0 (also for a handle that was closed already) or -errno of
 * close(). */
int i2c_bus_close(i2c_bus *bus);

/* Selects the 7-bit address for the following transfers (I2C_SLAVE, or
 * I2C_SLAVE_FORCE with I2C_BUS_FORCE in flags). -EINVAL for an address
 * above 0x7F or an unknown flag; -EBUSY when a kernel driver holds the
 * address (ask again with I2C_BUS_FORCE if you must); -EBADF on a closed
 * handle. On failure the previous selection stands. No bus traffic. */
int i2c_bus_select(i2c_bus *bus, uint8_t address, uint32_t flags);

/* One write transaction of len bytes to the selected address (START,
 * address, the bytes, STOP). -EIO when fewer bytes went out; -EINVAL for
 * len 0 or above I2C_BUS_MAX_MESSAGE or a NULL data; -EDESTADDRREQ before an
 * address was selected; -EBADF on a closed handle; -errno of write(). */
int i2c_bus_write(i2c_bus *bus, const uint8_t *data, size_t len);

/* One combined transaction (I2C_RDWR): write wlen bytes, repeated START,
 * read rlen bytes into rd, STOP. There is no STOP between the two parts,
 * so a register address followed by its contents is a single transaction.
 * -EIO when the adapter did not complete both parts; rd is then not to be
 * trusted. Errors as i2c_bus_write, for either length. */
int i2c_bus_write_read(i2c_bus *bus, const uint8_t *wr, size_t wlen, uint8_t *rd, size_t rlen);

#ifdef __cplusplus
}
#endif

#endif
