"""What did it do: the effects of a process tree, grouped, with what a
baseline and the noise list explain away.

:func:`behavior` picks processes (see :func:`select_processes`), reads their
events in one native filter pass (``process_index in (...)``, narrowed to the
operations that have effects), and groups them with DuckDB SQL into one table
per kind of effect:

``processes``  the tree: command lines, parents, start and end
``files``      one row per path: final state, operations with counts, bytes
               written and read, first and last time, renames
``registry``   keys created and deleted, values set (with type and data) and
               deleted
``network``    remote endpoints by protocol: bytes each way, first and last time
``images``     images loaded from outside the system directories
``failures``   failed accesses to files and keys, by path and result

Rows the noise list names, and rows a baseline capture also shows once what
differs from run to run is normalised away (:mod:`.baseline`), are left out
and counted in :attr:`Behavior.subtracted`.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Set,
                    Tuple)

from ..errors import QueryError, VarnellError
from .baseline import normal_path, normal_text
from .noise import NoiseList, load_noise
from .summary import run_sql
from .tree import process_forest

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["Behavior", "Selection", "behavior", "select_processes", "SECTIONS", "FAILED_RESULTS"]

SECTIONS = ("processes", "files", "registry", "network", "images", "failures")

# The event columns the grouping reads: the detail carries lengths, open
# results, rename targets, value data and child PIDs.
_COLUMNS = ["event_index", "timestamp", "process_index", "event_class", "operation", "result",
            "path", "detail"]
_FILE_OPS = ("CreateFile", "WriteFile", "ReadFile", "SetRenameInformationFile",
             "SetRenameInformationEx", "SetRenameInformationExBypassAccessCheck",
             "SetDispositionInformationFile", "SetDispositionInformationEx")
_REGISTRY_OPS = ("RegCreateKey", "RegSetValue", "RegDeleteKey", "RegDeleteValue")
_PROCESS_OPS = ("Process Create", "Load Image")
#: Results that mean an access was refused or found nothing.
FAILED_RESULTS = ("ACCESS DENIED", "NAME NOT FOUND", "PATH NOT FOUND", "NAME INVALID",
                  "NAME COLLISION", "OBJECT PATH INVALID", "PATH SYNTAX BAD", "SHARING VIOLATION",
                  "DELETE PENDING", "PRIVILEGE NOT HELD", "CANNOT DELETE", "BAD NETWORK PATH",
                  "BAD NETWORK NAME", "NOT FOUND", "NO SUCH FILE", "NO SUCH DEVICE",
                  "FILE LOCK CONFLICT", "LOGON FAILURE", "KEY DELETED", "MEDIA WRITE PROTECTED",
                  "CANNOT IMPERSONATE", "BAD IMPERSONATION", "OBJECTID NOT FOUND")

#: Fields of the process itself, which a selection expression may test.
PROCESS_FIELDS = frozenset({"process_index", "pid", "parent_pid", "process_name", "image_path",
                            "command_line", "user", "company", "version", "description",
                            "integrity", "session", "authentication_id", "virtualized",
                            "is_64_bit", "computer", "capture"})


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _names(values: Sequence[str]) -> str:
    return ", ".join(_quoted(v) for v in values)


#: The events that can have an effect: a native condition, so that the
#: events of a busy tree that cannot (thread starts, queries, closes) are
#: never rendered.
WANTED = (f"event_class == Network or operation in ({_names(_PROCESS_OPS + _FILE_OPS + _REGISTRY_OPS)})"
          f" or result in ({_names(FAILED_RESULTS)})")


# ---- choosing the processes -----------------------------------------------------

_INDEX = re.compile(r"(?:#|index:)\s*(\d+)", re.IGNORECASE)
_LOOKS_LIKE_EXPRESSION = re.compile(r"==|!=|<|>|~| in \(| contains ", re.IGNORECASE)


@dataclass
class Selection:
    """The processes a behaviour covers: per capture (by its name in the
    source), the processes chosen and the whole tree under them in tree
    order, with each one's depth below its chosen ancestor."""

    selectors: List[str]
    descendants: bool
    roots: Dict[str, Set[int]] = field(default_factory=dict)
    tree: Dict[str, List[int]] = field(default_factory=dict)
    depth: Dict[Tuple[str, int], int] = field(default_factory=dict)

    @property
    def count(self) -> int:
        return sum(len(v) for v in self.tree.values())

    def describe(self) -> str:
        chosen = " or ".join(f"'{s}'" for s in self.selectors)
        n = self.count
        tree = " with their descendants" if self.descendants else ""
        return f"{chosen}{tree}: {n} process{'' if n == 1 else 'es'}"


def _selector(text: str) -> Tuple[str, Any]:
    """(kind, value) of one --process value: ("index", N) for ``index:N`` or
    ``#N``, ("pid", N) for digits, ("where", Where) for an expression,
    ("name", text) for anything else."""
    from ..core.query import parse_where

    stripped = text.strip()
    if not stripped:
        raise VarnellError("--process: give a name, a PID, index:N or an expression")
    found = _INDEX.fullmatch(stripped)
    if found:
        return "index", int(found.group(1))
    if stripped.isdigit():
        return "pid", int(stripped)
    try:
        return "where", parse_where(stripped)
    except QueryError as exc:
        return "name", (stripped, exc)


