"""GPIO lines on the kernel's GPIO character device (/dev/gpiochipN), over
libdevlayer's chip driver.

    from clockdemo import gpio
    with gpio.Chip("gpiochip0") as chip:
        with chip.request_lines([17], direction=gpio.Direction.INPUT,
                                edge=gpio.Edge.FALLING, consumer="alarm") as line:
            for event in line.events(timeout=10.0):
                print(event.kind.name, event.offset, event.timestamp_ns)

Failures raise clockdemo.DeviceError subclasses carrying errno and the chip
device; bad arguments raise ValueError or TypeError before the kernel is
asked.
"""

import ctypes
import enum
import errno as _errno
import math
import os
import time
from collections.abc import Iterable, Iterator, Mapping, Sequence
from ctypes import POINTER, c_char, c_char_p, c_int, c_uint32, c_uint64
from dataclasses import dataclass
from typing import Any, overload

from . import _library
from ._bindings import declare
from ._handle import Handle
from .errors import DeviceError

NAME_SIZE = 32
LINES_MAX = 64

_USED = 1 << 0
_ACTIVE_LOW = 1 << 1
_INPUT = 1 << 2
_OUTPUT = 1 << 3
_EDGE_RISING = 1 << 4
_EDGE_FALLING = 1 << 5
_OPEN_DRAIN = 1 << 6
_OPEN_SOURCE = 1 << 7
_BIAS_PULL_UP = 1 << 8
_BIAS_PULL_DOWN = 1 << 9
_BIAS_DISABLED = 1 << 10
_EVENT_CLOCK_REALTIME = 1 << 11


class Direction(enum.IntFlag):
    INPUT = _INPUT
    OUTPUT = _OUTPUT


class Edge(enum.IntFlag):
    """Which edges of an input make events."""

    NONE = 0
    RISING = _EDGE_RISING
    FALLING = _EDGE_FALLING
    BOTH = _EDGE_RISING | _EDGE_FALLING


class Bias(enum.IntFlag):
    AS_IS = 0
    PULL_UP = _BIAS_PULL_UP
    PULL_DOWN = _BIAS_PULL_DOWN
    DISABLED = _BIAS_DISABLED


class Drive(enum.IntFlag):
    PUSH_PULL = 0
    OPEN_DRAIN = _OPEN_DRAIN
    OPEN_SOURCE = _OPEN_SOURCE


class EdgeKind(enum.IntEnum):
    RISING = 1
    FALLING = 2


class _Chip(ctypes.Structure):
    _fields_ = [("fd", c_int)]


class _ChipInfo(ctypes.Structure):
    _fields_ = [("name", c_char * NAME_SIZE), ("label", c_char * NAME_SIZE), ("lines", c_uint32)]


class _LineInfo(ctypes.Structure):
    _fields_ = [
        ("name", c_char * NAME_SIZE),
        ("consumer", c_char * NAME_SIZE),
        ("offset", c_uint32),
        ("flags", c_uint64),
    ]


class _LinesConfig(ctypes.Structure):
    _fields_ = [
        ("consumer", c_char_p),
        ("flags", c_uint64),
        ("values", c_uint64),
        ("event_buffer_size", c_uint32),
    ]


class _Lines(ctypes.Structure):
    _fields_ = [("fd", c_int), ("num_lines", c_uint32), ("offsets", c_uint32 * LINES_MAX)]


class _EdgeEvent(ctypes.Structure):
    _fields_ = [
        ("timestamp_ns", c_uint64),
        ("kind", c_uint32),
        ("offset", c_uint32),
        ("seqno", c_uint32),
        ("line_seqno", c_uint32),
    ]


_dev = _library.devlayer
_chip_p = POINTER(_Chip)
_lines_p = POINTER(_Lines)
_chip_open_named = declare(_dev, "gpio_chip_open_named", _chip_p, c_char_p)
_chip_close = declare(_dev, "gpio_chip_close", _chip_p, restype=None)
_chip_get_info = declare(_dev, "gpio_chip_get_info", _chip_p, POINTER(_ChipInfo))
_chip_line_info = declare(_dev, "gpio_chip_line_info", _chip_p, c_uint32, POINTER(_LineInfo))
_chip_find_line = declare(_dev, "gpio_chip_find_line", _chip_p, c_char_p, POINTER(c_uint32))
_chip_sysfs_number = declare(
    _dev, "gpio_chip_sysfs_number", _chip_p, c_uint32, POINTER(ctypes.c_int32)
)
_lines_request = declare(
    _dev,
    "gpio_lines_request",
    _chip_p,
    POINTER(c_uint32),
    c_uint32,
    POINTER(_LinesConfig),
    _lines_p,
)
_lines_get = declare(_dev, "gpio_lines_get", _lines_p, c_uint64, POINTER(c_uint64))
_lines_set = declare(_dev, "gpio_lines_set", _lines_p, c_uint64, c_uint64)
_lines_reconfigure = declare(_dev, "gpio_lines_reconfigure", _lines_p, c_uint64, c_uint64)
_lines_read_event = declare(_dev, "gpio_lines_read_event", _lines_p, c_int, POINTER(_EdgeEvent))
_lines_release = declare(_dev, "gpio_lines_release", _lines_p, restype=None)


