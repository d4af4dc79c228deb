"""The chip's second edges from INT/SQW on a GPIO line: the edge after a
time write is the chip's next second with that second's time, the control
register comes back as found, an alarm interrupt is never switched off, and
the line's errors (a name on two lines among them), the timeout and the
cancel descriptor surface as their exceptions."""

import errno
import os
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest

import clockdemo
from clockdemo import _bindings, gpio
from clockdemo.ds3231 import AlarmOwnsPinError, AmbiguousLineError, NoEdgeError
from conftest import run_python

LINE = "GPIO21"


@pytest.fixture
def interrupt_pin(rtc: clockdemo.DS3231) -> Iterator[clockdemo.DS3231]:
    """The chip with INT/SQW as the alarm output, no alarm enabled; both
    interrupts disabled again afterwards."""
    rtc.square_wave = None
    rtc.alarm1.interrupt = False
    rtc.alarm2.interrupt = False
    yield rtc
    rtc.alarm1.interrupt = False
    rtc.square_wave = None


@pytest.mark.parametrize(
    "board, second_s",
    [([], 1.0), (["--sqw-jitter-us", "3000"], 1.0), (["--drift-ppm", "50000"], 1 / 1.05)],
    ids=["exact", "jitter", "fast-chip"],
)
def test_the_edge_after_a_time_write_is_the_chips_next_second(
    board: list[str], second_s: float
) -> None:
    code = f"""
        import datetime, json, time
        import clockdemo
        with clockdemo.DS3231(0) as rtc:
            rtc.square_wave = None
            with rtc.second_edges({LINE!r}) as edges:
                # In the high half of a second, so that the write makes an edge.
                edges.wait(timeout=5)
                time.sleep(0.6)
                low = time.clock_gettime_ns(time.CLOCK_REALTIME)
                rtc.set(datetime.datetime(2026, 5, 31, 23, 59, 58))
                high = time.clock_gettime_ns(time.CLOCK_REALTIME)
                edges.time_written()
                edge = edges.wait(timeout=5)
                line = edges.description
            print(json.dumps([low, high, edge.timestamp_ns, edge.time.isoformat(), line,
                              rtc.square_wave]))
    """
    # On the board's time, ten times the host's: the write, the edge and
    # their stamps lie on it, and its waits are a tenth as long.
    low, high, stamp, shown, line, after = run_python(
        code, board=["--int-gpio", "21", "--time-scale", "10", *board]
    )
    bound_ns = 20e6  # generous: the board stamps to the microsecond
    assert low + second_s * 1e9 - bound_ns <= stamp <= high + second_s * 1e9 + bound_ns
    assert shown == "2026-05-31T23:59:59+00:00"
    assert line == "gpiochip0:21"
    assert after is None, "INT/SQW is the alarm output again"


@pytest.mark.parametrize("alarm", [1, 2])
def test_an_enabled_alarm_interrupt_is_refused_and_the_line_released(
    interrupt_pin: clockdemo.DS3231, alarm: int
) -> None:
    rtc = interrupt_pin
    (rtc.alarm1 if alarm == 1 else rtc.alarm2).interrupt = True
    with pytest.raises(AlarmOwnsPinError) as caught:
        rtc.second_edges(LINE)
    assert caught.value.errno == errno.EADDRINUSE
    assert rtc.square_wave is None
    assert (rtc.alarm1 if alarm == 1 else rtc.alarm2).interrupt
    with gpio.Chip("gpiochip0") as chip:
        with chip.request_lines([21], direction=gpio.Direction.INPUT):
            pass  # free again
    (rtc.alarm1 if alarm == 1 else rtc.alarm2).interrupt = False


def test_no_such_line_and_a_held_line(interrupt_pin: clockdemo.DS3231) -> None:
    rtc = interrupt_pin
    for spec in ("gpiochip0:99999", "gpiochip9:1", "NO_SUCH_LINE"):
        with pytest.raises(gpio.ChipNotFoundError):
            rtc.second_edges(spec)
    with rtc.second_edges("gpiochip0:21") as edges:
        with pytest.raises(gpio.LineBusyError):
            rtc.second_edges(LINE)
        assert edges.description == "gpiochip0:21"
    assert rtc.square_wave is None, "nothing left switched by the refused request"


def test_a_wait_without_edges_times_out(interrupt_pin: clockdemo.DS3231) -> None:
    # This process's board gives no pin INT/SQW: the line stays quiet.
    with interrupt_pin.second_edges(LINE) as edges:
        assert interrupt_pin.square_wave == clockdemo.SquareWave.HZ_1
        start = time.monotonic()
        with pytest.raises(NoEdgeError) as caught:
            edges.wait(timeout=0.2)
        assert 0.19 <= time.monotonic() - start < 3
        assert isinstance(caught.value, TimeoutError)
    assert interrupt_pin.square_wave is None
    with pytest.raises(ValueError):
        edges.wait(timeout=0.1)


def test_the_cancel_descriptor_ends_a_wait(interrupt_pin: clockdemo.DS3231) -> None:
    r, w = os.pipe()
    try:
        with interrupt_pin.second_edges(LINE, cancel_fd=r) as edges:
            timer = threading.Timer(0.1, os.write, (w, b"x"))
            timer.start()
            start = time.monotonic()
            with pytest.raises(InterruptedError):
                edges.wait(timeout=10)
            assert time.monotonic() - start < 5
            timer.join()
        assert interrupt_pin.square_wave is None
    finally:
        os.close(r)
        os.close(w)


def test_a_name_on_two_lines_names_both(
    interrupt_pin: clockdemo.DS3231, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The board has one chip with names of its own; the library's answer for
    # a name two lines carry is given here, as its tests pin it down.
    def two_lines(line: bytes, consumer: bytes, lines: object, out: Any, size: int) -> int:
        out.value = b"gpiochip0:21, gpiochip1:3"[: size - 1]
        return -errno.ENOTUNIQ

    monkeypatch.setattr(_bindings, "ds3231_sqw_line_open", two_lines)
    with pytest.raises(AmbiguousLineError) as caught:
        interrupt_pin.second_edges("RTC_SQW")
    assert caught.value.errno == errno.ENOTUNIQ
    assert caught.value.lines == ("gpiochip0:21", "gpiochip1:3")
    assert "gpiochip0:21" in str(caught.value) and "gpiochip1:3" in str(caught.value)
    assert interrupt_pin.square_wave is None, "nothing written"
