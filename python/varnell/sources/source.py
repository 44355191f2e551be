"""One object for "these captures or this case, read this way": what every
command and analysis reads.

A :class:`Source` takes targets (capture files, directories of them, case
directories, in any mix) and the reading options every command shares
(recovery, strictness, a ``where`` expression, time bounds, a time zone), and
yields the matching events as Arrow batches with their ``computer`` and
``capture``, in time order across captures, with the damage met on the way.
Over capture files the native filter answers the expression; over a case
the same expression, turned into SQL, selects the stored events.
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Any, Callable, Iterable, Iterator, List, Optional, Sequence,
                    Tuple, Union)

from .. import stores
from ..core.capture import Capture
from ..core.columns import columns_for
from ..core.query import Where, parse_where
from ..core.where_sql import where_sql
from ..errors import DamagedEvent, VarnellError
from ..timezones import (TzLike, filetime_of_nanoseconds, filetime_of_text, resolve_offset)
from .case import Case, partition_value
from .merge import merge_batches
from .targets import resolve_targets, unique_names

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["Source", "Member", "open_source", "reading"]

#: Rows a capture of a merge reads at once: a merge holds one batch per capture.
_MERGE_BATCH = 1 << 14
_BATCH = 1 << 16


@dataclass
class Member:
    """One capture a source reads: from a capture file (``capture`` open) or
    from a case (``case`` and its ``partition``)."""

    name: str
    computer: str
    path: str
    capture: Optional[Capture] = None
    case: Optional[Case] = None
    partition: Optional[Tuple[str, str]] = None
    record: dict = field(default_factory=dict)   # its row of the case's captures table

    @property
    def kind(self) -> str:
        return "capture" if self.capture is not None else "case"

    @property
    def label(self) -> str:
        """How messages name it: a capture file by its path, a case's capture
        by its name in the case."""
        return self.path if self.capture is not None else f"{self.case.path}:{self.name}"

    @property
    def event_count(self) -> int:
        if self.capture is not None:
            return self.capture.event_count
        return int(self.record.get("readable_events") or 0)


def _bound(text: Optional[str], offset: int, name: str) -> Optional[str]:
    """A --from/--to time, checked now so that a mistake names the option."""
    if text is None:
        return None
    try:
        filetime_of_text(text, offset)
    except ValueError as exc:
        raise VarnellError(f"{name}: {exc}") from None
    return text


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Source:
    """Targets and how to read them. A context manager: captures it opened
    are closed at its end.

    ``targets`` are paths: capture files, directories (their ``.pml`` files;
    with ``recursive`` those below too), case directories; or open
    :class:`~varnell.core.capture.Capture` objects. ``recover`` opens
    captures that were not closed cleanly or were cut short; ``errors`` is
    "skip" (damaged events left out and reported) or "raise" (the first one
    stops the read). ``where`` is an expression of the ``where`` language,
    ``start`` and ``end`` bound the times (both included, read in ``tz``
    unless they carry an offset), and ``tz`` is the zone of the times read
    and shown.
    """

    def __init__(self, targets: Union[Any, Sequence[Any]], *, recursive: bool = False,
                 recover: bool = False, errors: str = "skip", where: Optional[str] = None,
                 start: Optional[str] = None, end: Optional[str] = None, tz: TzLike = "UTC"):
        items = [targets] if isinstance(targets, (str, bytes, os.PathLike, Capture)) else list(targets)
        if not items:
            raise VarnellError("no captures given")
        self.tz = tz
        self.recover = recover
        self.errors = errors
        self._where_text = where
        if where is not None and not isinstance(where, (str, Where)):
            raise VarnellError("a source's where is an expression text")
        self._where: Optional[Where] = parse_where(where) if isinstance(where, str) else where
        self.members: List[Member] = []
        self._owned: List[Capture] = []
        try:
            self._open(items, recursive)
            self.offset = self._resolve_offset()
            self.start = _bound(start, self.offset, "--from")
            self.end = _bound(end, self.offset, "--to")
            self.condition = self._condition()
            if self.condition is not None:
                self._check_condition()
        except BaseException:
            self.close()
            raise

    # ---- opening ------------------------------------------------------------------
    def _open(self, items: List[Any], recursive: bool) -> None:
        """The members of the targets, in order: the captures of paths opened
        here (the source closes them), a case's captures in the case's order,
        and the captures handed over open (their owner closes them)."""
        paths = [i for i in items if not isinstance(i, Capture)]
        given = [i for i in items if isinstance(i, Capture)]
        members: List[Member] = []
        for target in resolve_targets(paths, recursive) if paths else []:
            if target.kind == "case":
                members += self._case_members(target.path)
            else:
                if stores.is_uri(target.path):
                    from .remote import open_capture

                    cap = open_capture(target.path, tz=self.tz, recover=self.recover,
                                       errors=self.errors)
                else:
                    cap = Capture(target.path, tz=self.tz, recover=self.recover,
                                  errors=self.errors)
                self._owned.append(cap)
                members.append(self._file_member(cap))
        members += [self._file_member(cap) for cap in given]
        for member, name in zip(members, unique_names([m.name for m in members])):
            member.name = name
        self.members = members

    @staticmethod
    def _file_member(cap: Capture) -> Member:
        return Member(partition_value(os.path.basename(cap.path), "capture"),
                      partition_value(cap.computer, "unknown"), cap.path, capture=cap)

    @staticmethod
    def _case_members(path: str) -> List[Member]:
        case = Case(path)
        if not case.partitions():
            raise VarnellError(f"{path}: the case holds no captures yet")
        return [Member(row["capture"], row["computer"], row.get("file") or "", case=case,
                       partition=(row["computer"], row["capture"]), record=row)
                for row in case.captures]

    def _resolve_offset(self) -> int:
        first = self.members[0]
        if first.capture is not None:
            return first.capture.offset(self.tz)
        import datetime as _dt

        when = first.record.get("first_event")
        moment = when if isinstance(when, _dt.datetime) else None
        return resolve_offset(self.tz, moment)

    def _condition(self) -> Optional[Where]:
        """The expression the events must match: ``where`` and the bounds."""
        where = self._where
        for bound, op in ((self.start, ">="), (self.end, "<=")):
            if bound is not None:
                extra = parse_where(f"timestamp {op} {_quoted(bound)}")
                where = extra if where is None else where.both(extra)
        return None if where is None or where.root is None else where

    def _check_condition(self) -> None:
        # Planned and translated once, so that a mistake is one error before
        # any event is read, with the column of the user's own expression.
        self.condition.bound(computer="", capture="").plan(self.offset)
        for case in self.cases:
            where_sql(self.condition.bound(computer="", capture=""), self.offset,
                      case.stored_columns())

    def bound(self, condition: Optional[Where], member: Member) -> Optional[Where]:
        """``condition`` for the events of one capture: its conditions on
        ``computer`` and ``capture`` decided."""
        if condition is None:
            return None
        return condition.bound(computer=member.computer, capture=member.name)

    def close(self) -> None:
        for cap in self._owned:
            cap.close()
        self._owned = []

    def __enter__(self) -> "Source":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- what it holds --------------------------------------------------------------
    @property
    def where(self) -> Optional[str]:
        """The ``where`` expression as given."""
        return self._where.expression if self._where is not None else None

    @property
    def captures(self) -> List[Capture]:
        """The open captures of the capture files among the targets."""
        return [m.capture for m in self.members if m.capture is not None]

    def file_members(self) -> List[Member]:
        """The members read from capture files."""
        return [m for m in self.members if m.capture is not None]

    @property
    def cases(self) -> List[Case]:
        seen: List[Case] = []
        for m in self.members:
            if m.case is not None and all(m.case is not c for c in seen):
                seen.append(m.case)
        return seen

    @property
    def single(self) -> bool:
        """One capture file alone: outputs then leave out the capture column."""
        return len(self.members) == 1 and self.members[0].capture is not None

    @property
    def event_count(self) -> int:
        return sum(m.event_count for m in self.members)

    def damage(self) -> List[Tuple[Member, List[DamagedEvent]]]:
        """The damaged events met so far, per capture file."""
        return [(m, m.capture.damaged) for m in self.members
                if m.capture is not None and m.capture.damaged]

    def lost_at_ingest(self) -> List[Tuple[Member, int]]:
        """Case captures whose damaged events were left out when they were ingested."""
        return [(m, int(m.record.get("damaged_events") or 0)) for m in self.members
                if m.case is not None and m.record.get("damaged_events")]

    # ---- events ---------------------------------------------------------------------
    def schema(self, fields: Any = "all", columns: Optional[Sequence[str]] = None,
               coded_texts: bool = False) -> "pa.Schema":
        """The schema of :meth:`events`: the event columns of ``fields`` (or
        exactly ``columns``), then ``computer`` and ``capture``."""
        from ..core.schema import events_schema

        chosen = list(columns) if columns is not None else columns_for(fields)
        return events_schema(chosen + ["computer", "capture"], coded_texts)

    def events(self, fields: Any = "all", *, ordered: bool = True, limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None,
               batch_size: int = _BATCH, members: Optional[Sequence[Member]] = None,
               also: Optional[str] = None,
               columns: Optional[Sequence[str]] = None,
               coded_texts: bool = False) -> "pa.RecordBatchReader":
        """The matching events' columns as a ``pyarrow.RecordBatchReader``,
        in time order across captures (``ordered``; else capture after
        capture), at most ``limit`` in all, of ``members`` only when given,
        matching the expression ``also`` too when given. ``columns`` names
        the event columns exactly, where ``fields`` adds the codes beside
        operation and result. ``progress`` hears (events looked at, events in
        all). ``coded_texts`` gives the texts that repeat (paths, details) as
        dictionaries of the same texts."""
        import pyarrow as pa

        if limit is not None and limit < 0:
            raise ValueError("limit must not be negative")
        columns = list(columns) if columns is not None else columns_for(fields)
        schema = self.schema(columns=columns, coded_texts=coded_texts)
        chosen = self.members if members is None else list(members)
        merging = ordered and len(chosen) > 1
        size = _MERGE_BATCH if merging else batch_size
        totals = [m.event_count for m in chosen]
        done = [0] * len(chosen)

        def reporter(i: int) -> Optional[Callable[[int, int], None]]:
            if progress is None:
                return None

            def report(scanned: int, _: int) -> None:
                done[i] = scanned
                progress(sum(done), sum(totals))
            return report

        condition = self.condition
        if also is not None:
            extra = parse_where(also)
            condition = extra if condition is None else condition.both(extra)
        # A merge orders by time: it reads the times, shown or not.
        read = columns if not merging or "timestamp" in columns else columns + ["timestamp"]
        read_schema = schema if read is columns else self.schema(columns=read, coded_texts=coded_texts)
        streams = [self._member_batches(m, read, read_schema, size, limit, reporter(i), merging,
                                        condition, coded_texts)
                   for i, m in enumerate(chosen)]
        if merging:
            batches: Iterable[Any] = merge_batches(streams, read_schema)
            if read is not columns:
                batches = (b.select(schema.names) for b in batches)
        else:
            batches = (b for s in streams for b in s)
        return pa.RecordBatchReader.from_batches(schema, _limited(batches, limit))

    def _member_batches(self, member: Member, columns: List[str], schema: "pa.Schema",
                        size: int, limit: Optional[int], progress: Any,
                        merging: bool, condition: Optional[Where],
                        coded_texts: bool = False) -> Iterator["pa.RecordBatch"]:
        import pyarrow as pa

        n = 0
        where = self.bound(condition, member)
        if member.capture is not None:
            cap = member.capture
            if merging:
                cap.last_window = 1 << 16
            reader = cap.column_batches(where, columns, tz=self.offset, batch_size=size,
                                        limit=limit, progress=progress, coded_texts=coded_texts)
        else:
            stored = member.case.stored_columns()
            missing = [c for c in columns if c not in stored]
            if missing:
                from ..core.where_sql import OLD_CASE

                raise VarnellError(OLD_CASE.format(column=missing[0], field=missing[0]))
            sql = where_sql(where, self.offset, stored)
            reader = member.case.event_batches(*member.partition, columns, sql, size)
        computer = pa.scalar(member.computer, pa.string())
        name = pa.scalar(member.name, pa.string())
        # The two constant columns made once at the largest batch's length and
        # sliced (no copy) for each batch.
        constant: List[Any] = []
        for batch in reader:
            rows = batch.num_rows
            if not rows:
                continue
            if not constant or len(constant[0]) < rows:
                constant = [pa.repeat(computer, rows), pa.repeat(name, rows)]
            arrays = [batch.column(c) for c in columns]
            arrays += [constant[0].slice(0, rows), constant[1].slice(0, rows)]
            out = pa.RecordBatch.from_arrays(arrays, names=schema.names)
            if out.schema != schema:
                out = out.cast(schema)
            n += rows
            yield out
        if member.capture is None and progress is not None:
            progress(member.event_count, member.event_count)

    def count(self) -> List[Tuple[Member, int]]:
        """How many events of each capture match."""
        out = []
        for m in self.members:
            where = self.bound(self.condition, m)
            if m.capture is not None:
                out.append((m, m.capture.count(where, tz=self.offset)))
            else:
                condition = where_sql(where, self.offset, m.case.stored_columns())
                out.append((m, m.case.count(*m.partition, condition)))
        return out

    # ---- the small tables --------------------------------------------------------------
    def processes(self) -> "pa.Table":
        """The processes of every capture, with ``computer`` and ``capture``."""
        return self._small("processes")

    def modules(self) -> "pa.Table":
        """The modules of every capture, with ``computer`` and ``capture``."""
        return self._small("modules")

    def _small(self, table: str) -> "pa.Table":
        import pyarrow as pa

        from ..core.schema import modules_schema, processes_schema

        schema = processes_schema() if table == "processes" else modules_schema()
        schema = schema.append(pa.field("computer", pa.string())).append(pa.field("capture", pa.string()))
        parts = []
        for m in self.members:
            if m.capture is not None:
                part = m.capture.processes_table() if table == "processes" else m.capture.modules_table()
            else:
                part = m.case.table(table, *m.partition)
                part = _conformed(part, schema)
            n = part.num_rows
            part = part.append_column("computer", pa.array([m.computer] * n, pa.string()))
            part = part.append_column("capture", pa.array([m.name] * n, pa.string()))
            parts.append(part.select(schema.names).cast(schema))
        return pa.concat_tables(parts) if parts else schema.empty_table()

    def process_lists(self) -> List[Tuple[Member, List[Any]]]:
        """Each capture's processes as :class:`~varnell.Process` objects, times
        at the source's offset."""
        from ..core.capture import process_of_row

        out = []
        for m in self.members:
            if m.capture is not None:
                out.append((m, m.capture.list_processes(tz=self.offset)))
            else:
                from ..core.capture import Module

                table = _conformed(m.case.table("processes", *m.partition),
                                   _processes_schema())
                modules: dict = {}
                for row in m.case.table("modules", *m.partition).to_pylist():
                    index = row.pop("process_index")
                    modules.setdefault(index, []).append(Module(**row))
                procs = [process_of_row(row, self.offset) for row in table.to_pylist()]
                for proc in procs:
                    proc._modules = modules.get(proc.process_index, [])
                out.append((m, procs))
        return out

    def span_of(self, member: Member) -> Tuple[Optional[int], Optional[int]]:
        """The FILETIMEs of one capture's first and last event."""
        if member.capture is not None:
            span = member.capture.span
            return span.first, span.last
        return (_filetime(member.record.get("first_event")),
                _filetime(member.record.get("last_event")))

    def span(self) -> Tuple[Optional[int], Optional[int]]:
        """The FILETIMEs of the first and the last event of all captures."""
        firsts, lasts = [], []
        for m in self.members:
            first, last = self.span_of(m)
            if first is not None:
                firsts.append(first)
            if last is not None:
                lasts.append(last)
        return (min(firsts) if firsts else None, max(lasts) if lasts else None)