def _expression_matches(source: Any, where: Any, text: str) -> Set[Tuple[str, int]]:
    """(capture, process index) of the processes an expression holds for,
    answered in SQL over the processes table."""
    from ..core.query import _conditions
    from ..core.where_sql import where_sql

    for c in _conditions(where.root):
        if c.key is not None or c.field not in PROCESS_FIELDS:
            named = c.written
            raise VarnellError(f"--process '{text}': a process is chosen by its own fields "
                               f"(process_name, pid, command_line, user, ...), not '{named}'")
    sql = where_sql(where, source.offset) or "true"
    rows = run_sql(f"SELECT capture, process_index FROM processes WHERE {sql}",
                   processes=source.processes()).to_pylist()
    return {(r["capture"], r["process_index"]) for r in rows}


def select_processes(source: Any, selectors: Sequence[str], *,
                     descendants: bool = True) -> Selection:
    """The processes of a source that ``selectors`` name, and (with
    ``descendants``) every process below them by parent process index.

    Each selector is ``index:N`` (or ``#N``, quoted in a shell) for the
    process index N, a number for a PID (every process that had it), an
    expression of the ``where`` language over the processes' own fields
    (``process_name == cmd.exe and user contains ana``), or else an image
    name, in any case. A selector that matches no process is an error."""
    if isinstance(selectors, str):
        selectors = [selectors]
    if not selectors:
        raise VarnellError("choose the processes: --process NAME, PID, index:N or an expression")
    parsed = [(text, *_selector(text)) for text in selectors]
    lists = source.process_lists()
    selection = Selection(list(selectors), descendants)
    hits: Dict[str, Set[int]] = {m.name: set() for m, _ in lists}
    for text, kind, value in parsed:
        found = 0
        if kind == "where":
            for capture, index in _expression_matches(source, value, text):
                if capture in hits:
                    hits[capture].add(index)
                    found += 1
        else:
            for member, procs in lists:
                for p in procs:
                    if (kind == "index" and p.process_index == value) or \
                            (kind == "pid" and p.pid == value) or \
                            (kind == "name" and (p.process_name or "").lower() == value[0].lower()):
                        hits[member.name].add(p.process_index)
                        found += 1
        if not found:
            message = f"--process '{text}': no process matches"
            if kind == "name" and _LOOKS_LIKE_EXPRESSION.search(text):
                message += f" (read as an image name; as an expression: {value[1]})"
            raise VarnellError(message)
    for member, procs in lists:
        chosen = hits[member.name]
        if not chosen:
            continue
        selection.roots[member.name] = set(chosen)
        order: List[int] = []
        seen: Set[int] = set()
        pending = [(node, None) for node in reversed(process_forest(procs))]
        while pending:  # no recursion: a chain may be as deep as the table is long
            node, depth = pending.pop()
            index = node.process.process_index
            if index in chosen:
                depth = 0
            if depth is not None and index not in seen:
                seen.add(index)
                order.append(index)
                selection.depth[(member.name, index)] = depth
            below = depth + 1 if depth is not None and descendants else None
            pending.extend((kid, below) for kid in reversed(node.children))
        selection.tree[member.name] = order
    return selection


# ---- reading ------------------------------------------------------------------------

def event_batches(source: Any, selection: Optional[Selection]) -> Iterator["pa.RecordBatch"]:
    """The events of the selection's processes that can have an effect, in
    one native pass per capture (every process of the source without a
    selection: a baseline), batch after batch."""
    for member in source.members:
        if selection is None:
            also = WANTED
        else:
            indices = selection.tree.get(member.name)
            if not indices:
                continue
            also = f"process_index in ({', '.join(map(str, sorted(indices)))}) and ({WANTED})"
        yield from source.events(columns=_COLUMNS, ordered=False, members=[member], also=also)


def read_ahead(batches: Iterator[Any], depth: int = 2) -> Iterator[Any]:
    """``batches`` read on a thread of their own, up to ``depth`` ahead, so
    that reading the next batch (native, the interpreter lock released)
    overlaps grouping this one. The reader stops when the caller does."""
    import queue
    import threading

    pending: "queue.Queue[Any]" = queue.Queue(maxsize=depth)
    stop = threading.Event()
    done = object()

    def put(item: Any) -> bool:
        while not stop.is_set():
            try:
                pending.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def read() -> None:
        try:
            for batch in batches:
                if not put(batch):
                    return
            put(done)
        except BaseException as exc:  # handed to the caller, raised there
            put(exc)

    reader = threading.Thread(target=read, name="varnell-behavior-read", daemon=True)
    reader.start()
    try:
        while True:
            item = pending.get()
            if item is done:
                return
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
        reader.join()


