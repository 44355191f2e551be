"""One way to write rows, for every command and call: Arrow batches to a
destination in a format, counted."""

from __future__ import annotations

import contextlib
import gzip
import io
import os
import shutil
from typing import TYPE_CHECKING, Any, Iterator, Optional, Sequence

from .destinations import Destination
from .table import TableWriter
from .text import write_text

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["write_rows"]


@contextlib.contextmanager
def _compressed(raw: Any, compressed: bool) -> Iterator[Any]:
    if not compressed:
        yield raw
        return
    with gzip.GzipFile(fileobj=raw, mode="wb") as packed:
        yield packed


def write_rows(batches: Any, destination: Destination, fmt: str, *, compressed: bool = False,
               tz_offset: int = 0, raw: bool = False, schema: Optional["pa.Schema"] = None,
               day: Optional[str] = None, index_width: int = 1,
               right: Sequence[str] = ()) -> int:
    """Write the record batches of ``batches`` (a ``pyarrow.RecordBatchReader``
    or any iterable of batches, with ``schema``) to ``destination`` as
    ``fmt``; returns how many rows were written. A table fits a terminal's
    width; elsewhere it keeps every value whole."""
    if schema is None:
        schema = getattr(batches, "schema", None)
    if fmt == "parquet":
        import pyarrow as pa

        from .parquet import write_parquet

        if not isinstance(batches, pa.RecordBatchReader):
            batches = pa.RecordBatchReader.from_batches(schema, batches)
        with destination.open() as out:
            return write_parquet(out, batches)
    if fmt == "table":
        terminal = destination.is_terminal
        with destination.open() as out:
            text = io.TextIOWrapper(out, encoding="utf-8", newline="", write_through=True)
            try:
                # Elsewhere than on a terminal a table keeps whole dates: it
                # is written natively, a batch at a time.
                writer = TableWriter(text, schema.names, tz_offset=tz_offset,
                                     day=day if terminal else None,
                                     room=shutil.get_terminal_size().columns if terminal else None,
                                     index_width=index_width, right=right,
                                     bold=terminal and "NO_COLOR" not in os.environ, binary=out)
                for batch in batches:
                    writer.write(batch)
                writer.finish()
                text.flush()
            finally:
                text.detach()
            return writer.rows
    with destination.open() as out, _compressed(out, compressed) as stream:
        return write_text(stream, batches, fmt, tz_offset=tz_offset,
                          terminal=destination.is_terminal and not compressed, raw=raw,
                          schema=schema)
