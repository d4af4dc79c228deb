"""The base of the package's objects that own a descriptor of the libraries."""

import weakref
from collections.abc import Callable
from types import TracebackType
from typing import Any, Self


class Handle:
    """Owns one library structure whose `fd` is -1 once closed, and closes it
    at close(), at the end of a with block, or when the object is collected."""

    _handle: Any
    _finalizer: weakref.finalize

    def _own(self, handle: Any, close: Callable[[Any], None]) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, close, handle)

    def __enter__(self) -> Self:
        self._check_open()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return bool(self._handle.fd < 0)

    def close(self) -> None:
        """Closes the descriptor; a second close does nothing."""
        self._finalizer()

    def _closed_message(self) -> str:
        return "closed"

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError(self._closed_message())
