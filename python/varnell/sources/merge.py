"""Streams of event batches merged into one in time order, as they are read.

Each stream holds the events of one capture in the order they are stored
(their time order); memory holds one batch per stream, whatever their sizes.
Events at the same instant come in the order of the streams, then by event
index. A time the capture does not have sorts first.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, Iterator, List, Optional

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["merge_batches"]

_NO_TIME = -(1 << 63)


def _keys(batch: "pa.RecordBatch") -> "pa.Array":
    import pyarrow as pa
    import pyarrow.compute as pc

    times = batch.column("timestamp").cast(pa.int64())
    return pc.fill_null(times, _NO_TIME)


class _Head:
    """The batch a stream has under way, and its keys."""

    def __init__(self, stream: Iterator["pa.RecordBatch"], order: int):
        self.stream = stream
        self.order = order
        self.batch: Optional["pa.RecordBatch"] = None
        self.keys = None
        self.advance()

    def advance(self) -> None:
        self.batch = None
        for batch in self.stream:
            if batch.num_rows:
                self.batch, self.keys = batch, _keys(batch)
                return

    def last(self) -> int:
        return self.keys[-1].as_py()

    def take(self, frontier: int) -> Optional["pa.RecordBatch"]:
        """The rows up to the frontier (the stream's leading run at or before it)."""
        import pyarrow.compute as pc

        beyond = pc.index(pc.greater(self.keys, frontier), True).as_py()
        if beyond == 0:
            return None
        if beyond < 0:
            taken = self.batch
            self.advance()
            return taken
        taken = self.batch.slice(0, beyond)
        self.batch, self.keys = self.batch.slice(beyond), self.keys.slice(beyond)
        return taken


def merge_batches(streams: List[Iterable["pa.RecordBatch"]],
                  schema: "pa.Schema") -> Iterator["pa.RecordBatch"]:
    """The batches of ``streams`` (each with ``timestamp`` and ``event_index``
    columns, in ``schema``) as one stream in time order."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if len(streams) == 1:
        yield from streams[0]
        return
    heads = [_Head(iter(s), i) for i, s in enumerate(streams)]
    while True:
        live = [h for h in heads if h.batch is not None]
        if not live:
            return
        if len(live) == 1:
            head = live[0]
            while head.batch is not None:
                yield head.batch
                head.advance()
            return
        frontier = min(h.last() for h in live)
        parts, orders = [], []
        for head in live:
            taken = head.take(frontier)
            if taken is not None:
                parts.append(taken)
                orders.append(head.order)
        if not parts:
            # A stream out of time order: go on with the earliest batch whole.
            head = min(live, key=lambda h: h.keys[0].as_py())
            parts, orders = [head.batch], [head.order]
            head.advance()
        if len(parts) == 1:
            yield parts[0]
            continue
        table = pa.Table.from_batches(parts, schema)
        order = pa.chunked_array([pa.array([o] * p.num_rows, pa.int32()) for o, p in zip(orders, parts)])
        keyed = pa.table({"key": pc.fill_null(table.column("timestamp").cast(pa.int64()), _NO_TIME),
                          "order": order, "index": table.column("event_index")})
        indices = pc.sort_indices(keyed, sort_keys=[("key", "ascending"), ("order", "ascending"),
                                                    ("index", "ascending")])
        for batch in table.take(indices).to_batches():
            yield batch
