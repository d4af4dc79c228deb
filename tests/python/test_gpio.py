"""GPIO lines on the board's /dev/gpiochip0: chips, requests, levels, edge events."""

import errno
import gc
import os
import signal
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from clockdemo import DeviceError, gpio
from conftest import open_descriptors, run_python


@pytest.fixture
def chip() -> Iterator[gpio.Chip]:
    with gpio.Chip("gpiochip0") as c:
        yield c


def level_file(offset: int) -> Path:
    """The board's level of a line: written for outputs, written by a test to
    drive an input."""
    lines = Path(os.environ["EMUBOARD_GPIO_DIR"]) / ".lines"
    lines.mkdir(exist_ok=True)
    return lines / str(offset)


def drive(offset: int, level: int) -> None:
    path = level_file(offset)
    # In place (no truncation), as the board reads it at any moment.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        os.write(fd, f"{level}\n".encode())
    finally:
        os.close(fd)


@pytest.mark.parametrize("chip", ["gpiochip0", "/dev/gpiochip0"])
def test_a_chip_by_name_or_path_and_by_its_label(chip: str) -> None:
    with gpio.Chip(chip) as by_name:
        assert (by_name.name, by_name.device) == ("gpiochip0", "/dev/gpiochip0")
        with gpio.Chip(by_name.label) as by_label:
            assert by_label.num_lines == by_name.num_lines > 17
    with pytest.raises(gpio.ChipNotFoundError) as caught:
        gpio.Chip("no such label")
    assert isinstance(caught.value, FileNotFoundError) and caught.value.errno == errno.ENOENT


def test_lines_by_name_and_the_sysfs_numbers(chip: gpio.Chip) -> None:
    assert chip.find_line("GPIO17") == 17
    assert chip.line_info(17).name == "GPIO17"
    with pytest.raises(gpio.ChipNotFoundError):
        chip.find_line("GPIO_NONE")
    # Moved numbering: sysfs numbers from the chip's base on.
    code = """
        import json
        from clockdemo import gpio
        with gpio.Chip() as chip:
            print(json.dumps(chip.sysfs_number(17)))
    """
    assert run_python(code, board=["--gpio-base", "512"]) == 529


def test_outputs_levels_and_what_the_kernel_shows(chip: gpio.Chip) -> None:
    with chip.request_lines(
        [20, 21, 22], direction=gpio.Direction.OUTPUT, values=[1, 0, 1], consumer="pytest"
    ) as out:
        assert out.get() == [1, 0, 1] and out.get(21) == 0
        assert [level_file(o).read_text() for o in (20, 21, 22)] == ["1\n", "0\n", "1\n"]
        out.set({21: 1, 22: 0})
        assert out.get() == [1, 1, 0]
        out.set([0, 0, True])
        assert out.get() == [0, 0, 1]
        info = chip.line_info(21)
        assert (info.consumer, info.used, info.direction) == ("pytest", True, gpio.Direction.OUTPUT)
        bad_levels: list[dict[int, int] | list[int]] = [{23: 1}, {20: 2}, [1, 0]]
        for bad in bad_levels:
            with pytest.raises(ValueError):
                out.set(bad)
        assert out.get() == [0, 0, 1]
    assert not chip.line_info(21).used
    # Levels are logical: active-low drives the line the other way.
    with chip.request_lines([23], direction=gpio.Direction.OUTPUT, values=[1], active_low=True):
        assert level_file(23).read_text() == "0\n"