class ChipNotFoundError(DeviceError, FileNotFoundError):
    """ENOENT: no chip with that path, name or label, or no line of that name."""


class LineBusyError(DeviceError):
    """EBUSY: another consumer (a program, a kernel driver, sysfs) holds a line."""


class GpioPermissionError(DeviceError, PermissionError):
    """EACCES: no permission to open the chip device."""


def _error(errnum: int, device: str, what: str) -> DeviceError:
    if errnum == _errno.ENOENT:
        return ChipNotFoundError(errnum, device, None, f"{what}: no such GPIO chip or line")
    if errnum == _errno.EBUSY:
        return LineBusyError(
            errnum,
            device,
            None,
            f"{what}: another consumer holds the line (Chip.line_info(offset).consumer "
            "names it; 'sysfs' for a line exported through /sys/class/gpio: unexport it)",
        )
    if errnum == _errno.EACCES:
        return GpioPermissionError(
            errnum,
            device,
            None,
            f"{what}: no permission to open {device}: add the user to the group "
            "that owns it (ls -l /dev/gpiochip*; often gpio), then log in again",
        )
    if errnum == _errno.ENOTTY:
        return DeviceError(errnum, device, None, f"{what}: {device} is not a GPIO chip")
    return DeviceError(errnum, device, None, f"{what}: {os.strerror(errnum)}")


@dataclass(frozen=True)
class LineInfo:
    """One line as the kernel describes it."""

    offset: int
    name: str  # "" when the line has none
    consumer: str  # "" when nobody holds it
    used: bool
    direction: Direction
    active_low: bool
    edge: Edge
    bias: Bias
    drive: Drive


@dataclass(frozen=True)
class EdgeEvent:
    """An edge on a requested input line, as the kernel saw it."""

    kind: EdgeKind
    offset: int
    timestamp_ns: int  # on CLOCK_MONOTONIC, or CLOCK_REALTIME when requested
    seqno: int  # 1, 2, ... over all lines of the request
    line_seqno: int  # 1, 2, ... on this line


def _flags(
    direction: Direction,
    active_low: bool,
    edge: Edge,
    bias: Bias,
    drive: Drive,
    realtime_events: bool,
) -> int:
    for value, cls in ((direction, Direction), (edge, Edge), (bias, Bias), (drive, Drive)):
        if not isinstance(value, cls):
            raise TypeError(f"expected a {cls.__name__}, not {type(value).__name__}")
    if direction not in (Direction.INPUT, Direction.OUTPUT):
        raise ValueError("direction is INPUT or OUTPUT")
    if edge is not Edge.NONE and direction is not Direction.INPUT:
        raise ValueError("edge events need an input")
    if drive is not Drive.PUSH_PULL and direction is not Direction.OUTPUT:
        raise ValueError("open drain and open source are for outputs")
    return (
        int(direction)
        | int(edge)
        | int(bias)
        | int(drive)
        | (_ACTIVE_LOW if active_low else 0)
        | (_EVENT_CLOCK_REALTIME if realtime_events else 0)
    )


def _timeout_ms(seconds: float | None) -> int:
    if seconds is None:
        return -1
    if seconds < 0:
        raise ValueError("timeout must be >= 0 or None")
    return min(math.ceil(seconds * 1000), 2**31 - 1)


class _OnChip(Handle):
    """A chip or a request: failures name the chip device."""

    device: str

    def _call(self, what: str, fn: Any, *args: Any) -> None:
        self._check_open()
        rc = int(fn(ctypes.byref(self._handle), *args))
        if rc < 0:
            raise _error(-rc, self.device, what)


