"""Output formats: their names, how a destination's name or place picks one,
and which commands write which."""

from __future__ import annotations

import os
from typing import Optional, Sequence, Tuple

from ..errors import VarnellError
from .destinations import Destination

__all__ = ["FORMATS", "ROWS", "TEXT", "EXTENSIONS", "choose_format", "format_of_path"]

#: Every format a command may write rows in.
FORMATS = ("table", "csv", "jsonl", "parquet", "timesketch")
#: The formats of every command that writes rows (timelines add timesketch).
ROWS = ("table", "csv", "jsonl", "parquet")
#: Formats written as text, which a ``.gz`` name compresses.
TEXT = ("csv", "jsonl", "timesketch")
EXTENSIONS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet"}


def format_of_path(path: str) -> Tuple[Optional[str], bool]:
    """(format or None, gzip) a file name asks for by its extension."""
    compressed = path.lower().endswith(".gz")
    stem = path[:-3] if compressed else path
    return EXTENSIONS.get(os.path.splitext(stem)[1].lower()), compressed


def choose_format(destination: Destination, requested: Optional[str],
                  allowed: Sequence[str] = ROWS) -> Tuple[str, bool]:
    """(format, gzip) for an output: the one asked for, else the one the file
    name says, else a table on a terminal and CSV anywhere else. Refuses what
    cannot work before any work starts."""
    fmt = requested.lower() if requested else None
    if fmt is not None and fmt not in allowed:
        raise VarnellError(f"unknown format '{requested}': use {', '.join(allowed)}")
    named, compressed = (None, False) if destination.is_stdout else format_of_path(destination.path)
    if fmt is None:
        if named is not None and named in allowed:
            fmt = named
        elif not destination.is_stdout and not destination.is_file:
            fmt = "table" if destination.is_terminal and "table" in allowed else "csv"
        elif not destination.is_stdout:
            names = " or ".join(sorted(e for e, f in EXTENSIONS.items() if f in allowed))
            raise VarnellError(f"cannot tell the format of '{destination.path}' from its "
                               f"extension: name it {names}, or give --format")
        else:
            fmt = "table" if destination.is_terminal and "table" in allowed else "csv"
    if compressed and fmt == "parquet":
        raise VarnellError("a Parquet file compresses its own columns: drop the .gz")
    if compressed and fmt not in TEXT:
        raise VarnellError("a .gz name compresses text outputs (csv, jsonl): "
                           f"{fmt} cannot be written to {destination.path}")
    if fmt == "parquet" and destination.is_terminal:
        raise VarnellError("Parquet is binary: give -o FILE or redirect the output")
    return fmt, compressed
