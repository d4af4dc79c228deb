"""ctypes declarations of the C interfaces: hardware/i2c_bus.h (libdevlayer),
driver/ds3231_chip.h, driver/ds3231_advice.h, driver/ds3231_sqw.h and
driver/ds3231_lock.h (libds3231).

The structures mirror the C handles field for field; the caller (this
package) owns them, as a C program would own them on its stack.
"""

import ctypes
import errno
from ctypes import (
    POINTER,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_int64,
    c_int8,
    c_int16,
    c_size_t,
    c_uint,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any

from . import _library

I2C_BUS_FORCE = 0x1
DS3231_OPEN_FORCE = 0x1

REG_CONTROL = 0x0E
REG_STATUS = 0x0F

CONTROL_EOSC = 0x80
CONTROL_BBSQW = 0x40
CONTROL_CONV = 0x20
CONTROL_RS2 = 0x10
CONTROL_RS1 = 0x08
CONTROL_INTCN = 0x04
CONTROL_A2IE = 0x02
CONTROL_A1IE = 0x01
RATE_MASK = CONTROL_RS2 | CONTROL_RS1

STATUS_OSF = 0x80
STATUS_EN32KHZ = 0x08
STATUS_BSY = 0x04
STATUS_A2F = 0x02
STATUS_A1F = 0x01


class I2cBus(ctypes.Structure):
    _fields_ = [("fd", c_int), ("address", c_uint16), ("funcs", c_uint32)]


class Ds3231Chip(ctypes.Structure):
    _fields_ = [
        ("bus", POINTER(I2cBus)),
        ("address", c_uint8),
        ("wrote", c_uint8),
        ("select_flags", c_uint32),
        ("cancel_fd", c_int),
    ]


class Ds3231Datetime(ctypes.Structure):
    _fields_ = [
        ("year", c_uint16),
        ("month", c_uint8),
        ("day", c_uint8),
        ("weekday", c_uint8),
        ("hour", c_uint8),
        ("minute", c_uint8),
        ("second", c_uint8),
    ]


class Ds3231Alarm(ctypes.Structure):
    _fields_ = [
        ("mode", c_uint8),
        ("day", c_uint8),
        ("hour", c_uint8),
        ("minute", c_uint8),
        ("second", c_uint8),
    ]


# driver/ds3231_sqw.h (the chip's second edge from INT/SQW): the errnos of
# its own refusals and the size of its description buffer.
SQW_AMBIGUOUS = errno.ENOTUNIQ
SQW_ALARM_OWNS_PIN = errno.EADDRINUSE
SQW_DESCRIPTION_SIZE = 2 * (32 + 11) + 2


class Ds3231Sqw(ctypes.Structure):
    # line: a struct gpio_lines (clockdemo.gpio's), passed by reference.
    _fields_ = [
        ("chip", POINTER(Ds3231Chip)),
        ("line", c_void_p),
        ("cancel_fd", c_int),
        ("found_control", c_uint8),
        ("restore", c_uint8),
        ("edges_from_ns", c_uint64),
        ("before_state", c_uint8),
        ("before", Ds3231Datetime),
    ]


class Ds3231SqwEdge(ctypes.Structure):
    _fields_ = [("realtime_ns", c_uint64), ("time", Ds3231Datetime)]


# driver/ds3231_lock.h (one program at a time on a chip).
LOCK_DIR = "/run/lock"
LOCK_PATH_SIZE = 4096
LOCK_COMMAND_SIZE = 128


class Ds3231Lock(ctypes.Structure):
    _fields_ = [("fd", c_int)]


class Ds3231LockHolder(ctypes.Structure):
    _fields_ = [("pid", c_int32), ("since", c_int64), ("command", c_char * LOCK_COMMAND_SIZE)]


def declare(lib: ctypes.CDLL, name: str, *argtypes: Any, restype: Any = c_int) -> Any:
    """Looks the function up at import, so that a library too old to have it
    fails the import rather than a call."""
    try:
        fn = getattr(lib, name)
    except AttributeError:
        raise ImportError(
            f"{lib._name} has no {name}: it is older than this package "
            f"(install the {_library.DEB_PACKAGE} of the same version)",
            name=lib._name,
        ) from None
    fn.argtypes = list(argtypes)
    fn.restype = restype
    return fn


_bus = POINTER(I2cBus)
_chip = POINTER(Ds3231Chip)
_dev = _library.devlayer
_ds = _library.ds3231

i2c_bus_open_path = declare(_dev, "i2c_bus_open_path", _bus, c_char_p)
i2c_bus_close = declare(_dev, "i2c_bus_close", _bus)
i2c_bus_find = declare(_dev, "i2c_bus_find", c_char_p, c_char_p, POINTER(c_uint32))

ds3231_open = declare(_ds, "ds3231_open", _chip, _bus, c_uint8, c_uint32)
ds3231_wrote = declare(_ds, "ds3231_wrote", _chip)
ds3231_set_cancel_fd = declare(_ds, "ds3231_set_cancel_fd", _chip, c_int)
ds3231_read_time = declare(_ds, "ds3231_read_time", _chip, POINTER(Ds3231Datetime))
ds3231_set_time = declare(_ds, "ds3231_set_time", _chip, POINTER(Ds3231Datetime))
ds3231_read_status = declare(_ds, "ds3231_read_status", _chip, POINTER(c_uint8))
ds3231_update_status = declare(_ds, "ds3231_update_status", _chip, c_uint8, c_uint8)
ds3231_lost_power = declare(_ds, "ds3231_lost_power", _chip, POINTER(c_int))
ds3231_clear_lost_power = declare(_ds, "ds3231_clear_lost_power", _chip)
ds3231_read_control = declare(_ds, "ds3231_read_control", _chip, POINTER(c_uint8))
ds3231_update_control = declare(_ds, "ds3231_update_control", _chip, c_uint8, c_uint8)
ds3231_set_square_wave = declare(_ds, "ds3231_set_square_wave", _chip, c_uint8)
ds3231_set_alarm = declare(_ds, "ds3231_set_alarm", _chip, c_int, POINTER(Ds3231Alarm))
ds3231_read_alarm = declare(_ds, "ds3231_read_alarm", _chip, c_int, POINTER(Ds3231Alarm))
ds3231_enable_alarm = declare(_ds, "ds3231_enable_alarm", _chip, c_int, c_int)
ds3231_alarm_fired = declare(_ds, "ds3231_alarm_fired", _chip, c_int, POINTER(c_int))
ds3231_clear_alarm = declare(_ds, "ds3231_clear_alarm", _chip, c_int)
ds3231_read_aging = declare(_ds, "ds3231_read_aging", _chip, POINTER(c_int8))
ds3231_set_aging = declare(_ds, "ds3231_set_aging", _chip, c_int)
ds3231_read_temperature = declare(_ds, "ds3231_read_temperature", _chip, POINTER(c_int16))
ds3231_convert_temperature = declare(_ds, "ds3231_convert_temperature", _chip)
ds3231_read_registers = declare(
    _ds, "ds3231_read_registers", _chip, c_uint8, POINTER(c_uint8), c_uint8
)
ds3231_failure_advice = declare(
    _ds, "ds3231_failure_advice", c_int, c_int, c_uint, c_char_p, c_char_p, c_size_t
)

_sqw = POINTER(Ds3231Sqw)
ds3231_sqw_line_open = declare(
    _ds, "ds3231_sqw_line_open", c_char_p, c_char_p, c_void_p, c_char_p, c_size_t
)
ds3231_sqw_start = declare(_ds, "ds3231_sqw_start", _sqw, _chip, c_void_p, c_int)
ds3231_sqw_time_written = declare(
    _ds, "ds3231_sqw_time_written", _sqw, POINTER(Ds3231Datetime)
)
ds3231_sqw_wait = declare(_ds, "ds3231_sqw_wait", _sqw, c_int, POINTER(Ds3231SqwEdge))
ds3231_sqw_stop = declare(_ds, "ds3231_sqw_stop", _sqw)

_lock = POINTER(Ds3231Lock)
ds3231_lock_path = declare(_ds, "ds3231_lock_path", c_char_p, c_char_p, c_uint, c_char_p, c_size_t)
ds3231_lock_acquire = declare(
    _ds, "ds3231_lock_acquire", _lock, c_char_p, c_char_p, c_uint, c_char_p, c_int
)
ds3231_lock_release = declare(_ds, "ds3231_lock_release", _lock)
ds3231_lock_holder_of = declare(
    _ds, "ds3231_lock_holder_of", c_char_p, c_char_p, c_uint, POINTER(Ds3231LockHolder)
)
