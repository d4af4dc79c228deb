"""Lost power, aging, temperature, the outputs and the status, as Python values."""

import datetime as dt
from pathlib import Path

import pytest

import clockdemo
from clockdemo import SquareWave
from conftest import run_python


def test_a_fresh_chip_has_lost_power_until_cleared_or_set() -> None:
    code = """
        import datetime as dt, json, clockdemo
        seen = []
        with clockdemo.DS3231() as rtc:
            seen.append(rtc.lost_power)
            rtc.clear_lost_power()
            seen.append(rtc.lost_power)
        print(json.dumps(seen))
    """
    assert run_python(code, board=[]) == [True, False]


def test_a_power_loss_sets_lost_power_and_setting_the_time_clears_it(tmp_path: Path) -> None:
    state = str(tmp_path / "chip")
    code = """
        import datetime as dt, json, sys, clockdemo
        with clockdemo.DS3231() as rtc:
            seen = [rtc.lost_power]
            if sys.argv[1:] == ["set"]:
                rtc.set(dt.datetime(2030, 1, 1))
                seen.append(rtc.lost_power)
        print(json.dumps(seen))
    """
    assert run_python(code, board=["--state", state], args=["set"]) == [True, False]
    assert run_python(code, board=["--state", state]) == [False]
    lost = ["--state", state, "--power-loss", "60"]
    assert run_python(code, board=lost, args=["set"]) == [True, False]


@pytest.mark.parametrize("celsius", [-7.75, -0.25, 0.0, 85.5])
def test_temperature_is_signed_celsius(celsius: float) -> None:
    code = """
        import json, clockdemo
        with clockdemo.DS3231() as rtc:
            print(json.dumps([rtc.convert_temperature(), rtc.temperature]))
    """
    assert run_python(code, board=["--temperature", str(celsius)]) == [celsius, celsius]


@pytest.mark.parametrize("offset", [-128, -1, 0, 1, 127])
def test_aging_round_trip(rtc: clockdemo.DS3231, offset: int) -> None:
    rtc.aging = offset
    assert rtc.aging == offset


@pytest.mark.parametrize(
    "bad, error", [(-129, ValueError), (128, ValueError), (1.0, TypeError), (True, TypeError)]
)
def test_aging_out_of_range_writes_nothing(
    rtc: clockdemo.DS3231, bad: object, error: type[Exception]
) -> None:
    rtc.aging = 5
    with pytest.raises(error):
        rtc.aging = bad  # type: ignore[assignment]
    assert rtc.aging == 5


@pytest.mark.parametrize("rate", list(SquareWave))
def test_square_wave_rates_round_trip(rtc: clockdemo.DS3231, rate: SquareWave) -> None:
    rtc.square_wave = rate
    assert rtc.square_wave is rate
    assert rtc.status().square_wave is rate
    rtc.square_wave = None
    assert rtc.square_wave is None
    with pytest.raises(TypeError):
        rtc.square_wave = int(rate)  # type: ignore[assignment]


def test_output_32khz_and_the_status(rtc: clockdemo.DS3231) -> None:
    rtc.set(dt.datetime(2030, 1, 1))
    for on in (True, False):
        rtc.output_32khz = on
        assert rtc.output_32khz is on
        status = rtc.status()
        assert status.output_32khz is on
        assert bool(status.status_register & 0x08) is on
    assert status.lost_power is False
    assert all(
        type(getattr(status, f)) is bool
        for f in ("busy", "alarm1_fired", "converting", "oscillator_on_battery")
    )
    with pytest.raises(AttributeError):
        status.busy = True  # type: ignore[misc]