def _processes_schema() -> "pa.Schema":
    from ..core.schema import processes_schema

    return processes_schema()


def _filetime(value: Any) -> Optional[int]:
    """The FILETIME of a time read from a table (a datetime or a pandas stamp)."""
    if value is None:
        return None
    import pyarrow as pa

    ns = pa.scalar(value, pa.timestamp("ns", tz="UTC")).cast(pa.int64()).as_py()
    return filetime_of_nanoseconds(ns)


def _conformed(table: "pa.Table", schema: "pa.Schema") -> "pa.Table":
    """A table a case stored (perhaps in an older layout) in today's columns."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from ..core.columns import process_rows

    names = set(table.column_names)
    if "start_time" in names and pa.types.is_string(table.schema.field("start_time").type):
        # The first layout kept the native reader's process dicts as they were.
        return pa.Table.from_pylist(process_rows(table.to_pylist()),
                                    schema=pa.schema([f for f in schema if f.name in names]))
    del pc
    return table


def _limited(batches: Iterable["pa.RecordBatch"], limit: Optional[int]) -> Iterator["pa.RecordBatch"]:
    if limit is None:
        yield from batches
        return
    left = limit
    if left == 0:
        return
    for batch in batches:
        if batch.num_rows >= left:
            yield batch.slice(0, left)
            return
        left -= batch.num_rows
        yield batch


def open_source(targets: Any, **options: Any) -> Source:
    """A :class:`Source` of ``targets``, or ``targets`` itself when it is one."""
    return targets if isinstance(targets, Source) else Source(targets, **options)


@contextlib.contextmanager
def reading(targets: Any, **options: Any) -> Iterator[Source]:
    """A :class:`Source` of ``targets`` for a block, closed at its end unless
    ``targets`` was a source already (its owner closes it)."""
    if isinstance(targets, Source):
        yield targets
        return
    with Source(targets, **options) as source:
        yield source
