"""The exceptions the package raises for failures of the bus or the chip.

Every one is an OSError: `errno` is the library's errno, `filename` (and
`device`) the bus device, `address` the chip's address when one was in use.
Where Python has a matching built-in class (PermissionError,
FileNotFoundError, TimeoutError) the exception is one of those too.

`written` tells a failure that changed nothing from one after a write: it is
True when the failed operation had already written to the chip and a later
step of it failed (setting the time, then clearing the lost-power flag;
setting the aging offset, then its temperature conversion), or when a write
failed part-way. The value is then on the chip (or may be, in part); with
False the chip is as it was.

The text says what failed and what to do about it: the advice is the chip
library's (ds3231_failure_advice), the same as ds3231ctl gives.
"""

import ctypes
import errno as _errno
import os
import re
from collections.abc import Callable

from . import _bindings as _c

_ADVICE_SIZE = 512


def _bus_number(device: str) -> int:
    m = re.fullmatch(r"/dev/i2c-(\d+)", device)
    return int(m.group(1)) if m else -1


def failure_advice(
    errnum: int, device: str, address: int | None = None, driver: str | None = None
) -> str:
    """What the user can do about errnum on the bus device (and the chip at
    address, held by the kernel driver `driver` where known)."""
    buf = ctypes.create_string_buffer(_ADVICE_SIZE)
    n = int(
        _c.ds3231_failure_advice(
            errnum,
            _bus_number(device),
            0 if address is None else address,
            driver.encode() if driver else None,
            buf,
            _ADVICE_SIZE,
        )
    )
    return buf.value.decode(errors="replace") if n >= 0 else ""


def _address_text(address: int | None) -> str:
    return "" if address is None else f" address 0x{address:02x}"


class DeviceError(OSError):
    """A bus or chip operation failed; the base of the classes below."""

    def __init__(
        self, errnum: int, device: str, address: int | None = None, message: str | None = None
    ) -> None:
        super().__init__(errnum, message or os.strerror(errnum), device)
        self.device = device
        self.address = address
        self.written = False


def _described(errnum: int, device: str, address: int | None, extra: str = "") -> str:
    return (
        f"{device}{_address_text(address)}: {os.strerror(errnum)}. "
        f"{failure_advice(errnum, device, address)}{extra}"
    )


class AddressBusyError(DeviceError):
    """EBUSY at address selection: a kernel driver holds the address."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.EBUSY,
            device,
            address,
            _described(_errno.EBUSY, device, address, " Or open with force=True."),
        )


class NoAnswerError(DeviceError):
    """ENXIO: nothing acknowledges the address on the bus."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(_errno.ENXIO, device, address, _described(_errno.ENXIO, device, address))


class BusPermissionError(DeviceError, PermissionError):
    """EACCES on opening the bus device."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.EACCES, device, address, _described(_errno.EACCES, device, address)
        )


class BusNotFoundError(DeviceError, FileNotFoundError):
    """ENOENT: no such bus device, or no adapter of that name (find_bus)."""

    def __init__(self, device: str, address: int | None = None, message: str | None = None) -> None:
        super().__init__(
            _errno.ENOENT,
            device,
            address,
            message or _described(_errno.ENOENT, device, address),
        )


class InvalidDataError(DeviceError):
    """EBADMSG: the chip's registers hold no valid value (a floating bus reads 0xFF)."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.EBADMSG, device, address, _described(_errno.EBADMSG, device, address)
        )


class ChipTimeoutError(DeviceError, TimeoutError):
    """ETIMEDOUT: the chip did not finish its temperature conversion in the
    data sheet's time."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.ETIMEDOUT, device, address, _described(_errno.ETIMEDOUT, device, address)
        )


_BY_ERRNO: dict[int, Callable[[str, int | None], DeviceError]] = {
    _errno.EBUSY: AddressBusyError,
    _errno.ENXIO: NoAnswerError,
    _errno.EACCES: BusPermissionError,
    _errno.ENOENT: BusNotFoundError,
    _errno.EBADMSG: InvalidDataError,
    _errno.ETIMEDOUT: ChipTimeoutError,
}

_WRITTEN_NOTE = " The value was written to the chip; the step after the write failed."


def error_for(
    errnum: int, device: str, address: int | None = None, written: bool = False
) -> DeviceError:
    """The exception for a library result of -errnum; `written` as the
    library's ds3231_wrote said after the failed call."""
    cls = _BY_ERRNO.get(errnum)
    e = cls(device, address) if cls is not None else DeviceError(errnum, device, address)
    if written:
        e.written = True
        e.strerror = f"{e.strerror}{_WRITTEN_NOTE}"
    return e
