"""One capture: open it, read, filter and count its events, and check it.

:class:`Capture` is the reading face of one capture file over the native
reader. Events come as dicts (:meth:`Capture.events`) or as Arrow columns
(:meth:`Capture.arrow_batches`); every reading path leaves damaged events out
and reports them (:mod:`varnell.core.damage`).
"""

from __future__ import annotations

import datetime as _dt
import importlib.util
import itertools
import os
import warnings
from collections import Counter, deque
from dataclasses import dataclass, field, fields as _dc_fields
from typing import (Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional,
                    Sequence, Tuple, Union)

from ..errors import (CaptureError, ClosedCaptureError, DamagedEvent, QueryError, RecoveryWarning,
                      SuspectEvent)
from ..timezones import (TzLike, filetime_of_nanoseconds, filetime_of_reader_text,
                         format_filetime, iso_of_filetime, resolve_offset)
from . import columns as _columns
from .damage import DamageLog, check_errors
from .fields import resolve_fields
from .native import CaptureFailure, VarnellReaderCore
from .query import Check, Where, WhereLike, compile_where, parse_where

__all__ = ["open_capture", "Capture", "Process", "Module", "TimeRange", "Span", "CheckReport",
           "Recovery",
           "process_of_row"]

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
    """A process of the capture, as a row of the processes table: times in
    ISO 8601 with their offset (None when the capture does not know them),
    ``parent_process_index`` None where the capture names the process itself;
    ``modules`` is read from the capture the first time it is asked for."""

    process_index: int
    pid: int
    parent_pid: int
    parent_process_index: Optional[int]
    authentication_id: str
    session: int
    start_time: Optional[str]
    end_time: Optional[str]
    virtualized: Optional[bool]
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
            core = self._capture.native()
            self._modules = [Module(**m) for m in core.process_modules(self.process_index)]
        return self._modules

    def to_dict(self) -> Dict[str, Any]:
        """The process as a plain dictionary (without modules)."""
        return {f.name: getattr(self, f.name) for f in _dc_fields(self) if not f.name.startswith("_")}


def process_of_row(row: Dict[str, Any], tz_offset: int,
                   capture: Optional["Capture"] = None) -> Process:
    """A :class:`Process` of a row of the processes table (times in
    nanoseconds since 1970, or datetimes), its times shown at ``tz_offset``."""
    values = {f.name: row.get(f.name) for f in _dc_fields(Process) if not f.name.startswith("_")}
    for key in ("start_time", "end_time"):
        when = values[key]
        if when is not None and not isinstance(when, int):
            import pyarrow as pa

            when = pa.scalar(when, pa.timestamp("ns", tz="UTC")).cast(pa.int64()).as_py()
        values[key] = None if when is None else iso_of_filetime(filetime_of_nanoseconds(when),
                                                                tz_offset)
    return Process(**values, _capture=capture)


class TimeRange(NamedTuple):
    """The times of the first and the last event, as aware datetimes (to the
    microsecond, as far as ``datetime`` goes; :meth:`Capture.span` is exact)."""

    first: Optional[_dt.datetime]
    last: Optional[_dt.datetime]


class Span(NamedTuple):
    """The FILETIMEs of the first and the last readable event, exactly."""

    first: Optional[int]
    last: Optional[int]

    def iso(self, tz_offset: int) -> Tuple[Optional[str], Optional[str]]:
        """Both as every output shows times."""
        return iso_of_filetime(self.first, tz_offset), iso_of_filetime(self.last, tz_offset)

    def length(self) -> Optional[str]:
        """From the first to the last, exact to the tick: ``1 day, 2:03:04.5000000``."""
        if self.first is None or self.last is None:
            return None
        ticks = self.last - self.first
        whole, rest = divmod(ticks, 10_000_000)
        return f"{_dt.timedelta(seconds=whole)}.{rest:07d}"


