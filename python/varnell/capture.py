"""Opening a capture and asking it questions."""

from __future__ import annotations

import contextlib
import contextvars
import datetime as _dt
import importlib.util
import itertools
import os
import warnings
from collections import Counter, deque
from dataclasses import dataclass, field, fields as _dc_fields
from typing import (Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Sequence, Tuple, Union)

from ._pml_core import CaptureFailure, VarnellReaderCore
from .errors import CaptureError, DamagedEvent, DamagedEventWarning, QueryError
from .fields import resolve_fields
from .query import Check, Where, WhereLike, compile_where, parse_where
from .timezones import TzLike, datetime_of_text, resolve_offset

__all__ = ["open", "Capture", "Process", "Module", "TimeRange", "CheckReport"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FieldsLike = Union[str, Sequence[str], None]
Event = Dict[str, Any]

# Windows of the filtered stream: small first, so that the first matches of a
# huge capture come back at once, then growing to bound the calls; the largest
# bounds the memory of the index list a window returns.
_FIRST_WINDOW = 1 << 16
_LAST_WINDOW = 1 << 20
# Rows read at once by events(): enough that the native reader renders on a
# second core while this one builds the dicts (from 16,384 events) and that
# what each batch makes anew (its shared texts) costs little: measured, 1 << 17
# reads a million events some 8 % faster than 1 << 16, and 1 << 18 no faster.
# About 80 MB of dicts of the default fields.
_DEFAULT_BATCH = 1 << 17

# What a reading call does with a damaged event: leave it out (and report it)
# or stop with CaptureError.
_ERRORS = ("skip", "raise")


def _without(indices: List[int], damaged: List[Tuple[int, int, str]]) -> List[int]:
    """``indices`` less the damaged events' (as the native reader lists them)."""
    if not damaged:
        return indices
    bad = {d[0] for d in damaged}
    return [i for i in indices if i not in bad]


class _Rows(itertools.chain):
    """The rows of a stream of batches, flattened without a Python frame per
    row; ``close()`` ends the stream early, as a generator's would."""

    __slots__ = ("_batches",)

    @classmethod
    def of(cls, batches: Any) -> "_Rows":
        rows = cls.from_iterable(batches)
        rows._batches = batches
        return rows

    def close(self) -> None:
        self._batches.close()
        deque(self, maxlen=0)  # the rest of the batch under way


class _Session:
    """Defaults of every capture opened inside :func:`_session`, and the
    captures opened there (the command line's --recover and --strict)."""

    def __init__(self, recover: bool, errors: str):
        self.recover = recover
        self.errors = errors
        self.opened: List["Capture"] = []


_SESSION: "contextvars.ContextVar[Optional[_Session]]" = contextvars.ContextVar(
    "varnell_session", default=None)


@contextlib.contextmanager
def _session(*, recover: bool = False, errors: str = "skip") -> Iterator[_Session]:
    token = _SESSION.set(_Session(recover, _check_errors(errors)))
    try:
        yield _SESSION.get()
    finally:
        _SESSION.reset(token)


def _check_errors(errors: str) -> str:
    if errors not in _ERRORS:
        raise ValueError(f"errors must be 'skip' or 'raise', not {errors!r}")
    return errors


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


@dataclass
class CheckReport:
    """What :meth:`Capture.check` found. ``declared_events`` is the count the
    file declares, ``events`` the events it has (the records found, for a
    recovered capture), ``readable_events`` those that can be read; ``tables``
    gives each table's state: "ok", "missing", "truncated" or "implausible"."""

    path: str
    declared_events: int
    events: int
    readable_events: int
    damaged: List[DamagedEvent]
    closed_cleanly: bool
    recovered: bool
    tables: Dict[str, str]

    @property
    def healthy(self) -> bool:
        return (self.closed_cleanly and not self.recovered and not self.damaged
                and self.readable_events == self.declared_events
                and all(state == "ok" for state in self.tables.values()))

    def to_dict(self) -> Dict[str, Any]:
        return {"path": self.path, "healthy": self.healthy,
                "declared_events": self.declared_events, "events": self.events,
                "readable_events": self.readable_events,
                "damaged": [d._asdict() for d in self.damaged],
                "closed_cleanly": self.closed_cleanly, "recovered": self.recovered,
                "tables": dict(self.tables)}


def open(path: PathLike, *, tz: TzLike = "UTC", recover: bool = False,
         errors: str = "skip") -> "Capture":
    """Open a capture file.

    ``tz`` is the time zone the capture's methods use when a call gives none
    (see :func:`varnell.timezones.resolve_offset` for the forms). With
    ``recover`` a capture that was not closed cleanly, or was cut short, opens
    too: its event records are found by walking them, and the tables that are
    sound are used. ``errors`` is what reading calls do with a damaged event
    when they do not say: "skip" it (it is listed in :attr:`Capture.damaged`,
    with a :class:`DamagedEventWarning`) or "raise" :class:`CaptureError`.
    Raises ``FileNotFoundError`` (or another ``OSError``) when the file cannot
    be opened, :class:`CaptureError` when it is not a readable capture.
    """
    return Capture(path, tz=tz, recover=recover, errors=errors)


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

    def __init__(self, path: PathLike, *, tz: TzLike = "UTC", recover: Optional[bool] = None,
                 errors: Optional[str] = None):
        self.path = os.fsdecode(os.fspath(path))
        session = _SESSION.get()
        if recover is None:
            recover = session.recover if session else False
        self._errors = _check_errors(errors if errors is not None else
                                     session.errors if session else "skip")
        self._damaged: Dict[int, DamagedEvent] = {}
        # The native message for a missing file would puzzle; ask the OS first.
        if os.path.isdir(self.path):
            raise IsADirectoryError(21, "Is a directory", self.path)
        os.close(os.open(self.path, os.O_RDONLY))
        try:
            self._core: Optional[VarnellReaderCore] = VarnellReaderCore(self.path, recover=recover)
        except RuntimeError as exc:   # CaptureFailure: what the file is, by its kind
            reason = str(exc)
            if not recover and getattr(exc, "kind", None) == "recoverable":
                raise CaptureError(f"{self.path}: {reason} (open it with recover=True to read "
                                   "the events it holds)", self.path, recoverable=True,
                                   reason=reason) from None
            raise CaptureError(f"{self.path}: {reason}", self.path, reason=reason) from None
        if session:
            session.opened.append(self)
        self._tz = tz
        self._offset_cache: Dict[Any, int] = {}
        self._system: Optional[Dict[str, str]] = None
        self._first_time: Optional[_dt.datetime] = None
        # Readers of many captures at once lower the largest window of a
        # filtered stream, to bound the memory each capture holds.
        self._last_window: Optional[int] = None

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

    # ---- damaged events ----------------------------------------------------
    @property
    def damaged(self) -> List[DamagedEvent]:
        """The damaged events met so far by reading calls (and :meth:`check`),
        in index order; kept after :meth:`close`."""
        return [self._damaged[i] for i in sorted(self._damaged)]

    def _errors_of(self, errors: Optional[str]) -> str:
        return self._errors if errors is None else _check_errors(errors)

    def _record_damaged(self, entries: Iterable[Tuple[int, int, str]], errors: str = "skip") -> None:
        """Report the damaged events one call found, as (index, offset, reason):
        with errors "raise", CaptureError naming the first; otherwise they are
        recorded in :attr:`damaged` with one DamagedEventWarning."""
        found = [DamagedEvent(*entry) for entry in entries]
        if not found:
            return
        for event in found:
            self._damaged.setdefault(event.index, event)
        first = found[0]
        if _check_errors(errors) == "raise":
            raise CaptureError(f"{self.path}: event {first.index} (offset {first.offset}) is "
                               f"damaged: {first.reason}", self.path, damaged=first)
        count = len({event.index for event in found})
        warnings.warn(DamagedEventWarning(
            f"{self.path}: skipped {count:,} damaged event{'s' if count != 1 else ''}; the "
            f"first is event {first.index} (offset {first.offset}): {first.reason}"), stacklevel=3)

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
        if self._first_time is None:
            ends = self._ends(["timestamp"], 0)
            if ends:
                self._first_time = datetime_of_text(ends[0]["timestamp"], 0)
        return self._first_time

    def _ends(self, names: List[str], off: int) -> List[Event]:
        """The first and the last readable event (the same one twice when there
        is one, none without any); damaged events on the way are passed over
        silently."""
        core = self._open_core()
        n = core.event_count

        def readable(indices: Sequence[int]) -> Optional[int]:
            bad = {d[0] for d in core.damaged_among(list(indices))}
            return next((i for i in indices if i not in bad), None)

        first = last = None
        for lo in range(0, n, 256):
            first = readable(range(lo, min(n, lo + 256)))
            if first is not None:
                break
        if first is None:
            return []
        for hi in range(n, first, -256):
            last = readable(range(hi - 1, max(first, hi - 256) - 1, -1))
            if last is not None:
                break
        return self._read([first, first if last is None else last], names, off)

    @property
    def time_range(self) -> TimeRange:
        """The times of the first and the last readable event in the capture's
        zone (events are stored in time order); ``(None, None)`` without any."""
        off = self.offset()
        ends = self._ends(["timestamp"], off)
        if not ends:
            return TimeRange(None, None)
        return TimeRange(datetime_of_text(ends[0]["timestamp"], off),
                         datetime_of_text(ends[-1]["timestamp"], off))

    @property
    def processes(self) -> List[Process]:
        """Every process, sorted by process index, times in the capture's zone."""
        return self.list_processes()

    def list_processes(self, *, tz: TzLike = None) -> List[Process]:
        """Every process, sorted by process index, times shown in ``tz``."""
        rows = self._open_core().processes(self.offset(tz))
        return [Process(**row, _capture=self) for row in rows]

    # ---- filtering -------------------------------------------------------
    def _filter(self, tree: Any, off: int, where: WhereLike, lo: int, hi: int,
                errors: str, found: List[Tuple[int, int, str]]) -> List[int]:
        """The matching readable indices of [lo, hi); the damaged events met go
        to ``found``, or raise at once with errors "raise"."""
        core = self._open_core()
        try:
            if tree is None:
                # Every readable event: the damage check alone, and the indices
                # made here, cost less than a scan that lists them.
                damaged = core.damaged_events(lo, hi)
                matches = _without(list(range(lo, hi)), damaged)
            else:
                matches, damaged = core.scan(tree, off, lo, hi)
        except CaptureFailure as exc:   # records that overlap, met by the scan
            raise CaptureError(f"{self.path}: {exc}", self.path, reason=str(exc)) from None
        except (ValueError, TypeError, RuntimeError) as exc:
            raise self._query_error(exc, where, off) from None
        if damaged:
            if errors == "raise":
                self._record_damaged(damaged, errors)
            found.extend(damaged)
        return matches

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

    def find(self, where: WhereLike = None, *, tz: TzLike = None,
             errors: Optional[str] = None) -> List[int]:
        """The indices of the readable events that match ``where``, in order."""
        errors = self._errors_of(errors)
        off = self.offset(tz)
        found: List[Tuple[int, int, str]] = []
        tree, check = self._plan(where, off)
        if check is None:
            matches = self._filter(tree, off, where, 0, self.event_count, errors, found)
        else:
            matches = [i for _, window in self._scan(tree, off, where, errors, found, check)
                       for i in window]
        self._record_damaged(found, errors)
        return matches

    @staticmethod
    def _plan(where: WhereLike, off: int) -> Tuple[Any, Optional[Check]]:
        if isinstance(where, str):
            where = parse_where(where)
        if isinstance(where, Where):
            return where.plan(off)
        return compile_where(where, off), None

    def _windows(self, where: WhereLike, off: int, errors: str,
                 found: List[Tuple[int, int, str]]) -> Iterator[Tuple[int, List[int]]]:
        """(end of window, matching indices) over windows of the index range, so
        that memory stays bounded however many events match. The filter is
        checked at the call, not at the first window."""
        tree, check = self._plan(where, off)
        return self._scan(tree, off, where, errors, found, check)

    def _scan(self, tree: Any, off: int, where: WhereLike, errors: str,
              found: List[Tuple[int, int, str]],
              check: Optional[Check] = None) -> Iterator[Tuple[int, List[int]]]:
        # Compiled once for every window, and here, so that a bad filter fails
        # at the call rather than at the first window.
        compiled = None if tree is None else self._compile(tree, off, where)
        return self._scan_windows(compiled, tree, off, where, errors, found, check)

    def _compile(self, tree: Any, off: int, where: WhereLike) -> Any:
        try:
            return self._open_core().compile_filter(tree, off)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise self._query_error(exc, where, off) from None

    def _scan_windows(self, compiled: Any, tree: Any, off: int, where: WhereLike, errors: str,
                      found: List[Tuple[int, int, str]],
                      check: Optional[Check]) -> Iterator[Tuple[int, List[int]]]:
        n = self.event_count
        lo, size = 0, _FIRST_WINDOW
        while lo < n:
            hi = min(n, lo + size)

            def within(part: Any, lo: int = lo, hi: int = hi) -> List[int]:
                return self._filter(compiled if part is tree else part, off, where, lo, hi, errors, found)

            window = within(tree)
            if check is not None:
                # What the native filter cannot test, checked on its matches only.
                window = check.select(window, within, lambda idx, names: self._read(idx, names, off))
            yield hi, window
            lo, size = hi, min(size * 2, self._last_window or _LAST_WINDOW)

    def count(self, where: WhereLike = None, *, tz: TzLike = None,
              errors: Optional[str] = None) -> int:
        """How many readable events match ``where``."""
        errors = self._errors_of(errors)
        off = self.offset(tz)
        found: List[Tuple[int, int, str]] = []
        total = sum(len(window) for _, window in self._windows(where, off, errors, found))
        self._record_damaged(found, errors)
        return total

    def count_by_process(self, where: WhereLike = None, *, tz: TzLike = None,
                         errors: Optional[str] = None) -> "Counter[int]":
        """How many matching readable events each process has, by process index."""
        errors = self._errors_of(errors)
        off = self.offset(tz)
        counts: Counter[int] = Counter()
        found: List[Tuple[int, int, str]] = []
        for _, window in self._windows(where, off, errors, found):
            for start in range(0, len(window), 65536):
                rows = self._read(window[start:start + 65536], ["process_index"], off)
                counts.update(row["process_index"] for row in rows)
        self._record_damaged(found, errors)
        return counts

    def check(self) -> CheckReport:
        """One pass over the capture: the declared and readable event counts,
        every damaged event, whether it was closed cleanly and the state of its
        tables. The damaged events are added to :attr:`damaged` (no warning)."""
        core = self._open_core()
        health = core.health()
        n = core.event_count
        damaged = [DamagedEvent(*d) for d in core.damaged_events(0, n)]
        for event in damaged:
            self._damaged.setdefault(event.index, event)
        return CheckReport(self.path, health["declared_events"], n, n - len(damaged), damaged,
                           health["closed_cleanly"], health["recovered"], health["tables"])

    # ---- reading ---------------------------------------------------------
    def read(self, indices: Iterable[int], fields: FieldsLike = None, *,
             tz: TzLike = None, errors: Optional[str] = None) -> List[Event]:
        """The events at ``indices``, in the order given; damaged ones are left
        out (see ``errors``). Raises ``IndexError`` for an index outside the
        capture."""
        errors = self._errors_of(errors)
        names = resolve_fields(fields)
        found: List[Tuple[int, int, str]] = []
        rows = self._read_skipping(list(indices), names, self.offset(tz), errors, found)
        if found:
            self._record_damaged(found, errors)
        return rows

    def __getitem__(self, index: int) -> Event:
        """The event at ``index`` (negative counts from the end), default
        fields; CaptureError when it is damaged."""
        n = self.event_count
        if not isinstance(index, int):
            raise TypeError("events are indexed by int")
        if index < 0:
            index += n
        return self.read([index], errors="raise")[0]

    def _read(self, indices: List[int], names: List[str], off: int) -> List[Event]:
        """Events known to be readable: the batch read underneath every path."""
        try:
            return self._open_core().read_events_batch(indices, names, off)
        except CaptureFailure as exc:
            raise self._failure(exc) from None

    def _read_skipping(self, indices: Sequence[int], names: List[str], off: int, errors: str,
                       found: List[Tuple[int, int, str]]) -> List[Event]:
        """The readable events among ``indices`` (a list or a range); the
        damaged ones go to ``found``, or raise at once with errors "raise"."""
        try:
            rows, damaged = self._open_core().read_events(indices, names, off)
        except CaptureFailure as exc:
            raise self._failure(exc) from None
        if damaged:
            if errors == "raise":
                self._record_damaged(damaged, errors)
            found.extend(damaged)
        return rows

    def _failure(self, exc: CaptureFailure) -> Exception:
        """CaptureError for records that overlap; the native failure otherwise."""
        if exc.kind != "overlapping records":
            return exc
        return CaptureError(f"{self.path}: {exc}", self.path, reason=str(exc))

    def events(self, where: WhereLike = None, fields: FieldsLike = None, *,
               tz: TzLike = None, batch_size: int = _DEFAULT_BATCH,
               limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None,
               errors: Optional[str] = None) -> Iterator[Event]:
        """The matching events as dicts, read ``batch_size`` at a time: a
        capture of any size streams in bounded memory.

        ``limit`` stops after that many events. ``progress``, when given, is
        called with (events scanned so far, event count) after each batch.
        Damaged events are skipped and reported once the stream ends, or raise
        :class:`CaptureError` where met with ``errors="raise"``.
        """
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if limit is not None and limit < 0:
            raise ValueError("limit must not be negative")
        errors = self._errors_of(errors)
        names = resolve_fields(fields)
        off = self.offset(tz)
        found: List[Tuple[int, int, str]] = []
        tree, check = self._plan(where, off)
        if tree is None and check is None:
            # Every event: ranges of one batch, whose damaged events the batch
            # read itself leaves out and reports.
            n = self.event_count
            windows = ((min(n, lo + batch_size), range(lo, min(n, lo + batch_size)))
                       for lo in range(0, n, batch_size))
        else:
            windows = self._scan(tree, off, where, errors, found, check)
        return self._stream(windows, names, off, batch_size, limit, progress, errors, found)

    def _stream(self, windows: Iterator[Tuple[int, Sequence[int]]], names: List[str], off: int,
                batch_size: int, limit: Optional[int],
                progress: Optional[Callable[[int, int], None]], errors: str,
                found: List[Tuple[int, int, str]]) -> Iterator[Event]:
        batches = self._reporting(self._batches(windows, names, off, batch_size, limit, progress,
                                                errors, found), errors, found)
        return _Rows.of(batches)

    def _reporting(self, items: Iterator[Any], errors: str,
                   found: List[Tuple[int, int, str]]) -> Iterator[Any]:
        """``items``, then the damaged events met on the way (in ``found``)
        reported once, when the stream ends."""
        try:
            yield from items
        except GeneratorExit:
            # Left unfinished: what was met is still recorded, without a warning.
            for entry in found:
                self._damaged.setdefault(entry[0], DamagedEvent(*entry))
            raise
        self._record_damaged(found, errors)

    def _batches(self, windows: Iterator[Tuple[int, Sequence[int]]], names: List[str], off: int,
                 batch_size: int, limit: Optional[int],
                 progress: Optional[Callable[[int, int], None]], errors: str,
                 found: List[Tuple[int, int, str]]) -> Iterator[List[Event]]:
        """Rows of the windows' events. A window of every event is a range not
        yet checked for damage: the batch reads leave the damaged events out."""
        left = limit
        total = self.event_count
        if left == 0:
            return
        for end, window in windows:
            for start in range(0, len(window), batch_size):
                stop = start + (batch_size if left is None else min(batch_size, left))
                # A window of one batch is read as it is: every copy of an index
                # list touches each of its numbers.
                chunk = window if start == 0 and stop >= len(window) else window[start:stop]
                rows = self._read_skipping(chunk, names, off, errors, found)
                if left is not None:
                    left -= len(rows)
                yield rows
                if left == 0:
                    return
                if progress is not None:
                    progress(chunk[-1] + 1, total)
            if progress is not None:
                progress(end, total)

    def export(self, path: PathLike, where: WhereLike = None, fields: FieldsLike = None, *,
               format: Optional[str] = None, tz: TzLike = None, limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None, overwrite: bool = False,
               time_format: str = "iso", errors: Optional[str] = None) -> int:
        """Write the matching events to ``path`` as CSV, JSON Lines or Parquet
        (``format`` "csv", "jsonl" or "parquet"; by default from the extension,
        ``.gz`` compressed; Parquet with zstd, typed, streamed a row group at a
        time). Returns the number of events written.

        Times in CSV and JSON Lines are ISO 8601 with their offset and
        durations numbers of seconds; ``time_format="text"`` keeps the texts
        :meth:`events` gives. An existing file is replaced only with
        ``overwrite=True``; ``"-"`` is standard output (see
        :func:`varnell.export.export_events`). Damaged events are skipped (see
        ``errors``)."""
        from .export import export_events, format_for, timeline

        if format_for(os.fsdecode(os.fspath(path)), format)[0] == "parquet":
            batches = self.arrow_batches(where, fields, tz=tz, limit=limit, progress=progress,
                                         errors=errors)
            return export_events(path, batches, [], format="parquet", overwrite=overwrite)
        names = resolve_fields(fields)
        off = self.offset(tz)
        rows = self.events(where, names, tz=off, limit=limit, progress=progress, errors=errors)
        return export_events(path, timeline(rows, off, time_format), names, format=format,
                             overwrite=overwrite)

    def summary(self, kind: str, where: WhereLike = None, *, field: Optional[str] = None):
        """A triage summary of the matching events as a ``pyarrow.Table``, most
        active first: "processes", "files", "registry", "network", or "count"
        of the values of ``field`` (see :mod:`varnell.summary`)."""
        from .summary import summary

        return summary(self, kind, where, field=field)

    def report(self, path: PathLike, *, rules: Any = None, overwrite: bool = False,
               progress: Optional[Callable[[str], None]] = None) -> str:
        """Write the triage report, one self-contained HTML file, to ``path``;
        with ``rules``, their hunt matches too. An existing file is replaced
        only with ``overwrite``. ``progress`` hears the name of each stage as it
        starts. Returns the path."""
        from .report import write_report

        return write_report(self, path, rules=rules, overwrite=overwrite, progress=progress)

    def to_pandas(self, where: WhereLike = None, fields: FieldsLike = None, *,
                  tz: TzLike = None, limit: Optional[int] = None, errors: Optional[str] = None):
        """The matching events as a ``pandas.DataFrame`` indexed by event index,
        made from :meth:`to_arrow`.

        ``timestamp`` becomes a time-zone aware ``datetime64[ns]`` column in
        ``tz`` and ``duration`` a float of seconds (NaN where the capture shows
        none); the repeating texts are categoricals and ``detail`` is its JSON
        text. Needs pandas: ``pip install varnell[pandas]``.
        """
        # Checked before reading anything; pyarrow imports it itself.
        if importlib.util.find_spec("pandas") is None:
            raise ImportError("to_pandas needs pandas: pip install 'varnell[pandas]'")
        from .arrow import CODES, columns_for, event_reader

        # The codes only where asked for: the frame keeps the fields given.
        asked = fields.split(",") if isinstance(fields, str) else fields or []
        keep = {str(f).strip().lower() for f in asked}
        columns = [c for c in columns_for(fields)
                   if c not in CODES.values() or c in keep or "all" in keep]
        table = event_reader(self, where, columns, tz=tz, limit=limit,
                             errors=self._errors_of(errors)).read_all()
        frame = table.to_pandas().set_index("event_index")
        if "timestamp" in frame:
            zone = _dt.timezone(_dt.timedelta(seconds=self.offset(tz)))
            frame["timestamp"] = frame["timestamp"].dt.tz_convert(zone)
        if "duration" in frame:
            frame["duration"] = frame["duration"].dt.total_seconds()
        return frame

    # ---- columns -----------------------------------------------------------
    def arrow_batches(self, where: WhereLike = None, fields: FieldsLike = None, *,
                      tz: TzLike = None, batch_size: int = 1 << 16, limit: Optional[int] = None,
                      errors: Optional[str] = None,
                      progress: Optional[Callable[[int, int], None]] = None):
        """The matching events as a ``pyarrow.RecordBatchReader`` of typed
        columns, at most ``batch_size`` rows a batch: it streams, so memory is
        bounded by the batch, whatever the capture's size.

        ``fields`` as everywhere else; ``operation_code`` and ``result_code``
        come beside ``operation`` and ``result`` and may be asked for alone.
        ``tz`` is the zone of the times in ``where`` and inside details; the
        ``timestamp`` column is UTC, exact to the tick. A damaged event is left
        out and recorded (``errors="skip"``) or raises :class:`CaptureError`
        (``errors="raise"``). The schema is in the README.
        """
        from .arrow import columns_for, event_reader

        return event_reader(self, where, columns_for(fields), tz=tz, batch_size=batch_size,
                            limit=limit, errors=self._errors_of(errors), progress=progress)

    def to_arrow(self, where: WhereLike = None, fields: FieldsLike = None, *,
                 tz: TzLike = None, limit: Optional[int] = None, errors: Optional[str] = None):
        """The matching events as a ``pyarrow.Table`` (see :meth:`arrow_batches`)."""
        # The table holds every row anyway: larger batches mean fewer chunks.
        return self.arrow_batches(where, fields, tz=tz, batch_size=1 << 18, limit=limit,
                                  errors=errors).read_all()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """Every event, every column, as an Arrow C stream: ``pyarrow.table(cap)``,
        ``polars.from_arrow(cap)`` and DuckDB take the capture directly."""
        return self.arrow_batches(fields="all").__arrow_c_stream__(requested_schema)

    def to_polars(self, where: WhereLike = None, fields: FieldsLike = None, *,
                  tz: TzLike = None, limit: Optional[int] = None, errors: Optional[str] = None):
        """The matching events as a ``polars.DataFrame``. Needs polars."""
        try:
            import polars as pl
        except ImportError:
            raise ImportError("to_polars needs polars: pip install polars") from None
        return pl.from_arrow(self.to_arrow(where, fields, tz=tz, limit=limit, errors=errors))

    def processes_table(self, *, tz: TzLike = None):
        """The processes as a ``pyarrow.Table``, one row per process, times in ``tz``."""
        from .arrow import process_table

        return process_table(self, tz)

    def modules_table(self):
        """The modules of every process as a ``pyarrow.Table``, with each one's
        ``process_index``."""
        from .arrow import module_table

        return module_table(self)
