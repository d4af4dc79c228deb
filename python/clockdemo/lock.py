"""One program at a time on a chip: the lock that ds3231ctl and its units
take before they write the chip, hold its INT/SQW line or measure it over
time (libds3231's ds3231_lock_*). A script that does the same takes it too:

    from clockdemo.lock import chip_lock
    with chip_lock("/dev/i2c-1", wait=5.0, command="my-script set"):
        ...  # nobody else of those who take the lock uses the chip now

The kernel releases the lock when its holder ends, however it ends. The
lock is a file in /run/lock (ds3231-i2c-1-0x68.lock for /dev/i2c-1 at
0x68), so a shell script takes the same lock with flock(1).
"""

import ctypes
import datetime as _dt
import errno as _errno
import os
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

from . import _bindings as _c
from .errors import DeviceError

DEFAULT_LOCK_DIR = _c.LOCK_DIR


@dataclass(frozen=True)
class Holder:
    """Who holds a chip's lock, as its file names it (0 / None / "" when
    not known)."""

    pid: int
    since: _dt.datetime | None
    command: str


def _holder(h: _c.Ds3231LockHolder) -> Holder:
    since = _dt.datetime.fromtimestamp(h.since, _dt.timezone.utc) if h.since > 0 else None
    return Holder(int(h.pid), since, h.command.decode(errors="replace"))


class ChipBusyError(DeviceError, BlockingIOError):
    """Another program holds the chip's lock (EWOULDBLOCK after the wait);
    `holder` names it."""

    def __init__(self, device: str, address: int, holder: Holder | None) -> None:
        who = "another program"
        if holder is not None and holder.pid > 0:
            who = f"{holder.command or 'a program'} (pid {holder.pid}"
            if holder.since is not None:
                who += f", since {holder.since.isoformat(timespec='seconds')}"
            who += ")"
        super().__init__(
            _errno.EWOULDBLOCK,
            device,
            address,
            f"{device} address 0x{address:02x}: the chip is in use by {who}. "
            "Wait for it to finish, or stop it, and try again.",
        )
        self.holder = holder


def _args(device: str, address: int, lock_dir: str | None) -> tuple[bytes | None, bytes]:
    if not 0 <= address <= 0x7F:
        raise ValueError(f"address must be 0x00..0x7f, not {address!r}")
    return (os.fsencode(lock_dir) if lock_dir is not None else None, os.fsencode(device))


def lock_path(device: str, address: int = 0x68, lock_dir: str | None = None) -> str:
    """The lock file of the chip at `address` on bus device `device`."""
    d, dev = _args(device, address, lock_dir)
    buf = ctypes.create_string_buffer(_c.LOCK_PATH_SIZE)
    rc = int(_c.ds3231_lock_path(d, dev, address, buf, _c.LOCK_PATH_SIZE))
    if rc < 0:
        raise OSError(-rc, os.strerror(-rc), device)
    return os.fsdecode(buf.value)


def holder(device: str, address: int = 0x68, lock_dir: str | None = None) -> Holder | None:
    """Who holds the chip's lock now, or None when nobody does."""
    d, dev = _args(device, address, lock_dir)
    h = _c.Ds3231LockHolder()
    rc = int(_c.ds3231_lock_holder_of(d, dev, address, ctypes.byref(h)))
    if rc < 0:
        raise OSError(-rc, os.strerror(-rc), lock_path(device, address, lock_dir))
    return _holder(h) if rc == 1 else None


@contextmanager
def chip_lock(
    device: str,
    address: int = 0x68,
    *,
    wait: float | None = 5.0,
    command: str | None = None,
    lock_dir: str | None = None,
) -> Iterator[None]:
    """Holds the lock of the chip at `address` on bus device `device` for
    the `with` block, waiting up to `wait` seconds for another holder (None:
    without limit; 0: not at all). Raises ChipBusyError when it stays held,
    OSError when the lock folder cannot serve."""
    d, dev = _args(device, address, lock_dir)
    wait_ms = -1 if wait is None else max(0, int(wait * 1000))
    lock = _c.Ds3231Lock(-1)
    name = command.encode(errors="replace") if command is not None else None
    rc = int(_c.ds3231_lock_acquire(ctypes.byref(lock), d, dev, address, name, wait_ms))
    if rc == -_errno.EWOULDBLOCK:
        raise ChipBusyError(device, address, holder(device, address, lock_dir))
    if rc < 0:
        raise OSError(-rc, os.strerror(-rc), lock_path(device, address, lock_dir))
    try:
        yield
    finally:
        _c.ds3231_lock_release(ctypes.byref(lock))
