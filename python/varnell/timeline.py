"""One timeline of many captures: the events of a case or of capture files in
time order, with the computer and the capture of each, streamed.

Events at the same instant come in the order of the captures (for a case: by
computer, then capture name; for files: as given), then by event index. Each
capture is read as a stream and the streams are merged as they come, so memory
holds a batch per capture whatever the size of the case.
"""

from __future__ import annotations

import datetime as _dt
import heapq
import json
import os
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from .capture import Capture
from .errors import VarnellError
from .export import offset_suffix
from .fields import resolve_fields
from .merge import merge_events
from .timezones import (FILETIME_UNIX_EPOCH, TzLike, datetime_of_text, filetime_of_text,
                        resolve_offset)

__all__ = ["case_timeline", "capture_timeline", "timesketch", "FORMATS"]

#: Output formats of a timeline.
FORMATS = ("table", "csv", "jsonl", "timesketch")
_BATCH = 4096
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_MICROSECOND = _dt.timedelta(microseconds=1)
Row = Dict[str, Any]


def _columns(names: List[str]) -> List[str]:
    return ["computer", "capture", "event_index"] + [n for n in names if n != "event_index"]


def _bound(text: Optional[str], offset: int, name: str) -> Optional[int]:
    """Nanoseconds since 1970 of a --from/--to time (read at ``offset`` unless
    it says its own)."""
    if text is None:
        return None
    try:
        filetime = filetime_of_text(text, offset)
    except ValueError as exc:
        raise VarnellError(f"{name}: {exc}") from None
    return int((filetime - FILETIME_UNIX_EPOCH) * 100)


def case_timeline(case: Any, where: Optional[str] = None, fields: Any = None, *,
                  tz: TzLike = "UTC", start: Optional[str] = None,
                  end: Optional[str] = None) -> Tuple[Iterator[Row], List[str]]:
    """(rows, columns) of the events of a case in time order. ``where`` is an
    SQL condition on the events table's columns; ``start`` and ``end`` bound
    the times (both included), read in ``tz`` unless they carry an offset.
    Times come as ISO 8601 with their offset, durations as seconds."""
    from .case import Case

    case = case if isinstance(case, Case) else Case(case)
    names = resolve_fields(fields)
    offset = resolve_offset(tz)
    lo, hi = _bound(start, offset, "--from"), _bound(end, offset, "--to")
    conditions = [f"({where})"] if where else []
    if lo is not None:
        conditions.append(f"epoch_ns(timestamp) >= {lo}")
    if hi is not None:
        conditions.append(f"epoch_ns(timestamp) <= {hi}")
    # Times and durations are put in their output form by DuckDB, a column
    # at a time, rather than row by row here.
    shown = {"timestamp": _iso_sql(offset), "duration": 'CAST(duration AS DOUBLE) AS "duration"'}
    selected = ", ".join(shown.get(n, f'"{n}"') for n in names if n != "event_index")
    con = case.connect()
    # The query is checked once before any stream starts: a mistake is one error.
    condition = " AND ".join(conditions) or "true"
    import duckdb

    try:
        con.execute(f"SELECT event_index FROM events WHERE {condition} LIMIT 0")
    except duckdb.Error as exc:
        text = str(exc).strip()
        raise VarnellError(f"--where: {text.splitlines()[0] if text else exc}") from None
    streams = []
    for order, (computer, capture) in enumerate(case.partitions()):
        query = (f"SELECT epoch_ns(timestamp) AS __ns, event_index"
                 f"{', ' + selected if selected else ''} FROM events "
                 f"WHERE computer = ? AND capture = ? AND {condition}")
        streams.append(_keyed(con.cursor(), query, [computer, capture], order, computer, capture))
    return _case_rows(heapq.merge(*streams)), _columns(names)


