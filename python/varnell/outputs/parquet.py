"""Writing event columns as a Parquet file, a row group at a time."""

from __future__ import annotations

import queue
import threading
from typing import IO, Any, Iterable, Iterator, List

__all__ = ["ROW_GROUP_ROWS", "write_parquet"]

#: Rows per row group: enough for readers to scan well and to split work
#: over cores (DuckDB writes groups of 122,880), few enough that the groups in
#: flight (one read ahead, one encoded) stay within tens of megabytes with
#: details.
ROW_GROUP_ROWS = 1 << 16

# Row groups read ahead of the one being encoded: reading and encoding take
# about as long, so one keeps both cores busy.
AHEAD = 1

# Columns of mostly distinct values (indices, times, details, stacks): a
# dictionary page would be tried, fill up and be dropped, at a high cost in
# time; nor do min/max statistics of details and stacks help a reader.
_NO_DICTIONARY = {"event_index", "timestamp", "duration", "detail", "stacktrace"}
_NO_STATISTICS = {"detail", "stacktrace"}


def _row_groups(batches: Iterable[Any]) -> Iterator[List[Any]]:
    pending: List[Any] = []
    rows = 0
    for batch in batches:
        pending.append(batch)
        rows += batch.num_rows
        if rows >= ROW_GROUP_ROWS:
            yield pending
            pending, rows = [], 0
    if pending:
        yield pending


def _read_ahead(items: Iterator[Any]) -> Iterator[Any]:
    """The items of ``items``, made on a second thread up to AHEAD ahead of
    their use, so that reading the capture and encoding Parquet run at once.
    Stops the thread when the consumer stops early (an error, Ctrl-C)."""
    slot: "queue.Queue[tuple]" = queue.Queue(maxsize=AHEAD)
    stop = threading.Event()

    def produce() -> None:
        try:
            for item in items:
                while not stop.is_set():
                    try:
                        slot.put((True, item), timeout=0.1)
                        break
                    except queue.Full:
                        pass
                if stop.is_set():
                    return
            slot.put((False, None))
        except BaseException as exc:  # handed to the consumer, raised there
            slot.put((False, exc))

    worker = threading.Thread(target=produce, name="varnell-parquet-reader", daemon=True)
    worker.start()
    try:
        while True:
            more, item = slot.get()
            if not more:
                if item is not None:
                    raise item
                return
            yield item
    finally:
        stop.set()
        while worker.is_alive():  # let a blocked put see the stop
            try:
                slot.get(timeout=0.1)
            except queue.Empty:
                pass
        worker.join()


def write_parquet(stream: IO[bytes], batches: Any, *, compression: str = "zstd") -> int:
    """Write the record batches of ``batches`` (a ``pyarrow.RecordBatchReader``)
    to a binary stream as Parquet; returns how many rows were written. Memory
    holds a few row groups, whatever the capture's size."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    schema = batches.schema
    names = schema.names
    dictionary = [n for n in names if n not in _NO_DICTIONARY]
    statistics = [n for n in names if n not in _NO_STATISTICS]
    count = 0
    with pq.ParquetWriter(stream, schema, compression=compression, use_dictionary=dictionary or False,
                          # The C library's allocator hands freed pages back, so
                          # memory stays at what the groups in flight need.
                          memory_pool=pa.system_memory_pool(),
                          write_statistics=statistics or False) as writer:
        for group in _read_ahead(_row_groups(batches)):
            table = pa.Table.from_batches(group, schema)
            writer.write_table(table, row_group_size=ROW_GROUP_ROWS)
            count += table.num_rows
    return count
