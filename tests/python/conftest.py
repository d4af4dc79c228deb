"""Test support for the Python package, run on the emulated board:

    emuboard -- python3 -m pytest tests/python

The tests in this process share its emulated chip (one per process). Cases
that need a board of their own (a fault, a fresh chip, another temperature)
run a snippet in a child process through the launcher named by
CLOCKDEMO_EMUBOARD.
"""

import json
import os
import subprocess
import sys
import textwrap
from collections.abc import Iterator
from typing import Any

import pytest

import clockdemo

BUS = int(os.environ.get("EMUBOARD_BUS", "0"))


def pytest_configure(config: pytest.Config) -> None:
    if "libemuboard" not in os.environ.get("LD_PRELOAD", ""):
        pytest.exit(
            "run the tests on the emulated board: emuboard -- python3 -m pytest tests/python", 2
        )


@pytest.fixture
def rtc() -> Iterator[clockdemo.DS3231]:
    with clockdemo.DS3231(BUS) as chip:
        yield chip


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def clean_environment() -> dict[str, str]:
    """This process's environment without the board's settings."""
    return {
        k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("EMUBOARD_")
    }


def run_python(
    code: str,
    *,
    board: list[str] | None = None,
    env: dict[str, str] | None = None,
    args: list[str] | None = None,
) -> Any:
    """Runs `code` in a new interpreter (on a board of its own started with
    the launcher options `board`, or on none when board is None) and returns
    the JSON it printed last, or raises with its output."""
    cmd = [sys.executable, "-c", textwrap.dedent(code), *(args or [])]
    if board is not None:
        launcher = os.environ.get("CLOCKDEMO_EMUBOARD")
        if not launcher:
            pytest.fail("CLOCKDEMO_EMUBOARD must name the emuboard launcher")
        cmd = [launcher, *board, "--", *cmd]
    done = subprocess.run(
        cmd,
        env=env if env is not None else clean_environment(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    if done.returncode != 0:
        raise AssertionError(f"{cmd} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])
