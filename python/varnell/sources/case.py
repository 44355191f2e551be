"""A case: many captures kept as one Parquet dataset, and reading it.

On disk a case is Hive-partitioned by computer and capture::

    CASE/varnell-case.json                      (what made it: the layout's version)
    CASE/computer=WS01/capture=day1.pml/events.parquet
                                       /processes.parquet
                                       /modules.parquet
                                       /capture.parquet     (one row: the captures table)

Each capture's directory appears completely or not at all (see
:mod:`varnell.sources.ingest`). The events files hold the event columns of
:mod:`varnell.core.schema` and the forms conditions see (``numeric_path``,
``base_category``), which the ``events`` table of SQL does not show.
"""

from __future__ import annotations

import json
import os
import re
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple

from ..core.where_sql import FILTER_COLUMNS, MACROS
from ..errors import SQLError, VarnellError
from .targets import CASE_MARKER

if TYPE_CHECKING:  # pragma: no cover
    import duckdb
    import pyarrow as pa

__all__ = ["Case", "TABLES", "FILES", "LAYOUT_VERSION", "captures_schema", "partition_value",
           "partition_dir", "read_marker", "write_marker", "existing_captures"]

#: Tables of a case: the events and the small tables of a single capture,
#: and one row per capture.
TABLES = ("events", "processes", "modules", "captures")
FILES = {"events": "events.parquet", "processes": "processes.parquet",
         "modules": "modules.parquet", "captures": "capture.parquet"}
#: The layout's version: 2 added the forms conditions see and the typed
#: processes table.
LAYOUT_VERSION = 2
# Characters kept in a partition's directory name; the others become "_" so
# that every reader (DuckDB, Spark, Hive) reads the value back unchanged.
_UNSAFE = re.compile(r"[^A-Za-z0-9._\-]")
_PARTITION_TYPES = "hive_types={'computer': 'VARCHAR', 'capture': 'VARCHAR'}"


def captures_schema() -> "pa.Schema":
    import pyarrow as pa

    stamp = pa.timestamp("ns", tz="UTC")
    return pa.schema([
        ("file", pa.string()), ("file_name", pa.string()), ("sha256", pa.string()),
        ("size", pa.int64()), ("computer_name", pa.string()),
        ("first_event", stamp), ("last_event", stamp),
        ("declared_events", pa.int64()), ("readable_events", pa.int64()),
        ("damaged_events", pa.int64()), ("recovered", pa.bool_()),
        ("ingested_at", stamp),
    ])


def partition_value(text: str, fallback: str) -> str:
    """``text`` as a directory name every Hive reader reads back as it is."""
    value = _UNSAFE.sub("_", text.strip()).lstrip(".")
    return value or fallback


def partition_dir(case_dir: str, computer: str, capture: str) -> str:
    return os.path.join(case_dir, f"computer={computer}", f"capture={capture}")


def read_marker(case_dir: str) -> Dict[str, Any]:
    """What the case's marker says ({"layout": 1} for a case made before it)."""
    try:
        with open(os.path.join(case_dir, CASE_MARKER), encoding="utf-8") as f:
            data = json.load(f)
        return data if isinstance(data, dict) else {"layout": 1}
    except (OSError, ValueError):
        return {"layout": 1}


def write_marker(case_dir: str) -> None:
    from .._version import __version__

    path = os.path.join(case_dir, CASE_MARKER)
    if read_marker(case_dir).get("layout") == LAYOUT_VERSION and os.path.exists(path):
        return
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"layout": LAYOUT_VERSION, "varnell": __version__}, f)
        f.write("\n")
    os.replace(path + ".tmp", path)


def existing_captures(case_dir: str) -> List[Dict[str, Any]]:
    """The rows of the captures table, with the partition of each."""
    import pyarrow.parquet as pq

    rows = []
    for computer_dir in sorted(os.listdir(case_dir)) if os.path.isdir(case_dir) else []:
        if not computer_dir.startswith("computer="):
            continue
        for capture_dir in sorted(os.listdir(os.path.join(case_dir, computer_dir))):
            path = os.path.join(case_dir, computer_dir, capture_dir, FILES["captures"])
            if not capture_dir.startswith("capture=") or not os.path.isfile(path):
                continue
            for row in pq.read_table(path).to_pylist():
                row["computer"] = computer_dir.partition("=")[2]
                row["capture"] = capture_dir.partition("=")[2]
                rows.append(row)
    return rows