# ---- grouping -------------------------------------------------------------------------

_LENGTH = "TRY_CAST(json_extract_string(detail, '$.Length') AS BIGINT)"
_LABEL = "coalesce(p.process_name, '?') || ' (' || coalesce(CAST(p.pid AS VARCHAR), '?') || ')'"

# What each section needs of a batch of events ("events"): the members of
# the details read once, for the operations that have them; the details
# themselves are not kept, so a whole capture (a baseline) streams through.
_EXTRACTS = {
    "fs": """
SELECT capture, event_index, timestamp, process_index, op AS operation, path,
       opened[1] AS open_result, opened[2] AS options, delete_flag, file_name, length
FROM (
    SELECT *, CAST(operation AS VARCHAR) AS op,
           CASE WHEN op = 'CreateFile'
                THEN json_extract_string(detail, ['$.OpenResult', '$.Options']) END AS opened,
           CASE WHEN op LIKE 'SetDispositionInformation%'
                THEN json_extract_string(detail, '$.Delete') END AS delete_flag,
           CASE WHEN op LIKE 'SetRenameInformation%'
                THEN json_extract_string(detail, '$.FileName') END AS file_name,
           CASE WHEN op IN ('ReadFile', 'WriteFile') THEN {length} END AS length
    FROM events
    WHERE event_class = 'File System' AND result = 'SUCCESS' AND coalesce(path, '') <> '')""",
    "reg": """
SELECT capture, event_index, timestamp, process_index, op AS operation, path,
       CASE WHEN op = 'RegCreateKey' THEN json_extract_string(detail, '$.Disposition') END
           AS disposition,
       CASE WHEN op = 'RegSetValue' THEN json_extract_string(detail, ['$.Type', '$.Data']) END
           AS value
FROM (SELECT *, CAST(operation AS VARCHAR) AS op FROM events
      WHERE event_class = 'Registry' AND result = 'SUCCESS' AND coalesce(path, '') <> ''
        AND operation IN ('RegCreateKey', 'RegSetValue', 'RegDeleteKey', 'RegDeleteValue'))""",
    "network_actions": """
SELECT capture, split_part(operation, ' ', 1) AS protocol,
       split_part(path, ' -> ', 2) AS remote, split_part(path, ' -> ', 1) AS local,
       split_part(operation, ' ', 1) || ' ' || lower(split_part(path, ' -> ', 2)) AS key,
       process_index, lower(split_part(operation, ' ', 2)) AS action,
       CASE split_part(operation, ' ', 2) WHEN 'Connect' THEN 1 WHEN 'Accept' THEN 2
            WHEN 'Send' THEN 3 WHEN 'Receive' THEN 4 ELSE 5 END AS rank,
       coalesce({length}, 0) AS bytes, timestamp, event_index
FROM events WHERE event_class = 'Network' AND coalesce(path, '') <> ''""",
    "image_actions": """
SELECT capture, lower(path) AS key, path, process_index, 'load' AS action, 1 AS rank, timestamp,
       event_index
FROM events WHERE operation = 'Load Image' AND coalesce(path, '') <> ''""",
    "failure_actions": """
SELECT *, kind || ':' || result || ':' || lower(path) AS key FROM (
    SELECT capture,
           CASE event_class WHEN 'File System' THEN 'file' ELSE 'registry' END AS kind,
           CAST(result AS VARCHAR) AS result, path, process_index,
           CAST(operation AS VARCHAR) AS action, 1 AS rank, timestamp, event_index
    FROM events
    WHERE result IN ({failed}) AND event_class IN ('File System', 'Registry')
      AND coalesce(path, '') <> '')""",
    "creates": """
SELECT capture, process_index AS parent_index, event_index, timestamp,
       TRY_CAST(json_extract_string(detail, '$.PID') AS BIGINT) AS pid
FROM events WHERE operation = 'Process Create' AND result = 'SUCCESS'""",
}

# One row per effect of an event: (capture, key, path, process_index, action,
# rank (the order of actions at one instant, and of the operations text),
# bytes, other path, timestamp, event_index). A CreateFile that creates a
# file to delete it on close has two.
_FILE_ACTIONS = r"""
CREATE TEMP TABLE file_actions AS
WITH raw AS (
    SELECT *, 'create' AS action, 1 AS rank, NULL::BIGINT AS bytes, NULL::VARCHAR AS other
    FROM fs WHERE operation = 'CreateFile' AND open_result = 'Created'
    UNION ALL
    SELECT *, 'overwrite', 2, NULL, NULL
    FROM fs WHERE operation = 'CreateFile' AND open_result IN ('Overwritten', 'Superseded')
    UNION ALL
    SELECT *, 'write', 3, length, NULL FROM fs WHERE operation = 'WriteFile'
    UNION ALL
    SELECT *, 'read', 4, length, NULL FROM fs WHERE operation = 'ReadFile'
    UNION ALL
    SELECT *, 'rename', 6, NULL,
           CASE WHEN starts_with(file_name, '\??\') THEN substr(file_name, 5) ELSE file_name END
    FROM fs WHERE operation LIKE 'SetRenameInformation%' AND coalesce(file_name, '') <> ''
    UNION ALL
    SELECT *, 'delete', 9, NULL, NULL
    FROM fs WHERE (operation LIKE 'SetDispositionInformation%' AND delete_flag = 'True')
               OR (operation = 'CreateFile' AND options LIKE '%Delete On Close%'))
SELECT capture, lower(path) AS key, path, process_index, action, rank, bytes, other, timestamp,
       event_index
FROM raw
UNION ALL
-- The new name of a rename: a file that comes into being there.
SELECT capture, lower(other), other, process_index, 'renamed-to', 1, NULL, path, timestamp,
       event_index
FROM raw WHERE action = 'rename'
"""