class Lines(_OnChip):
    """Lines of one request (Chip.request_lines): get, set, edge events,
    reconfigure, release. A context manager that releases them."""

    def __init__(self, device: str, offsets: tuple[int, ...], handle: _Lines) -> None:
        self.device = device
        self.offsets = offsets
        self._own(handle, _release)

    def __repr__(self) -> str:
        state = "released" if self.released else "held"
        return f"<clockdemo.gpio.Lines {self.device} {list(self.offsets)} {state}>"

    @property
    def released(self) -> bool:
        return self.closed

    def release(self) -> None:
        """Gives the lines back to the kernel (the same as close()); a second
        release does nothing."""
        self.close()

    def _closed_message(self) -> str:
        return f"{self.device} {list(self.offsets)}: the lines are released"

    def _mask(self, offsets: Iterable[int]) -> int:
        mask = 0
        for offset in offsets:
            if offset not in self.offsets:
                raise ValueError(f"line {offset} is not in this request {list(self.offsets)}")
            mask |= 1 << self.offsets.index(offset)
        return mask

    @overload
    def get(self) -> list[int]:
        ...

    @overload
    def get(self, offset: int) -> int:
        ...

    def get(self, offset: int | None = None) -> list[int] | int:
        """The logical level (0 or 1; active-low inverts) of `offset`, or a
        list of every line's level in the request's order."""
        wanted = self.offsets if offset is None else (offset,)
        bits = c_uint64()
        self._call("get", _lines_get, self._mask(wanted), ctypes.byref(bits))
        levels = [(bits.value >> self.offsets.index(o)) & 1 for o in wanted]
        return levels if offset is None else levels[0]

    def set(self, values: Mapping[int, int] | Sequence[int]) -> None:
        """Drives output lines: {offset: level} for some, or a level per line
        in the request's order for all. Levels are 0/1 or bools."""
        if isinstance(values, Mapping):
            pairs = list(values.items())
        else:
            if len(values) != len(self.offsets):
                raise ValueError(f"{len(values)} levels for {len(self.offsets)} lines")
            pairs = list(zip(self.offsets, values))
        bits = 0
        for offset, level in pairs:
            if level not in (0, 1):
                raise ValueError(f"level {level!r} of line {offset} is not 0 or 1")
            if level:
                bits |= self._mask([offset])
        self._call("set", _lines_set, self._mask(o for o, _ in pairs), bits)

    def reconfigure(
        self,
        *,
        direction: Direction,
        values: Sequence[int] | None = None,
        active_low: bool = False,
        edge: Edge = Edge.NONE,
        bias: Bias = Bias.AS_IS,
        drive: Drive = Drive.PUSH_PULL,
        realtime_events: bool = False,
    ) -> None:
        """Changes every line's settings while holding them (outputs take
        `values`, one per line, default 0)."""
        flags = _flags(direction, active_low, edge, bias, drive, realtime_events)
        self._call("reconfigure", _lines_reconfigure, flags, _levels(values, len(self.offsets)))

    def read_event(self, timeout: float | None = None) -> EdgeEvent | None:
        """The next edge event, waiting up to `timeout` seconds (None: without
        limit; 0: only looks); None when none came in time. A signal whose
        handler returns does not end the wait early."""
        deadline = None if timeout is None else time.monotonic() + _timeout_ms(timeout) / 1000
        raw = _EdgeEvent()
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            self._check_open()
            rc = int(
                _lines_read_event(ctypes.byref(self._handle), _timeout_ms(left), ctypes.byref(raw))
            )
            if rc == -_errno.EINTR:
                continue
            if rc == -_errno.ETIMEDOUT:
                return None
            if rc < 0:
                raise _error(-rc, self.device, "read_event")
            return EdgeEvent(
                kind=EdgeKind(raw.kind),
                offset=int(raw.offset),
                timestamp_ns=int(raw.timestamp_ns),
                seqno=int(raw.seqno),
                line_seqno=int(raw.line_seqno),
            )

    def events(self, timeout: float | None = None) -> Iterator[EdgeEvent]:
        """Edge events as they come; the iteration ends when none comes within
        `timeout` seconds of the last (None: never)."""
        while (event := self.read_event(timeout)) is not None:
            yield event


def _release(handle: _Lines) -> None:
    _lines_release(ctypes.byref(handle))


def _close_chip(handle: _Chip) -> None:
    _chip_close(ctypes.byref(handle))


def _levels(values: Sequence[int] | None, count: int) -> int:
    if values is None:
        return 0
    if len(values) != count:
        raise ValueError(f"{len(values)} levels for {count} lines")
    bits = 0
    for i, level in enumerate(values):
        if level not in (0, 1):
            raise ValueError(f"level {level!r} is not 0 or 1")
        bits |= int(level) << i
    return bits


