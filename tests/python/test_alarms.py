"""Alarms: modes as an enum, settings read back, flags and the interrupt."""

import datetime as dt
import time

import pytest

import clockdemo
from clockdemo import AlarmMode, AlarmSetting

# One setting per mode of each alarm; each must read back equal.
ROUND_TRIPS = [
    (1, AlarmSetting(AlarmMode.EVERY_SECOND)),
    (1, AlarmSetting(AlarmMode.MATCH_SECONDS, second=59)),
    (1, AlarmSetting(AlarmMode.MATCH_MINUTES, second=1, minute=59)),
    (1, AlarmSetting(AlarmMode.MATCH_HOURS, second=30, minute=15, hour=23)),
    (1, AlarmSetting(AlarmMode.MATCH_DATE, second=5, minute=4, hour=3, day=31)),
    (1, AlarmSetting(AlarmMode.MATCH_WEEKDAY, second=0, minute=0, hour=12, weekday=7)),
    (2, AlarmSetting(AlarmMode.EVERY_MINUTE)),
    (2, AlarmSetting(AlarmMode.MATCH_MINUTES, minute=45)),
    (2, AlarmSetting(AlarmMode.MATCH_HOURS, minute=0, hour=13)),
    (2, AlarmSetting(AlarmMode.MATCH_DATE, minute=59, hour=0, day=1)),
    (2, AlarmSetting(AlarmMode.MATCH_WEEKDAY, minute=30, hour=6, weekday=1)),
]


def alarm_of(rtc: clockdemo.DS3231, number: int) -> clockdemo.Alarm:
    return rtc.alarm1 if number == 1 else rtc.alarm2


def test_every_mode_of_both_alarms_is_covered() -> None:
    assert {(n, s.mode) for n, s in ROUND_TRIPS} == {(1, m) for m in clockdemo.ALARM1_MODES} | {
        (2, m) for m in clockdemo.ALARM2_MODES
    }


@pytest.mark.parametrize(
    "number, setting", ROUND_TRIPS, ids=[f"alarm{n}-{s.mode.name}" for n, s in ROUND_TRIPS]
)
def test_a_setting_reads_back_equal(
    rtc: clockdemo.DS3231, number: int, setting: AlarmSetting
) -> None:
    alarm = alarm_of(rtc, number)
    fields = {k: v for k, v in vars(setting).items() if k != "mode"}
    alarm.set(setting.mode, **fields)
    back = alarm.get()
    assert back == setting
    assert type(back.mode) is AlarmMode


# (alarm, mode, fields, error): each refused with nothing written.
REFUSED = [
    (1, AlarmMode.EVERY_MINUTE, {}, ValueError),
    (2, AlarmMode.EVERY_SECOND, {}, ValueError),
    (2, AlarmMode.MATCH_SECONDS, {"second": 5}, ValueError),
    (2, AlarmMode.MATCH_MINUTES, {"second": 5, "minute": 1}, ValueError),
    (1, AlarmMode.MATCH_HOURS, {"hour": 24}, ValueError),
    (1, AlarmMode.MATCH_MINUTES, {"minute": 60}, ValueError),
    (1, AlarmMode.MATCH_MINUTES, {"hour": 3}, ValueError),
    (1, AlarmMode.MATCH_DATE, {"day": 0}, ValueError),
    (1, AlarmMode.MATCH_DATE, {"day": 32}, ValueError),
    (1, AlarmMode.MATCH_DATE, {"weekday": 3}, ValueError),
    (2, AlarmMode.MATCH_WEEKDAY, {"weekday": 8}, ValueError),
    (2, AlarmMode.MATCH_WEEKDAY, {"day": 3, "weekday": 3}, ValueError),
    (1, AlarmMode.MATCH_DATE, {"hour": 3}, TypeError),  # no day
    (1, 3, {}, TypeError),
    (1, AlarmMode.MATCH_HOURS, {"hour": 1.5}, TypeError),
]


@pytest.mark.parametrize("number, mode, fields, error", REFUSED)
def test_a_bad_setting_is_refused_and_nothing_changes(
    rtc: clockdemo.DS3231,
    number: int,
    mode: AlarmMode,
    fields: dict[str, object],
    error: type[Exception],
) -> None:
    alarm = alarm_of(rtc, number)
    alarm.set(AlarmMode.MATCH_HOURS, minute=7, hour=8)
    with pytest.raises(error):
        alarm.set(mode, **fields)  # type: ignore[arg-type]
    assert alarm.get() == AlarmSetting(AlarmMode.MATCH_HOURS, minute=7, hour=8)


def test_set_at_takes_the_utc_day_and_time(rtc: clockdemo.DS3231) -> None:
    tokyo = dt.timezone(dt.timedelta(hours=9))
    rtc.alarm1.set_at(dt.datetime(2026, 3, 1, 8, 30, 15, tzinfo=tokyo))
    assert rtc.alarm1.get() == AlarmSetting(
        AlarmMode.MATCH_DATE, second=15, minute=30, hour=23, day=28
    )
    rtc.alarm2.set_at(dt.datetime(2026, 3, 1, 8, 30))
    assert rtc.alarm2.get() == AlarmSetting(AlarmMode.MATCH_DATE, minute=30, hour=8, day=1)
    with pytest.raises(ValueError, match="second 00"):
        rtc.alarm2.set_at(dt.datetime(2026, 3, 1, 8, 30, 1))


def test_fired_stays_until_cleared_and_drives_the_interrupt(rtc: clockdemo.DS3231) -> None:
    rtc.alarm1.clear()
    rtc.alarm2.clear()
    rtc.set(dt.datetime(2026, 12, 22, 9, 59, 58))
    rtc.alarm1.set(AlarmMode.MATCH_SECONDS, second=59)
    rtc.alarm1.interrupt = True
    assert not rtc.alarm1.fired
    deadline = time.monotonic() + 10
    while not rtc.alarm1.fired:
        assert time.monotonic() < deadline, "alarm 1 did not fire"
        time.sleep(0.05)
    status = rtc.status()
    assert status.alarm1_fired and status.alarm1_interrupt and not status.alarm2_fired
    assert status.square_wave is None  # the pin is the interrupt output
    rtc.alarm1.clear()
    assert not rtc.alarm1.fired  # the next match is a minute away
    rtc.alarm1.interrupt = False
    assert not rtc.alarm1.interrupt
