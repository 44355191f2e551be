"""Reading one capture of a viewed source by event index: a capture file
through its native reader, a case's capture through its Parquet file."""

from __future__ import annotations

import array
import threading
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

__all__ = ["MemberReader", "reader_of"]

Progress = Optional[Callable[[int, int], None]]
_NO_TIME = -(1 << 63)
_DTYPES = {"int8": "<i1", "int16": "<i2", "int32": "<i4", "int64": "<i8", "uint8": "<u1",
           "uint16": "<u2", "uint32": "<u4", "uint64": "<u8"}
_WINDOW = 1 << 20
# Windows of a filter scan: large enough that the native scan splits each over
# two threads (it runs a range below 400,000 events on one), small enough that
# a window's list of indices stays a few MB.
_SCAN_WINDOW = 1 << 19


def _uint32(values: Any) -> np.ndarray:
    # A list of a million ints becomes an array several times faster through
    # array.array than through numpy's own conversion.
    if isinstance(values, range):
        return np.arange(values.start, values.stop, dtype=np.uint32)
    return np.frombuffer(array.array("I", values), dtype=np.uint32)


def _numpy(array: Any) -> np.ndarray:
    """An Arrow array of whole numbers without nulls, as numpy reads its buffer."""
    if hasattr(array, "combine_chunks"):
        array = array.combine_chunks()
    dtype = np.dtype(_DTYPES[str(array.type)])
    if not len(array):
        return np.empty(0, dtype)
    return np.frombuffer(array.buffers()[1], dtype, count=len(array),
                         offset=array.offset * dtype.itemsize)


def _times(batch: Any, column: int) -> np.ndarray:
    """A time column as nanoseconds, read from its buffers (no cast, no copy
    but the one made here)."""
    array = batch.column(column)
    buffers = array.buffers()
    n, at = len(array), array.offset
    values = np.frombuffer(buffers[1], "<i8", count=n, offset=at * 8).copy() if n else \
        np.empty(0, np.int64)
    if array.null_count:
        valid = np.unpackbits(np.frombuffer(buffers[0], np.uint8), bitorder="little")[at:at + n]
        values[valid == 0] = _NO_TIME
    return values


def _class_codes(batch: Any, column: int, classes: Sequence[str]) -> np.ndarray:
    """The event class of each row as its place in ``classes`` (0 where it
    is missing or unknown)."""
    import pyarrow as pa

    col = batch.column(column)
    if pa.types.is_dictionary(col.type):
        names = col.dictionary.to_pylist()
        lookup = np.array([classes.index(n) if n in classes else 0 for n in names] or [0],
                          np.int64)
        codes = _numpy(col.indices).astype(np.int64)
        if col.null_count:
            n, at = len(col), col.offset
            valid = np.unpackbits(np.frombuffer(col.buffers()[0], np.uint8), bitorder="little")
            codes[valid[at:at + n] == 0] = 0
        return lookup[np.clip(codes, 0, len(lookup) - 1)]
    names = col.to_pylist()
    return np.array([classes.index(n) if n in classes else 0 for n in names], np.int64)


class MemberReader:
    """Events of one member by index: ``scan`` gives the sorted indices that
    match, ``columns`` record batches of given indices (with ``event_index``
    first, in any order)."""

    native: Any = None

    def __init__(self, source: Any, member: Any):
        self.source = source
        self.member = member

    def scan(self, where: Any, offset: int, alive: Callable[[], None],
             progress: Progress) -> np.ndarray:
        raise NotImplementedError

    def columns(self, indices: np.ndarray, columns: List[str]) -> List[Any]:
        raise NotImplementedError

    def times(self, indices: np.ndarray) -> np.ndarray:
        """The times of the events, nanoseconds since 1970 (a very low number
        where the event has none)."""
        out = np.empty(len(indices), np.int64)
        if not len(indices):
            return out
        got = self._by_index(indices, ["event_index", "timestamp"], lambda b: (_times(b, 1),))
        out[:] = got[0]
        return out

    def times_and_classes(self, indices: np.ndarray, classes: Sequence[str]
                          ) -> Tuple[np.ndarray, np.ndarray]:
        got = self._by_index(indices, ["event_index", "timestamp", "event_class"],
                             lambda b: (_times(b, 1), _class_codes(b, 2, classes)))
        return got[0], got[1]

    def _by_index(self, indices: np.ndarray, columns: List[str],
                  values: Callable[[Any], Tuple[np.ndarray, ...]]) -> List[np.ndarray]:
        """Columns of the events in the order of ``indices`` (an event that could
        not be read gets no time and the first class)."""
        outs: Optional[List[np.ndarray]] = None
        for batch in self.columns(indices, columns):
            if not batch.num_rows:
                continue
            keys = _numpy(batch.column(0)).astype(np.int64)
            got = values(batch)
            if outs is None:
                outs = [np.full(len(indices), _NO_TIME if k == 0 else 0, v.dtype)
                        for k, v in enumerate(got)]
            at = np.searchsorted(indices, keys)
            for out, v in zip(outs, got):
                out[at] = v
        if outs is None:
            outs = [np.full(len(indices), _NO_TIME, np.int64), np.zeros(len(indices), np.int64)]
        return outs


