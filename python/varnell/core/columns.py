"""Events as Arrow record batches, built natively and streamed in bounded
memory, and the process and module tables.

The functions here know the native reader and nothing above it: the capture
hands them its reader, the windows of matching events and the log of the
damaged events its call meets.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from ..errors import FieldError
from ..timezones import filetime_of_reader_text, nanoseconds_of_filetime
from .fields import resolve_fields
from .native import ARROW_COLUMNS, INTERNAL_COLUMNS

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["COLUMNS", "CODES", "DEFAULT_BATCH", "columns_for", "shown_columns", "event_batches", "schema_of",
           "all_windows", "process_table", "module_table"]

#: Every event column, in schema order.
COLUMNS: Tuple[str, ...] = tuple(ARROW_COLUMNS)
#: The numeric code that stands beside a name column.
CODES = {"operation": "operation_code", "result": "result_code"}
#: Rows per record batch: large enough that per-batch costs vanish, small
#: enough that a batch of details stays a few tens of megabytes.
DEFAULT_BATCH = 1 << 16

Windows = Iterable[Tuple[int, Sequence[int]]]


def columns_for(fields: Union[str, Sequence[str], None]) -> List[str]:
    """The columns of a field list (as :func:`varnell.core.fields.resolve_fields`
    takes it, the code columns allowed too): ``event_index`` first, each code
    beside its name."""
    if isinstance(fields, str) and fields.strip().lower() == "all":
        return list(COLUMNS)
    if fields is None:
        names = resolve_fields(None)
    else:
        extra = set(CODES.values()) | set(INTERNAL_COLUMNS)
        names = []
        for item in fields.split(",") if isinstance(fields, str) else fields:
            key = item.strip().lower() if isinstance(item, str) else item
            if key in extra:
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


def shown_columns(fields: Union[str, Sequence[str], None]) -> List[str]:
    """The columns an output of ``fields`` shows: ``event_index`` first, the
    code columns only where asked for ("all" asks for every column)."""
    asked = fields.split(",") if isinstance(fields, str) else fields or []
    keep = {str(f).strip().lower() for f in asked}
    return [c for c in columns_for(fields)
            if c not in CODES.values() or c in keep or "all" in keep]


def all_windows(event_count: int, step: int = 1 << 20) -> Iterator[Tuple[int, range]]:
    """Every event in windows of index ranges, for a read without a filter."""
    for lo in range(0, event_count, step):
        hi = min(event_count, lo + step)
        yield hi, range(lo, hi)


def _parts() -> int:
    # Filling columns parallelises over chunks of a batch; more parts than
    # cores would only queue.
    return max(1, min(2, os.cpu_count() or 1))


def schema_of(native: Any, columns: List[str], system: dict, path: str,
              coded_texts: bool = False) -> "pa.Schema":
    """The schema of these columns, the capture's system details and file name
    as its metadata (``coded_texts``: see :func:`event_batches`)."""
    import pyarrow as pa

    capsule, _, _ = native.arrow_columns([], columns, 0, 1, coded_texts)
    schema = pa.Schema._import_from_c_capsule(capsule)
    meta = {f"varnell.system.{k}": v for k, v in sorted(system.items())}
    meta["varnell.file"] = path
    return schema.with_metadata(meta)


def event_batches(native: Callable[[], Any], windows: Windows, columns: List[str],
                  schema: "pa.Schema", off: int, batch_size: int, limit: Optional[int],
                  damage: Any, progress: Optional[Callable[[int, int], None]] = None,
                  total: int = 0,
                  still_open: Callable[[], None] = lambda: None,
                  coded_texts: bool = False) -> Iterator["pa.RecordBatch"]:
    """Record batches of the events in ``windows`` ((end, indices) pairs), at
    most ``batch_size`` rows each; ``native()`` gives the open reader,
    ``damage`` takes the damaged events met, and ``still_open()`` raises when
    the reader was closed while it answered (its answer is then a closed
    reader's, empty, never the capture's)."""
    import pyarrow as pa

    left = limit
    parts = _parts()
    if left == 0:
        return
    for end, window in windows:
        for start in range(0, len(window), batch_size):
            chunk = window[start:start + batch_size]
            if left is not None:
                chunk = chunk[:left]
            _, arrays, damaged = native().arrow_columns(chunk, columns, off, parts, coded_texts)
            still_open()
            damage.met(damaged)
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


def _time(text: str) -> Optional[int]:
    filetime = filetime_of_reader_text(text)
    return None if filetime is None else nanoseconds_of_filetime(filetime)


def process_rows(rows: List[dict]) -> List[dict]:
    """The native reader's process dicts (times read at offset 0) as rows of
    the processes table: times as nanoseconds, null where unknown; the
    authentication id as text; virtualized true, false or null."""
    out = []
    for row in rows:
        row = dict(row)
        row["start_time"] = _time(row["start_time"])
        row["end_time"] = _time(row["end_time"])
        auth = row["authentication_id"]
        row["authentication_id"] = f"{auth >> 32:08x}:{auth & 0xFFFFFFFF:08x}"
        row["virtualized"] = {0: False, 1: True}.get(row["virtualized"])
        if row["parent_process_index"] == row["process_index"]:
            row["parent_process_index"] = None
        out.append(row)
    return out


def process_table(native: Any) -> "pa.Table":
    """The processes as a table, one row per process, in process index order."""
    import pyarrow as pa

    from .schema import processes_schema

    return pa.Table.from_pylist(process_rows(native.processes(0)), schema=processes_schema())


def module_table(native: Any) -> "pa.Table":
    """The modules of every process as a table, with the process index of each."""
    import pyarrow as pa

    from .schema import modules_schema

    rows = []
    for proc in native.processes(0):
        for module in native.process_modules(proc["process_index"]):
            rows.append({"process_index": proc["process_index"], **module})
    return pa.Table.from_pylist(rows, schema=modules_schema())
