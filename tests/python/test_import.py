"""Importing without the shared libraries: an ImportError that names the one missing."""

import os
import re

import pytest

from conftest import clean_environment, run_python

PROBE = """
    import json
    try:
        import clockdemo
        print(json.dumps(None))
    except ImportError as e:
        print(json.dumps([e.name, str(e)]))
"""


def loaded_from(soname: str) -> str:
    """The folder this process loaded soname from (maps name the real file)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if re.search(rf"/{re.escape(soname)}(\.[0-9.]+)?$", line.rstrip()):
                return os.path.dirname(line.split()[-1])
    raise AssertionError(f"{soname} is not loaded")


def system_has(soname: str) -> bool:
    env = clean_environment()
    env.pop("LD_LIBRARY_PATH", None)
    code = f"""
        import ctypes
        try:
            ctypes.CDLL({soname!r})
            print("true")
        except OSError:
            print("false")
    """
    return bool(run_python(code, env=env))


@pytest.mark.parametrize(
    "soname, found", [("libdevlayer.so.1", []), ("libds3231.so.1", ["libdevlayer.so.1"])]
)
def test_the_missing_library_is_named(soname: str, found: list[str]) -> None:
    if system_has(soname):
        pytest.skip(f"the system's loader finds an installed {soname}")
    dirs = [loaded_from(name) for name in found]
    if loaded_from(soname) in dirs:
        pytest.skip(f"{soname} is in the same folder as {found}")
    env = clean_environment()
    env["LD_LIBRARY_PATH"] = ":".join(dirs)
    name, message = run_python(PROBE, env=env)
    assert name == soname
    assert f"the shared library {soname} (Debian package libclockdemo1)" in message
