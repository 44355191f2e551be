"""Opening a capture and asking it questions."""

from __future__ import annotations

import datetime as _dt
import os
from collections import Counter
from dataclasses import dataclass, field, fields as _dc_fields
from typing import (Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Sequence, Tuple, Union)

from ._pml_core import VarnellReaderCore
from .errors import CaptureError, QueryError
from .fields import resolve_fields
from .query import Where, WhereLike, compile_where, parse_where
from .timezones import TzLike, datetime_of_text, resolve_offset

__all__ = ["open", "Capture", "Process", "Module", "TimeRange"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FieldsLike = Union[str, Sequence[str], None]
Event = Dict[str, Any]

# Windows of the filtered stream: small first, so that the first matches of a
# huge capture come back at once, then growing to bound the calls; the largest
# bounds the memory of the index list a window returns.
_FIRST_WINDOW = 1 << 16
_LAST_WINDOW = 1 << 20
_DEFAULT_BATCH = 4096


@dataclass
class Module:
    """A module (executable or library) loaded by a process."""

    base_address: int
    size: int
    path: str
    version: str
    company: str
    description: str
    timestamp: int


@dataclass
class Process:
    """A process of the capture. ``start_time`` and ``end_time`` are texts in
    the capture's time zone (``"0"`` when the capture does not know them);
    ``modules`` is read from the capture the first time it is asked for."""

    process_index: int
    pid: int
    parent_pid: int
    parent_process_index: int
    authentication_id: int
    session: int
    start_time: str
    end_time: str
    virtualized: int
    is_64_bit: bool
    integrity: str
    user: str
    process_name: str
    image_path: str
    command_line: str
    company: str
    version: str
    description: str
    _capture: Optional["Capture"] = field(default=None, repr=False, compare=False)
    _modules: Optional[List[Module]] = field(default=None, repr=False, compare=False)

    @property
    def modules(self) -> List[Module]:
        """The modules the process loaded, in file order."""
        if self._modules is None:
            if self._capture is None:
                return []
            core = self._capture._open_core()
            self._modules = [Module(**m) for m in core.process_modules(self.process_index)]
        return self._modules

    def to_dict(self) -> Dict[str, Any]:
        """The process as a plain dictionary (without modules)."""
        return {f.name: getattr(self, f.name) for f in _dc_fields(self) if not f.name.startswith("_")}


class TimeRange(NamedTuple):
    """The times of the first and the last event, as aware datetimes."""

    first: Optional[_dt.datetime]
    last: Optional[_dt.datetime]


def open(path: PathLike, *, tz: TzLike = "UTC") -> "Capture":
    """Open a capture file.

    ``tz`` is the time zone the capture's methods use when a call gives none
    (see :func:`varnell.timezones.resolve_offset` for the forms). Raises
    ``FileNotFoundError`` (or another ``OSError``) when the file cannot be
    opened, :class:`CaptureError` when it is not a readable capture.
    """
    return Capture(path, tz=tz)


class Capture:
    """An open capture: a context manager, closed by :meth:`close`.

    Every method that shows or reads times takes ``tz``; without it the
    capture's own (from :func:`open`) applies. ``where`` is an expression text
    such as ``'process_name ~ "svchost" and duration > 0.5'`` (see
    :mod:`varnell.query`), a native filter tree of dicts and lists, or None for
    every event. ``fields`` is a list of field names, a comma-separated text,
    ``"all"``, or None for :data:`varnell.DEFAULT_FIELDS`; every event dict
    starts with its ``event_index``.
    """

    def __init__(self, path: PathLike, *, tz: TzLike = "UTC"):
        self.path = os.fsdecode(os.fspath(path))
        # The native message for a missing file would puzzle; ask the OS first.
        if os.path.isdir(self.path):
            raise IsADirectoryError(21, "Is a directory", self.path)
        os.close(os.open(self.path, os.O_RDONLY))
        try:
            self._core: Optional[VarnellReaderCore] = VarnellReaderCore(self.path)
        except RuntimeError as exc:
            raise CaptureError(f"{self.path}: {exc}", self.path) from None
        self._tz = tz
        self._offset_cache: Dict[Any, int] = {}
        self._system: Optional[Dict[str, str]] = None
        self._first_time: Optional[_dt.datetime] = None

    # ---- life cycle -----------------------------------------------------
    def close(self) -> None:
        """Close the file; further questions raise ``ValueError``."""
        if self._core is not None:
            self._core.close()
            self._core = None

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._core is None

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._core is None else f"{self._core.event_count} events"
        return f"<varnell.Capture {self.path!r} {state}>"

    def _open_core(self) -> VarnellReaderCore:
        if self._core is None:
            raise ValueError("the capture is closed")
        return self._core

    # ---- the capture as a whole ------------------------------------------
    @property
    def event_count(self) -> int:
        """The number of events."""
        return self._open_core().event_count

    def __len__(self) -> int:
        return self.event_count

    @property
    def system(self) -> Dict[str, str]:
        """The system details: computer name, operating system, memory, ..."""
        if self._system is None:
            self._system = self._open_core().system_details()
        return dict(self._system)

    def offset(self, tz: TzLike = None) -> int:
        """The offset from UTC in seconds that ``tz`` (or the capture's zone)
        stands for; zones are taken at the time of the first event."""
        tz = self._tz if tz is None else tz
        try:
            return self._offset_cache[tz]
        except (KeyError, TypeError):  # not seen yet, or a tzinfo that cannot be hashed
            off = resolve_offset(tz, self._first_event_time)
        try:
            self._offset_cache[tz] = off
        except TypeError:
            pass
        return off

    def _first_event_time(self) -> Optional[_dt.datetime]:
        if self._first_time is None and self.event_count:
            text = self._open_core().read_events_batch([0], ["timestamp"], 0)[0]["timestamp"]
            self._first_time = datetime_of_text(text, 0)
        return self._first_time

    @property
    def time_range(self) -> TimeRange:
        """The times of the first and the last event in the capture's zone
        (events are stored in time order); ``(None, None)`` without events."""
        n = self.event_count
        if n == 0:
            return TimeRange(None, None)
        off = self.offset()
        first, last = self._open_core().read_events_batch([0, n - 1], ["timestamp"], off)
        return TimeRange(datetime_of_text(first["timestamp"], off),
                         datetime_of_text(last["timestamp"], off))

    @property
    def processes(self) -> List[Process]:
        """Every process, sorted by process index, times in the capture's zone."""
        return self.list_processes()

    def list_processes(self, *, tz: TzLike = None) -> List[Process]:
        """Every process, sorted by process index, times shown in ``tz``."""
        rows = self._open_core().processes(self.offset(tz))
        return [Process(**row, _capture=self) for row in rows]

    # ---- filtering -------------------------------------------------------
    def _filter(self, tree: Any, off: int, where: WhereLike) -> List[int]:
        core = self._open_core()
        try:
            return core.filter_events(tree, off)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise self._query_error(exc, where, off) from None

    def _query_error(self, exc: Exception, where: WhereLike, off: int) -> QueryError:
        # Only regular expressions can fail natively once the Python layer has
        # checked an expression; find the condition to point at.
        if isinstance(where, str):
            where = parse_where(where)
        if isinstance(where, Where):
            for leaf, column in where.regex_leaves(off):
                try:
                    self._open_core().filter_events({"AND": [leaf, ["event_index", "<=", -1]]}, off)
                except (ValueError, RuntimeError) as leaf_exc:
                    return QueryError(str(leaf_exc), column, where.expression)
        return QueryError(str(exc))

    def find(self, where: WhereLike = None, *, tz: TzLike = None) -> List[int]:
        """The indices of the events that match ``where``, in order."""
        off = self.offset(tz)
        return self._filter(compile_where(where, off), off, where)

    def _windows(self, where: WhereLike, off: int) -> Iterator[Tuple[int, List[int]]]:
        """(end of window, matching indices) over windows of the index range, so
        that memory stays bounded however many events match. The filter is
        checked at the call, not at the first window."""
        return self._scan(compile_where(where, off), off, where)

    def _scan(self, tree: Any, off: int, where: WhereLike) -> Iterator[Tuple[int, List[int]]]:
        n = self.event_count
        lo, size = 0, _FIRST_WINDOW
        while lo < n:
            hi = min(n, lo + size)
            if tree is None:
                yield hi, list(range(lo, hi))
            else:
                window = {"AND": [tree, ["event_index", ">=", lo], ["event_index", "<=", hi - 1]]}
                yield hi, self._filter(window, off, where)
            lo, size = hi, min(size * 2, _LAST_WINDOW)

    def count(self, where: WhereLike = None, *, tz: TzLike = None) -> int:
        """How many events match ``where``."""
        off = self.offset(tz)
        if where is None:
            return self.event_count
        return sum(len(window) for _, window in self._windows(where, off))

    def count_by_process(self, where: WhereLike = None, *, tz: TzLike = None) -> "Counter[int]":
        """How many matching events each process has, by process index."""
        off = self.offset(tz)
        counts: Counter[int] = Counter()
        for _, window in self._windows(where, off):
            for start in range(0, len(window), 65536):
                rows = self._open_core().read_events_batch(window[start:start + 65536],
                                                           ["process_index"], off)
                counts.update(row["process_index"] for row in rows)
        return counts

    # ---- reading ---------------------------------------------------------
    def read(self, indices: Iterable[int], fields: FieldsLike = None, *,
             tz: TzLike = None) -> List[Event]:
        """The events at ``indices``, in the order given. Raises ``IndexError``
        for an index outside the capture."""
        names = resolve_fields(fields)
        return self._read(list(indices), names, self.offset(tz))

    def __getitem__(self, index: int) -> Event:
        """The event at ``index`` (negative counts from the end), default fields."""
        n = self.event_count
        if not isinstance(index, int):
            raise TypeError("events are indexed by int")
        if index < 0:
            index += n
        return self.read([index])[0]

    def _read(self, indices: List[int], names: List[str], off: int) -> List[Event]:
        return self._open_core().read_events_batch(indices, names, off)

    def events(self, where: WhereLike = None, fields: FieldsLike = None, *,
               tz: TzLike = None, batch_size: int = _DEFAULT_BATCH,
               limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None) -> Iterator[Event]:
        """The matching events as dicts, read ``batch_size`` at a time: a
        capture of any size streams in bounded memory.

        ``limit`` stops after that many events. ``progress``, when given, is
        called with (events scanned so far, event count) after each batch.
        """
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if limit is not None and limit < 0:
            raise ValueError("limit must not be negative")
        names = resolve_fields(fields)
        off = self.offset(tz)
        windows = self._windows(where, off)
        return self._stream(windows, names, off, batch_size, limit, progress)

    def _stream(self, windows: Iterator[Tuple[int, List[int]]], names: List[str], off: int,
                batch_size: int, limit: Optional[int],
                progress: Optional[Callable[[int, int], None]]) -> Iterator[Event]:
        left = limit
        total = self.event_count
        if left == 0:
            return
        for end, window in windows:
            for start in range(0, len(window), batch_size):
                chunk = window[start:start + batch_size]
                if left is not None:
                    chunk = chunk[:left]
                    left -= len(chunk)
                yield from self._read(chunk, names, off)
                if left == 0:
                    return
                if progress is not None:
                    progress(chunk[-1] + 1, total)
            if progress is not None:
                progress(end, total)

    def export(self, path: PathLike, where: WhereLike = None, fields: FieldsLike = None, *,
               format: Optional[str] = None, tz: TzLike = None, limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None) -> int:
        """Write the matching events to ``path`` as CSV or JSON Lines (``format``
        "csv" or "jsonl"; by default from the extension, ``.gz`` compressed).
        Returns the number of events written."""
        from .export import export_events

        names = resolve_fields(fields)
        rows = self.events(where, names, tz=tz, limit=limit, progress=progress)
        return export_events(path, rows, names, format=format)

    def summary(self, kind: str, where: WhereLike = None, *, field: Optional[str] = None):
        """A triage summary of the matching events as a ``pyarrow.Table``, most
        active first: "processes", "files", "registry", "network", or "count"
        of the values of ``field`` (see :mod:`varnell.summary`)."""
        from .summary import summary

        return summary(self, kind, where, field=field)

    def report(self, path: PathLike, *, rules: Any = None,
               progress: Optional[Callable[[str], None]] = None) -> str:
        """Write the triage report, one self-contained HTML file, to ``path``;
        with ``rules``, their hunt matches too. ``progress`` hears the name of
        each stage as it starts. Returns the path."""
        from .report import write_report

        return write_report(self, path, rules=rules, progress=progress)

    def to_pandas(self, where: WhereLike = None, fields: FieldsLike = None, *,
                  tz: TzLike = None, limit: Optional[int] = None):
        """The matching events as a ``pandas.DataFrame`` indexed by event index.

        ``timestamp`` becomes a time-zone aware ``datetime64[ns]`` column and
        ``duration`` a float of seconds (NaN where the capture shows none).
        Needs pandas: ``pip install varnell[pandas]``.
        """
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_pandas needs pandas: pip install 'varnell[pandas]'") from None
        names = resolve_fields(fields)
        off = self.offset(tz)
        rows = list(self.events(where, names, tz=off, limit=limit))
        frame = pd.DataFrame.from_records(rows, columns=["event_index"] + [
            n for n in names if n != "event_index"])
        frame = frame.set_index("event_index")
        if "timestamp" in frame:
            zone = _dt.timezone(_dt.timedelta(seconds=off))
            frame["timestamp"] = pd.to_datetime(frame["timestamp"], format="%Y-%m-%dT%H:%M:%S.%f",
                                                errors="coerce").dt.tz_localize(zone)
        if "duration" in frame:
            frame["duration"] = pd.to_numeric(frame["duration"], errors="coerce")
        return frame

