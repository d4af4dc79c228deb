"""The DS3231 real-time clock on an I2C bus."""

import ctypes
import datetime as _dt
import enum
import errno as _errno
import functools
import select
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from . import _bindings as c
from . import gpio
from ._handle import Handle
from .errors import BusNotFoundError, error_for
from .errors import DeviceError

DEFAULT_ADDRESS = 0x68
# The years the chip's registers hold (the century bit gives 2100-2199).
MIN_YEAR = 2000
MAX_YEAR = 2199


class AlarmMode(enum.IntEnum):
    """What an alarm compares with the time; it fires at every match."""

    EVERY_SECOND = 0  # alarm 1 only
    EVERY_MINUTE = 1  # alarm 2 only, at second 00
    MATCH_SECONDS = 2  # alarm 1 only: the second
    MATCH_MINUTES = 3  # the minute (and second, alarm 1)
    MATCH_HOURS = 4  # the hour and minute (and second, alarm 1)
    MATCH_DATE = 5  # the day of the month and the time
    MATCH_WEEKDAY = 6  # the weekday (Monday = 1) and the time


ALARM1_MODES = frozenset(
    {
        AlarmMode.EVERY_SECOND,
        AlarmMode.MATCH_SECONDS,
        AlarmMode.MATCH_MINUTES,
        AlarmMode.MATCH_HOURS,
        AlarmMode.MATCH_DATE,
        AlarmMode.MATCH_WEEKDAY,
    }
)
ALARM2_MODES = frozenset(
    {
        AlarmMode.EVERY_MINUTE,
        AlarmMode.MATCH_MINUTES,
        AlarmMode.MATCH_HOURS,
        AlarmMode.MATCH_DATE,
        AlarmMode.MATCH_WEEKDAY,
    }
)

# The fields each mode compares, from the finest up.
_COMPARED: dict[AlarmMode, tuple[str, ...]] = {
    AlarmMode.EVERY_SECOND: (),
    AlarmMode.EVERY_MINUTE: (),
    AlarmMode.MATCH_SECONDS: ("second",),
    AlarmMode.MATCH_MINUTES: ("second", "minute"),
    AlarmMode.MATCH_HOURS: ("second", "minute", "hour"),
    AlarmMode.MATCH_DATE: ("second", "minute", "hour", "day"),
    AlarmMode.MATCH_WEEKDAY: ("second", "minute", "hour", "weekday"),
}
_RANGES = {"second": (0, 59), "minute": (0, 59), "hour": (0, 23), "day": (1, 31), "weekday": (1, 7)}


class SquareWave(enum.IntEnum):
    """The square-wave rates of the INT/SQW pin (the control register's RS2/RS1)."""

    HZ_1 = 0x00
    HZ_1024 = c.CONTROL_RS1
    HZ_4096 = c.CONTROL_RS2
    HZ_8192 = c.CONTROL_RS2 | c.CONTROL_RS1


@dataclass(frozen=True)
class AlarmSetting:
    """An alarm as set or read back. Fields the mode does not compare are 0
    (day and weekday: None); alarm 2 has no seconds (0)."""

    mode: AlarmMode
    second: int = 0
    minute: int = 0
    hour: int = 0
    day: int | None = None
    weekday: int | None = None


@dataclass(frozen=True)
class Status:
    """The control and status registers as they stood at one instant."""

    lost_power: bool  # OSF: the oscillator stopped since the time was set
    busy: bool  # BSY: a temperature conversion runs
    output_32khz: bool  # EN32kHz
    alarm1_fired: bool  # A1F
    alarm2_fired: bool  # A2F
    oscillator_on_battery: bool  # EOSC clear: the clock runs on battery
    square_wave_on_battery: bool  # BBSQW
    converting: bool  # CONV
    square_wave: SquareWave | None  # None: INT/SQW is the alarm interrupt (INTCN)
    alarm1_interrupt: bool  # A1IE
    alarm2_interrupt: bool  # A2IE
    status_register: int
    control_register: int


