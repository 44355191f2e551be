"""Writing events as CSV or JSON Lines."""

from __future__ import annotations

import contextlib
import csv
import gzip
import io
import json
import os
import stat
from typing import IO, Any, Dict, Iterable, Iterator, List, Optional, Tuple

from .errors import VarnellError

__all__ = ["FORMATS", "format_for", "write_events", "write_rows", "table_rows", "whole_file",
           "export_events", "csv_cell"]

FORMATS = ("csv", "jsonl")
_EXTENSIONS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl"}


def format_for(path: str, format: Optional[str] = None) -> Tuple[str, bool]:
    """(format, gzip) for an output path: ``format`` when given, else from the
    extension (``.csv``, ``.jsonl``, ``.ndjson``, each optionally ``.gz``)."""
    compressed = path.lower().endswith(".gz")
    if format is not None:
        fmt = format.lower()
        if fmt not in FORMATS:
            raise VarnellError(f"unknown format '{format}': use csv or jsonl")
        return fmt, compressed
    stem = path[:-3] if compressed else path
    fmt = _EXTENSIONS.get(os.path.splitext(stem)[1].lower())
    if fmt is None:
        raise VarnellError(f"cannot tell the format of '{path}' from its extension: "
                           "name it .csv or .jsonl, or give the format")
    return fmt, compressed


def csv_cell(value: Any) -> str:
    """One value as CSV text: the detail as JSON, a stack trace as hexadecimal
    addresses separated by blanks, named frames one per line (module names
    may hold blanks), flags as true/false."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if isinstance(value, list):
        if value and isinstance(value[0], str):
            return "\n".join(value)
        return " ".join(f"0x{v:x}" for v in value)
    return str(value)


def _columns(names: List[str]) -> List[str]:
    return ["event_index"] + [n for n in names if n != "event_index"]


def write_events(stream: IO[str], rows: Iterable[Dict[str, Any]], names: List[str],
                 format: str) -> int:
    """Write ``rows`` (event dicts with the fields ``names``) to a text stream;
    returns how many were written."""
    return write_rows(stream, rows, _columns(names), format)


def write_rows(stream: IO[str], rows: Iterable[Dict[str, Any]], columns: List[str],
               format: str) -> int:
    """Write ``rows`` (dicts) to a text stream as CSV with the header
    ``columns``, or as JSON Lines; returns how many were written."""
    count = 0
    if format == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow([csv_cell(row.get(c)) for c in columns])
            count += 1
    elif format == "jsonl":
        dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
        for row in rows:
            stream.write(dumps(row))
            stream.write("\n")
            count += 1
    else:
        raise VarnellError(f"unknown format '{format}': use csv or jsonl")
    return count


def table_rows(table: Any, tz_offset: int) -> Iterator[Dict[str, Any]]:
    """The rows of an Arrow table as dicts of plain values: times as the
    texts events show (at ``tz_offset``), durations as seconds texts."""
    import pyarrow as pa

    from .timezones import FILETIME_UNIX_EPOCH, format_filetime

    columns = {}
    for name, column in zip(table.column_names, table.columns):
        if pa.types.is_timestamp(column.type):
            nanos = column.cast(pa.timestamp("ns", tz="UTC")).cast(pa.int64()).to_pylist()
            columns[name] = [None if v is None else format_filetime(v // 100 + FILETIME_UNIX_EPOCH,
                                                                     tz_offset) for v in nanos]
        elif pa.types.is_duration(column.type):
            nanos = column.cast(pa.duration("ns")).cast(pa.int64()).to_pylist()
            columns[name] = [None if v is None else f"{v // 10**9}.{v % 10**9 // 100:07d}"
                             for v in nanos]
        else:
            columns[name] = column.to_pylist()
    names = list(columns)
    for values in zip(*columns.values()):
        yield dict(zip(names, values))


@contextlib.contextmanager
def _writing(fd: int, compressed: bool) -> Iterator[IO[str]]:
    with contextlib.ExitStack() as stack:
        raw = stack.enter_context(os.fdopen(fd, "wb"))
        binary = stack.enter_context(gzip.GzipFile(fileobj=raw, mode="wb")) if compressed else raw
        yield stack.enter_context(io.TextIOWrapper(binary, encoding="utf-8", newline=""))


@contextlib.contextmanager
def whole_file(path: str) -> Iterator[int]:
    """A descriptor to write ``path`` through. A regular file is written beside
    its place and moved there at the end, so a write that fails or is
    interrupted leaves no half-written file (and keeps an old one); a device
    or a pipe is written straight into."""
    try:
        special = not stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        special = False
    if special:
        yield os.open(path, os.O_WRONLY)
        return
    folder, name = os.path.split(os.path.abspath(path))
    part = os.path.join(folder, f".{name}.{os.getpid()}.part")
    fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        yield fd
        os.replace(part, path)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


def export_events(path: Any, rows: Iterable[Dict[str, Any]], names: List[str],
                  format: Optional[str] = None) -> int:
    """Write ``rows`` to the file ``path``; returns how many were written,
    leaving no half-written file behind (see :func:`whole_file`)."""
    path = os.fsdecode(os.fspath(path))
    fmt, compressed = format_for(path, format)
    with whole_file(path) as fd, _writing(fd, compressed) as out:
        return write_events(out, rows, names, fmt)
