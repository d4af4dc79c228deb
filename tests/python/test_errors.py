"""Failures as exceptions: their classes, errno, device and what they say."""

import ctypes
import datetime as dt
import errno

import pytest

import clockdemo
from clockdemo import _library
from conftest import BUS, open_descriptors, run_python

DEVICE = f"/dev/i2c-{BUS}"

# Opens the chip and does ACTION on a board of its own; reports what was
# raised, and whether a descriptor was left open.
PROBE = """
    import datetime, json, os, clockdemo
    def descriptors():
        # Not the layer's waits' eventfd and timerfd: its first wait opens them for good.
        waits = ("anon_inode:[eventfd]", "anon_inode:[timerfd]")
        found = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}") not in waits:
                    found.add(fd)
            except FileNotFoundError:  # the listing's own descriptor
                pass
        return found
    before = descriptors()
    result = {}
    try:
        with clockdemo.DS3231(force=FORCE) as rtc:
            result["done"] = str(rtc.ACTION)
    except OSError as e:
        result = {"class": type(e).__name__, "errno": e.errno, "filename": e.filename,
                  "address": e.address, "message": str(e), "written": e.written,
                  "bases": sorted(b.__name__ for b in (PermissionError, FileNotFoundError,
                                                       TimeoutError) if isinstance(e, b))}
    result["leaked"] = sorted(descriptors() - before)
    print(json.dumps(result))
"""


def probe(board: list[str], force: bool = False, action: str = "now()") -> dict[str, object]:
    """What ACTION raised on a board with the launcher options `board`."""
    code = PROBE.replace("FORCE", str(force)).replace("ACTION", action)
    out: dict[str, object] = run_python(code, board=board)
    return out


def fault(
    board: list[str],
    cls: str,
    errnum: int,
    address: int | None,
    bases: list[str],
    words: list[str],
    action: str = "now()",
    written: bool = False,
) -> object:
    """A failure case: the board's options, the class, errno, address, built-in
    bases, words and `written` of the exception that `action` must raise."""
    return pytest.param(board, cls, errnum, address, bases, words, action, written, id=cls)


# The unbind command is the chip library's advice, as ds3231ctl gives it.
WORDS_EBUSY = [
    "/dev/i2c-0 address 0x68: Device or resource busy",
    "A kernel driver holds the address",
    "echo 0-0068 | sudo tee /sys/bus/i2c/devices/0-0068/driver/unbind",
    "force=True",
]
FAULTS = [
    fault(
        ["--fault", "open-eacces"],
        "BusPermissionError",
        errno.EACCES,
        None,
        ["PermissionError"],
        ["i2c group"],
    ),
    fault(
        ["--fault", "open-enoent"],
        "BusNotFoundError",
        errno.ENOENT,
        None,
        ["FileNotFoundError"],
        ["modprobe i2c-dev"],
    ),
    fault(["--kernel-driver"], "AddressBusyError", errno.EBUSY, 0x68, [], WORDS_EBUSY),
    fault(
        ["--no-chip"],
        "NoAnswerError",
        errno.ENXIO,
        0x68,
        [],
        ["/dev/i2c-0 address 0x68: No such device or address", "No chip answers at 0x68",
         "i2cdetect -y 0"],
    ),
    fault(
        ["--conv-ms", "1000"],
        "ChipTimeoutError",
        errno.ETIMEDOUT,
        0x68,
        ["TimeoutError"],
        ["stayed busy"],
        "convert_temperature()",
        True,  # CONV was set: a conversion was started
    ),
    fault(["--fault", "xfer-eio"], "DeviceError", errno.EIO, 0x68, [], ["Input/output error"]),
]


@pytest.mark.parametrize("board, cls, errnum, address, bases, words, action, written", FAULTS)
def test_a_failure_is_its_oserror(
    board: list[str],
    cls: str,
    errnum: int,
    address: int | None,
    bases: list[str],
    words: list[str],
    action: str,
    written: bool,
) -> None:
    out = probe(board, action=action)
    assert out["class"] == cls
    assert out["errno"] == errnum
    assert out["filename"] == "/dev/i2c-0"
    assert out["address"] == address
    assert out["bases"] == bases
    for w in words:
        assert w in str(out["message"])
    assert out["written"] is written
    assert out["leaked"] == []