class Chip(_OnChip):
    """A GPIO chip: Chip("gpiochip0"), Chip("/dev/gpiochip0") or Chip(label).
    A context manager that closes the chip (lines requested through it stay
    held until released)."""

    def __init__(self, chip: str = "gpiochip0") -> None:
        if not isinstance(chip, str):
            raise TypeError(f"chip must be a str, not {type(chip).__name__}")
        self.device = chip
        handle = _Chip(fd=-1)
        rc = int(_chip_open_named(ctypes.byref(handle), chip.encode()))
        if rc < 0:
            raise _error(-rc, chip, "open")
        self._own(handle, _close_chip)
        info = _ChipInfo()
        try:
            self._call("info", _chip_get_info, ctypes.byref(info))
        except DeviceError:
            self.close()
            raise
        self.name = info.name.decode(errors="replace")
        self.label = info.label.decode(errors="replace")
        self.num_lines = int(info.lines)
        self.device = f"/dev/{self.name}"

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<clockdemo.gpio.Chip {self.name} {self.label!r} {self.num_lines} lines {state}>"

    def _closed_message(self) -> str:
        return f"{self.device}: the GPIO chip is closed"

    def _offset(self, offset: int) -> int:
        if not isinstance(offset, int) or isinstance(offset, bool):
            raise TypeError(f"a line offset is an int, not {type(offset).__name__}")
        if not 0 <= offset < self.num_lines:
            raise ValueError(f"line {offset} is not one of the chip's 0..{self.num_lines - 1}")
        return offset

    def line_info(self, offset: int) -> LineInfo:
        """What the kernel says of one line: name, consumer, settings."""
        raw = _LineInfo()
        self._call("line_info", _chip_line_info, self._offset(offset), ctypes.byref(raw))
        flags = int(raw.flags)
        return LineInfo(
            offset=int(raw.offset),
            name=raw.name.decode(errors="replace"),
            consumer=raw.consumer.decode(errors="replace"),
            used=bool(flags & _USED),
            direction=Direction(flags & (_INPUT | _OUTPUT)),
            active_low=bool(flags & _ACTIVE_LOW),
            edge=Edge(flags & (_EDGE_RISING | _EDGE_FALLING)),
            bias=Bias(flags & (_BIAS_PULL_UP | _BIAS_PULL_DOWN | _BIAS_DISABLED)),
            drive=Drive(flags & (_OPEN_DRAIN | _OPEN_SOURCE)),
        )

    def find_line(self, name: str) -> int:
        """The offset of the line named `name` ("GPIO17"); ChipNotFoundError
        when the chip has none of that name."""
        offset = c_uint32()
        self._call(f"find_line {name!r}", _chip_find_line, name.encode(), ctypes.byref(offset))
        return int(offset.value)

    def sysfs_number(self, offset: int) -> int:
        """The /sys/class/gpio number of a line (the chip's base plus the
        offset; on current kernels the base is 512 or more). Nothing is
        exported."""
        number = ctypes.c_int32()
        self._call("sysfs_number", _chip_sysfs_number, self._offset(offset), ctypes.byref(number))
        return int(number.value)

    def request_lines(
        self,
        offsets: Sequence[int],
        *,
        direction: Direction,
        values: Sequence[int] | None = None,
        consumer: str = "clockdemo",
        active_low: bool = False,
        edge: Edge = Edge.NONE,
        bias: Bias = Bias.AS_IS,
        drive: Drive = Drive.PUSH_PULL,
        realtime_events: bool = False,
    ) -> Lines:
        """Requests lines (each once, at most 64) with one setting for all;
        outputs start at `values` (one per line, default 0). LineBusyError
        when another consumer holds one of them."""
        chosen = tuple(self._offset(o) for o in offsets)
        if not chosen or len(chosen) > LINES_MAX or len(set(chosen)) != len(chosen):
            raise ValueError(f"1 to {LINES_MAX} different lines, not {list(offsets)}")
        flags = _flags(direction, active_low, edge, bias, drive, realtime_events)
        config = _LinesConfig(
            consumer=consumer.encode(), flags=flags, values=_levels(values, len(chosen))
        )
        handle = _Lines(fd=-1)
        array = (c_uint32 * len(chosen))(*chosen)
        self._call(
            f"request {list(chosen)}",
            _lines_request,
            array,
            len(chosen),
            ctypes.byref(config),
            ctypes.byref(handle),
        )
        return Lines(self.device, chosen, handle)
