"""Rows as text from Arrow batches: CSV, JSON Lines, Timesketch lines and the
cells of a terminal table, rendered natively a batch at a time with the
interpreter lock released.

Every text output shares the value forms: times in ISO 8601 with their
offset, exact to the 100 ns tick (``2024-03-05T15:00:00.0024466+01:00``,
``Z`` in UTC); durations as seconds with seven decimals, numbers in JSON;
the detail as its one JSON object text (an object in JSON Lines); stack
addresses in hexadecimal in CSV. CSV cells a spreadsheet would run as a
formula are neutralised unless ``raw`` is asked for; on a terminal every
control character from a capture is shown escaped.
"""

from __future__ import annotations

import json
from typing import IO, TYPE_CHECKING, Any, Iterable, Iterator, List, Optional, Sequence

from ..core.native import TextWriter

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["write_text", "renderer", "prepared", "JSON_COLUMNS"]

#: Columns holding JSON object texts: written as objects in JSON Lines.
JSON_COLUMNS = ("detail",)


def renderer(fmt: str, *, tz_offset: int = 0, terminal: bool = False, raw: bool = False,
             json_columns: Sequence[str] = JSON_COLUMNS, widths: Sequence[int] = (),
             right: Sequence[bool] = ()) -> Any:
    """The native renderer of one text format ("csv", "jsonl", "timesketch" or
    "cells"; cells with ``widths`` make an aligned table, a line a row, padded
    to those display widths, right-aligned where ``right``). Timesketch lines are JSON Lines that start with ``message``
    ("process (pid) operation path: result", each part where known),
    ``datetime`` (ISO 8601), ``timestamp_desc`` and ``timestamp`` in
    microseconds since 1970 (Timesketch's own convention), then the other
    columns."""
    return TextWriter(fmt, tz_offset_seconds=tz_offset, json_columns=list(json_columns),
                      csv_safe=not raw, terminal=terminal, widths=list(widths), right=list(right))


def _is_native(t: "pa.DataType") -> bool:
    import pyarrow as pa

    if pa.types.is_dictionary(t):
        return pa.types.is_string(t.value_type) or pa.types.is_large_string(t.value_type)
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        v = t.value_type
        return v in (pa.uint64(), pa.int64()) or pa.types.is_string(v) or pa.types.is_large_string(v)
    return (pa.types.is_null(t) or pa.types.is_boolean(t) or pa.types.is_integer(t)
            or pa.types.is_floating(t) or pa.types.is_string(t) or pa.types.is_large_string(t)
            or pa.types.is_timestamp(t) or pa.types.is_duration(t)
            or pa.types.is_decimal128(t))


def _as_native(array: "pa.Array") -> "pa.Array":
    """A column of a type the renderer does not take, in one it does."""
    import pyarrow as pa

    t = array.type
    if pa.types.is_dictionary(t):
        return _as_native(array.cast(t.value_type))
    if pa.types.is_interval(t):
        # DuckDB's intervals: those without months are durations.
        values = [None if v is None or v.months else (v.days * 86_400_000_000_000 + v.nanoseconds)
                  for v in array.to_pylist()]
        return pa.array(values, pa.duration("ns"))
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        v = t.value_type
        if pa.types.is_integer(v):
            return array.cast(pa.large_list(pa.int64()) if pa.types.is_signed_integer(v)
                              else pa.large_list(pa.uint64()))
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return pa.array([None if v is None else v.hex() for v in array.to_pylist()], pa.string())
    if pa.types.is_date(t) or pa.types.is_time(t) or pa.types.is_decimal(t) \
            or getattr(pa.types, "is_string_view", lambda _: False)(t):
        return array.cast(pa.string())
    if pa.types.is_nested(t):
        return pa.array([None if v is None else json.dumps(v, ensure_ascii=False, default=str)
                         for v in array.to_pylist()], pa.string())
    try:
        return array.cast(pa.string())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return pa.array([None if v is None else str(v) for v in array.to_pylist()], pa.string())


def prepared(batch: "pa.RecordBatch") -> "pa.RecordBatch":
    """``batch`` with every column in a type the renderer takes."""
    import pyarrow as pa

    if all(_is_native(f.type) for f in batch.schema):
        return batch
    columns = [c if _is_native(c.type) else _as_native(c) for c in batch.columns]
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names)


def json_columns_of(schema: "pa.Schema") -> List[str]:
    """The columns holding JSON texts: the detail, and nested values made text."""
    import pyarrow as pa

    out = [name for name in JSON_COLUMNS if name in schema.names]
    out += [f.name for f in schema if pa.types.is_nested(f.type) and not _is_native(f.type)]
    return out


