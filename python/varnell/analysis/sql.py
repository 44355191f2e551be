"""SQL over a source with DuckDB, in process: the tables ``events``,
``processes`` and ``modules`` (each with ``computer`` and ``capture``), and
``captures`` (one row per capture).

Over capture files ``events`` is streamed from their Arrow columns each time
a query scans it, and only the columns the query names are decoded: a query
over three columns never renders a detail. Over a case DuckDB reads the
Parquet files itself. The source's ``where`` and time bounds narrow
``events``; its zone is the session's, so times show and literals read in it.
"""

from __future__ import annotations

import json
import weakref
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Set

from ..core.columns import COLUMNS
from ..core.where_sql import MACROS, where_sql
from ..errors import SQLError
from ..sources.case import events_view, one_line
from ..timezones import offset_suffix

if TYPE_CHECKING:  # pragma: no cover
    import duckdb
    import pyarrow as pa

__all__ = ["sql", "Relation", "connect", "columns_used", "seconds", "seconds_type", "one_line", "TABLES",
           "session_zone"]

TABLES = ("events", "processes", "modules", "captures")
# Rows per batch handed to DuckDB: each batch crosses the interpreter, so
# fewer, larger ones let DuckDB's threads wait less for it (a count by one
# column over 1,000,000 events: 80 ms in batches of 2^18, 128 ms of 2^14);
# but DuckDB holds several batches at once, so wide rows take smaller batches
# (SELECT * written as CSV: 750 MiB at its peak in batches of 2^18, 180 MiB of
# 2^14). About this many bytes a batch:
_BATCH_BYTES = 1 << 23
_WIDE = {"path": 96, "detail": 160, "stack": 160, "stacktrace": 64, "command_line": 8}


def batch_rows(columns: Sequence[str]) -> int:
    """Rows per batch for these columns: a power of two from 2^14 to 2^18."""
    width = sum(_WIDE.get(c, 8) for c in columns)
    rows = 1 << 18
    while rows > 1 << 14 and rows * width > _BATCH_BYTES:
        rows >>= 1
    return rows


def seconds_type() -> "pa.DataType":
    """The SQL type of ``duration``: seconds with the seven decimals of a tick."""
    import pyarrow as pa

    return pa.decimal128(18, 7)


def _walk(node: Any, words: Set[str], refs: Set[str], tables: Set[str]) -> bool:
    """Collect from a serialized query every text in it (column names hide in
    several places: references, USING lists, ...), its unqualified column
    references and its table names and aliases; True when it asks for whole
    rows (``*``, ``COLUMNS(...)``)."""
    star = False
    if isinstance(node, dict):
        kind = node.get("class") or node.get("type")
        if kind in ("STAR", "COLUMNS"):
            star = True
        if kind == "COLUMN_REF" and len(node.get("column_names", [])) == 1:
            refs.add(str(node["column_names"][0]).lower())
        if node.get("type") == "BASE_TABLE":
            tables.add(str(node.get("table_name", "")).lower())
            if node.get("alias"):
                tables.add(str(node["alias"]).lower())
        for value in node.values():
            star |= _walk(value, words, refs, tables)
    elif isinstance(node, list):
        for value in node:
            star |= _walk(value, words, refs, tables)
    elif isinstance(node, str):
        words.add(node.lower())
    return star


def columns_used(con: "duckdb.DuckDBPyConnection", query: str, columns: Sequence[str]) -> List[str]:
    """The event columns a query may read, from DuckDB's own parse of it: every
    column whose name appears in it, or all of them when it asks for whole rows
    (``*``, a table used as a value) or cannot be parsed that way (statements
    other than SELECT)."""
    try:
        text = con.execute("SELECT json_serialize_sql(?)", [query]).fetchall()[0][0]
        tree = json.loads(text)
    except Exception:  # the query's own error, if any, comes when it runs
        return list(columns)
    if tree.get("error"):
        return list(columns)
    words: Set[str] = set()
    refs: Set[str] = set()
    tables: Set[str] = set()
    if _walk(tree.get("statements", []), words, refs, tables) or refs & tables:
        return list(columns)
    used = [c for c in columns if c in words]
    return used or [columns[0]]  # the rows must be counted even when no value is read


