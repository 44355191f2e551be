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

__all__ = ["FORMATS", "format_for", "write_events", "export_events", "csv_cell"]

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
    count = 0
    if format == "csv":
        columns = _columns(names)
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


@contextlib.contextmanager
def _writing(fd: int, compressed: bool) -> Iterator[IO[str]]:
    with contextlib.ExitStack() as stack:
        raw = stack.enter_context(os.fdopen(fd, "wb"))
        binary = stack.enter_context(gzip.GzipFile(fileobj=raw, mode="wb")) if compressed else raw
        yield stack.enter_context(io.TextIOWrapper(binary, encoding="utf-8", newline=""))


def export_events(path: Any, rows: Iterable[Dict[str, Any]], names: List[str],
                  format: Optional[str] = None) -> int:
    """Write ``rows`` to the file ``path``; returns how many were written.

    A regular file is written beside its place and moved there at the end, so
    an export that fails leaves no half-written file (and keeps an old one).
    """
    path = os.fsdecode(os.fspath(path))
    fmt, compressed = format_for(path, format)
    try:
        special = not stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        special = False
    if special:  # a device or a pipe: write straight into it
        with _writing(os.open(path, os.O_WRONLY), compressed) as out:
            return write_events(out, rows, names, fmt)
    folder, name = os.path.split(os.path.abspath(path))
    part = os.path.join(folder, f".{name}.{os.getpid()}.part")
    fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        with _writing(fd, compressed) as out:
            count = write_events(out, rows, names, fmt)
        os.replace(part, path)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise
    return count
