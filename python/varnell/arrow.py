"""Events as Arrow record batches, built natively and streamed in bounded memory.

The schema has one column per field of the vocabulary under its field name,
plus ``operation_code`` and ``result_code`` beside the names that lose
information. Needs pyarrow (a dependency of the package), imported only when
Arrow is asked for.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from ._pml_core import ARROW_COLUMNS
from .errors import FieldError
from .fields import resolve_fields

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

    from .capture import Capture

__all__ = ["COLUMNS", "CODES", "DEFAULT_BATCH", "columns_for", "event_batches", "event_reader",
           "process_table", "module_table"]

#: Every event column, in schema order.
COLUMNS: Tuple[str, ...] = tuple(ARROW_COLUMNS)
#: The numeric code that stands beside a name column.
CODES = {"operation": "operation_code", "result": "result_code"}
#: Rows per record batch: large enough that per-batch costs vanish, small
#: enough that a batch of details stays a few tens of megabytes.
DEFAULT_BATCH = 1 << 16
_ERRORS = ("skip", "raise")


def columns_for(fields: Union[str, Sequence[str], None]) -> List[str]:
    """The columns of a field list (as :func:`varnell.fields.resolve_fields`
    takes it, the code columns allowed too): ``event_index`` first, each code
    beside its name."""
    if isinstance(fields, str) and fields.strip().lower() == "all":
        return list(COLUMNS)
    if fields is None:
        names = resolve_fields(None)
    else:
        codes = set(CODES.values())
        names = []
        for item in fields.split(",") if isinstance(fields, str) else fields:
            key = item.strip().lower() if isinstance(item, str) else item
            if key in codes:
                names.append(key)
            elif key != "":
                names.extend(resolve_fields([item]))
        if not names:
            raise FieldError("no fields given")
    out = ["event_index"]
    for name in names:
        for column in (name, CODES.get(name)):
            if column and column not in out:
                out.append(column)
    return out


def all_windows(capture: "Capture") -> Iterator[Tuple[int, range]]:
    """Every event in windows of index ranges, for a read without a filter."""
    n = capture.event_count
    step = 1 << 20
    for lo in range(0, n, step):
        hi = min(n, lo + step)
        yield hi, range(lo, hi)


def _parts() -> int:
    # Filling columns parallelises over chunks of a batch; more parts than
    # cores would only queue.
    return max(1, min(2, os.cpu_count() or 1))


def _check_errors(errors: str) -> None:
    if errors not in _ERRORS:
        raise ValueError(f"errors must be 'skip' or 'raise', not {errors!r}")


def schema_of(capture: "Capture", columns: List[str]) -> "pa.Schema":
    """The schema of these columns, the capture's system details and file name
    as its metadata."""
    import pyarrow as pa

    capsule, _, _ = capture._open_core().arrow_columns([], columns, 0)
    schema = pa.Schema._import_from_c_capsule(capsule)
    meta = {f"varnell.system.{k}": v for k, v in sorted(capture.system.items())}
    meta["varnell.file"] = capture.path
    return schema.with_metadata(meta)


def event_batches(capture: "Capture", windows: Iterable[Tuple[int, List[int]]], columns: List[str],
                  schema: "pa.Schema", off: int, batch_size: int, limit: Optional[int],
                  errors: str, found: List[Tuple[int, int, str]],
                  progress=None) -> Iterator["pa.RecordBatch"]:
    """Record batches of the events in ``windows`` (as Capture._windows gives
    them), at most ``batch_size`` rows each."""
    import pyarrow as pa

    left = limit
    total = capture.event_count
    parts = _parts()
    if left == 0:
        return
    for end, window in windows:
        for start in range(0, len(window), batch_size):
            chunk = window[start:start + batch_size]
            if left is not None:
                chunk = chunk[:left]
            _, arrays, damaged = capture._open_core().arrow_columns(chunk, columns, off, parts)
            if damaged:
                if errors == "raise":
                    capture._record_damaged(damaged, errors)
                found.extend(damaged)
            for capsule, array in arrays:
                batch = pa.RecordBatch._import_from_c_capsule(capsule, array)
                if batch.num_rows == 0:
                    continue
                if left is not None:
                    left -= batch.num_rows
                yield pa.RecordBatch.from_arrays(batch.columns, schema=schema)
            if progress is not None and len(chunk):
                progress(chunk[-1] + 1, total)
            if left == 0:
                return
        if progress is not None:
            progress(end, total)


def event_reader(capture: "Capture", where: Any, columns: List[str], *, tz: Any = None,
                 batch_size: int = DEFAULT_BATCH, limit: Optional[int] = None, errors: str = "skip",
                 progress=None) -> "pa.RecordBatchReader":
    """A reader of the matching events' columns: filtering and reading run a
    window at a time as the reader is consumed."""
    import pyarrow as pa

    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if limit is not None and limit < 0:
        raise ValueError("limit must not be negative")
    _check_errors(errors)
    off = capture.offset(tz)
    found: List[Tuple[int, int, str]] = []
    windows = all_windows(capture) if where is None else capture._windows(where, off, errors, found)
    schema = schema_of(capture, columns)
    batches = capture._reporting(event_batches(capture, windows, columns, schema, off, batch_size,
                                               limit, errors, found, progress), errors, found)
    return pa.RecordBatchReader.from_batches(schema, batches)


def process_table(capture: "Capture", tz: Any = None) -> "pa.Table":
    """The processes as a table, one row per process, in process index order."""
    import pyarrow as pa

    rows = capture._open_core().processes(capture.offset(tz))
    u32, text = pa.uint32(), pa.string()
    schema = pa.schema([
        ("process_index", u32), ("pid", u32), ("parent_pid", u32), ("parent_process_index", u32),
        ("authentication_id", pa.uint64()), ("session", u32), ("start_time", text),
        ("end_time", text), ("virtualized", u32), ("is_64_bit", pa.bool_()), ("integrity", text),
        ("user", text), ("process_name", text), ("image_path", text), ("command_line", text),
        ("company", text), ("version", text), ("description", text),
    ])
    return pa.Table.from_pylist(rows, schema=schema)


def module_table(capture: "Capture") -> "pa.Table":
    """The modules of every process as a table, with the process index of each."""
    import pyarrow as pa

    core = capture._open_core()
    rows = []
    for proc in core.processes(0):
        for module in core.process_modules(proc["process_index"]):
            rows.append({"process_index": proc["process_index"], **module})
    u64, text = pa.uint64(), pa.string()
    schema = pa.schema([
        ("process_index", pa.uint32()), ("base_address", u64), ("size", u64), ("path", text),
        ("version", text), ("company", text), ("description", text), ("timestamp", u64),
    ])
    return pa.Table.from_pylist(rows, schema=schema)