# Settings a request takes and line_info reads back as the same members.
SETTINGS = [
    dict(direction=gpio.Direction.INPUT, bias=gpio.Bias.PULL_UP, edge=gpio.Edge.BOTH),
    dict(direction=gpio.Direction.INPUT, bias=gpio.Bias.PULL_DOWN, edge=gpio.Edge.RISING),
    dict(direction=gpio.Direction.INPUT, bias=gpio.Bias.DISABLED, active_low=True),
    dict(direction=gpio.Direction.OUTPUT, drive=gpio.Drive.OPEN_DRAIN),
    dict(direction=gpio.Direction.OUTPUT, drive=gpio.Drive.OPEN_SOURCE, active_low=True),
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_settings_read_back_as_their_enums(chip: gpio.Chip, settings: dict[str, object]) -> None:
    with chip.request_lines([30], **settings):  # type: ignore[arg-type]
        info = chip.line_info(30)
    expected: dict[str, object] = dict(
        edge=gpio.Edge.NONE, bias=gpio.Bias.AS_IS, drive=gpio.Drive.PUSH_PULL, active_low=False
    )
    expected.update(settings)
    for name, value in expected.items():
        assert getattr(info, name) == value, name
        assert type(getattr(info, name)) is type(value), name


@pytest.mark.parametrize(
    "offsets, settings, error",
    [
        ([1], dict(direction=gpio.Direction.OUTPUT, edge=gpio.Edge.BOTH), ValueError),
        ([1], dict(direction=gpio.Direction.INPUT, drive=gpio.Drive.OPEN_DRAIN), ValueError),
        ([1, 1], dict(direction=gpio.Direction.INPUT), ValueError),
        ([], dict(direction=gpio.Direction.INPUT), ValueError),
        ([100000], dict(direction=gpio.Direction.INPUT), ValueError),
        ([1], dict(direction=gpio.Direction.INPUT | gpio.Direction.OUTPUT), ValueError),
        ([1], dict(direction=gpio.Direction.OUTPUT, values=[1, 1]), ValueError),
        ([1], dict(direction=4), TypeError),
    ],
)
def test_bad_requests_hold_nothing(
    chip: gpio.Chip, offsets: list[int], settings: dict[str, object], error: type[Exception]
) -> None:
    with pytest.raises(error):
        chip.request_lines(offsets, **settings)  # type: ignore[arg-type]
    assert not chip.line_info(1).used


def test_a_held_line_is_busy_and_inputs_refuse_levels(chip: gpio.Chip) -> None:
    with chip.request_lines([5], direction=gpio.Direction.INPUT, consumer="first") as held:
        with pytest.raises(gpio.LineBusyError) as caught:
            chip.request_lines([4, 5], direction=gpio.Direction.INPUT)
        assert caught.value.errno == errno.EBUSY and caught.value.device == "/dev/gpiochip0"
        assert not chip.line_info(4).used  # the whole request failed
        with pytest.raises(DeviceError) as refused:
            held.set([1])
        assert refused.value.errno == errno.EPERM


def test_lines_held_by_sysfs_or_by_another_program_are_busy(chip: gpio.Chip) -> None:
    with open("/sys/class/gpio/export", "w") as export:
        export.write("40")
    try:
        with pytest.raises(gpio.LineBusyError) as caught:
            chip.request_lines([40], direction=gpio.Direction.INPUT)
        assert isinstance(caught.value, OSError) and caught.value.errno == errno.EBUSY
        assert "unexport" in str(caught.value) and chip.line_info(40).consumer == "sysfs"
    finally:
        with open("/sys/class/gpio/unexport", "w") as unexport:
            unexport.write("40")
    # Another process on the same board asks for a line this one holds.
    code = """
        import json
        from clockdemo import gpio
        with gpio.Chip() as chip:
            try:
                chip.request_lines([40], direction=gpio.Direction.INPUT)
                print(json.dumps(None))
            except gpio.LineBusyError as e:
                print(json.dumps([e.errno, e.device]))
    """
    with chip.request_lines([40], direction=gpio.Direction.INPUT, consumer="holder"):
        assert run_python(code, env=dict(os.environ)) == [errno.EBUSY, "/dev/gpiochip0"]
    assert run_python(code, env=dict(os.environ)) is None


def test_closing_the_chip_keeps_its_requests() -> None:
    before = open_descriptors()
    with gpio.Chip() as chip:
        lines = chip.request_lines([7], direction=gpio.Direction.OUTPUT, values=[1])
        assert open_descriptors() == before + 2
    assert chip.closed and open_descriptors() == before + 1
    with pytest.raises(ValueError, match="closed"):
        chip.line_info(7)
    chip.close()  # a second close does nothing
    lines.set([0])
    assert lines.get() == [0] and level_file(7).read_text() == "0\n"
    lines.release()
    assert open_descriptors() == before


def test_release_by_with_by_release_and_by_collection(chip: gpio.Chip) -> None:
    before = open_descriptors()
    with chip.request_lines([6], direction=gpio.Direction.INPUT) as lines:
        assert open_descriptors() == before + 1
    assert lines.released and open_descriptors() == before
    with pytest.raises(ValueError, match="released"):
        lines.get()
    lines.release()  # a second release does nothing
    chip.request_lines([6], direction=gpio.Direction.INPUT)  # dropped at once
    gc.collect()
    assert open_descriptors() == before and not chip.line_info(6).used


@pytest.mark.parametrize(
    "realtime_events, clock", [(False, time.monotonic_ns), (True, time.time_ns)]
)
def test_edge_events_with_a_timeout(
    chip: gpio.Chip, realtime_events: bool, clock: Callable[[], int]
) -> None:
    drive(8, 0)
    drive(10, 0)
    with chip.request_lines(
        [8, 10],
        direction=gpio.Direction.INPUT,
        edge=gpio.Edge.BOTH,
        realtime_events=realtime_events,
    ) as lines:
        assert lines.read_event(timeout=0) is None

        def edges() -> None:
            for offset, level in ((8, 1), (10, 1), (8, 0)):
                time.sleep(0.1)
                drive(offset, level)

        driver = threading.Thread(target=edges)
        before = clock()
        driver.start()
        events = list(lines.events(timeout=1.0))
        driver.join()
        after = clock()
        assert lines.get() == [0, 1]
        with pytest.raises(ValueError):
            lines.read_event(timeout=-1)
    assert [(e.kind, e.offset, e.seqno, e.line_seqno) for e in events] == [
        (gpio.EdgeKind.RISING, 8, 1, 1),
        (gpio.EdgeKind.RISING, 10, 2, 1),
        (gpio.EdgeKind.FALLING, 8, 3, 2),
    ]
    stamps = [e.timestamp_ns for e in events]
    assert before <= stamps[0] <= stamps[1] <= stamps[2] <= after


def test_a_signal_does_not_end_the_wait_early(chip: gpio.Chip) -> None:
    caught: list[int] = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: caught.append(signum))
    try:
        with chip.request_lines([9], direction=gpio.Direction.INPUT, edge=gpio.Edge.RISING) as line:
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            start = time.monotonic()
            assert line.read_event(timeout=0.5) is None
            waited = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert caught == [signal.SIGALRM]
    assert 0.45 <= waited < 5.0