_REGISTRY_ACTIONS = """
CREATE TEMP TABLE registry_actions AS
WITH raw AS (
    SELECT *, 'create key' AS action, 'key' AS kind, 1 AS rank
    FROM reg WHERE operation = 'RegCreateKey' AND disposition = 'REG_CREATED_NEW_KEY'
    UNION ALL SELECT *, 'set', 'value', 2 FROM reg WHERE operation = 'RegSetValue'
    UNION ALL SELECT *, 'delete value', 'value', 8 FROM reg WHERE operation = 'RegDeleteValue'
    UNION ALL SELECT *, 'delete key', 'key', 9 FROM reg WHERE operation = 'RegDeleteKey')
SELECT capture, kind || ':' || lower(path) AS key, path, kind, process_index, action, rank,
       value[1] AS type, value[2] AS data, timestamp, event_index
FROM raw
"""

# The operations of a row as text, in a fixed order, with their counts:
# "create, write ×3, delete".
_OPERATIONS = """
SELECT capture, key,
       string_agg(action || CASE WHEN n > 1 THEN ' ×' || n ELSE '' END, ', '
                  ORDER BY rank, action) AS operations,
       list(action ORDER BY rank, action) AS actions
FROM (SELECT capture, key, action, min(rank) AS rank, count(*) AS n
      FROM {view} GROUP BY capture, key, action)
GROUP BY capture, key
"""

# Aggregates every section shares: times, processes, the events behind the row.
_COMMON = """
       min(a.timestamp) AS first, max(a.timestamp) AS last,
       string_agg(DISTINCT {label}, ', ' ORDER BY {label}) AS processes,
       list(DISTINCT a.process_index) AS process_ids,
       list(a.event_index ORDER BY a.timestamp, a.event_index)[1:{keep}] AS event_ids
""".replace("{label}", _LABEL)

#: Events kept per row to show beside it (the first ones).
EVENTS_KEPT = 50

_SECTIONS_SQL = {
    "files": """
SELECT a.capture, a.key,
       first(a.path ORDER BY a.timestamp, a.event_index) AS path,
       CASE last(a.action ORDER BY a.timestamp, a.event_index, a.rank)
                FILTER (a.action <> 'read')
            WHEN 'delete' THEN 'deleted' WHEN 'rename' THEN 'renamed'
            ELSE CASE WHEN count(*) FILTER (a.action IN ('create', 'renamed-to')) > 0
                      THEN 'created'
                      WHEN count(*) FILTER (a.action IN ('write', 'overwrite')) > 0
                      THEN 'modified' ELSE 'read' END END AS state,
       o.operations,
       CAST(coalesce(sum(a.bytes) FILTER (a.action = 'write'), 0) AS BIGINT) AS bytes_written,
       CAST(coalesce(sum(a.bytes) FILTER (a.action = 'read'), 0) AS BIGINT) AS bytes_read,
       last(a.other ORDER BY a.timestamp, a.event_index) FILTER (a.action = 'rename')
           AS renamed_to,
       first(a.other ORDER BY a.timestamp, a.event_index) FILTER (a.action = 'renamed-to')
           AS renamed_from,
       {common}, o.actions
FROM file_actions a JOIN ops o USING (capture, key)
LEFT JOIN procs p ON p.capture = a.capture AND p.process_index = a.process_index
GROUP BY a.capture, a.key, o.operations, o.actions
ORDER BY first, path""",
    "registry": """
SELECT a.capture, a.key,
       first(a.path ORDER BY a.timestamp, a.event_index) AS path, any_value(a.kind) AS kind,
       CASE last(a.action ORDER BY a.timestamp, a.event_index, a.rank)
            WHEN 'create key' THEN 'created' WHEN 'set' THEN 'set' ELSE 'deleted' END AS state,
       o.operations,
       last(a.type ORDER BY a.timestamp, a.event_index) FILTER (a.action = 'set') AS type,
       last(a.data ORDER BY a.timestamp, a.event_index) FILTER (a.action = 'set') AS data,
       {common}, o.actions
FROM registry_actions a JOIN ops o USING (capture, key)
LEFT JOIN procs p ON p.capture = a.capture AND p.process_index = a.process_index
GROUP BY a.capture, a.key, o.operations, o.actions
ORDER BY first, path""",
    "network": """
SELECT a.capture, a.key, any_value(a.protocol) AS protocol,
       first(a.remote ORDER BY a.timestamp, a.event_index) AS remote, o.operations,
       CAST(count(DISTINCT a.local) AS BIGINT) AS local_endpoints,
       CAST(coalesce(sum(a.bytes) FILTER (a.action = 'send'), 0) AS BIGINT) AS bytes_sent,
       CAST(coalesce(sum(a.bytes) FILTER (a.action = 'receive'), 0) AS BIGINT) AS bytes_received,
       {common}, o.actions
FROM network_actions a JOIN ops o USING (capture, key)
LEFT JOIN procs p ON p.capture = a.capture AND p.process_index = a.process_index
GROUP BY a.capture, a.key, o.operations, o.actions
ORDER BY first, remote""",
    "images": """
SELECT a.capture, a.key, first(a.path ORDER BY a.timestamp, a.event_index) AS path,
       CAST(count(*) AS BIGINT) AS loads, {common}, o.actions
FROM image_actions a JOIN ops o USING (capture, key)
LEFT JOIN procs p ON p.capture = a.capture AND p.process_index = a.process_index
GROUP BY a.capture, a.key, o.actions
ORDER BY first, path""",
    "failures": """
SELECT a.capture, a.key, any_value(a.kind) AS kind,
       first(a.path ORDER BY a.timestamp, a.event_index) AS path, any_value(a.result) AS result,
       o.operations, CAST(count(*) AS BIGINT) AS events, {common}, o.actions
FROM failure_actions a JOIN ops o USING (capture, key)
LEFT JOIN procs p ON p.capture = a.capture AND p.process_index = a.process_index
GROUP BY a.capture, a.key, o.operations, o.actions
ORDER BY first, path""",
}
_VIEWS = {"files": "file_actions", "registry": "registry_actions", "network": "network_actions",
          "images": "image_actions", "failures": "failure_actions"}

