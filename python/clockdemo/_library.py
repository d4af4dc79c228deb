"""Loads libdevlayer.so.1 and libds3231.so.1 for the package.

The library folder that `cmake --install` recorded next to the package comes
first; without one, or when a library is not there, the system's loader
looks for it by its soname (ld.so.cache, LD_LIBRARY_PATH, the default
folders). libdevlayer is loaded first: libds3231 needs it, and the loader
then finds it already loaded under its soname.
"""

import ctypes
import os

from . import _location

DEB_PACKAGE = "libclockdemo1"


def _load(soname: str) -> ctypes.CDLL:
    candidates = []
    if _location.LIBDIR is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        beside = os.path.normpath(os.path.join(here, _location.LIBDIR, soname))
        if os.path.exists(beside):
            candidates.append(beside)
    candidates.append(soname)
    errors = []
    for name in candidates:
        try:
            return ctypes.CDLL(name, use_errno=True)
        except OSError as e:
            errors.append(str(e))
    raise ImportError(
        f"clockdemo needs the shared library {soname} (Debian package "
        f"{DEB_PACKAGE}), which was not found: {'; '.join(errors)}",
        name=soname,
    )


devlayer = _load("libdevlayer.so.1")
ds3231 = _load("libds3231.so.1")