def seconds(durations: "pa.Array") -> "pa.Array":
    """duration[ns] as exact seconds, DECIMAL(18, 7): DuckDB keeps an interval
    to the microsecond only, and a duration is counted in 100 ns ticks."""
    import pyarrow as pa
    import pyarrow.compute as pc

    ticks = pc.divide(durations.cast(pa.int64()), 100)
    # Ticks of an int64 count of nanoseconds have at most 17 digits.
    whole = ticks.cast(pa.decimal128(19, 0))
    # The same unscaled integers, read with seven decimals.
    return pa.Array.from_buffers(seconds_type(), len(whole), whole.buffers(), whole.null_count, whole.offset)


def session_zone(offset: int) -> str:
    """DuckDB's name of a fixed offset: GMT+01:00 (ICU's custom zones)."""
    text = offset_suffix(offset)
    return "UTC" if text == "Z" else "GMT" + text[:6]


class _Events:
    """The ``events`` table of a source's capture files as an Arrow stream:
    each scan opens a new stream over the captures, so a query may read the
    table twice."""

    def __init__(self, source: Any, columns: List[str]):
        self.source = source
        self.columns = columns
        self._schema: Optional["pa.Schema"] = None
        #: What stopped a scan (a damaged capture, a close): DuckDB only
        #: passes its text on, so the caller raises this instead.
        self.failure: Optional[BaseException] = None

    def schema(self) -> "pa.Schema":
        import pyarrow as pa

        if self._schema is None:
            schema = self.source.schema(self.columns).remove_metadata()
            if "duration" in schema.names:
                schema = schema.set(schema.get_field_index("duration"),
                                    pa.field("duration", seconds_type()))
            self._schema = schema
        return self._schema

    def _batches(self) -> Iterator["pa.RecordBatch"]:
        try:
            yield from self._columns()
        except Exception as exc:
            self.failure = exc
            raise

    def _columns(self) -> Iterator["pa.RecordBatch"]:
        import pyarrow as pa

        schema = self.schema()
        at = schema.get_field_index("duration")
        for batch in self.source.events(self.columns, ordered=False,
                                        batch_size=batch_rows(self.columns),
                                        members=self.source.file_members()):
            columns = batch.columns
            if at >= 0:
                columns[at] = seconds(columns[at])
            yield pa.RecordBatch.from_arrays(columns, schema=schema)

    def __arrow_c_schema__(self) -> Any:
        return self.schema().__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        import pyarrow as pa

        reader = pa.RecordBatchReader.from_batches(self.schema(), self._batches())
        return reader.__arrow_c_stream__(requested_schema)


def _captures_table(source: Any) -> "pa.Table":
    """One row per capture: the case's own rows, and what is known at once of
    capture files."""
    import pyarrow as pa

    from ..sources.case import captures_schema
    from ..timezones import nanoseconds_of_filetime

    schema = captures_schema().append(pa.field("computer", pa.string())) \
        .append(pa.field("capture", pa.string()))
    rows = []
    for m in source.members:
        if m.capture is not None:
            span = m.capture.span
            health = m.capture.native().health()
            rows.append({"file": m.path, "file_name": m.path.rsplit("/", 1)[-1],
                         "computer_name": m.capture.computer,
                         "first_event": None if span.first is None else nanoseconds_of_filetime(span.first),
                         "last_event": None if span.last is None else nanoseconds_of_filetime(span.last),
                         "declared_events": health["declared_events"],
                         "recovered": bool(health["recovered"]),
                         "computer": m.computer, "capture": m.name})
        else:
            row = {k: m.record.get(k) for k in schema.names}
            row["computer"], row["capture"] = m.computer, m.name
            for key in ("first_event", "last_event", "ingested_at"):
                value = row.get(key)
                if value is not None:
                    row[key] = pa.scalar(value, pa.timestamp("ns", tz="UTC")).cast(pa.int64()).as_py()
            rows.append(row)
    return pa.Table.from_pylist(rows, schema=schema)