def write_text(stream: IO[bytes], batches: Iterable["pa.RecordBatch"], fmt: str, *,
               tz_offset: int = 0, terminal: bool = False, raw: bool = False,
               schema: Optional["pa.Schema"] = None) -> int:
    """Write ``batches`` to a binary stream as "csv", "jsonl" or "timesketch";
    returns the rows written. A failure at the first batch comes before any
    byte (a CSV header included)."""
    count = 0
    writer = None
    batches = iter(batches)
    first = next(batches, None)
    if fmt == "timesketch" and first is not None and "rule_title" in first.schema.names:
        # A hunt's matches (a few rows): their messages start with the rule.
        batches, fmt = timesketch_batches(_chain([first], batches)), "jsonl"
        first = next(batches, None)
    if first is None and schema is not None and fmt == "csv":
        writer = renderer(fmt, tz_offset=tz_offset, terminal=terminal, raw=raw)
        stream.write(writer.header(list(schema.names)))
        return 0
    pending = [] if first is None else [first]
    for batch in _chain(pending, batches):
        batch = prepared(batch)
        if writer is None:
            writer = renderer(fmt, tz_offset=tz_offset, terminal=terminal, raw=raw,
                              json_columns=json_columns_of(batch.schema))
            if fmt == "csv":
                stream.write(writer.header(list(batch.schema.names)))
        stream.write(writer.render(batch))
        count += batch.num_rows
    return count


def _chain(first: List[Any], rest: Iterator[Any]) -> Iterator[Any]:
    yield from first
    yield from rest


# ---- Timesketch ------------------------------------------------------------------

def _text(batch: "pa.RecordBatch", name: str) -> "pa.Array":
    import pyarrow as pa
    import pyarrow.compute as pc

    if name not in batch.schema.names:
        return pa.array([""] * batch.num_rows, pa.string())
    column = batch.column(name)
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    return pc.fill_null(column.cast(pa.string()), "")


def _joined(a: "pa.Array", b: "pa.Array", sep: str) -> "pa.Array":
    """``a sep b``, or the one that is not empty."""
    import pyarrow.compute as pc

    both = pc.binary_join_element_wise(a, b, sep)
    return pc.if_else(pc.equal(a, ""), b, pc.if_else(pc.equal(b, ""), a, both))


def _messages(batch: "pa.RecordBatch") -> "pa.Array":
    """"process (pid) operation path: result", each part where known; a
    hunt's match starts with its rule: "[level] title: ..."."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if "rule_title" in batch.schema.names:
        rule = _text(batch, "rule_title")
        level = _text(batch, "rule_level")
        rule = pc.if_else(pc.equal(level, ""), rule,
                          pc.binary_join_element_wise(pa.scalar("["), level, pa.scalar("] "), rule, ""))
        event = _messages(batch.drop_columns(["rule_title"]))
        return pc.binary_join_element_wise(rule, event, ": ")

    name = _text(batch, "process_name")
    if "pid" in batch.schema.names:
        pid = batch.column("pid")
        with_pid = pc.binary_join_element_wise(name, pc.binary_join_element_wise(
            pc.cast(pid, pa.string()), pa.scalar(")"), ""), " (")
        who = pc.if_else(pc.is_null(pid), name, with_pid)
    else:
        who = name
    what = _joined(_text(batch, "operation"), _text(batch, "path"), " ")
    text = _joined(who, what, " ")
    result = _text(batch, "result")
    said = pc.if_else(pc.equal(text, ""), pa.scalar("event"), text)
    return pc.if_else(pc.equal(result, ""), said, pc.binary_join_element_wise(text, result, ": "))


def timesketch_batches(batches: Iterable["pa.RecordBatch"]) -> Iterator["pa.RecordBatch"]:
    """Batches as Timesketch imports JSON Lines: ``message``, ``datetime``
    (ISO 8601), ``timestamp_desc`` and ``timestamp`` in microseconds since
    1970 (Timesketch's own convention) first, then the other columns."""
    import pyarrow as pa
    import pyarrow.compute as pc

    for batch in batches:
        n = batch.num_rows
        if "timestamp" in batch.schema.names:
            when = batch.column("timestamp")
            micros = pc.divide(when.cast(pa.int64()), 1000)
        else:
            when = pa.nulls(n, pa.timestamp("ns", tz="UTC"))
            micros = pa.nulls(n, pa.int64())
        names = ["message", "datetime", "timestamp_desc", "timestamp"]
        arrays = [_messages(batch), when, pa.repeat(pa.scalar("Event Time"), n), micros]
        for name, column in zip(batch.schema.names, batch.columns):
            if name != "timestamp":
                names.append(name)
                arrays.append(column)
        yield pa.RecordBatch.from_arrays(arrays, names=names)