@pytest.mark.parametrize(
    "board, action, errnum, written",
    [
        # The time is written, reading the status to clear lost power fails.
        (["--fault", "xfer-eio", "--fault-skip", "1"], "set(datetime.datetime(2030, 1, 1))",
         errno.EIO, True),
        # The aging offset is written, the conversion after it never ends.
        (["--conv-ms", "1000"], "__setattr__('aging', 5)", errno.ETIMEDOUT, True),
        (["--no-chip"], "set(datetime.datetime(2030, 1, 1))", errno.ENXIO, False),
        (["--no-chip"], "__setattr__('aging', 5)", errno.ENXIO, False),
    ],
)
def test_a_failure_after_a_write_says_it_wrote(
    board: list[str], action: str, errnum: int, written: bool
) -> None:
    out = probe(board, action=action)
    assert out["errno"] == errnum, out
    assert out["written"] is written
    assert ("The value was written to the chip" in str(out["message"])) is written


def test_the_written_value_is_there_after_the_follow_up_failed() -> None:
    # The aging write lands although its conversion times out: a second
    # handle on the same board reads it back.
    out = run_python(
        """
        import json, clockdemo
        with clockdemo.DS3231() as rtc:
            try:
                rtc.aging = -7
                raised = None
            except clockdemo.ChipTimeoutError as e:
                raised = e.written
            print(json.dumps({"raised": raised, "aging": rtc.aging}))
        """,
        board=["--conv-ms", "1000"],
    )
    assert out == {"raised": True, "aging": -7}


def test_advice_names_the_bus_address_and_driver_given() -> None:
    from clockdemo.errors import failure_advice

    text = failure_advice(errno.EBUSY, "/dev/i2c-3", 0x57, "rtc-ds1307")
    assert "The kernel driver rtc-ds1307 holds the address" in text
    assert "echo 3-0057 | sudo tee /sys/bus/i2c/devices/3-0057/driver/unbind" in text
    unknown = failure_advice(errno.EIO, "/dev/other")
    assert "i2cdetect -l lists the buses" in unknown
    assert " N" not in unknown


def test_force_takes_an_address_a_kernel_driver_holds() -> None:
    out = probe(["--kernel-driver"], force=True)
    assert "done" in out, out
    assert out["leaked"] == []


def test_no_answer_at_an_address(rtc: clockdemo.DS3231) -> None:
    with clockdemo.DS3231(BUS, address=0x50) as other:
        with pytest.raises(clockdemo.NoAnswerError) as caught:
            other.now()
    e = caught.value
    assert isinstance(e, OSError) and isinstance(e, clockdemo.DeviceError)
    assert (e.errno, e.filename, e.device, e.address) == (errno.ENXIO, DEVICE, DEVICE, 0x50)
    assert "No chip answers at 0x50" in str(e)
    # The other handle on the same bus is not disturbed.
    assert rtc.now().year >= 2000


def test_registers_that_hold_no_time(rtc: clockdemo.DS3231) -> None:
    # Month 13 written behind the package's back, with the library's raw write.
    month_13 = (ctypes.c_uint8 * 1)(0x13)
    assert _library.ds3231.ds3231_write_registers(ctypes.byref(rtc._chip), 0x05, month_13, 1) == 0
    with pytest.raises(clockdemo.InvalidDataError) as caught:
        rtc.now()
    assert caught.value.errno == errno.EBADMSG
    rtc.set(dt.datetime(2030, 1, 1))
    assert rtc.now().month == 1


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"bus": 0, "device": DEVICE}, TypeError),
        ({"device": 0}, TypeError),
        ({"bus": -1}, ValueError),
        ({"address": 0x80}, ValueError),
        ({"address": 0}, ValueError),
        ({"address": True}, TypeError),
    ],
)
def test_bad_arguments_open_nothing(kwargs: dict[str, object], error: type[Exception]) -> None:
    before = open_descriptors()
    with pytest.raises(error):
        clockdemo.DS3231(**kwargs)  # type: ignore[arg-type]
    assert open_descriptors() == before