@dataclass
class Recovery:
    """What recovery could not bring back: the events the file declares and
    those it holds, and each table that is missing or cut short."""

    path: str
    declared_events: int
    events: int
    tables: Dict[str, str]

    @property
    def lost_events(self) -> int:
        return max(0, self.declared_events - self.events)

    @property
    def lost_tables(self) -> Dict[str, str]:
        return {t: state for t, state in self.tables.items() if state != "ok"}

    def __bool__(self) -> bool:
        return bool(self.lost_events or self.lost_tables)

    def text(self) -> str:
        """One line: ``recovered 314 of the 600 events it declares (286 lost);
        tables truncated: process table, ...``."""
        parts = []
        if self.lost_events:
            parts.append(f"recovered {self.events:,} of the {self.declared_events:,} events it "
                         f"declares ({self.lost_events:,} lost)")
        else:
            parts.append(f"recovered all {self.events:,} events it declares")
        by_state: Dict[str, List[str]] = {}
        for table, state in self.lost_tables.items():
            by_state.setdefault(state, []).append(table)
        parts += [f"tables {state}: {', '.join(tables)}" for state, tables in by_state.items()]
        return "; ".join(parts)


@dataclass
class CheckReport:
    """What :meth:`Capture.check` found. ``declared_events`` is the count the
    file declares, ``events`` the events it has (the records found, for a
    recovered capture), ``readable_events`` those that can be read; ``tables``
    gives each table's state: "ok", "missing", "truncated", "implausible", or
    "empty" for a process table that lists no process while events name one.
    ``closed_cleanly`` holds only for a file whose header says so and whose
    tables are all there: a file cut short after a clean close was not;
    ``lost_events`` are the declared events the file no longer holds.
    ``suspect`` lists the fields of readable events that cannot be true (an
    event once per such field); they are read, and make the capture unhealthy.
    ``time_window`` gives the FILETIMEs of the first and last moment the
    capture's events may plausibly carry, judged from a sample of them."""

    path: str
    declared_events: int
    events: int
    readable_events: int
    damaged: List[DamagedEvent]
    closed_cleanly: bool
    recovered: bool
    tables: Dict[str, str]
    suspect: List[SuspectEvent] = field(default_factory=list)
    time_window: Optional[Span] = None

    @property
    def lost_events(self) -> int:
        return max(0, self.declared_events - self.events)

    @property
    def healthy(self) -> bool:
        return (self.closed_cleanly and not self.recovered and not self.damaged
                and not self.suspect and self.readable_events == self.declared_events
                and all(state == "ok" for state in self.tables.values()))

    @property
    def suspect_events(self) -> int:
        """How many events have a suspect field."""
        return len({s.index for s in self.suspect})

    def to_dict(self) -> Dict[str, Any]:
        return {"path": self.path, "healthy": self.healthy,
                "declared_events": self.declared_events, "events": self.events,
                "readable_events": self.readable_events, "lost_events": self.lost_events,
                "damaged": [d._asdict() for d in self.damaged],
                "suspect_events": self.suspect_events,
                "suspect": [s._asdict() for s in self.suspect],
                "time_window": None if self.time_window is None else
                list(self.time_window.iso(0)),
                "closed_cleanly": self.closed_cleanly, "recovered": self.recovered,
                "tables": dict(self.tables)}


def open_capture(path: PathLike, *, tz: TzLike = "UTC", recover: bool = False,
                 errors: str = "skip") -> "Capture":
    """Open a capture file (see :class:`Capture`)."""
    return Capture(path, tz=tz, recover=recover, errors=errors)


