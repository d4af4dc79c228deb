"""The exceptions the package raises for failures of the bus or the chip.

Every one is an OSError: `errno` is the library's errno, `filename` (and
`device`) the bus device, `address` the chip's address when one was in use.
Where Python has a matching built-in class (PermissionError,
FileNotFoundError, TimeoutError) the exception is one of those too.
"""

import errno as _errno
import os
import re
from collections.abc import Callable


class DeviceError(OSError):
    """A bus or chip operation failed; the base of the classes below."""

    def __init__(
        self, errnum: int, device: str, address: int | None = None, message: str | None = None
    ) -> None:
        super().__init__(errnum, message or os.strerror(errnum), device)
        self.device = device
        self.address = address


def _bus_number(device: str) -> str:
    m = re.fullmatch(r"/dev/i2c-(\d+)", device)
    return m.group(1) if m else "N"


def _address_text(address: int | None) -> str:
    return "the address" if address is None else f"address 0x{address:02x}"


class AddressBusyError(DeviceError):
    """EBUSY at address selection: a kernel driver holds the address."""

    def __init__(self, device: str, address: int | None = None) -> None:
        client = f"{_bus_number(device)}-{0 if address is None else address:04x}"
        super().__init__(
            _errno.EBUSY,
            device,
            address,
            f"a kernel driver holds {_address_text(address)} on {device}: release it with "
            f"'echo {client} | sudo tee /sys/bus/i2c/devices/{client}/driver/unbind' "
            "(or remove the overlay or module that binds it), or open with force=True",
        )


class NoAnswerError(DeviceError):
    """ENXIO: nothing acknowledges the address on the bus."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.ENXIO,
            device,
            address,
            f"no device answers at {_address_text(address)} on {device}: check the "
            f"wiring, the power and the address (i2cdetect -y {_bus_number(device)})",
        )


class BusPermissionError(DeviceError, PermissionError):
    """EACCES on opening the bus device."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.EACCES,
            device,
            address,
            f"no permission to open {device}: add the user to the i2c group "
            "('sudo usermod -aG i2c $USER', then log in again)",
        )


class BusNotFoundError(DeviceError, FileNotFoundError):
    """ENOENT: no such bus device, or no adapter of that name (find_bus)."""

    def __init__(self, device: str, address: int | None = None, message: str | None = None) -> None:
        super().__init__(
            _errno.ENOENT,
            device,
            address,
            message
            or f"no bus device {device}: enable the bus and load i2c-dev ('sudo modprobe i2c-dev')",
        )


class InvalidDataError(DeviceError):
    """EBADMSG: the chip's registers hold no valid value (a floating bus reads 0xFF)."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.EBADMSG,
            device,
            address,
            f"the registers at {_address_text(address)} on {device} hold no valid date "
            "and time (is it the clock chip? set the time to make them valid)",
        )


class ChipTimeoutError(DeviceError, TimeoutError):
    """ETIMEDOUT: the chip did not finish in the data sheet's time."""

    def __init__(self, device: str, address: int | None = None) -> None:
        super().__init__(
            _errno.ETIMEDOUT,
            device,
            address,
            f"the chip at {_address_text(address)} on {device} did not finish its "
            "temperature conversion in time",
        )


_BY_ERRNO: dict[int, Callable[[str, int | None], DeviceError]] = {
    _errno.EBUSY: AddressBusyError,
    _errno.ENXIO: NoAnswerError,
    _errno.EACCES: BusPermissionError,
    _errno.ENOENT: BusNotFoundError,
    _errno.EBADMSG: InvalidDataError,
    _errno.ETIMEDOUT: ChipTimeoutError,
}


def error_for(errnum: int, device: str, address: int | None = None) -> DeviceError:
    """The exception for a library result of -errnum."""
    cls = _BY_ERRNO.get(errnum)
    if cls is not None:
        return cls(device, address)
    return DeviceError(errnum, device, address)
