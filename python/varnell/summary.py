"""Triage summaries: what each process, file, registry key and network endpoint
did, and how often any column's values occur, as DuckDB SQL over the events.

Every summary comes back as a ``pyarrow.Table``, most active first.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence

from .errors import VarnellError
from .fields import canonical_field, suggest_field

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

    from .capture import Capture
    from .query import WhereLike

__all__ = ["KINDS", "summary", "summarize", "run_sql"]

KINDS = ("processes", "files", "registry", "network", "count")

# Registry operations whose path ends in a value name: the key is its parent.
_VALUE_OPS = "('RegSetValue', 'RegQueryValue', 'RegDeleteValue')"
_REG_KEY = (f"CASE WHEN operation IN {_VALUE_OPS} AND contains(path, '\\') "
            "THEN regexp_replace(path, '\\\\[^\\\\]*$', '') ELSE path END")
# Bytes an I/O event moved, from its detail (text in file details, a number in network ones).
_LENGTH = "coalesce(TRY_CAST(json_extract_string(detail, '$.Length') AS BIGINT), 0)"
_SENT = "operation LIKE '% Send'"
_RECEIVED = "operation LIKE '% Receive'"


def _bytes(condition: str) -> str:
    return f"CAST(coalesce(sum({_LENGTH}) FILTER ({condition}), 0) AS BIGINT)"


_PROCESS_LIST = "string_agg(DISTINCT process_name, ', ' ORDER BY process_name)"

_FIELDS: Dict[str, Sequence[str]] = {
    "processes": ("process_index", "event_class", "operation", "category", "path", "detail",
                  "timestamp"),
    "files": ("event_class", "operation", "path", "detail", "timestamp", "process_name"),
    "registry": ("event_class", "operation", "category", "path", "process_name"),
    "network": ("event_class", "operation", "path", "detail", "process_name"),
}

_SQL = {
    "processes": f"""
        WITH reg AS (SELECT process_index, {_REG_KEY} AS reg_key FROM events
                     WHERE event_class = 'Registry' AND category = 'Write'),
        per AS (
            SELECT process_index,
                   count(*) AS events,
                   count(*) FILTER (event_class = 'Process') AS process_events,
                   count(*) FILTER (event_class = 'File System') AS file_events,
                   count(*) FILTER (event_class = 'Registry') AS registry_events,
                   count(*) FILTER (event_class = 'Network') AS network_events,
                   count(*) FILTER (event_class = 'Profiling') AS profiling_events,
                   count(DISTINCT path) FILTER (event_class = 'File System' AND category = 'Read')
                       AS files_read,
                   count(DISTINCT path) FILTER (event_class = 'File System' AND category = 'Write')
                       AS files_written,
                   {_bytes("event_class = 'Network' AND " + _SENT)}
                       AS bytes_sent,
                   {_bytes("event_class = 'Network' AND " + _RECEIVED)}
                       AS bytes_received,
                   min(timestamp) AS first_activity,
                   max(timestamp) AS last_activity
            FROM events GROUP BY process_index)
        SELECT p.process_index, p.pid, p.process_name, per.events, per.process_events,
               per.file_events, per.registry_events, per.network_events, per.profiling_events,
               per.files_read, per.files_written,
               (SELECT count(DISTINCT reg_key) FROM reg WHERE reg.process_index = per.process_index)
                   AS registry_keys_set,
               per.bytes_sent, per.bytes_received,
               (SELECT count(*) FROM processes c WHERE c.parent_process_index = p.process_index
                   AND c.process_index <> p.process_index) AS children,
               per.first_activity, per.last_activity
        FROM per JOIN processes p USING (process_index)
        ORDER BY per.events DESC, p.process_index""",
    "files": f"""
        SELECT path,
               count(*) AS events,
               count(*) FILTER (operation = 'CreateFile') AS opens,
               count(*) FILTER (operation = 'ReadFile') AS reads,
               count(*) FILTER (operation = 'WriteFile') AS writes,
               {_bytes("operation = 'ReadFile'")} AS bytes_read,
               {_bytes("operation = 'WriteFile'")} AS bytes_written,
               min(timestamp) AS first_access,
               max(timestamp) AS last_access,
               {_PROCESS_LIST} AS processes
        FROM events WHERE event_class = 'File System' AND path <> ''
        GROUP BY path ORDER BY events DESC, path""",
    "registry": f"""
        SELECT {_REG_KEY} AS key,
               count(*) AS events,
               count(*) FILTER (category = 'Read') AS reads,
               count(*) FILTER (category = 'Write') AS writes,
               count(*) FILTER (operation IN ('RegDeleteKey', 'RegDeleteValue')) AS deletes,
               count(*) FILTER (operation = 'RegSetValue') AS values_set,
               {_PROCESS_LIST} AS processes
        FROM events WHERE event_class = 'Registry' AND path <> ''
        GROUP BY 1 ORDER BY events DESC, key""",
    "network": f"""
        SELECT split_part(path, ' -> ', 1) AS local,
               split_part(path, ' -> ', 2) AS remote,
               split_part(operation, ' ', 1) AS protocol,
               count(*) AS events,
               {_bytes(_SENT)} AS bytes_sent,
               {_bytes(_RECEIVED)} AS bytes_received,
               count(*) FILTER ({_SENT}) AS packets_sent,
               count(*) FILTER ({_RECEIVED}) AS packets_received,
               {_PROCESS_LIST} AS processes
        FROM events WHERE event_class = 'Network' AND path <> ''
        GROUP BY 1, 2, 3 ORDER BY events DESC, local, remote, protocol""",
}


def summary(cap: "Capture", kind: str, where: "WhereLike" = None, *,
            field: Optional[str] = None) -> "pa.Table":
    """The ``kind`` summary of the events that match ``where``: processes,
    files, registry, network, or count (of ``field``'s values)."""
    name = kind.strip().lower() if isinstance(kind, str) else kind
    if name not in KINDS:
        raise VarnellError(f"unknown summary '{kind}': use one of {', '.join(KINDS)}")
    if name == "count":
        if field is None:
            raise VarnellError("a count summary needs a field, such as operation or path")
        column = canonical_field(field)
        if column is None:
            raise VarnellError(f"unknown field '{field}'{suggest_field(field)}")
        if column == "event_index":
            raise VarnellError("every event_index occurs once: count another field")
        return summarize("count", _events_arrow(cap, where, [column]), None, field=column)
    if field is not None:
        raise VarnellError(f"only a count summary takes a field, not {name}")
    return summarize(name, _events_arrow(cap, where, list(_FIELDS[name])), _processes_arrow(cap))


def summarize(kind: str, events: "pa.Table", processes: Optional["pa.Table"], *,
              field: Optional[str] = None) -> "pa.Table":
    """The ``kind`` summary of an events table with (at least) the columns
    the summary reads, and of the processes table; ``field`` is the canonical
    name of the column a count counts."""
    if kind == "count":
        value = f"unnest({field})" if field in ("stack", "stacktrace") else field
        return run_sql(f"SELECT {value} AS {field}, count(*) AS count FROM events "
                       "GROUP BY 1 ORDER BY count DESC, 1 NULLS LAST", events=events)
    return run_sql(_SQL[kind], events=events, processes=processes)


def run_sql(sql: str, **tables: Any) -> "pa.Table":
    """The result of ``sql`` over the given Arrow tables, by name."""
    import duckdb

    con = duckdb.connect()
    try:
        con.execute("SET enable_progress_bar = false")  # it would draw on our stdout
        for name, table in tables.items():
            con.register(name, table)
        relation = con.sql(sql)
        # Newer DuckDB names it to_arrow_table, older ones arrow.
        table = (getattr(relation, "to_arrow_table", None) or relation.arrow)()
    finally:
        con.close()
    return _utc(table)


def _utc(table: "pa.Table") -> "pa.Table":
    """DuckDB names the zone Etc/UTC; the events say UTC."""
    import pyarrow as pa

    utc = pa.timestamp("ns", tz="UTC")
    for i, f in enumerate(table.schema):
        if pa.types.is_timestamp(f.type) and f.type != utc:
            table = table.set_column(i, f.name, table.column(i).cast(utc))
    return table


# ---- the events as Arrow ------------------------------------------------------
# MERGE: once the columnar engine is in, the bodies of _events_arrow and
# _processes_arrow become cap.to_arrow(where, fields) and its processes table;
# everything above relies only on their column names and types.

_BATCH = 65536


def _events_arrow(cap: "Capture", where: "WhereLike", fields: List[str]) -> "pa.Table":
    """The matching events' ``fields`` (and event_index) as an Arrow table with
    the columnar engine's types. Built from event dicts until that engine exists."""
    import pyarrow as pa

    names = ["event_index"] + [f for f in fields if f != "event_index"]
    batches = []
    columns: Dict[str, list] = {n: [] for n in names}
    for row in cap.events(where, names, tz="UTC", batch_size=_BATCH):
        for n in names:
            columns[n].append(row[n])
        if len(columns["event_index"]) >= _BATCH:
            batches.append(_batch(columns))
            columns = {n: [] for n in names}
    if columns["event_index"] or not batches:
        batches.append(_batch(columns))
    return pa.Table.from_batches(batches)


def _batch(columns: Dict[str, list]) -> "pa.RecordBatch":
    import pyarrow as pa

    arrays = {}
    for name, values in columns.items():
        if name == "timestamp":
            arrays[name] = _timestamps(values)
        elif name == "duration":
            arrays[name] = _durations(values)
        elif name == "detail":
            dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
            arrays[name] = pa.array([dumps(v) for v in values], pa.string())
        elif name == "stacktrace":
            arrays[name] = pa.array(values, pa.list_(pa.uint64()))
        elif name == "stack":
            arrays[name] = pa.array(values, pa.list_(pa.string()))
        elif name == "virtualized":
            arrays[name] = pa.array([v if isinstance(v, bool) else None for v in values], pa.bool_())
        else:
            arrays[name] = pa.array(values)
    return pa.RecordBatch.from_pydict(arrays)


def _timestamps(texts: List[str]) -> "pa.Array":
    """UTC texts ("2024-03-05T14:00:00.0024466") as timestamp[ns, UTC]; null
    where the time is out of the range of nanoseconds since 1970."""
    import pyarrow as pa
    import pyarrow.compute as pc

    raw = pa.array(texts, pa.string())
    seconds = pc.strptime(pc.utf8_slice_codeunits(raw, 0, 19), format="%Y-%m-%dT%H:%M:%S",
                          unit="s", error_is_null=True).cast(pa.int64())
    fraction = pc.utf8_rpad(pc.utf8_slice_codeunits(raw, 20, 29), 9, "0")
    nanos = pc.cast(pc.if_else(pc.equal(fraction, "000000000"), "0", fraction), pa.int64())
    inside = pc.and_(pc.greater(seconds, -9_000_000_000), pc.less(seconds, 9_000_000_000))
    total = pc.add(pc.multiply(pc.if_else(inside, seconds, 0), 1_000_000_000), nanos)
    return pc.if_else(inside, total, None).cast(pa.timestamp("ns", tz="UTC"))


def _durations(texts: List[str]) -> "pa.Array":
    """Seconds texts ("0.1655900"; empty where the capture shows none) as duration[ns]."""
    import pyarrow as pa
    import pyarrow.compute as pc

    raw = pa.array([t or None for t in texts], pa.string())
    seconds = pc.cast(pc.replace_substring_regex(raw, r"\..*$", ""), pa.int64())
    fraction = pc.utf8_slice_codeunits(pc.replace_substring_regex(raw, r"^[^.]*\.?", ""), 0, 9)
    nanos = pc.add(pc.multiply(seconds, 1_000_000_000), pc.cast(pc.utf8_rpad(fraction, 9, "0"), pa.int64()))
    return nanos.cast(pa.duration("ns"))


def _processes_arrow(cap: "Capture") -> "pa.Table":
    """The capture's process table as Arrow, one row per process."""
    import pyarrow as pa

    rows = [p.to_dict() for p in cap.processes]
    if not rows:
        return pa.table({"process_index": pa.array([], pa.int64()),
                         "pid": pa.array([], pa.int64()),
                         "parent_pid": pa.array([], pa.int64()),
                         "parent_process_index": pa.array([], pa.int64()),
                         "process_name": pa.array([], pa.string())})
    return pa.Table.from_pylist(rows)