def _files(case_dir: str, table: str) -> str:
    return os.path.join(case_dir, "computer=*", "capture=*", FILES[table]).replace("'", "''")


def _quoted(path: str) -> str:
    return "'" + path.replace("'", "''") + "'"


# duration as exact seconds, as SQL over a capture shows it; the forms of a
# value that conditions see stay out of sight.
_SECONDS = "CAST(CAST(duration // 100 AS DECIMAL(18, 0)) * 0.0000001 AS DECIMAL(18, 7))"


def events_view(source: str, hidden: Sequence[str]) -> str:
    """The SQL ``events`` table over stored events (a ``read_parquet`` or a
    table name): durations in seconds, the hidden columns left out."""
    exclude = f"EXCLUDE ({', '.join(hidden)}) " if hidden else ""
    return f"SELECT * {exclude}REPLACE ({_SECONDS} AS duration) FROM {source}"


class Case:
    """A case on disk (see :func:`varnell.sources.ingest.ingest`), read with
    DuckDB and pyarrow.

    The tables are ``events``, ``processes`` and ``modules``, as for a single
    capture, each with ``computer`` and ``capture`` columns, and ``captures``.
    A condition on ``computer`` or ``capture`` reads only those partitions."""

    def __new__(cls, case_dir: Any = None, *args: Any, **kwargs: Any) -> "Case":
        from .. import stores

        if cls is Case and stores.is_uri(case_dir):
            return super().__new__(StoreCase)
        return super().__new__(cls)

    def __init__(self, case_dir: Any):
        self.path = os.fsdecode(os.fspath(case_dir))
        if not os.path.isdir(self.path):
            raise VarnellError(f"{self.path}: no case here (varnell ingest makes one)")
        self.layout = read_marker(self.path).get("layout", 1)
        self._captures: Optional[List[Dict[str, Any]]] = None

    def __repr__(self) -> str:
        return f"<varnell.Case {self.path!r}>"

    # ---- what it holds --------------------------------------------------------
    @property
    def captures(self) -> List[Dict[str, Any]]:
        """The captures of the case, one dict each, by computer and capture."""
        if self._captures is None:
            self._captures = sorted(existing_captures(self.path),
                                    key=lambda r: (r["computer"], r["capture"]))
        return [dict(r) for r in self._captures]

    def partitions(self) -> List[Tuple[str, str]]:
        """(computer, capture) of every capture, in the case's order."""
        return [(r["computer"], r["capture"]) for r in self.captures]

    def file(self, table: str, computer: str, capture: str) -> str:
        return os.path.join(partition_dir(self.path, computer, capture), FILES[table])

    def events_file(self, computer: str, capture: str) -> str:
        return self.file("events", computer, capture)

    def stored_columns(self) -> List[str]:
        """The columns its events files hold (of the first capture)."""
        parts = self.partitions()
        if not parts:
            return []
        return list(self._parquet("events", *parts[0]).schema_arrow.names)

    def hidden_columns(self) -> List[str]:
        stored = set(self.stored_columns())
        return [c for c in FILTER_COLUMNS if c in stored]

    def _require_captures(self) -> None:
        if not self.partitions():
            raise VarnellError(f"{self.path}: the case holds no captures yet")

    # ---- SQL --------------------------------------------------------------------
    def connect(self, query: Optional[str] = None) -> "duckdb.DuckDBPyConnection":
        """A DuckDB connection with the case's tables as views; with ``query``,
        only those it may name (binding a view reads every file's footer)."""
        import duckdb

        self._require_captures()
        con = duckdb.connect()
        con.execute("SET enable_progress_bar = false")
        self.register(con, query)
        return con

    def register(self, con: Any, query: Optional[str] = None, prefix: str = "") -> None:
        """Create the case's views on ``con`` (named ``prefix + table``)."""
        text = query.lower() if query is not None else None
        hidden = self.hidden_columns()
        for table in TABLES:
            if text is not None and table not in text:
                continue
            source = self.scan(con, table)
            view = events_view(source, hidden) if table == "events" else f"SELECT * FROM {source}"
            con.execute(f"CREATE OR REPLACE VIEW {prefix}{table} AS {view}")

    def scan(self, con: Any, table: str,
             partitions: Optional[Sequence[Tuple[str, str]]] = None) -> str:
        """What SQL reads one table of the case from on ``con`` (of the
        ``partitions`` given, else all), with ``computer`` and ``capture``."""
        if partitions is None:
            files = _quoted(_files(self.path, table))
        else:
            files = "[" + ", ".join(_quoted(self.file(table, *p)) for p in partitions) + "]"
        return f"read_parquet({files}, hive_partitioning = true, {_PARTITION_TYPES})"

    def sql(self, query: str) -> "duckdb.DuckDBPyRelation":
        """Run ``query`` over the case; the DuckDB relation (``.fetchall()``,
        ``.df()``, ``.arrow()``). Raises :class:`~varnell.SQLError` with
        DuckDB's message when the query is refused."""
        import duckdb

        con = self.connect(query)
        try:
            return con.sql(query)
        except duckdb.Error as exc:
            raise SQLError(one_line(exc)) from None

    def to_arrow(self, table: str = "events") -> "pa.Table":
        """A whole table of the case as a ``pyarrow.Table``."""
        if table not in TABLES:
            raise VarnellError(f"unknown table '{table}': use {', '.join(TABLES)}")
        return arrow_of(self.sql(f"SELECT * FROM {table}"))

    # ---- events of one capture, as stored ---------------------------------------
    def matching(self, computer: str, capture: str, condition: Optional[str]) -> Optional["pa.Array"]:
        """The event indices of one capture that match an SQL condition (see
        :func:`varnell.core.where_sql.where_sql`), or None for every event."""
        import duckdb

        if condition is None:
            return None
        con = duckdb.connect()
        try:
            con.execute("SET enable_progress_bar = false")
            for macro in MACROS:
                con.execute(macro)
            query = (f"SELECT event_index FROM {self._one(con, computer, capture)} "
                     f"WHERE {condition} ORDER BY event_index")
            try:
                return arrow_of(con.sql(query)).column(0).combine_chunks()
            except duckdb.Error as exc:
                raise SQLError(f"--where over the case: {one_line(exc)}") from None
        finally:
            con.close()

    def select_events(self, computer: str, capture: str, columns: List[str],
                      condition: Optional[str] = None) -> "pa.Table":
        """The stored columns of one capture's events matching an SQL
        condition, in index order, read by DuckDB in one pass: the condition's
        columns first, the others only where it holds."""
        import duckdb

        con = duckdb.connect()
        try:
            con.execute("SET enable_progress_bar = false")
            for macro in MACROS:
                con.execute(macro)
            names = ", ".join(f'"{c}"' for c in columns)
            query = (f"SELECT {names} FROM {self._one(con, computer, capture)} "
                     f"WHERE {condition or 'TRUE'} ORDER BY event_index")
            try:
                return arrow_of(con.sql(query))
            except duckdb.Error as exc:
                raise SQLError(f"--where over the case: {one_line(exc)}") from None
        finally:
            con.close()

    def event_batches(self, computer: str, capture: str, columns: List[str],
                      condition: Optional[str] = None,
                      batch_size: int = 1 << 16) -> Iterator["pa.RecordBatch"]:
        """The stored columns of one capture's matching events, in index
        (time) order, a batch at a time."""
        import pyarrow.compute as pc

        wanted = self.matching(computer, capture, condition)
        if wanted is not None and len(wanted) == 0:
            return
        reader = self._parquet("events", computer, capture)
        for batch in reader.iter_batches(batch_size=batch_size, columns=columns):
            if wanted is not None:
                batch = batch.filter(pc.is_in(batch.column("event_index"), value_set=wanted))
                if batch.num_rows == 0:
                    continue
            yield batch

    def count(self, computer: str, capture: str, condition: Optional[str] = None) -> int:
        if condition is None:
            return self._parquet("events", computer, capture).metadata.num_rows
        return len(self.matching(computer, capture, condition))

    def counts_by(self, computer: str, capture: str, column: str) -> List[Tuple[Any, int]]:
        """(value, events) of one column of one capture's events."""
        import duckdb

        con = duckdb.connect()
        try:
            rows = con.execute(f'SELECT "{column}", count(*) FROM '
                               f'{self._one(con, computer, capture)} GROUP BY 1 '
                               "ORDER BY 2 DESC, 1").fetchall()
        finally:
            con.close()
        return [(value, n) for value, n in rows]

    def table(self, table: str, computer: str, capture: str) -> "pa.Table":
        """The processes or modules table of one capture."""
        return self._parquet(table, computer, capture).read()

    def _parquet(self, table: str, computer: str, capture: str) -> Any:
        import pyarrow.parquet as pq

        return pq.ParquetFile(self.file(table, computer, capture))

    def _one(self, con: Any, computer: str, capture: str) -> str:
        """What SQL reads one capture's stored events from."""
        return f"read_parquet({_quoted(self.events_file(computer, capture))})"


