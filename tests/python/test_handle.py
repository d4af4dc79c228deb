"""The handle: the bus device is closed by `with`, close() and collection."""

import errno
import gc
from pathlib import Path
from collections.abc import Callable

import pytest

import clockdemo
from conftest import BUS, open_descriptors


def test_with_closes_on_exit_and_on_an_exception() -> None:
    before = open_descriptors()
    with clockdemo.DS3231(BUS) as rtc:
        assert open_descriptors() == before + 1
        assert not rtc.closed
    assert rtc.closed and open_descriptors() == before
    with pytest.raises(RuntimeError):
        with clockdemo.DS3231(BUS) as rtc:
            raise RuntimeError("inside")
    assert rtc.closed and open_descriptors() == before


def test_a_closed_handle_refuses_every_operation() -> None:
    rtc = clockdemo.DS3231(BUS)
    rtc.close()
    rtc.close()  # a second close does nothing
    ops: list[Callable[[], object]] = [
        rtc.now,
        lambda: rtc.lost_power,
        lambda: rtc.alarm1.fired,
        rtc.status,
        lambda: rtc.aging,
    ]
    for op in ops:
        with pytest.raises(ValueError, match="closed"):
            op()
    with pytest.raises(ValueError, match="closed"):
        with rtc:
            pass
    assert "closed" in repr(rtc)


def test_collection_closes_a_handle_left_open() -> None:
    before = open_descriptors()
    rtc = clockdemo.DS3231(BUS)
    alarm = rtc.alarm2
    del rtc
    gc.collect()
    # The alarm keeps its chip alive; dropping it too lets the handle go.
    assert open_descriptors() == before + 1
    del alarm
    gc.collect()
    assert open_descriptors() == before


def test_two_handles_on_one_bus_close_independently() -> None:
    with clockdemo.DS3231(BUS) as a:
        with clockdemo.DS3231(device=f"/dev/i2c-{BUS}") as b:
            assert a.now().year == b.now().year
        assert b.closed and not a.closed
        a.now()


def test_find_bus_by_adapter_name(tmp_path: Path) -> None:
    for number, name in [
        (3, "bcm2835 (i2c@7e804000)"),
        (1, "other"),
        (7, "bcm2835 (i2c@7e804000)"),
    ]:
        (tmp_path / f"i2c-{number}").mkdir()
        (tmp_path / f"i2c-{number}" / "name").write_text(name + "\n")
    assert clockdemo.find_bus("other", class_dir=str(tmp_path)) == 1
    with pytest.raises(clockdemo.DeviceError) as ambiguous:
        clockdemo.find_bus("bcm2835 (i2c@7e804000)", class_dir=str(tmp_path))
    assert ambiguous.value.errno == errno.ENOTUNIQ
    with pytest.raises(
        clockdemo.BusNotFoundError, match="no I2C adapter named 'bcm2835'"
    ) as caught:
        clockdemo.find_bus("bcm2835", class_dir=str(tmp_path))
    assert isinstance(caught.value, FileNotFoundError) and caught.value.filename == str(tmp_path)
