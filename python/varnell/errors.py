"""The exceptions of the varnell API."""

from __future__ import annotations

from typing import NamedTuple, Optional

__all__ = ["VarnellError", "CaptureError", "ClosedCaptureError", "QueryError", "FieldError",
           "TimezoneError", "DamagedEvent", "SuspectEvent", "DamagedEventWarning", "RecoveryWarning",
           "SQLError"]


class VarnellError(Exception):
    """Base class of every error the varnell API raises on its own."""


class CaptureError(VarnellError, RuntimeError):
    """The file cannot be read as a capture (corrupt, truncated, not a capture).

    A subclass of :class:`RuntimeError`, which is what the native reader raises,
    so code written against it keeps working.

    ``recoverable`` is true when opening with ``recover=True`` (``--recover``)
    would read the events the file holds; ``reason`` is the message without
    the path and that advice. ``damaged`` is the :class:`DamagedEvent` that
    stopped a reading call made with ``errors="raise"``.
    """

    def __init__(self, message: str, path: Optional[str] = None, *,
                 recoverable: bool = False, reason: Optional[str] = None,
                 damaged: Optional["DamagedEvent"] = None):
        super().__init__(message)
        self.path = path
        self.recoverable = recoverable
        self.reason = message if reason is None else reason
        self.damaged = damaged


class ClosedCaptureError(VarnellError, ValueError):
    """A question to a capture that is closed, or was closed while it was read
    (a reading call never passes off what it read before the close as all of
    it). A subclass of :class:`ValueError`."""

    def __init__(self, message: str, path: Optional[str] = None):
        super().__init__(message)
        self.path = path


class DamagedEvent(NamedTuple):
    """An event that cannot be read: its ``index``, the ``offset`` of its record
    in the file, and the ``reason``."""

    index: int
    offset: int
    reason: str


class SuspectEvent(NamedTuple):
    """A readable event with a field that cannot be true: its ``index``, the
    ``offset`` of its record, the ``field`` ("timestamp", "sizes", "process"
    or "path") and the ``detail``, raw values included. The event is read
    as it is; a time no output can hold is null, its ticks are in the detail."""

    index: int
    offset: int
    field: str
    detail: str


class DamagedEventWarning(UserWarning):
    """Damaged events were skipped by a reading call; they are listed in
    :attr:`varnell.Capture.damaged`. One warning per call.
    """


class RecoveryWarning(UserWarning):
    """A capture opened with recovery holds less than its file declares: events
    the file no longer has, tables missing or cut short. Issued once, when the
    capture is opened; :attr:`varnell.Capture.recovery` says the same."""


class QueryError(VarnellError, ValueError):
    """A ``where`` filter that cannot be used: bad syntax, an unknown field, an
    operator the field does not take, a value of the wrong kind or a regular
    expression that does not compile.

    ``position`` is the 1-based column in ``expression`` where the problem
    starts, when the filter was an expression text and the place is known.
    """

    def __init__(self, message: str, position: Optional[int] = None,
                 expression: Optional[str] = None):
        self.message = message
        self.position = position
        self.expression = expression
        super().__init__(message if position is None else f"{message} (column {position})")

    def pointer(self) -> str:
        """The expression with a caret under the faulty column (two lines), or ""."""
        if self.expression is None or self.position is None:
            return ""
        return f"{self.expression}\n{' ' * (self.position - 1)}^"


class FieldError(VarnellError, ValueError):
    """An unknown field name in a list of fields to read."""


class TimezoneError(VarnellError, ValueError):
    """A time zone that cannot be understood."""


class SQLError(VarnellError, ValueError):
    """An SQL query that DuckDB refuses or cannot run: its message, one line."""