def _keyed(con: Any, query: str, params: List[str], order: int, computer: str,
           capture: str) -> Iterator[Tuple[int, int, int, Row]]:
    """(time, capture order, event index, row) of one capture's events, in
    the order they are stored (their time order)."""
    result = con.sql(query, params=params)
    # Renamed in DuckDB 2; the older name for the versions before.
    fetch = getattr(result, "to_arrow_reader", None) or result.fetch_arrow_reader
    reader = fetch(_BATCH)
    for batch in reader:
        names = batch.schema.names[1:]
        columns = [c.to_pylist() for c in batch.columns]
        if "detail" in names:
            at = names.index("detail") + 1
            columns[at] = [None if d is None else json.loads(d) for d in columns[at]]
        index = columns[1]
        for i, ns in enumerate(columns[0]):
            row = {"computer": computer, "capture": capture}
            row.update(zip(names, [c[i] for c in columns[1:]]))
            yield (-(1 << 63) if ns is None else ns), order, index[i], row


def _case_rows(keyed: Iterator[Tuple[int, int, int, Row]]) -> Iterator[Row]:
    for _, _, _, row in keyed:
        yield row


def _iso_sql(offset: int) -> str:
    """The SQL of ``timestamp`` as ISO 8601 text at ``offset``, to the tick."""
    ticks = "((epoch_ns(timestamp) % 1000000000 + 1000000000) % 1000000000) // 100"
    return (f"strftime(timezone('UTC', timestamp) + INTERVAL {offset} SECOND, '%Y-%m-%dT%H:%M:%S') "
            f"|| '.' || lpad(CAST({ticks} AS VARCHAR), 7, '0') || '{offset_suffix(offset)}' "
            'AS "timestamp"')


def capture_timeline(captures: Sequence[Capture], where: Any = None, fields: Any = None, *,
                     tz: TzLike = "UTC", start: Optional[str] = None,
                     end: Optional[str] = None) -> Tuple[Iterator[Row], List[str]]:
    """(rows, columns) of the events of capture files in time order, the
    columns and the time forms of :func:`case_timeline`; ``where`` is an
    expression as :meth:`Capture.events` takes it."""
    names = resolve_fields(fields)
    parts = [f"({where})"] if where else []
    for bound, op in ((start, ">="), (end, "<=")):
        if bound is not None:
            _bound(bound, 0, "--from" if op == ">=" else "--to")  # say a bad time as such
            parts.append(f"timestamp {op} {json.dumps(bound)}")
    condition = " and ".join(parts) or None
    computers = [cap.system.get("Computer Name", "") for cap in captures]
    labels = {id(cap): i for i, cap in enumerate(captures)}
    from .case import partition_value

    rows = merge_events(captures, condition, names, tz=tz, time_format="iso",
                        label=lambda cap: labels[id(cap)])

    def named() -> Iterator[Row]:
        shown = [os.path.basename(cap.path) for cap in captures]
        hosts = [partition_value(name, "unknown") for name in computers]
        for row in rows:
            i = row.pop("capture")
            yield {"computer": hosts[i], "capture": shown[i], **row}

    return named(), _columns(names)


# ---- Timesketch ------------------------------------------------------------------

def _message(row: Row) -> str:
    who = row.get("process_name") or ""
    if row.get("pid") is not None:
        who = f"{who} ({row['pid']})"
    what = " ".join(str(row[k]) for k in ("operation", "path") if row.get(k))
    result = row.get("result")
    text = " ".join(part for part in (who, what) if part)
    return f"{text}: {result}" if result else text or "event"


def timesketch(rows: Iterator[Row]) -> Iterator[Row]:
    """Rows as Timesketch imports JSON Lines: ``message``, ``datetime`` (ISO
    8601) and ``timestamp_desc`` first, ``timestamp`` in microseconds since
    1970 (Timesketch's own convention), then our fields."""
    for row in rows:
        when = row.get("timestamp")
        stamp = None
        if when:
            moment = datetime_of_text(when[:27], 0)
            if moment is not None:
                offset = 0 if when.endswith("Z") else resolve_offset(when[27:])
                stamp = (moment - _EPOCH) // _MICROSECOND - offset * 1_000_000
        out = {"message": _message(row), "datetime": when, "timestamp_desc": "Event Time",
               "timestamp": stamp}
        out.update((k, v) for k, v in row.items() if k != "timestamp")
        yield out