#: Per process, per action, per row: the edges of the graph.
_EDGES_SQL = """
SELECT '{section}' AS section, capture, key, process_index, action, min(rank) AS rank,
       min(timestamp) AS first, CAST(count(*) AS BIGINT) AS count
FROM {view} GROUP BY capture, key, process_index, action
"""

_PROCESSES_SQL = """
WITH created AS (
    SELECT capture, parent_index, pid, min(timestamp) AS created, min(event_index) AS event_index
    FROM creates GROUP BY ALL)
SELECT t.capture, t.process_index, t.depth, t.role, p.pid, p.process_name,
       CASE WHEN q.process_index IS NULL THEN
                CASE WHEN p.parent_pid IS NULL THEN NULL ELSE '? (' || p.parent_pid || ')' END
            ELSE coalesce(q.process_name, '?') || ' (' || coalesce(CAST(q.pid AS VARCHAR), '?')
                 || ')' END AS parent,
       p.command_line, p.image_path, p.user, p.integrity,
       coalesce(p.start_time, c.created) AS started, p.end_time AS ended,
       p.parent_process_index,
       CASE WHEN c.event_index IS NULL THEN [] ELSE [c.event_index] END AS event_ids
FROM tree t JOIN processes p USING (capture, process_index)
LEFT JOIN processes q ON q.capture = p.capture AND q.process_index = p.parent_process_index
LEFT JOIN created c ON c.capture = p.capture AND c.parent_index = p.parent_process_index
                   AND c.pid = p.pid
ORDER BY t.capture, t.position
"""


class _Grouping:
    """The sections of a behaviour, built from batches of events as they
    are read: each batch leaves what the sections need in DuckDB tables."""

    def __init__(self, schema: "pa.Schema"):
        import duckdb

        self.con = duckdb.connect()
        self.con.execute("SET enable_progress_bar = false")  # it would draw on our stdout
        failed = ", ".join("'" + r + "'" for r in FAILED_RESULTS)
        self.inserts = []
        self.con.register("events", schema.empty_table())
        for table, sql in _EXTRACTS.items():
            select = sql.format(length=_LENGTH, failed=failed)
            self.con.execute(f"CREATE TEMP TABLE {table} AS {select}")
            self.inserts.append(f"INSERT INTO {table} {select}")

    def add(self, batch: "pa.RecordBatch") -> None:
        self.con.register("events", batch)
        for insert in self.inserts:
            self.con.execute(insert)
        self.con.unregister("events")

    def close(self) -> None:
        self.con.close()

    def listing(self, processes: "pa.Table", tree: Optional["pa.Table"]) -> Dict[str, "pa.Table"]:
        """Every section's rows (with the hidden columns ``capture``, ``key``,
        ``process_ids``, ``event_ids`` and ``actions``) and the ``edges``."""
        from .summary import _utc

        con = self.con
        con.register("processes", processes)
        con.execute("CREATE TEMP VIEW procs AS SELECT capture, process_index, pid, process_name "
                    "FROM processes")
        con.execute(_FILE_ACTIONS)
        con.execute(_REGISTRY_ACTIONS)

        def arrow(sql: str) -> "pa.Table":
            relation = con.sql(sql)
            return _utc((getattr(relation, "to_arrow_table", None) or relation.arrow)())

        out: Dict[str, "pa.Table"] = {}
        edges = []
        for section, sql in _SECTIONS_SQL.items():
            view = _VIEWS[section]
            con.execute(f"CREATE OR REPLACE TEMP TABLE ops AS {_OPERATIONS.format(view=view)}")
            out[section] = arrow(sql.format(common=_COMMON.format(keep=EVENTS_KEPT)))
            edges.append(_EDGES_SQL.format(section=section, view=view))
        out["edges"] = arrow(" UNION ALL ".join(edges))
        if tree is not None:
            con.register("tree", tree)
            out["processes"] = arrow(_PROCESSES_SQL)
        return out


