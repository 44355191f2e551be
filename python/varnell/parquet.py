"""Writing event columns as a Parquet file, a row group at a time."""

from __future__ import annotations

from typing import IO, Any, List

__all__ = ["ROW_GROUP_ROWS", "write_parquet"]

#: Rows per row group: large enough for readers to scan well and to split
#: work over cores, small enough that one group of details stays in the tens
#: of megabytes while it is gathered.
ROW_GROUP_ROWS = 1 << 18


def write_parquet(stream: IO[bytes], batches: Any, *, compression: str = "zstd") -> int:
    """Write the record batches of ``batches`` (a ``pyarrow.RecordBatchReader``)
    to a binary stream as Parquet; returns how many rows were written. Only one
    row group is held at a time, so memory does not grow with the capture."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    count = 0
    pending: List[pa.RecordBatch] = []
    rows = 0
    with pq.ParquetWriter(stream, batches.schema, compression=compression) as writer:
        def flush() -> None:
            nonlocal pending, rows
            if pending:
                writer.write_table(pa.Table.from_batches(pending, batches.schema),
                                   row_group_size=ROW_GROUP_ROWS)
            pending, rows = [], 0

        for batch in batches:
            pending.append(batch)
            rows += batch.num_rows
            count += batch.num_rows
            if rows >= ROW_GROUP_ROWS:
                flush()
        flush()
    return count
