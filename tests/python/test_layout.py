"""The ctypes declarations against the C headers, as the compiler sees them."""

import ctypes
import json
import os
import subprocess

import pytest

import clockdemo
from clockdemo import _bindings as c
from clockdemo import gpio


@pytest.fixture(scope="module")
def layout() -> dict[str, object]:
    program = os.environ.get("CLOCKDEMO_LAYOUT")
    if not program:
        pytest.fail(
            "CLOCKDEMO_LAYOUT must name the layout program built from tests/python/layout.c"
        )
    out: dict[str, object] = json.loads(
        subprocess.run([program], check=True, capture_output=True, text=True).stdout
    )
    return out


STRUCTS = {
    "i2c_bus": c.I2cBus,
    "ds3231_chip": c.Ds3231Chip,
    "ds3231_datetime": c.Ds3231Datetime,
    "ds3231_alarm": c.Ds3231Alarm,
    "ds3231_sqw": c.Ds3231Sqw,
    "ds3231_sqw_edge": c.Ds3231SqwEdge,
    "ds3231_lock": c.Ds3231Lock,
    "ds3231_lock_holder": c.Ds3231LockHolder,
    "gpio_chip": gpio._Chip,
    "gpio_chip_info": gpio._ChipInfo,
    "gpio_line_info": gpio._LineInfo,
    "gpio_lines_config": gpio._LinesConfig,
    "gpio_lines": gpio._Lines,
    "gpio_edge_event": gpio._EdgeEvent,
}


@pytest.mark.parametrize("name", STRUCTS)
def test_structures_match_the_headers(layout: dict[str, object], name: str) -> None:
    cls = STRUCTS[name]
    assert ctypes.sizeof(cls) == layout[f"sizeof({name})"]
    fields = [(entry[0], entry[1]) for entry in cls._fields_]
    for field, ctype in fields:
        assert [getattr(cls, field).offset, ctypes.sizeof(ctype)] == layout[
            f"{name}.{field}"
        ], field
    assert {k.split(".")[1] for k in layout if k.startswith(name + ".")} == {f for f, _ in fields}


def test_constants_match_the_headers(layout: dict[str, object]) -> None:
    for mode in clockdemo.AlarmMode:
        assert mode.value == layout[f"DS3231_ALARM_{mode.name}"]
    rates = {"HZ_1": "1HZ", "HZ_1024": "1024HZ", "HZ_4096": "4096HZ", "HZ_8192": "8192HZ"}
    for rate in clockdemo.SquareWave:
        assert rate.value == layout[f"DS3231_RATE_{rates[rate.name]}"]
    for name in ("I2C_BUS_FORCE", "DS3231_OPEN_FORCE"):
        assert getattr(c, name) == layout[name]
    assert (c.LOCK_PATH_SIZE, c.LOCK_COMMAND_SIZE) == (
        layout["DS3231_LOCK_PATH_SIZE"],
        layout["DS3231_LOCK_COMMAND_SIZE"],
    )
    for key, value in layout.items():
        if key.startswith(("DS3231_REG_", "DS3231_CONTROL_", "DS3231_STATUS_")):
            assert getattr(c, key.removeprefix("DS3231_")) == value, key


def test_gpio_constants_match_the_header(layout: dict[str, object]) -> None:
    assert (gpio.NAME_SIZE, gpio.LINES_MAX) == (
        layout["GPIO_CHIP_NAME_SIZE"],
        layout["GPIO_CHIP_LINES_MAX"],
    )
    line_flags = {k: v for k, v in layout.items() if k.startswith("GPIO_LINE_")}
    assert len(line_flags) == 12
    for key, value in line_flags.items():
        assert getattr(gpio, "_" + key.removeprefix("GPIO_LINE_")) == value, key
    for kind in gpio.EdgeKind:
        assert kind.value == layout[f"GPIO_EDGE_{kind.name}"]