# ---- what is left out -------------------------------------------------------------

def _process_key(image_path: Optional[str], command_line: Optional[str]) -> str:
    return normal_path(image_path or "") + "|" + normal_text(command_line or "")


def _baseline_key(section: str, row: Dict[str, Any]) -> Tuple[str, ...]:
    """What a row is about once run-to-run differences are gone."""
    if section == "processes":
        return (_process_key(row.get("image_path"), row.get("command_line")),)
    if section == "network":
        return (row["protocol"], (row["remote"] or "").lower())
    if section == "failures":
        return (row["kind"], row["result"], normal_path(row["path"]))
    if section == "registry" and row["kind"] == "value" and row.get("data") is not None:
        return (row["kind"], normal_path(row["path"]), normal_text(str(row["data"])))
    if section == "registry":
        return (row["kind"], normal_path(row["path"]))
    return (normal_path(row["path"]),)


def _noise_text(section: str, row: Dict[str, Any]) -> str:
    if section == "network":
        return row["remote"] or ""
    if section == "processes":
        return row.get("image_path") or ""
    return row["path"] or ""


class _Baseline:
    """The effects a baseline shows, by section: each normalised key with
    the actions seen for it."""

    def __init__(self, listing: Dict[str, "pa.Table"]):
        self.seen: Dict[str, Dict[Tuple[str, ...], Set[str]]] = {}
        for section in SECTIONS:
            table = listing.get(section)
            keys: Dict[Tuple[str, ...], Set[str]] = {}
            if table is not None:
                for row in table.to_pylist():
                    keys.setdefault(_baseline_key(section, row), set()).update(
                        row.get("actions") or ())
            self.seen[section] = keys

    def shows(self, section: str, row: Dict[str, Any]) -> bool:
        """Whether the baseline shows the row's effect: the same normalised
        key, with every action the row records."""
        actions = self.seen[section].get(_baseline_key(section, row))
        return actions is not None and set(row.get("actions") or ()) <= actions


# ---- the result -----------------------------------------------------------------------

@dataclass
class Behavior:
    """The effects of a selection of processes: one ``pyarrow.Table`` per
    section (see :data:`SECTIONS`; :meth:`table` gives it without the
    internal columns), what was left out (``subtracted``: section ->
    {"noise": n, "baseline": n}), and the events behind the rows."""

    selection: Selection
    sections: Dict[str, "pa.Table"]
    edges: "pa.Table"
    events: "pa.Table"
    subtracted: Dict[str, Dict[str, int]]
    offset: int = 0
    many: bool = False
    baseline: Optional[List[str]] = None
    noise: List[str] = field(default_factory=list)

    #: Columns the sections carry for the graph and the subtraction, shown nowhere.
    HIDDEN = ("key", "process_ids", "event_ids", "actions", "parent_process_index",
              "process_index")

    def table(self, section: str) -> "pa.Table":
        """A section's rows as shown: without the internal columns, and
        without ``capture`` when one capture was read."""
        table = self.sections[section]
        drop = [c for c in table.column_names
                if c in self.HIDDEN or (c == "capture" and not self.many)]
        return table.drop_columns(drop)

    @property
    def counts(self) -> Dict[str, int]:
        """Rows per section."""
        return {s: self.sections[s].num_rows for s in SECTIONS}

    def graph(self, *, group_at: int = 8):
        """The behaviour as a graph (see :mod:`.behavior_graph`)."""
        from .behavior_graph import build_graph

        return build_graph(self, group_at=group_at)

    def to_dict(self, *, graph: bool = True) -> Dict[str, Any]:
        """Plain values for JSON: times as ISO 8601 texts with their offset."""
        out: Dict[str, Any] = {
            "selection": self.selection.describe(),
            "baseline": self.baseline, "noise": self.noise,
            "subtracted": self.subtracted,
        }
        for section in SECTIONS:
            out[section] = _json_rows(self.table(section), self.offset)
        if graph:
            out["graph"] = self.graph().to_dict()
        return out

    def to_json(self, *, indent: Optional[int] = 1) -> str:
        """:meth:`to_dict` as JSON text."""
        from ..outputs.safety import json_text

        return json_text(self.to_dict(), indent=indent)

    def to_markdown(self) -> str:
        """The listing as Markdown tables."""
        from .behavior_text import markdown

        return markdown(self)

    def write_html(self, path: Any, *, overwrite: bool = False, title: Optional[str] = None,
                   group_at: int = 8) -> str:
        """Write a page of its own, with the graph; returns the path."""
        from .behavior_page import write_behavior_page

        return write_behavior_page(self, path, overwrite=overwrite, title=title,
                                   group_at=group_at)

    def event_rows(self, ids: Sequence[Tuple[str, int]]) -> List[Dict[str, Any]]:
        """The events with these (capture, event index), in the order given,
        as plain values: time, process, operation, result, path, detail."""
        return _event_rows(self, ids)