def connect(source: Any, query: str) -> "duckdb.DuckDBPyConnection":
    """A DuckDB connection with the tables of ``source`` that ``query`` may
    use, ``events`` with the columns it names; the session's zone is the
    source's."""
    import duckdb

    con = duckdb.connect()
    con.execute("SET enable_progress_bar = false")
    con.execute(f"SET TimeZone = '{session_zone(source.offset)}'")
    text = query.lower()
    parts = []
    if source.file_members():
        events = _Events(source, columns_used(con, query, COLUMNS))
        con.register("events_of_files", events)
        FAILURES[con] = events
        parts.append("SELECT * FROM events_of_files")
    if source.cases:
        for macro in MACROS:
            con.execute(macro)
    for i, case in enumerate(source.cases):
        stored = case.stored_columns()
        condition = where_sql(source.condition, source.offset, stored)
        scan = case.scan(con, "events", [m.partition for m in source.members if m.case is case])
        base = f"(SELECT * FROM {scan}"
        base += f" WHERE {condition})" if condition else ")"
        con.execute(f"CREATE VIEW events_of_case_{i} AS {events_view(base, case.hidden_columns())}")
        parts.append(f"SELECT * FROM events_of_case_{i}")
    if parts:
        con.execute("CREATE VIEW events AS " + " UNION ALL BY NAME ".join(parts))
    # The small tables are made only for a query that may name them.
    if "processes" in text:
        con.register("processes", source.processes())
    if "modules" in text:
        con.register("modules", source.modules())
    if "captures" in text:
        con.register("captures", _captures_table(source))
    return con


# The events stream of each connection, to tell what stopped a query; kept
# only as long as the connection.
FAILURES: "weakref.WeakKeyDictionary" = weakref.WeakKeyDictionary()


def failure_of(con: Any, exc: BaseException) -> BaseException:
    """The error to raise for a DuckDB error on ``con``: what stopped the
    events stream, when it was that, else the query's own as SQLError."""
    events = FAILURES.get(con)
    if events is not None and events.failure is not None:
        return events.failure
    return SQLError(one_line(exc))


class Relation:
    """A DuckDB relation over a source: every method is the relation's, with
    what stops it raised as itself (a capture closed or damaged while read: its
    own error, not DuckDB's text of it; a refused query: SQLError)."""

    def __init__(self, relation: Any, con: Any, source: Any):
        self._relation = relation
        self._con = con
        self._source = source   # read as the relation is consumed

    def __getattr__(self, name: str) -> Any:
        import duckdb

        value = getattr(self._relation, name)
        if not callable(value):
            return value

        def call(*args: Any, **kwargs: Any) -> Any:
            try:
                result = value(*args, **kwargs)
            except duckdb.Error as exc:
                raise failure_of(self._con, exc) from None
            if isinstance(result, duckdb.DuckDBPyRelation):
                return Relation(result, self._con, self._source)
            return result

        return call

    def __repr__(self) -> str:
        return f"<varnell.sql.Relation {self._relation.columns}>"

    def __len__(self) -> int:
        return len(self._relation)


def sql(query: str, targets: Any, *, tz: Any = "UTC", **options: Any) -> "Relation":
    """Run ``query`` over ``targets`` (capture paths, open captures, case
    directories, or a :class:`~varnell.sources.Source`) and return its
    relation (DuckDB's, see :class:`Relation`): ``.fetchall()``, ``.df()``,
    ``.arrow()``.

    The tables are ``events`` (one row per event, the columns of
    :meth:`varnell.Capture.to_arrow` with ``duration`` as exact seconds, and
    ``computer`` and ``capture``), ``processes``, ``modules`` and
    ``captures``. ``tz`` is the zone of the times shown and read; the other
    options are a :class:`~varnell.sources.Source`'s (``where``, ``start``,
    ``end``, ``recover``). Raises :class:`~varnell.SQLError` with DuckDB's
    message when the query is refused."""
    import duckdb

    from ..sources.source import Source

    # The relation reads the source as it is consumed: the captures stay open
    # while the relation lives (they close when collected).
    source = targets if isinstance(targets, Source) else Source(targets, tz=tz, **options)
    con = connect(source, query)
    try:
        return Relation(con.sql(query), con, source)
    except duckdb.Error as exc:
        raise failure_of(con, exc) from None