class Capture:
    """An open capture: a context manager, closed by :meth:`close`.

    ``tz`` is the time zone the capture's methods use when a call gives none
    (see :func:`varnell.timezones.resolve_offset` for the forms). With
    ``recover`` a capture that was not closed cleanly, or was cut short, opens
    too: its event records are found by walking them, and the tables that are
    sound are used. ``errors`` is what reading calls do with a damaged event
    when they do not say: "skip" it (it is listed in :attr:`damaged`, with a
    :class:`~varnell.DamagedEventWarning`) or "raise"
    :class:`~varnell.CaptureError`. Raises ``FileNotFoundError`` (or another
    ``OSError``) when the file cannot be opened, :class:`~varnell.CaptureError`
    when it is not a readable capture.

    ``where`` is an expression text such as ``'process_name ~ "svchost" and
    duration > 0.5'`` (see :mod:`varnell.core.query`), a native filter tree
    of dicts and lists, or None for every event. ``fields`` is a list of
    field names, a comma-separated text, ``"all"``, or None for
    :data:`varnell.DEFAULT_FIELDS`; every event dict starts with its
    ``event_index``.
    """

    def __init__(self, path: PathLike, *, tz: TzLike = "UTC", recover: bool = False,
                 errors: str = "skip"):
        self.path = os.fsdecode(os.fspath(path))
        self._errors = check_errors(errors)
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
        self.recover = recover
        self.recovery: Optional[Recovery] = None
        if recover:
            health = self._core.health()
            found = Recovery(self.path, health["declared_events"], self._core.event_count,
                             dict(health["tables"]))
            if found:
                self.recovery = found
                warnings.warn(RecoveryWarning(f"{self.path}: {found.text()}"), stacklevel=3)
        self._tz = tz
        self._offset_cache: Dict[Any, int] = {}
        self._system: Optional[Dict[str, str]] = None
        self._first_filetime: Optional[int] = None
        self._suspect: Optional[List[SuspectEvent]] = None
        # Readers of many captures at once lower the largest window of a
        # filtered stream, to bound the memory each capture holds.
        self.last_window: Optional[int] = None

    # ---- life cycle -----------------------------------------------------
    def close(self) -> None:
        """Close the file; further questions raise :class:`~varnell.ClosedCaptureError`."""
        core, self._core = self._core, None
        if core is not None:
            core.close()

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

    def native(self) -> VarnellReaderCore:
        """The native reader underneath; :class:`~varnell.ClosedCaptureError`
        once the capture is closed (or closing)."""
        core = self._core
        if core is None:
            raise ClosedCaptureError(f"{self.path}: the capture is closed", self.path)
        return core

    def _still_open(self) -> None:
        """After a native answer: the answer of a reader closed meanwhile is the
        empty one of a closed reader, never the capture's."""
        if self._core is None:
            raise ClosedCaptureError(f"{self.path}: the capture was closed while it was read",
                                     self.path)

    # ---- damaged events ----------------------------------------------------
    @property
    def damaged(self) -> List[DamagedEvent]:
        """The damaged events met so far by reading calls (and :meth:`check`),
        in index order; kept after :meth:`close`."""
        return [self._damaged[i] for i in sorted(self._damaged)]

    def damage_log(self, errors: Optional[str] = None) -> DamageLog:
        """The log of one reading call's damaged events, recorded here."""
        return DamageLog(self.path, self._errors if errors is None else errors,
                         lambda event: self._damaged.setdefault(event.index, event))

    @property
    def suspect(self) -> List[SuspectEvent]:
        """The readable events with a field that cannot be true (a time far
        outside the capture's own, sizes that contradict the record, ...), one
        entry per such field, in index order: they are read as they are, and
        every output shows them; found in one pass the first time asked."""
        if self._suspect is None:
            found = [SuspectEvent(*s) for s in self.native().suspect_events(0, self.event_count)]
            self._still_open()
            self._suspect = found
        return list(self._suspect)

    # ---- the capture as a whole ------------------------------------------
    @property
    def event_count(self) -> int:
        """The number of events the capture declares (or, recovered, holds)."""
        n = self.native().event_count
        self._still_open()
        return n

    def __len__(self) -> int:
        return self.event_count

    @property
    def system(self) -> Dict[str, str]:
        """The system details: computer name, operating system, memory, ..."""
        if self._system is None:
            self._system = self.native().system_details()
            self._still_open()
        return dict(self._system)

    @property
    def computer(self) -> str:
        """The computer name the capture records ("" when it has none)."""
        return self.system.get("Computer Name", "")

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
        first = self.span.first
        if first is None:
            return None
        return _dt.datetime.fromisoformat(format_filetime(first, 0)[:26] + "+00:00")

    def _ends(self) -> List[int]:
        """The indices of the first and the last readable event (the same one
        twice when there is one, none without any); damaged events on the way
        are passed over silently."""
        core = self.native()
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
        return [first, first if last is None else last]

    @property
    def span(self) -> Span:
        """The FILETIMEs of the first and the last readable event, exactly
        (events are stored in time order); ``(None, None)`` without any."""
        ends = self._ends()
        if not ends:
            return Span(None, None)
        rows = self._read(ends, ["timestamp"], 0)
        first, last = (filetime_of_reader_text(row["timestamp"]) for row in rows)
        return Span(first, last)

    @property
    def time_range(self) -> TimeRange:
        """The times of the first and the last readable event in the capture's
        zone; ``(None, None)`` without any."""
        off = self.offset()
        zone = _dt.timezone(_dt.timedelta(seconds=off))

        def moment(filetime: Optional[int]) -> Optional[_dt.datetime]:
            if filetime is None:
                return None
            text = format_filetime(filetime, off)
            return _dt.datetime.fromisoformat(text[:26]).replace(tzinfo=zone)

        span = self.span
        return TimeRange(moment(span.first), moment(span.last))

    @property
    def processes(self) -> List[Process]:
        """Every process, sorted by process index, times in the capture's zone."""
        return self.list_processes()

    def list_processes(self, *, tz: TzLike = None) -> List[Process]:
        """Every process, sorted by process index, times shown in ``tz``."""
        off = self.offset(tz)
        rows = _columns.process_rows(self.native().processes(0))
        self._still_open()
        return [process_of_row(row, off, self) for row in rows]

    # ---- filtering -------------------------------------------------------
    def _filter(self, tree: Any, off: int, where: WhereLike, lo: int, hi: int,
                damage: DamageLog) -> List[int]:
        """The matching readable indices of [lo, hi); the damaged events met go
        to ``damage``."""
        core = self.native()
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
        self._still_open()
        damage.met(damaged)
        return matches

    def _query_error(self, exc: Exception, where: WhereLike, off: int) -> QueryError:
        # Only regular expressions can fail natively once the Python layer has
        # checked an expression; find the condition to point at.
        if isinstance(where, str):
            where = parse_where(where)
        if isinstance(where, Where):
            for leaf, column in where.regex_leaves(off):
                try:
                    self.native().filter_events({"AND": [leaf, ["event_index", "<=", -1]]}, off)
                except (ValueError, RuntimeError) as leaf_exc:
                    return QueryError(str(leaf_exc), column, where.expression)
        return QueryError(str(exc))

    def find(self, where: WhereLike = None, *, tz: TzLike = None,
             errors: Optional[str] = None) -> List[int]:
        """The indices of the readable events that match ``where``, in order."""
        damage = self.damage_log(errors)
        off = self.offset(tz)
        tree, check = self._plan(where, off)
        if check is None:
            matches = self._filter(tree, off, where, 0, self.event_count, damage)
        else:
            matches = [i for _, window in self._scan(tree, off, where, damage, check)
                       for i in window]
        damage.finish()
        return matches

    @staticmethod
    def _plan(where: WhereLike, off: int) -> Tuple[Any, Optional[Check]]:
        if isinstance(where, str):
            where = parse_where(where)
        if isinstance(where, Where):
            return where.plan(off)
        return compile_where(where, off), None

    def windows(self, where: WhereLike, off: int, damage: DamageLog
                ) -> Iterator[Tuple[int, Sequence[int]]]:
        """(end of window, matching indices) over windows of the index range, so
        that memory stays bounded however many events match; damaged events met
        go to ``damage``. The filter is checked at the call, not at the first
        window. Without a filter the windows are ranges not yet checked for
        damage: the batch reads leave the damaged events out."""
        if where is None:
            return _columns.all_windows(self.event_count)
        tree, check = self._plan(where, off)
        return self._scan(tree, off, where, damage, check)

    def _scan(self, tree: Any, off: int, where: WhereLike, damage: DamageLog,
              check: Optional[Check] = None) -> Iterator[Tuple[int, List[int]]]:
        # Compiled once for every window, and here, so that a bad filter fails
        # at the call rather than at the first window.
        compiled = None if tree is None else self._compile(tree, off, where)
        return self._scan_windows(compiled, tree, off, where, damage, check)

    def _compile(self, tree: Any, off: int, where: WhereLike) -> Any:
        try:
            return self.native().compile_filter(tree, off)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise self._query_error(exc, where, off) from None

    def _scan_windows(self, compiled: Any, tree: Any, off: int, where: WhereLike,
                      damage: DamageLog, check: Optional[Check]) -> Iterator[Tuple[int, List[int]]]:
        n = self.event_count
        lo, size = 0, _FIRST_WINDOW
        while lo < n:
            hi = min(n, lo + size)

            def within(part: Any, lo: int = lo, hi: int = hi) -> List[int]:
                return self._filter(compiled if part is tree else part, off, where, lo, hi, damage)

            window = within(tree)
            if check is not None:
                # What the native filter cannot test, checked on its matches only.
                window = check.select(window, within, lambda idx, names: self._read(idx, names, off))
            yield hi, window
            lo, size = hi, min(size * 2, self.last_window or _LAST_WINDOW)

    def count(self, where: WhereLike = None, *, tz: TzLike = None,
              errors: Optional[str] = None) -> int:
        """How many readable events match ``where``."""
        damage = self.damage_log(errors)
        off = self.offset(tz)
        if where is None:
            windows = self._scan(None, off, None, damage)
        else:
            windows = self.windows(where, off, damage)
        total = sum(len(window) for _, window in windows)
        damage.finish()
        return total

    def count_by_process(self, where: WhereLike = None, *, tz: TzLike = None,
                         errors: Optional[str] = None) -> "Counter[int]":
        """How many matching readable events each process has, by process index."""
        damage = self.damage_log(errors)
        off = self.offset(tz)
        counts: Counter[int] = Counter()
        windows = self._scan(None, off, None, damage) if where is None else \
            self.windows(where, off, damage)
        for _, window in windows:
            for start in range(0, len(window), 65536):
                rows = self._read(list(window[start:start + 65536]), ["process_index"], off)
                counts.update(row["process_index"] for row in rows)
        damage.finish()
        return counts

    def check(self) -> CheckReport:
        """One pass over the capture: the declared and readable event counts,
        every damaged event, every suspect one (read, but with a field that
        cannot be true), whether it was closed cleanly and the state of its
        tables. The damaged events are added to :attr:`damaged` (no warning)."""
        core = self.native()
        health = core.health()
        n = core.event_count
        damaged = [DamagedEvent(*d) for d in core.damaged_events(0, n)]
        suspect = [SuspectEvent(*s) for s in core.suspect_events(0, n)]
        self._suspect = suspect
        self._still_open()
        for event in damaged:
            self._damaged.setdefault(event.index, event)
        first, last = health["time_window"]
        tables = dict(health["tables"])
        if n and tables.get("process table") == "ok" and not core.processes(0):
            # Every event names a process: a table that lists none lost them all.
            tables["process table"] = "empty"
        whole = all(state == "ok" for state in tables.values())
        return CheckReport(self.path, health["declared_events"], n, n - len(damaged), damaged,
                           bool(health["closed_cleanly"]) and whole, health["recovered"],
                           tables, suspect, Span(first, last))

    # ---- reading ---------------------------------------------------------
    def read(self, indices: Iterable[int], fields: FieldsLike = None, *,
             tz: TzLike = None, errors: Optional[str] = None) -> List[Event]:
        """The events at ``indices``, in the order given; damaged ones are left
        out (see ``errors``). Raises ``IndexError`` for an index outside the
        capture."""
        damage = self.damage_log(errors)
        names = resolve_fields(fields)
        rows = self._read_skipping(list(indices), names, self.offset(tz), damage)
        damage.finish()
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
            rows = self.native().read_events_batch(list(indices), names, off)
        except CaptureFailure as exc:
            raise self._failure(exc) from None
        self._still_open()
        return rows

    def _read_skipping(self, indices: Sequence[int], names: List[str], off: int,
                       damage: DamageLog) -> List[Event]:
        """The readable events among ``indices`` (a list or a range); the
        damaged ones go to ``damage``."""
        try:
            rows, damaged = self.native().read_events(indices, names, off)
        except CaptureFailure as exc:
            raise self._failure(exc) from None
        self._still_open()
        damage.met(damaged)
        return rows

    def _failure(self, exc: CaptureFailure) -> Exception:
        """CaptureError naming the file, whatever the native failure's kind."""
        return CaptureError(f"{self.path}: {exc}", self.path, reason=str(exc))

    def events(self, where: WhereLike = None, fields: FieldsLike = None, *,
               tz: TzLike = None, batch_size: int = _DEFAULT_BATCH,
               limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None,
               errors: Optional[str] = None) -> Iterator[Event]:
        """The matching events as dicts, read ``batch_size`` at a time: a
        capture of any size streams in bounded memory. Values are the native
        reader's own forms (times and durations as its texts).

        ``limit`` stops after that many events. ``progress``, when given, is
        called with (events scanned so far, event count) after each batch.
        Damaged events are skipped and reported once the stream ends, or raise
        :class:`~varnell.CaptureError` where met with ``errors="raise"``.
        """
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if limit is not None and limit < 0:
            raise ValueError("limit must not be negative")
        damage = self.damage_log(errors)
        names = resolve_fields(fields)
        off = self.offset(tz)
        windows = self.windows(where, off, damage)
        batches = damage.reporting(self._batches(windows, names, off, batch_size, limit,
                                                 progress, damage))
        return _Rows.of(batches)

    def _batches(self, windows: Iterator[Tuple[int, Sequence[int]]], names: List[str], off: int,
                 batch_size: int, limit: Optional[int],
                 progress: Optional[Callable[[int, int], None]],
                 damage: DamageLog) -> Iterator[List[Event]]:
        """Rows of the windows' events."""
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
                rows = self._read_skipping(chunk, names, off, damage)
                if left is not None:
                    left -= len(rows)
                yield rows
                if left == 0:
                    return
                if progress is not None:
                    progress(chunk[-1] + 1, total)
            if progress is not None:
                progress(end, total)

    # ---- columns -----------------------------------------------------------
    def schema(self, fields: FieldsLike = "all") -> Any:
        """The ``pyarrow.Schema`` of :meth:`arrow_batches` for ``fields``."""
        return _columns.schema_of(self.native(), _columns.columns_for(fields), self.system,
                                  self.path)

    def arrow_batches(self, where: WhereLike = None, fields: FieldsLike = None, *,
                      tz: TzLike = None, batch_size: int = _columns.DEFAULT_BATCH,
                      limit: Optional[int] = None, errors: Optional[str] = None,
                      progress: Optional[Callable[[int, int], None]] = None):
        """The matching events as a ``pyarrow.RecordBatchReader`` of typed
        columns, at most ``batch_size`` rows a batch: it streams, so memory is
        bounded by the batch, whatever the capture's size.

        ``fields`` as everywhere else; ``operation_code`` and ``result_code``
        come beside ``operation`` and ``result`` and may be asked for alone.
        ``tz`` is the zone of the times in ``where`` and inside details; the
        ``timestamp`` column is UTC, exact to the tick. A damaged event is left
        out and recorded (``errors="skip"``) or raises
        :class:`~varnell.CaptureError` (``errors="raise"``). The schema is in
        the README.
        """
        return self.column_batches(where, _columns.columns_for(fields), tz=tz,
                                   batch_size=batch_size, limit=limit, errors=errors,
                                   progress=progress)

    def column_batches(self, where: WhereLike, columns: Sequence[str], *, tz: TzLike = None,
                       batch_size: int = _columns.DEFAULT_BATCH, limit: Optional[int] = None,
                       errors: Optional[str] = None,
                       progress: Optional[Callable[[int, int], None]] = None,
                       coded_texts: bool = False):
        """:meth:`arrow_batches` of exactly ``columns`` (names of the event
        columns, in the order wanted); ``coded_texts`` as
        :func:`~varnell.core.columns.event_batches` takes it."""
        import pyarrow as pa

        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if limit is not None and limit < 0:
            raise ValueError("limit must not be negative")
        damage = self.damage_log(errors)
        off = self.offset(tz)
        columns = list(columns)
        windows = self.windows(where, off, damage)
        schema = _columns.schema_of(self.native(), columns, self.system, self.path, coded_texts)
        batches = _columns.event_batches(self._reading, windows, columns, schema, off, batch_size,
                                         limit, damage, progress, self.event_count,
                                         self._still_open, coded_texts)
        return pa.RecordBatchReader.from_batches(schema, self._failures(damage.reporting(batches)))

    def _failures(self, items: Iterator[Any]) -> Iterator[Any]:
        """``items``, a native failure met on the way raised as CaptureError
        naming the file."""
        try:
            yield from items
        except CaptureFailure as exc:
            raise self._failure(exc) from None

    def _reading(self) -> VarnellReaderCore:
        """The reader for the next batch of a stream: a close on another thread
        between batches ends the stream with an error, never early."""
        self._still_open()
        return self.native()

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

    def to_pandas(self, where: WhereLike = None, fields: FieldsLike = None, *,
                  tz: TzLike = None, limit: Optional[int] = None, errors: Optional[str] = None):
        """The matching events as a ``pandas.DataFrame`` indexed by event index
        (also its first column), made from :meth:`to_arrow`.

        ``timestamp`` becomes a time-zone aware ``datetime64[ns]`` column in
        ``tz`` and ``duration`` a float of seconds (NaN where the capture shows
        none); the repeating texts are categoricals and ``detail`` is its JSON
        text. Needs pandas: ``pip install varnell[pandas]``.
        """
        # Checked before reading anything; pyarrow imports it itself.
        if importlib.util.find_spec("pandas") is None:
            raise ImportError("to_pandas needs pandas: pip install 'varnell[pandas]'")
        # The codes only where asked for: the frame keeps the fields given.
        columns = _columns.shown_columns(fields)
        table = self.column_batches(where, columns, tz=tz, batch_size=1 << 18, limit=limit,
                                    errors=errors).read_all()
        frame = table.to_pandas()
        frame.index = frame["event_index"].rename(None)
        if "timestamp" in frame:
            zone = _dt.timezone(_dt.timedelta(seconds=self.offset(tz)))
            frame["timestamp"] = frame["timestamp"].dt.tz_convert(zone)
        if "duration" in frame:
            frame["duration"] = frame["duration"].dt.total_seconds()
        return frame

    def to_polars(self, where: WhereLike = None, fields: FieldsLike = None, *,
                  tz: TzLike = None, limit: Optional[int] = None, errors: Optional[str] = None):
        """The matching events as a ``polars.DataFrame``. Needs polars."""
        try:
            import polars as pl
        except ImportError:
            raise ImportError("to_polars needs polars: pip install polars") from None
        return pl.from_arrow(self.to_arrow(where, fields, tz=tz, limit=limit, errors=errors))

    def processes_table(self):
        """The processes as a ``pyarrow.Table``, one row per process (the
        processes schema: times as UTC timestamps)."""
        table = _columns.process_table(self.native())
        self._still_open()
        return table

    def modules_table(self):
        """The modules of every process as a ``pyarrow.Table``, with each one's
        ``process_index``."""
        table = _columns.module_table(self.native())
        self._still_open()
        return table