class CaptureReader(MemberReader):
    """A capture file, through its native reader."""

    def __init__(self, source: Any, member: Any):
        super().__init__(source, member)
        self.capture = member.capture
        self.native = self.capture.native()
        # The index lists of a filter's windows are Python ints until they
        # become arrays: smaller windows bound what a scan holds at once.
        self.capture.last_window = _SCAN_WINDOW

    def scan(self, where: Any, offset: int, alive: Callable[[], None],
             progress: Progress) -> np.ndarray:
        cap = self.capture
        damage = cap.damage_log(self.source.errors)
        parts: List[np.ndarray] = []
        found = 0
        if where is None:
            windows: Any = self._every(damage)
        else:
            windows = cap.windows(where, offset, damage)
        for hi, window in windows:
            alive()
            part = _uint32(window)
            parts.append(part)
            found += len(part)
            if progress is not None:
                progress(hi, found)
        damage.finish(warn=False)
        if not parts:
            return np.empty(0, np.uint32)
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

    def _every(self, damage: Any) -> Any:
        """Every readable event, window by window."""
        n = self.capture.event_count
        for lo in range(0, n, _WINDOW):
            hi = min(n, lo + _WINDOW)
            damaged = self.native.damaged_events(lo, hi)
            damage.met(damaged)
            indices = np.arange(lo, hi, dtype=np.uint32)
            if damaged:
                keep = np.ones(hi - lo, bool)
                keep[[d[0] - lo for d in damaged]] = False
                indices = indices[keep]
            yield hi, indices

    def columns(self, indices: np.ndarray, columns: List[str]) -> List[Any]:
        import pyarrow as pa

        if not len(indices):
            return []
        _, arrays, damaged = self.capture.native().arrow_columns(
            indices.tolist(), list(columns), self.source.offset, 1 if len(indices) < 16384 else 2)
        self.capture._still_open()
        if damaged:
            self.capture.damage_log("skip").met(damaged)
        return [pa.RecordBatch._import_from_c_capsule(c, a) for c, a in arrays]


class CaseReader(MemberReader):
    """A capture of a case: its stored events, found by row in the Parquet
    file (rows are stored in event index order)."""

    def __init__(self, source: Any, member: Any):
        super().__init__(source, member)
        self.case = member.case
        self.partition = member.partition
        self._lock = threading.Lock()
        self._index: Optional[np.ndarray] = None
        self._groups: Optional[np.ndarray] = None
        self._cached: Optional[Tuple[Any, Any]] = None

    def _file(self) -> Any:
        import pyarrow.parquet as pq

        return pq.ParquetFile(self.case.events_file(*self.partition))

    def _rows(self) -> Tuple[np.ndarray, np.ndarray]:
        """The event index of every stored row, and where each row group starts."""
        with self._lock:
            if self._index is None:
                f = self._file()
                column = f.read(columns=["event_index"]).column(0)
                self._index = _numpy(column).astype(np.uint32)
                sizes = [f.metadata.row_group(g).num_rows for g in range(f.num_row_groups)]
                self._groups = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
            return self._index, self._groups

    def scan(self, where: Any, offset: int, alive: Callable[[], None],
             progress: Progress) -> np.ndarray:
        from ..core.where_sql import where_sql

        alive()
        stored = self.case.stored_columns()
        sql = where_sql(where, offset, stored)
        if sql is None:
            found = self._rows()[0].copy()
        else:
            matching = self.case.matching(*self.partition, sql)
            found = _numpy(matching).astype(np.uint32)
        if progress is not None:
            progress(self.member.event_count, len(found))
        return found

    def columns(self, indices: np.ndarray, columns: List[str]) -> List[Any]:
        import pyarrow as pa

        if not len(indices):
            return []
        index, groups = self._rows()
        rows = np.searchsorted(index, indices)
        rows = rows[(rows < len(index)) & (index[np.minimum(rows, len(index) - 1)] == indices)]
        stored = set(self.case.stored_columns()) | {"event_index"}
        present = [c for c in columns if c in stored]
        out = []
        group_of = np.searchsorted(groups, rows, side="right") - 1
        for g in np.unique(group_of):
            g = int(g)
            table = self._group(g, present)
            local = rows[group_of == g] - groups[g]
            part = table.take(pa.array(local))
            arrays = []
            for name in columns:
                arrays.append(part.column(name).combine_chunks() if name in present
                              else pa.nulls(part.num_rows))
            out.append(pa.RecordBatch.from_arrays(arrays, names=list(columns)))
        return out

    def _group(self, g: int, columns: List[str]) -> Any:
        # Pages near each other read the same row group: keep the last one.
        key = (g, tuple(columns))
        cached = self._cached
        if cached is not None and cached[0] == key:
            return cached[1]
        table = self._file().read_row_group(g, columns=columns)
        self._cached = (key, table)
        return table


def reader_of(source: Any, member: Any) -> MemberReader:
    return CaptureReader(source, member) if member.capture is not None else CaseReader(source, member)