def _check_int(name: str, value: object, lo: int, hi: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not lo <= value <= hi:
        raise ValueError(f"{name} {value} is out of range {lo}..{hi}")
    return value


def _to_chip_time(when: _dt.datetime) -> _dt.datetime:
    """`when` in UTC without a zone (naive means UTC); the fraction of the
    second dropped. ValueError outside the chip's years."""
    if not isinstance(when, _dt.datetime):
        raise TypeError(f"expected a datetime, not {type(when).__name__}")
    if when.tzinfo is not None and when.utcoffset() is not None:
        when = when.astimezone(_dt.timezone.utc)
    when = when.replace(tzinfo=None, microsecond=0)
    if not MIN_YEAR <= when.year <= MAX_YEAR:
        raise ValueError(
            f"{when.isoformat()} UTC is outside the chip's years {MIN_YEAR}-{MAX_YEAR}"
        )
    return when


def find_bus(adapter: str, class_dir: str | None = None) -> int:
    """The number of the I2C bus whose adapter has this name (as in
    /sys/class/i2c-adapter/i2c-N/name; bus numbers can change between boots,
    names do not): DS3231(bus=find_bus(name)). BusNotFoundError when none
    has it; DeviceError with errno ENOTUNIQ when several have it (their
    numbers can swap between boots too: open the bus by number then), and
    when the folder cannot be read."""
    if not isinstance(adapter, str):
        raise TypeError(f"adapter must be a str, not {type(adapter).__name__}")
    folder = "/sys/class/i2c-adapter" if class_dir is None else class_dir
    number = ctypes.c_uint32()
    rc = int(c.i2c_bus_find(folder.encode(), adapter.encode(), ctypes.byref(number)))
    if rc == -_errno.ENOENT:
        raise BusNotFoundError(folder, None, f"no I2C adapter named {adapter!r} in {folder}")
    if rc < 0:
        raise error_for(-rc, folder)
    return int(number.value)


class Alarm:
    """Alarm 1 or 2 of a DS3231 (its `alarm1` and `alarm2`)."""

    def __init__(self, chip: "DS3231", number: int) -> None:
        self._chip = chip
        self.number = number
        self.modes = ALARM1_MODES if number == 1 else ALARM2_MODES

    def __repr__(self) -> str:
        return f"<clockdemo.Alarm {self.number} of {self._chip!r}>"

    def set(
        self,
        mode: AlarmMode,
        *,
        second: int = 0,
        minute: int = 0,
        hour: int = 0,
        day: int | None = None,
        weekday: int | None = None,
    ) -> None:
        """Sets the alarm (the chip's 24-hour time). Only the fields `mode`
        compares may be given; the others stay 0 (None). ValueError or
        TypeError, and nothing written, for anything else. The flag and the
        interrupt are left as they are."""
        if not isinstance(mode, AlarmMode):
            raise TypeError(f"mode must be an AlarmMode, not {type(mode).__name__}")
        if mode not in self.modes:
            raise ValueError(f"alarm {self.number} has no mode {mode.name}")
        given = {"second": second, "minute": minute, "hour": hour, "day": day, "weekday": weekday}
        compared = _COMPARED[mode]
        if self.number == 2:
            compared = tuple(f for f in compared if f != "second")
        for name, value in given.items():
            if name not in compared and value not in (0, None):
                raise ValueError(
                    f"alarm {self.number} in mode {mode.name} does not compare the {name}"
                )
        for name in compared:
            if given[name] is None:
                raise TypeError(f"mode {mode.name} needs the {name}")
            lo, hi = _RANGES[name]
            _check_int(name, given[name], lo, hi)
        raw = c.Ds3231Alarm(
            mode=int(mode),
            day=day if day is not None else weekday if weekday is not None else 0,
            hour=hour,
            minute=minute,
            second=second,
        )
        self._chip._call(c.ds3231_set_alarm, self.number, ctypes.byref(raw))

    def set_at(self, when: _dt.datetime) -> None:
        """Fires once a month at `when` (MATCH_DATE with its day and time in
        UTC; naive means UTC). Alarm 2 needs a time at second 00."""
        utc = _to_chip_time(when)
        if self.number == 2 and utc.second != 0:
            raise ValueError("alarm 2 matches at second 00 only")
        self.set(
            AlarmMode.MATCH_DATE,
            second=utc.second if self.number == 1 else 0,
            minute=utc.minute,
            hour=utc.hour,
            day=utc.day,
        )

    def get(self) -> AlarmSetting:
        """The alarm as the chip holds it; InvalidDataError when its
        registers hold no valid alarm."""
        raw = c.Ds3231Alarm()
        self._chip._call(c.ds3231_read_alarm, self.number, ctypes.byref(raw))
        mode = AlarmMode(raw.mode)
        return AlarmSetting(
            mode=mode,
            second=raw.second,
            minute=raw.minute,
            hour=raw.hour,
            day=raw.day if mode is AlarmMode.MATCH_DATE else None,
            weekday=raw.day if mode is AlarmMode.MATCH_WEEKDAY else None,
        )

    @property
    def fired(self) -> bool:
        """The alarm's flag: set at a match, it stays until clear()."""
        fired = ctypes.c_int()
        self._chip._call(c.ds3231_alarm_fired, self.number, ctypes.byref(fired))
        return bool(fired.value)

    def clear(self) -> None:
        """Clears the alarm's flag (the other flag and lost power stay)."""
        self._chip._call(c.ds3231_clear_alarm, self.number)

    @property
    def interrupt(self) -> bool:
        """Whether the flag pulls INT/SQW low. Setting True also makes the pin
        the interrupt output (ends a square wave); False clears only this
        alarm's enable."""
        bit = c.CONTROL_A1IE if self.number == 1 else c.CONTROL_A2IE
        return bool(self._chip._control() & bit)

    @interrupt.setter
    def interrupt(self, enable: bool) -> None:
        self._chip._call(c.ds3231_enable_alarm, self.number, 1 if enable else 0)


def _close_bus(bus: c.I2cBus) -> None:
    c.i2c_bus_close(ctypes.byref(bus))


class DS3231(Handle):
    """A DS3231 on an I2C bus: `DS3231(bus=1)` or `DS3231(device="/dev/i2c-1")`
    (bus 0 when neither is given), at `address`. `force=True` takes the
    address even where a kernel driver holds it.

    Opening opens the bus device and selects the address; a missing chip
    shows at the first operation (NoAnswerError). Use it as a context
    manager, or call close(): the bus device stays open until then (or until
    the object is collected). Failures raise DeviceError subclasses (see
    clockdemo.errors); bad arguments raise ValueError or TypeError before
    anything is written. One thread at a time.
    """

    def __init__(
        self,
        bus: int | None = None,
        *,
        device: str | None = None,
        address: int = DEFAULT_ADDRESS,
        force: bool = False,
    ) -> None:
        if bus is not None and device is not None:
            raise TypeError("give bus or device, not both")
        if device is None:
            device = f"/dev/i2c-{_check_int('bus', 0 if bus is None else bus, 0, 2**20 - 1)}"
        elif not isinstance(device, str):
            raise TypeError(f"device must be a str, not {type(device).__name__}")
        self.device = device
        # 0 would be the library's "default address", and is no device's.
        self.address = _check_int("address", address, 1, 0x7F)
        self._bus = c.I2cBus(fd=-1)
        self._chip = c.Ds3231Chip()
        rc = c.i2c_bus_open_path(ctypes.byref(self._bus), device.encode())
        if rc < 0:
            raise error_for(-rc, device)
        self._own(self._bus, _close_bus)
        rc = c.ds3231_open(
            ctypes.byref(self._chip),
            ctypes.byref(self._bus),
            address,
            c.DS3231_OPEN_FORCE if force else 0,
        )
        if rc < 0:
            self.close()
            raise error_for(-rc, device, address)
        self.alarm1 = Alarm(self, 1)
        self.alarm2 = Alarm(self, 2)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<clockdemo.DS3231 {self.device} 0x{self.address:02x} {state}>"

    def _closed_message(self) -> str:
        return f"{self.device} 0x{self.address:02x}: the DS3231 is closed"

    def _call(self, fn: Callable[..., Any], *args: Any) -> None:
        self._check_open()
        rc = int(fn(ctypes.byref(self._chip), *args))
        if rc == -_errno.EINVAL:
            raise ValueError(f"{fn.__name__}: the library refused the arguments {args!r}")
        if rc < 0:
            written = bool(c.ds3231_wrote(ctypes.byref(self._chip)))
            raise error_for(-rc, self.device, self.address, written)

    def _byte(self, fn: Callable[..., Any]) -> int:
        value = ctypes.c_uint8()
        self._call(fn, ctypes.byref(value))
        return int(value.value)

    def _control(self) -> int:
        return self._byte(c.ds3231_read_control)

    # ---- Date and time -----------------------------------------------------

    def now(self) -> _dt.datetime:
        """The chip's date and time as an aware datetime in UTC, from one
        coherent read. InvalidDataError when the registers hold no valid time."""
        raw = c.Ds3231Datetime()
        self._call(c.ds3231_read_time, ctypes.byref(raw))
        return _dt.datetime(
            raw.year, raw.month, raw.day, raw.hour, raw.minute, raw.second, tzinfo=_dt.timezone.utc
        )

    def set(self, when: _dt.datetime) -> None:
        """Sets the chip to `when`: an aware datetime in any zone, or a naive
        one taken as UTC. The fraction of the second is dropped; the chip
        starts the second at the write. Clears lost power. ValueError (nothing
        written) outside 2000-2199 in UTC. A DeviceError with `written` True
        means the time was set but clearing lost power failed."""
        utc = _to_chip_time(when)
        raw = c.Ds3231Datetime(
            year=utc.year,
            month=utc.month,
            day=utc.day,
            weekday=utc.isoweekday(),
            hour=utc.hour,
            minute=utc.minute,
            second=utc.second,
        )
        self._call(c.ds3231_set_time, ctypes.byref(raw))

    # ---- Status and control ----------------------------------------------------

    @property
    def lost_power(self) -> bool:
        """True when the oscillator stopped since the time was last set (OSF):
        the time is not to be trusted."""
        lost = ctypes.c_int()
        self._call(c.ds3231_lost_power, ctypes.byref(lost))
        return bool(lost.value)

    def clear_lost_power(self) -> None:
        """Clears the lost-power flag, leaving the other flags."""
        self._call(c.ds3231_clear_lost_power)

    @property
    def square_wave(self) -> SquareWave | None:
        """The rate of the square wave on INT/SQW, or None when the pin is the
        alarm interrupt. Setting a rate ends the interrupt output; setting None
        makes the pin the interrupt output again."""
        control = self._control()
        if control & c.CONTROL_INTCN:
            return None
        return SquareWave(control & c.RATE_MASK)

    @square_wave.setter
    def square_wave(self, rate: SquareWave | None) -> None:
        if rate is None:
            self._call(c.ds3231_update_control, c.CONTROL_INTCN, c.CONTROL_INTCN)
            return
        if not isinstance(rate, SquareWave):
            raise TypeError(f"rate must be a SquareWave or None, not {type(rate).__name__}")
        self._call(c.ds3231_set_square_wave, int(rate))

    @property
    def output_32khz(self) -> bool:
        """Whether the 32 kHz output runs (EN32kHz)."""
        return bool(self._byte(c.ds3231_read_status) & c.STATUS_EN32KHZ)

    @output_32khz.setter
    def output_32khz(self, on: bool) -> None:
        self._call(c.ds3231_update_status, c.STATUS_EN32KHZ, c.STATUS_EN32KHZ if on else 0)

    def status(self) -> Status:
        """The control and status registers, decoded, from one read of both."""
        both = (ctypes.c_uint8 * 2)()
        self._call(c.ds3231_read_registers, c.REG_CONTROL, both, 2)
        control, status = both[0], both[1]
        return Status(
            lost_power=bool(status & c.STATUS_OSF),
            busy=bool(status & c.STATUS_BSY),
            output_32khz=bool(status & c.STATUS_EN32KHZ),
            alarm1_fired=bool(status & c.STATUS_A1F),
            alarm2_fired=bool(status & c.STATUS_A2F),
            oscillator_on_battery=not control & c.CONTROL_EOSC,
            square_wave_on_battery=bool(control & c.CONTROL_BBSQW),
            converting=bool(control & c.CONTROL_CONV),
            square_wave=None if control & c.CONTROL_INTCN else SquareWave(control & c.RATE_MASK),
            alarm1_interrupt=bool(control & c.CONTROL_A1IE),
            alarm2_interrupt=bool(control & c.CONTROL_A2IE),
            status_register=status,
            control_register=control,
        )

    # ---- Aging and temperature ---------------------------------------------

    @property
    def aging(self) -> int:
        """The aging offset, -128..127 (about 0.1 ppm a step at 25 degrees C;
        positive slows the clock). Setting it forces a conversion so that it
        takes effect at once; when that conversion fails, the DeviceError
        (ChipTimeoutError) has `written` True: the offset is set and takes
        effect at the chip's next conversion of its own, within 64 s."""
        offset = ctypes.c_int8()
        self._call(c.ds3231_read_aging, ctypes.byref(offset))
        return int(offset.value)

    @aging.setter
    def aging(self, offset: int) -> None:
        self._call(c.ds3231_set_aging, _check_int("aging", offset, -128, 127))

    @property
    def temperature(self) -> float:
        """Degrees Celsius as the chip last measured them (it does every 64 s),
        in 0.25 steps, -128.0 to 127.75."""
        quarters = ctypes.c_int16()
        self._call(c.ds3231_read_temperature, ctypes.byref(quarters))
        return quarters.value / 4

    def convert_temperature(self) -> float:
        """Measures now (waits up to 200 ms for a conversion already
        running, then up to 400 ms for its own, which another program's may
        follow at once) and returns the temperature. ChipTimeoutError when
        the chip does not finish."""
        self._call(c.ds3231_convert_temperature)
        return self.temperature

    # ---- The second's edge on INT/SQW -----------------------------------------

    def second_edges(
        self, line: str, *, consumer: str = "clockdemo", cancel_fd: int | None = None
    ) -> "SecondEdges":
        """A session that takes each second's start from INT/SQW on a GPIO
        `line` ("gpiochip0:17", "/dev/gpiochip0:17", "LABEL:17" or a line
        name): see SecondEdges. Use it as a context manager."""
        return SecondEdges(self, line, consumer=consumer, cancel_fd=cancel_fd)


class AlarmOwnsPinError(DeviceError):
    """EADDRINUSE: an alarm interrupt owns INT/SQW (INTCN with A1IE or A2IE);
    taking the square wave would silence it. Nothing was written."""


class AmbiguousLineError(DeviceError):
    """ENOTUNIQ: the line name is carried by more than one line; `lines`
    names two of them ("gpiochip0:17", "gpiochip1:3")."""

    def __init__(self, device: str, lines: tuple[str, ...]) -> None:
        super().__init__(
            c.SQW_AMBIGUOUS,
            device,
            None,
            f"{device}: more than one line has that name ({', '.join(lines)}): "
            "give CHIP:OFFSET",
        )
        self.lines = lines


class NoEdgeError(DeviceError, TimeoutError):
    """ETIMEDOUT: no second's edge came on the line in time."""


@dataclass(frozen=True)
class SecondEdge:
    """A falling edge of INT/SQW at 1 Hz: a second of the chip began."""

    timestamp_ns: int  # the kernel's stamp, CLOCK_REALTIME
    time: _dt.datetime  # the chip's second that began at it, UTC


def _end_session(sqw: c.Ds3231Sqw, owner: "DS3231", lines: Any) -> None:
    del owner  # held only so that its bus outlives the session
    c.ds3231_sqw_stop(ctypes.byref(sqw))
    gpio._lines_release(ctypes.byref(lines))


class SecondEdges(Handle):
    """The chip's second boundaries from its INT/SQW pin on a GPIO line
    (`chip.second_edges(line)`): the line is requested for falling edges
    stamped on CLOCK_REALTIME and the pin switched to the 1 Hz square wave,
    unless an alarm interrupt owns it (AlarmOwnsPinError, nothing written).
    close() (or the end of the with block) puts the control register back
    as it was and releases the line. `cancel_fd`: a descriptor that, once
    readable, makes wait() raise InterruptedError."""

    def __init__(
        self, chip: DS3231, line: str, *, consumer: str = "clockdemo", cancel_fd: int | None = None
    ) -> None:
        if not isinstance(line, str) or not line:
            raise ValueError("line must be a non-empty str")
        chip._check_open()
        self.line = line
        self._chip = chip
        self._cancel_fd = (
            -1 if cancel_fd is None else _check_int("cancel_fd", cancel_fd, 0, 2**31 - 1)
        )
        self._lines = gpio._Lines(fd=-1)
        description = ctypes.create_string_buffer(c.SQW_DESCRIPTION_SIZE)
        rc = c.ds3231_sqw_line_open(
            line.encode(),
            consumer.encode(),
            ctypes.byref(self._lines),
            description,
            len(description),
        )
        if rc == -c.SQW_AMBIGUOUS:
            raise AmbiguousLineError(line, tuple(description.value.decode().split(", ")))
        if rc < 0:
            raise gpio._error(-rc, line, "second_edges")
        self.description = description.value.decode()  # the line taken, CHIP:OFFSET
        self._sqw = c.Ds3231Sqw()
        self._own(self._lines, functools.partial(_end_session, self._sqw, chip))
        rc = c.ds3231_sqw_start(
            ctypes.byref(self._sqw),
            ctypes.byref(chip._chip),
            ctypes.byref(self._lines),
            self._cancel_fd,
        )
        if rc < 0:
            self._finalizer()
            if rc == -c.SQW_ALARM_OWNS_PIN:
                raise AlarmOwnsPinError(
                    -rc,
                    chip.device,
                    chip.address,
                    "an alarm interrupt owns INT/SQW: disable it (alarm.interrupt = False) "
                    "to take the square wave",
                )
            raise error_for(-rc, chip.device, chip.address)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<clockdemo.SecondEdges {self.line} {state}>"

    def _closed_message(self) -> str:
        return f"{self.line}: the second edges are closed"

    def _cancelled(self) -> bool:
        if self._cancel_fd < 0:
            return False
        p = select.poll()
        p.register(self._cancel_fd, select.POLLIN)
        return bool(p.poll(0))

    def wait(self, timeout: float | None = None) -> SecondEdge:
        """The next second's edge, waiting up to `timeout` seconds (None:
        without limit), with the chip's time read right after it. NoEdgeError
        when none came in time; InterruptedError when cancel_fd became
        readable. A signal whose handler returns does not end the wait."""
        deadline = None if timeout is None else time.monotonic() + gpio._timeout_ms(timeout) / 1000
        raw = c.Ds3231SqwEdge()
        while True:
            self._check_open()
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            rc = int(
                c.ds3231_sqw_wait(
                    ctypes.byref(self._sqw), gpio._timeout_ms(left), ctypes.byref(raw)
                )
            )
            if rc == -_errno.EINTR and not self._cancelled():
                continue
            if rc == -_errno.EINTR:
                raise InterruptedError(_errno.EINTR, "the wait for a second's edge was cancelled")
            if rc == -_errno.ETIMEDOUT:
                raise NoEdgeError(
                    _errno.ETIMEDOUT,
                    self.line,
                    None,
                    f"no edge on {self.description} in {timeout} s: is INT/SQW wired to it "
                    "(with a pull-up), and is the oscillator running?",
                )
            if rc < 0:
                raise error_for(-rc, self._chip.device, self._chip.address)
            t = raw.time
            when = _dt.datetime(
                t.year, t.month, t.day, t.hour, t.minute, t.second, tzinfo=_dt.timezone.utc
            )
            return SecondEdge(timestamp_ns=int(raw.realtime_ns), time=when)

    def time_written(self) -> None:
        """Call right after setting the chip's time: the write starts a second,
        so edges just after it, and any whose time shows that second, are not
        taken."""
        self._check_open()
        c.ds3231_sqw_time_written(ctypes.byref(self._sqw), None)

    def close(self) -> None:
        """Puts the control register back as it was and releases the line; a
        second close does nothing. The line is released even when the write
        fails (the error is raised then)."""
        if self.closed:
            return
        rc = int(c.ds3231_sqw_stop(ctypes.byref(self._sqw)))
        self._finalizer()
        if rc < 0:
            raise error_for(-rc, self._chip.device, self._chip.address)