def _json_rows(table: "pa.Table", offset: int) -> List[Dict[str, Any]]:
    """Rows with times as the text outputs write them (exact, with offset)."""
    import json

    from ..outputs.text import json_columns_of, prepared, renderer

    rows: List[Dict[str, Any]] = []
    for batch in table.to_batches():
        batch = prepared(batch)
        writer = renderer("jsonl", tz_offset=offset, json_columns=json_columns_of(batch.schema))
        rows += [json.loads(line) for line in writer.render(batch).decode("utf-8").splitlines()]
    return rows


def _event_rows(behavior: Behavior, ids: Sequence[Tuple[str, int]]) -> List[Dict[str, Any]]:
    import pyarrow as pa
    import pyarrow.compute as pc

    if not ids:
        return []
    events = behavior.events
    wanted = pa.array([f"{c}\x00{i}" for c, i in ids])
    keys = pc.binary_join_element_wise(events.column("capture").cast(pa.string()),
                                       events.column("event_index").cast(pa.string()), "\x00")
    found = events.filter(pc.is_in(keys, value_set=wanted))
    labels = {(r["capture"], r["process_index"]): f'{r["process_name"] or "?"} ({r["pid"]})'
              for r in behavior.sections["processes"].select(
                  ["capture", "process_index", "process_name", "pid"]).to_pylist()}
    chosen = found.select(["capture", "event_index", "timestamp", "process_index", "operation",
                           "result", "path", "detail"])
    by_id = {}
    for row in _json_rows(chosen, behavior.offset):
        row["process"] = labels.get((row["capture"], row["process_index"]),
                                    f'process {row["process_index"]}')
        by_id[(row["capture"], row["event_index"])] = row
    return [by_id[k] for k in ids if k in by_id]


# ---- the whole road ------------------------------------------------------------------

def _tree_table(selection: Selection) -> "pa.Table":
    import pyarrow as pa

    rows = []
    for capture, order in selection.tree.items():
        roots = selection.roots.get(capture, set())
        for position, index in enumerate(order):
            rows.append({"capture": capture, "process_index": index, "position": position,
                         "depth": selection.depth[(capture, index)],
                         "role": "selected" if index in roots else "descendant"})
    return pa.Table.from_pylist(rows, schema=pa.schema([
        ("capture", pa.string()), ("process_index", pa.uint32()), ("position", pa.int64()),
        ("depth", pa.int64()), ("role", pa.string())]))


def _baseline_listing(baseline: Any, options: Dict[str, Any]) -> Dict[str, "pa.Table"]:
    """The listing of every process of a baseline (captures or a case),
    its events streamed through."""
    import pyarrow as pa

    from ..sources.source import reading

    with reading(baseline, **options) as source:
        grouping = _Grouping(source.schema(columns=_COLUMNS))
        try:
            for batch in read_ahead(event_batches(source, None)):
                grouping.add(batch)
            processes = source.processes()
            listing = grouping.listing(processes, None)
        finally:
            grouping.close()
    # Every process of the baseline is one it shows running.
    listing["processes"] = pa.Table.from_pylist(
        [{"image_path": r["image_path"], "command_line": r["command_line"]}
         for r in processes.select(["image_path", "command_line"]).to_pylist()])
    return listing


