"""Triage summaries: what each process, file, registry key and network endpoint
did, and how often any column's values occur, as DuckDB SQL over the events.

Every summary comes back as a ``pyarrow.Table``, most active first.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence

from ..core.fields import canonical_field, suggest_field
from ..errors import VarnellError

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["KINDS", "summary", "summarize", "run_sql", "events_table"]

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
        WITH reg AS (SELECT capture, process_index, {_REG_KEY} AS reg_key FROM events
                     WHERE event_class = 'Registry' AND category = 'Write'),
        per AS (
            SELECT capture, process_index,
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
            FROM events GROUP BY capture, process_index)
        SELECT per.capture, p.process_index, p.pid, p.process_name, per.events, per.process_events,
               per.file_events, per.registry_events, per.network_events, per.profiling_events,
               per.files_read, per.files_written,
               (SELECT count(DISTINCT reg_key) FROM reg WHERE reg.process_index = per.process_index
                   AND reg.capture = per.capture) AS registry_keys_set,
               per.bytes_sent, per.bytes_received,
               (SELECT count(*) FROM processes c WHERE c.parent_process_index = p.process_index
                   AND c.capture = p.capture) AS children,
               per.first_activity, per.last_activity
        FROM per JOIN processes p USING (capture, process_index)
        ORDER BY per.events DESC, per.capture, p.process_index""",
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


def summary(source: Any, kind: str, *, field: Optional[str] = None) -> "pa.Table":
    """The ``kind`` summary of the events a source reads (see
    :class:`varnell.sources.Source`: its ``where`` and bounds apply):
    processes, files, registry, network, or count (of ``field``'s values).
    Over several captures the processes summary has a ``capture`` column."""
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
        return summarize("count", events_table(source, [column]), None, field=column)
    if field is not None:
        raise VarnellError(f"only a count summary takes a field, not {name}")
    table = summarize(name, events_table(source, list(_FIELDS[name])), source.processes())
    if name == "processes" and len(source.members) == 1:
        table = table.drop_columns(["capture"])
    return table


def events_table(source: Any, fields: List[str]) -> "pa.Table":
    """The events a source reads, ``fields`` and ``capture`` as typed columns,
    in any order."""
    table = source.events(fields, ordered=False).read_all()
    keep = [c for c in table.column_names if c != "computer"]
    return table.select(keep) if keep != table.column_names else table


def summarize(kind: str, events: "pa.Table", processes: Optional["pa.Table"], *,
              field: Optional[str] = None) -> "pa.Table":
    """The ``kind`` summary of an events table with (at least) the columns
    the summary reads and ``capture``, and of the processes table (with
    ``capture``); ``field`` is the canonical name of the column a count
    counts."""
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
