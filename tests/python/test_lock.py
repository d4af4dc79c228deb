"""The chip's lock from Python: held for a `with` block, kept from another
process, its holder named, and the same lock as the C library's."""

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from clockdemo import lock

DEVICE = "/dev/i2c-1"


def _holder_process(lock_dir: Path, seconds: float) -> subprocess.Popen[str]:
    """A child that takes the lock, says so on stdout, and holds it."""
    code = textwrap.dedent(
        f"""
        import sys, time
        from clockdemo.lock import chip_lock
        with chip_lock({DEVICE!r}, lock_dir={str(lock_dir)!r}, wait=0, command="drift"):
            print("held", flush=True)
            time.sleep({seconds})
        """
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None and child.stdout.readline() == "held\n"
    return child


def test_a_held_lock_keeps_others_out_and_names_its_holder(tmp_path: Path) -> None:
    child = _holder_process(tmp_path, 30)
    try:
        with pytest.raises(lock.ChipBusyError) as busy:
            with lock.chip_lock(DEVICE, lock_dir=str(tmp_path), wait=0.2):
                pytest.fail("the lock was taken while another held it")
        assert busy.value.holder is not None
        assert (busy.value.holder.pid, busy.value.holder.command) == (child.pid, "drift")
        assert f"in use by drift (pid {child.pid}" in str(busy.value)
        assert isinstance(busy.value, BlockingIOError)
        # The lock of another chip is another file.
        with lock.chip_lock("/dev/i2c-2", lock_dir=str(tmp_path), wait=0):
            pass
    finally:
        child.kill()
        child.wait()
    # Killed, the holder leaves it free.
    assert lock.holder(DEVICE, lock_dir=str(tmp_path)) is None
    with lock.chip_lock(DEVICE, lock_dir=str(tmp_path), wait=0, command="set"):
        h = lock.holder(DEVICE, lock_dir=str(tmp_path))
        assert h is not None and (h.pid, h.command) == (os.getpid(), "set")
    assert lock.holder(DEVICE, lock_dir=str(tmp_path)) is None


def test_a_wait_outlasts_a_holder_that_lets_go(tmp_path: Path) -> None:
    child = _holder_process(tmp_path, 0.3)
    start = time.monotonic()
    with lock.chip_lock(DEVICE, lock_dir=str(tmp_path), wait=30):
        assert time.monotonic() - start < 30
    assert child.wait() == 0


def test_the_file_is_the_c_librarys_and_flocks(tmp_path: Path) -> None:
    path = lock.lock_path(DEVICE, 0x68, str(tmp_path))
    assert path == str(tmp_path / "ds3231-i2c-1-0x68.lock")
    assert lock.lock_path(DEVICE) == "/run/lock/ds3231-i2c-1-0x68.lock"
    # flock(1) on the same file, as a shell script would take it.
    held = subprocess.Popen(
        ["flock", path, "sh", "-c", "echo held; sleep 30"], stdout=subprocess.PIPE, text=True
    )
    try:
        assert held.stdout is not None and held.stdout.readline() == "held\n"
        with pytest.raises(lock.ChipBusyError):
            with lock.chip_lock(DEVICE, lock_dir=str(tmp_path), wait=0):
                pass
    finally:
        held.kill()
        held.wait()


@pytest.mark.parametrize("address", [-1, 0x80])
def test_a_bad_address_is_refused(tmp_path: Path, address: int) -> None:
    with pytest.raises(ValueError):
        with lock.chip_lock(DEVICE, address, lock_dir=str(tmp_path)):
            pass


def test_a_missing_folder_is_an_os_error(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        with lock.chip_lock(DEVICE, lock_dir=str(tmp_path / "missing"), wait=0):
            pass