def behavior(source: Any, process: Any, *, descendants: bool = True,
             baseline: Any = None, noise: Any = True,
             progress: Optional[Callable[[str], None]] = None) -> Behavior:
    """What the processes ``process`` names (see :func:`select_processes`;
    a text or several) and, with ``descendants``, every process below them
    did, read from a :class:`~varnell.sources.Source` (its ``where`` and
    bounds apply).

    ``baseline``: captures or a case (anything a source takes) whose effects
    are left out once normalised (:mod:`.baseline`). ``noise``: True for the
    shipped noise list, False for none, a :class:`~.noise.NoiseList`, or
    paths of YAML files to add to the shipped list. ``progress`` hears the
    stage names."""
    import pyarrow as pa
    import pyarrow.compute as pc

    say = progress or (lambda stage: None)
    noise_list = _noise_of(noise)
    say("choosing the processes")
    selection = select_processes(source, [process] if isinstance(process, str) else list(process),
                                 descendants=descendants)
    say("reading events")
    grouping = _Grouping(source.schema(columns=_COLUMNS))
    kept = []
    try:
        for batch in read_ahead(event_batches(source, selection)):
            grouping.add(batch)
            kept.append(batch)
        say("grouping")
        listing = grouping.listing(source.processes(), _tree_table(selection))
    finally:
        grouping.close()
    events = pa.Table.from_batches(kept, schema=source.schema(columns=_COLUMNS))
    seen = None
    if baseline is not None:
        say("reading the baseline")
        seen = _Baseline(_baseline_listing(baseline, {"tz": source.tz, "recover": source.recover,
                                                      "errors": source.errors}))
    say("subtracting")
    subtracted = {s: {"noise": 0, "baseline": 0} for s in SECTIONS}
    # Helper processes on the noise list go with the effects no other process shares.
    noisy: Set[Tuple[str, int]] = set()
    tree = listing["processes"]
    keep_tree = []
    for row in tree.to_pylist():
        key = (row["capture"], row["process_index"])
        reason = None
        if row["role"] != "selected":
            if noise_list.matches("processes", row["image_path"] or ""):
                reason = "noise"
                noisy.add(key)
            elif seen is not None and seen.shows("processes", row):
                reason = "baseline"
        keep_tree.append(reason is None)
        if reason:
            subtracted["processes"][reason] = subtracted["processes"].get(reason, 0) + 1
    sections = {"processes": tree.filter(pa.array(keep_tree, pa.bool_()))}
    for section in SECTIONS[1:]:
        table = listing[section]
        keep = []
        for row in table.to_pylist():
            reason = _left_out(section, row, noise_list, noisy, seen)
            keep.append(reason is None)
            if reason:
                subtracted[section][reason] = subtracted[section].get(reason, 0) + 1
        sections[section] = table.filter(pa.array(keep, pa.bool_())) if table.num_rows else table
    edges = _kept_edges(listing["edges"], sections)
    ids = set()
    for section in SECTIONS:
        for capture, event_ids in zip(sections[section].column("capture").to_pylist(),
                                      sections[section].column("event_ids").to_pylist()):
            ids.update((capture, i) for i in event_ids or ())
    if ids:
        keys = pc.binary_join_element_wise(events.column("capture").cast(pa.string()),
                                           events.column("event_index").cast(pa.string()), "\x00")
        kept = pa.array([f"{c}\x00{i}" for c, i in ids])
        shown = events.filter(pc.is_in(keys, value_set=kept))
    else:
        shown = events.slice(0, 0)
    return Behavior(selection=selection, sections=sections, edges=edges, events=shown,
                    subtracted=subtracted, offset=source.offset, many=len(source.members) > 1,
                    baseline=None if baseline is None else _names_of(baseline),
                    noise=noise_list.sources)


def _left_out(section: str, row: Dict[str, Any], noise: NoiseList,
              noisy: Set[Tuple[str, int]], seen: Optional[_Baseline]) -> Optional[str]:
    """Why a row is left out ("noise", "baseline"), or None."""
    if section == "images" and noise.system_image(row["path"] or ""):
        return "system directories"
    whats = [row["result"]] if section == "failures" else (row.get("actions") or ())
    if noise.matches(section, _noise_text(section, row), whats):
        return "noise"
    ids = row.get("process_ids") or ()
    if ids and all((row["capture"], i) in noisy for i in ids):
        return "noise"
    if seen is not None and seen.shows(section, row):
        return "baseline"
    return None


def _kept_edges(edges: "pa.Table", sections: Dict[str, "pa.Table"]) -> "pa.Table":
    """The edges whose row is kept, from processes that are kept."""
    import pyarrow as pa

    rows = {(s, c, k) for s in SECTIONS[1:]
            for c, k in zip(sections[s].column("capture").to_pylist(),
                            sections[s].column("key").to_pylist())}
    procs = set(zip(sections["processes"].column("capture").to_pylist(),
                    sections["processes"].column("process_index").to_pylist()))
    keep = [(s, c, k) in rows and (c, p) in procs for s, c, k, p in zip(
        edges.column("section").to_pylist(), edges.column("capture").to_pylist(),
        edges.column("key").to_pylist(), edges.column("process_index").to_pylist())]
    return edges.filter(pa.array(keep, pa.bool_())) if edges.num_rows else edges


def _noise_of(noise: Any) -> NoiseList:
    if isinstance(noise, NoiseList):
        return noise
    if noise is True or noise is None:
        return load_noise()
    if noise is False:
        return load_noise(default=False)
    return load_noise([noise] if isinstance(noise, (str, bytes)) or hasattr(noise, "__fspath__")
                      else list(noise))


def _names_of(targets: Any) -> List[str]:
    import os

    items = targets if isinstance(targets, (list, tuple)) else [targets]
    out = []
    for t in items:
        path = getattr(t, "path", t)
        out.append(os.fsdecode(os.fspath(path)) if isinstance(path, (str, bytes, os.PathLike))
                   else str(path))
    return out
