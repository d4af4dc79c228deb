"""Date and time: datetimes in and out, zones, the chip's years."""

import datetime as dt
import re
import tempfile
from zoneinfo import ZoneInfo

import pytest

import clockdemo
from conftest import run_python

UTC = dt.timezone.utc
NEW_YORK = ZoneInfo("America/New_York")

# (what is set, the UTC instant the chip must then hold)
SET_CASES = [
    pytest.param(
        dt.datetime(2026, 12, 22, 12, 0, 0),
        dt.datetime(2026, 12, 22, 12, 0, 0, tzinfo=UTC),
        id="naive-is-utc",
    ),
    pytest.param(
        dt.datetime(2026, 12, 22, 12, 0, 0, tzinfo=UTC),
        dt.datetime(2026, 12, 22, 12, 0, 0, tzinfo=UTC),
        id="utc",
    ),
    pytest.param(
        dt.datetime(2100, 1, 1, 1, 30, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
        dt.datetime(2099, 12, 31, 20, 0, tzinfo=UTC),
        id="offset-crosses-the-century-back",
    ),
    pytest.param(
        dt.datetime(2099, 12, 31, 21, 0, tzinfo=dt.timezone(dt.timedelta(hours=-3))),
        dt.datetime(2100, 1, 1, 0, 0, tzinfo=UTC),
        id="offset-crosses-into-2100",
    ),
    pytest.param(
        dt.datetime(2026, 7, 1, 12, 0, tzinfo=ZoneInfo("Europe/Berlin")),
        dt.datetime(2026, 7, 1, 10, 0, tzinfo=UTC),
        id="summer-time",
    ),
    # 01:30 happens twice in New York on 2026-11-01: fold picks the hour.
    pytest.param(
        dt.datetime(2026, 11, 1, 1, 30, tzinfo=NEW_YORK),
        dt.datetime(2026, 11, 1, 5, 30, tzinfo=UTC),
        id="fold-0",
    ),
    pytest.param(
        dt.datetime(2026, 11, 1, 1, 30, fold=1, tzinfo=NEW_YORK),
        dt.datetime(2026, 11, 1, 6, 30, tzinfo=UTC),
        id="fold-1",
    ),
    pytest.param(
        dt.datetime(2024, 2, 29, 23, 59, 59, 999999),
        dt.datetime(2024, 2, 29, 23, 59, 59, tzinfo=UTC),
        id="fraction-dropped",
    ),
]


@pytest.mark.parametrize("when, expected", SET_CASES)
def test_set_then_now_is_the_same_instant_in_utc(
    rtc: clockdemo.DS3231, when: dt.datetime, expected: dt.datetime
) -> None:
    rtc.set(when)
    now = rtc.now()
    assert type(now) is dt.datetime
    assert now.tzinfo is UTC
    # The chip runs on meanwhile; a few seconds only catch a wrong hour or day.
    assert dt.timedelta(0) <= now - expected <= dt.timedelta(seconds=3), now
    assert not rtc.lost_power


@pytest.mark.parametrize(
    "bad, error",
    [("2026-12-22", TypeError), (dt.date(2026, 12, 22), TypeError), (1766404800, TypeError)],
)
def test_set_takes_only_a_datetime(
    rtc: clockdemo.DS3231, bad: object, error: type[Exception]
) -> None:
    with pytest.raises(error):
        rtc.set(bad)  # type: ignore[arg-type]


def test_out_of_range_raises_and_writes_nothing() -> None:
    # A board of its own with a transcript: only the first set may write.
    code = """
        import datetime as dt, json, os, clockdemo
        UTC = dt.timezone.utc
        bad = [
            dt.datetime(1999, 12, 31, 23, 59, 59),
            dt.datetime(2200, 1, 1, 0, 0, 0, tzinfo=UTC),
            # 2000 on the wall, 1999 in UTC, and the other way round.
            dt.datetime(2000, 1, 1, 3, 0, tzinfo=dt.timezone(dt.timedelta(hours=5))),
            dt.datetime(2199, 12, 31, 23, 30, tzinfo=dt.timezone(dt.timedelta(hours=-1))),
        ]
        refused = []
        with clockdemo.DS3231() as rtc:
            rtc.set(dt.datetime(2150, 6, 15, 8, 0, 0))
            for when in bad:
                try:
                    rtc.set(when)
                except ValueError as e:
                    refused.append(str(e))
            now = rtc.now().isoformat()
        transcript = open(os.environ["EMUBOARD_TRANSCRIPT"]).read().splitlines()
        print(json.dumps({"refused": refused, "now": now, "transcript": transcript}))
    """
    with tempfile.TemporaryDirectory() as work:
        out = run_python(code, board=["--transcript", f"{work}/t"])
    assert len(out["refused"]) == 4, out["refused"]
    assert all("2000-2199" in m for m in out["refused"])
    assert out["now"].startswith("2150-06-15T08:00:0")
    writes = [line for line in out["transcript"] if re.fullmatch(r"W 68 00( [0-9a-f]{2})+", line)]
    # The one time write: seconds .. year, 2150 with the century bit.
    assert writes == ["W 68 00 00 00 08 01 15 86 50"], out["transcript"]