def one_line(exc: BaseException) -> str:
    """A DuckDB error's message without the query excerpt and hints below it."""
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def arrow_of(relation: Any) -> "pa.Table":
    """A DuckDB relation's result as a ``pyarrow.Table``."""
    result = (getattr(relation, "to_arrow_table", None) or relation.arrow)()
    return result.read_all() if hasattr(result, "read_all") else result


class StoreCase(Case):
    """A case in an object store (``s3://bucket/case``, ...), read through
    pyarrow's file systems and datasets: only the captures its marker lists
    as published (see :mod:`varnell.sources.store`)."""

    def __init__(self, uri: str):
        from .. import stores
        from .store import read_manifest

        self.path = uri.rstrip("/")
        manifest = read_manifest(self.path)
        if manifest is None:
            raise stores.StoreError(self.path, "no case here (varnell ingest makes one)")
        self.layout = manifest.get("layout", LAYOUT_VERSION)
        self._entries = sorted(manifest["captures"], key=lambda e: (e["computer"], e["capture"]))
        self._fs, self._root = stores.filesystem(self.path)
        self._captures = None
        self._schema: Optional[List[str]] = None

    def __repr__(self) -> str:
        return f"<varnell.Case {self.path!r}>"

    def partitions(self) -> List[Tuple[str, str]]:
        return [(e["computer"], e["capture"]) for e in self._entries]

    @property
    def captures(self) -> List[Dict[str, Any]]:
        if self._captures is None:
            rows = []
            if self._entries:
                table = self._dataset("captures", self.partitions()).to_table()
                rows = table.to_pylist()
            self._captures = sorted(rows, key=lambda r: (r["computer"], r["capture"]))
        return [dict(r) for r in self._captures]

    def file(self, table: str, computer: str, capture: str) -> str:
        return f"{self._root}/computer={computer}/capture={capture}/{FILES[table]}"

    def stored_columns(self) -> List[str]:
        if self._schema is None:
            self._schema = super().stored_columns()
        return list(self._schema)

    def _failing(self, exc: BaseException) -> BaseException:
        from .. import stores

        return stores.failure(self.path, exc)

    def _parquet(self, table: str, computer: str, capture: str) -> Any:
        import pyarrow.parquet as pq

        try:
            return pq.ParquetFile(self._fs.open_input_file(self.file(table, computer, capture)),
                                  pre_buffer=True)
        except OSError as exc:
            raise self._failing(exc) from None

    def _dataset(self, table: str, partitions: Sequence[Tuple[str, str]],
                 for_sql: bool = False) -> Any:
        import pyarrow as pa
        import pyarrow.dataset as ds

        keys = pa.schema([("computer", pa.string()), ("capture", pa.string())])
        hive = ds.partitioning(keys, flavor="hive")
        files = [self.file(table, *p) for p in partitions]
        try:
            schema = None
            if for_sql and files:
                # SQL sees durations as the integers read_parquet makes of them
                # (an Arrow duration would become an interval, to the microsecond).
                stored = self._parquet(table, *partitions[0]).schema_arrow
                # The partition columns last, in the order read_parquet gives them.
                schema = pa.schema([pa.field(f.name, pa.int64()) if pa.types.is_duration(f.type)
                                    else f for f in stored]
                                   + [keys.field(n) for n in ("capture", "computer")
                                      if n not in stored.names])
            return ds.dataset(files, filesystem=self._fs, format="parquet", partitioning=hive,
                              partition_base_dir=self._root, schema=schema)
        except OSError as exc:
            raise self._failing(exc) from None

    def scan(self, con: Any, table: str,
             partitions: Optional[Sequence[Tuple[str, str]]] = None) -> str:
        import uuid

        name = f"varnell_{table}_{uuid.uuid4().hex[:12]}"
        con.register(name, self._dataset(table, self.partitions() if partitions is None
                                         else list(partitions), for_sql=True))
        return name

    def _one(self, con: Any, computer: str, capture: str) -> str:
        return self.scan(con, "events", [(computer, capture)])
