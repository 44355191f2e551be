"""SQL over captures with DuckDB, in process: the tables ``events``,
``processes`` and ``modules``.

``events`` is streamed from the captures' Arrow columns each time a query
scans it, and only the columns the query names are decoded: a query over
three columns never renders a detail.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Set, Union

from .errors import SQLError

if TYPE_CHECKING:  # pragma: no cover
    import duckdb
    import pyarrow as pa

    from .capture import Capture

__all__ = ["sql", "connect", "columns_used"]

CapturesLike = Union[str, "os.PathLike[str]", "Capture", Sequence[Union[str, "os.PathLike[str]", "Capture"]]]
TABLES = ("events", "processes", "modules")
# Rows per batch handed to DuckDB: each batch crosses the interpreter, so
# fewer, larger ones let DuckDB's threads wait less for it.
SQL_BATCH = 1 << 18


def seconds_type() -> "pa.DataType":
    """The SQL type of ``duration``: seconds with the seven decimals of a tick."""
    import pyarrow as pa

    return pa.decimal128(18, 7)


def one_line(exc: BaseException) -> str:
    """A DuckDB error's message without the query excerpt and hints below it."""
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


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


class _Events:
    """The ``events`` table as an Arrow stream source: each scan opens a new
    stream over the captures, so a query may read the table twice."""

    def __init__(self, captures: List["Capture"], columns: List[str], tz: Any):
        self.captures = captures
        self.columns = columns
        self.tz = tz
        self._schema: Optional["pa.Schema"] = None

    def schema(self) -> "pa.Schema":
        import pyarrow as pa

        from .arrow import schema_of

        if self._schema is None:
            schema = schema_of(self.captures[0], self.columns)
            if "duration" in self.columns:
                at = schema.get_field_index("duration")
                schema = schema.set(at, pa.field("duration", seconds_type()))
            if len(self.captures) > 1:
                schema = schema.append(pa.field("capture", pa.string())).remove_metadata()
            self._schema = schema
        return self._schema

    def _batches(self) -> Iterator["pa.RecordBatch"]:
        import pyarrow as pa

        from .arrow import event_reader

        schema = self.schema()
        at = schema.get_field_index("duration")
        for cap in self.captures:
            for batch in event_reader(cap, None, self.columns, tz=self.tz, batch_size=SQL_BATCH):
                columns = batch.columns
                if at >= 0:
                    columns[at] = seconds(columns[at])
                if len(self.captures) > 1:
                    columns.append(pa.array([cap.path] * batch.num_rows, pa.string()))
                yield pa.RecordBatch.from_arrays(columns, schema=schema)

    def __arrow_c_schema__(self) -> Any:
        return self.schema().__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        import pyarrow as pa

        reader = pa.RecordBatchReader.from_batches(self.schema(), self._batches())
        return reader.__arrow_c_stream__(requested_schema)


def _small_table(captures: List["Capture"], make) -> "pa.Table":
    import pyarrow as pa

    tables = []
    for cap in captures:
        table = make(cap)
        if len(captures) > 1:
            table = table.append_column("capture", pa.array([cap.path] * table.num_rows, pa.string()))
        tables.append(table)
    return pa.concat_tables(tables)


def _open_all(captures: CapturesLike, tz: Any) -> List["Capture"]:
    from .capture import Capture

    items = [captures] if isinstance(captures, (str, bytes, os.PathLike, Capture)) else list(captures)
    if not items:
        raise SQLError("no captures given")
    return [c if isinstance(c, Capture) else Capture(c, tz="UTC" if tz is None else tz) for c in items]


def connect(query: str, captures: CapturesLike, *, tz: Any = None) -> "duckdb.DuckDBPyConnection":
    """A DuckDB connection with the tables of ``captures`` that ``query`` may
    use registered, ``events`` with the columns it names."""
    import duckdb

    from .arrow import COLUMNS, module_table, process_table

    caps = _open_all(captures, tz)
    con = duckdb.connect()
    con.register("events", _Events(caps, columns_used(con, query, COLUMNS), tz))
    # The small tables are made only for a query that may name them.
    text = query.lower()
    if "processes" in text:
        con.register("processes", _small_table(caps, lambda c: process_table(c, tz)))
    if "modules" in text:
        con.register("modules", _small_table(caps, module_table))
    return con


def sql(query: str, captures: CapturesLike, *, tz: Any = None) -> "duckdb.DuckDBPyRelation":
    """Run ``query`` over one capture or several (paths or open captures) and
    return the DuckDB relation: ``.fetchall()``, ``.df()``, ``.arrow()``.

    The tables are ``events`` (one row per event, the columns of
    :meth:`varnell.Capture.to_arrow`), ``processes`` and ``modules``; over
    several captures each has a ``capture`` column with the file's path.
    ``tz`` is the zone for times inside details. Raises :class:`SQLError`
    with DuckDB's message when the query is refused.
    """
    import duckdb

    con = connect(query, captures, tz=tz)
    try:
        return con.sql(query)
    except duckdb.Error as exc:
        raise SQLError(one_line(exc)) from None
