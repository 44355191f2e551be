"""Writing events as CSV or JSON Lines, with times in timeline form, to files
that are replaced only when asked and never left half-written."""

from __future__ import annotations

import contextlib
import csv
import errno
import gzip
import io
import itertools
import json
import os
import re
import signal
import stat
import sys
import threading
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

from .errors import VarnellError
from .timezones import format_filetime

__all__ = ["FORMATS", "TIME_FORMATS", "format_for", "write_events", "write_rows", "table_rows",
           "export_events", "csv_cell", "timeline", "offset_suffix", "replacing", "whole_file"]

Row = Dict[str, Any]


# ---- times -------------------------------------------------------------------

#: "iso": times in ISO 8601 with their offset, durations as numbers of seconds;
#: "text": both as the reader renders them (no offset, durations as texts).
TIME_FORMATS = ("iso", "text")


def offset_suffix(offset: int) -> str:
    """The ISO 8601 designator of an offset in seconds: ``Z`` or ``+01:00``."""
    if offset == 0:
        return "Z"
    sign = "-" if offset < 0 else "+"
    hours, rest = divmod(abs(offset), 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{sign}{hours:02d}:{minutes:02d}" + (f":{seconds:02d}" if seconds else "")


def check_time_format(time_format: str) -> str:
    if time_format not in TIME_FORMATS:
        raise VarnellError(f"unknown time format '{time_format}': use iso or text")
    return time_format


def timeline(rows: Iterable[Row], offset: int, time_format: str = "iso") -> Iterator[Row]:
    """``rows`` read at ``offset`` with ``timestamp`` in ISO 8601 with its
    offset and ``duration`` a float of seconds (None where the capture shows
    none); with ``time_format="text"``, unchanged. Rows are changed in place;
    the format is checked at the call."""
    if check_time_format(time_format) == "text":
        return iter(rows)
    return _iso_rows(rows, offset, offset_suffix(offset))


def _iso_rows(rows: Iterable[Row], offset: int, suffix: str) -> Iterator[Row]:
    for row in rows:
        yield iso_row(row, offset, suffix)


def iso_row(row: Row, offset: int, suffix: str) -> Row:
    """One row of :func:`timeline`, with ``suffix`` the designator of ``offset``."""
    when = row.get("timestamp")
    if when is not None:
        # The reader prints times up to 1970 as the bare FILETIME; 0 means unknown.
        row["timestamp"] = when + suffix if "T" in when else (
            None if when == "0" else format_filetime(int(when), offset) + suffix)
    if "duration" in row:
        took = row["duration"]
        row["duration"] = float(took) if took else None
    return row


# ---- formats -------------------------------------------------------------------

_compact_json = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
# Values the csv module writes as csv_cell would (None as an empty cell).
_AS_IS = frozenset((str, int, type(None)))


def csv_cell(value: Any) -> str:
    """One value as CSV text: the detail as JSON, a stack trace as hexadecimal
    addresses separated by blanks, flags as true/false, seconds to the tick."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return f"{value:.7f}"
    if isinstance(value, dict):
        return _compact_json(value)
    if isinstance(value, list):
        if value and isinstance(value[0], str):  # named frames: one a line (names hold blanks)
            return "\n".join(value)
        return " ".join(f"0x{v:x}" for v in value)
    return str(value)


def _columns(names: List[str]) -> List[str]:
    lead = ["capture", "event_index"] if "capture" in names else ["event_index"]
    return lead + [n for n in names if n not in lead]


def _write_csv(stream: IO[str], rows: Iterable[Row], columns: List[str]) -> int:
    count = 0
    writer = csv.writer(stream, lineterminator="\n")
    rows = iter(rows)
    # A filter that fails does so at the first read: before the header, not after.
    first = next(rows, None)
    writer.writerow(columns)
    for row in rows if first is None else itertools.chain((first,), rows):
        writer.writerow([v if v.__class__ in _AS_IS else csv_cell(v)
                         for v in map(row.get, columns)])
        count += 1
    return count


def _write_jsonl(stream: IO[str], rows: Iterable[Row], columns: List[str]) -> int:
    count = 0
    for row in rows:
        stream.write(_compact_json(row))
        stream.write("\n")
        count += 1
    return count


class Writer(NamedTuple):
    """How one format writes rows: ``write(stream, rows, columns)`` returns the
    count; ``text`` says whether the stream takes str (UTF-8) or bytes."""

    write: Callable[[IO[Any], Iterable[Row], List[str]], int]
    text: bool


#: The formats by name; a new format is one entry here and its extensions below.
def _write_parquet(stream: IO[bytes], batches: Any, columns: List[str]) -> int:
    # Typed columns: ``batches`` is a pyarrow.RecordBatchReader, not dicts.
    from .parquet import write_parquet

    return write_parquet(stream, batches)


WRITERS: Dict[str, Writer] = {"csv": Writer(_write_csv, True), "jsonl": Writer(_write_jsonl, True),
                              "parquet": Writer(_write_parquet, False)}
_EXTENSIONS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet"}
FORMATS = tuple(WRITERS)


def _unknown_format(format: str) -> VarnellError:
    return VarnellError(f"unknown format '{format}': use {' or '.join(FORMATS)}")


def format_for(path: str, format: Optional[str] = None) -> Tuple[str, bool]:
    """(format, gzip) for an output path: ``format`` when given, else from the
    extension (``.csv``, ``.jsonl``, ``.ndjson``, each optionally ``.gz``)."""
    compressed = path.lower().endswith(".gz")
    if format is not None:
        fmt = format.lower()
        if fmt not in WRITERS:
            raise _unknown_format(format)
        return _refuse_gzip_parquet(fmt, compressed)
    if path == "-":
        raise VarnellError("cannot tell the format of '-' (standard output): give the format")
    stem = path[:-3] if compressed else path
    fmt = _EXTENSIONS.get(os.path.splitext(stem)[1].lower())
    if fmt is None:
        raise VarnellError(f"cannot tell the format of '{path}' from its extension: "
                           f"name it {' or '.join(sorted(_EXTENSIONS))}, or give the format")
    return _refuse_gzip_parquet(fmt, compressed)


def _refuse_gzip_parquet(fmt: str, compressed: bool) -> Tuple[str, bool]:
    if fmt == "parquet" and compressed:
        raise VarnellError("a Parquet file compresses its own columns: drop the .gz")
    return fmt, compressed


def write_events(stream: IO[str], rows: Iterable[Row], names: List[str], format: str) -> int:
    """Write ``rows`` (event dicts with the fields ``names``, and ``capture``
    when named) to a text stream; returns how many were written."""
    writer = WRITERS.get(format)
    if writer is None or not writer.text:
        raise _unknown_format(format)
    return writer.write(stream, rows, _columns(names))


def write_rows(stream: IO[str], rows: Iterable[Row], columns: List[str], format: str) -> int:
    """Write ``rows`` (dicts) to a text stream as CSV with the header
    ``columns``, or as JSON Lines; returns how many were written."""
    writer = WRITERS.get(format)
    if writer is None or not writer.text:
        raise _unknown_format(format)
    return writer.write(stream, rows, columns)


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


# ---- destinations ----------------------------------------------------------------

# Paths that stand for a descriptor this process already holds.
_DESCRIPTOR = re.compile(r"/dev/(?:fd/(\d+)|(stdin|stdout|stderr))|/proc/(?:self|(\d+))/fd/(\d+)")
_STANDARD = {"stdin": 0, "stdout": 1, "stderr": 2}


def _descriptor_of(path: str) -> Optional[int]:
    match = _DESCRIPTOR.fullmatch(os.path.normpath(os.path.abspath(path)))
    if not match:
        return None
    fd, std, pid, proc_fd = match.groups()
    if pid is not None and int(pid) != os.getpid():
        return None
    return int(fd or proc_fd) if (fd or proc_fd) else _STANDARD[std]


def _user_error(exc: OSError, path: str) -> OSError:
    """The same error, naming the path the user gave rather than ours."""
    return type(exc)(exc.errno, exc.strerror or os.strerror(exc.errno or 0), path)


class _Terminated(BaseException):
    """SIGTERM, raised where the export is so that its cleanup runs."""


@contextlib.contextmanager
def _sigterm_raises() -> Iterator[None]:
    """While writing, SIGTERM raises :class:`_Terminated`, so that the partial
    file is removed before the process ends by the signal. Only where Python
    lets us (the main thread) and nobody else handles the signal."""
    if threading.current_thread() is not threading.main_thread() \
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        yield
        return

    def raise_terminated(signum: int, frame: Any) -> None:
        raise _Terminated()

    signal.signal(signal.SIGTERM, raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


@contextlib.contextmanager
def _stream_over(raw: IO[bytes], compressed: bool, text: bool) -> Iterator[IO[Any]]:
    """The stream a writer writes to, over ``raw``, which stays open."""
    with contextlib.ExitStack() as stack:
        binary = stack.enter_context(gzip.GzipFile(fileobj=raw, mode="wb")) if compressed else raw
        if not text:
            yield binary
            return
        wrapper = io.TextIOWrapper(binary, encoding="utf-8", newline="")
        try:
            yield wrapper
            wrapper.flush()
        finally:
            wrapper.detach()
    raw.flush()


def _write_direct(fd: int, path: str, writer: Writer, compressed: bool,
                  rows: Iterable[Row], columns: List[str]) -> int:
    try:
        with os.fdopen(fd, "wb") as raw, _stream_over(raw, compressed, writer.text) as out:
            return writer.write(out, rows, columns)
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        raise _user_error(exc, path) from None


def _new_part(folder: str, name: str, path: str, mode: int) -> Tuple[int, str]:
    """A new hidden file beside the destination (never an existing one)."""
    for attempt in range(100):
        part = os.path.join(folder, f".{name}.{os.getpid()}.{attempt}.part")
        try:
            return os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), part
        except FileExistsError:
            continue
        except OSError as exc:
            if exc.errno == errno.ENOENT:
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path) from None
            raise _user_error(exc, path) from None
    raise FileExistsError(errno.EEXIST, "cannot make a temporary file beside it", path)


def export_events(path: Any, rows: Iterable[Row], names: List[str],
                  format: Optional[str] = None, *, overwrite: bool = False) -> int:
    """Write ``rows`` to ``path``; returns how many were written.

    ``-`` is standard output; a device or a pipe (``/dev/stdout`` too) is
    written straight into. A new name, or an existing regular file when
    ``overwrite`` is true, is written beside its place and moved there at the
    end, so an export that fails or is interrupted (Ctrl-C, SIGTERM) leaves
    nothing behind and the old file intact; a symbolic link is followed and
    its target replaced that way. An existing file without ``overwrite``
    raises ``FileExistsError``; a read-only one raises ``PermissionError``
    even with it. Errors name ``path``.
    """
    path = os.fsdecode(os.fspath(path))
    fmt, compressed = format_for(path, format)
    writer, columns = WRITERS[fmt], _columns(names)
    if path == "-":
        sys.stdout.flush()
        stdout = sys.stdout
        buffer = getattr(stdout, "buffer", None)
        if buffer is None:  # a text-only stream put in place of stdout
            if compressed or not writer.text:
                raise VarnellError(f"cannot write {fmt} to this standard output")
            return writer.write(stdout, rows, columns)
        with _stream_over(buffer, compressed, writer.text) as out:
            return writer.write(out, rows, columns)
    fd = _descriptor_of(path)
    if fd is not None:
        return _write_direct(os.dup(fd), path, writer, compressed, rows, columns)
    target, st = _destination(path)
    if st is not None and not stat.S_ISREG(st.st_mode):  # a device or a pipe
        try:
            fd = os.open(target, os.O_WRONLY)
        except OSError as exc:
            raise _user_error(exc, path) from None
        return _write_direct(fd, path, writer, compressed, rows, columns)
    with _replacing(path, target, st, overwrite) as part:
        with open(part, "wb") as raw, _stream_over(raw, compressed, writer.text) as out:
            return writer.write(out, rows, columns)


def _destination(path: str) -> Tuple[str, Optional[os.stat_result]]:
    """The file ``path`` names (a link followed: that file is what the user
    means) and its status, None when it does not exist yet."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        st: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise _user_error(exc, path) from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
    return target, st


@contextlib.contextmanager
def whole_file(path: Any, *, overwrite: bool = False) -> Iterator[int]:
    """A descriptor to write ``path`` through, under the rules of
    :func:`export_events`: a device or a pipe is written straight into; a
    regular file is written beside its place and moved there at the end, so a
    write that fails or is interrupted leaves nothing half-written. The caller
    closes the descriptor within the block."""
    path = os.fsdecode(os.fspath(path))
    fd = _descriptor_of(path)
    if fd is not None:
        yield os.dup(fd)
        return
    target, st = _destination(path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        try:
            fd = os.open(target, os.O_WRONLY)
        except OSError as exc:
            raise _user_error(exc, path) from None
        yield fd
        return
    with _replacing(path, target, st, overwrite) as part:
        yield os.open(part, os.O_WRONLY | os.O_TRUNC)


@contextlib.contextmanager
def replacing(path: Any, *, overwrite: bool = False) -> Iterator[str]:
    """The path of a new hidden file beside ``path`` for the caller to write;
    it takes ``path``'s place when the block ends, and is removed if the block
    fails or is interrupted (Ctrl-C, SIGTERM), so nothing is left half-written.
    The same rules as :func:`export_events` (links followed, an existing file
    replaced only with ``overwrite``, never a read-only one); a device or a
    pipe is refused, since the caller writes by name."""
    path = os.fsdecode(os.fspath(path))
    target, st = _destination(path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise VarnellError(f"{path}: not a regular file: write this output to a file")
    with _replacing(path, target, st, overwrite) as part:
        yield part


@contextlib.contextmanager
def _replacing(path: str, target: str, st: Optional[os.stat_result],
               overwrite: bool) -> Iterator[str]:
    if st is not None:
        if not st.st_mode & 0o222:
            raise PermissionError(errno.EACCES, "Permission denied (the file is read-only)", path)
        if not overwrite:
            raise FileExistsError(errno.EEXIST, "File exists (overwrite=True replaces it)", path)
    folder, name = os.path.split(os.path.abspath(target))
    fd, part = _new_part(folder, name, path, 0o666)
    os.close(fd)
    try:
        with _sigterm_raises():
            if st is not None:
                os.chmod(part, stat.S_IMODE(st.st_mode))
            yield part
            os.replace(part, target)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(part)
        if isinstance(exc, _Terminated):  # cleaned up: now end as the signal would have
            os.kill(os.getpid(), signal.SIGTERM)
        # Whatever went wrong with the file (a full disk, a rename refused), say
        # it of the user's path, not of ours.
        if isinstance(exc, OSError) and exc.errno is not None:
            raise _user_error(exc, path) from None
        raise
