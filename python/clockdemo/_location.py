"""Where the project's shared libraries are, relative to this package.

A checkout (and `pip install .`) leaves LIBDIR as None: the libraries are
then found through the system's loader. `cmake --install` replaces this file
with one naming the installed library folder, relative to this package's
folder, so that an install under any prefix finds its own libraries.
"""

LIBDIR: str | None = None
