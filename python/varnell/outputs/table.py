"""Rows as tables for people: an aligned table streamed as batches come (it
fits a terminal's width, or keeps every value whole elsewhere), a table of a
few rows drawn by rich, and key/value pairs. Every text from a capture is
shown with its control characters escaped (see :mod:`varnell.outputs.safety`).
"""

from __future__ import annotations

from typing import IO, TYPE_CHECKING, Any, Iterable, List, Optional, Sequence, Tuple

from .safety import for_terminal
from .text import json_columns_of, prepared, renderer

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["TableWriter", "cells", "print_pairs", "print_table", "console"]

# Columns shown right-aligned, whose width never shrinks.
_RIGHT = {"event_index", "pid", "parent_pid", "tid", "session", "duration", "count", "events"}
# Short columns that keep their width; the others share what is left.
_FIXED = _RIGHT | {"timestamp", "event_class", "virtualized", "is_64_bit", "authentication_id"}
_HEADERS = {"event_index": "#"}
# Rows whose cells set the widths of a streamed table.
_FIRST_ROWS = 200


def cells(batch: "pa.RecordBatch", tz_offset: int) -> List[List[str]]:
    """The cells of a batch as a terminal shows them, row by row."""
    batch = prepared(batch)
    writer = renderer("cells", tz_offset=tz_offset, json_columns=json_columns_of(batch.schema))
    text = writer.render(batch).decode("utf-8")
    rows = text.split("\x1e")
    rows.pop()  # after the last row's terminator
    return [row.split("\x1f") for row in rows]


def console(file: Any):
    """A rich console over ``file`` that never interprets markup, and treats a
    closed pipe as such."""
    from rich.console import Console

    class _Console(Console):
        def on_broken_pipe(self) -> None:
            # rich would exit with status 1; let the caller treat it like any closed pipe.
            self.quiet = True
            raise BrokenPipeError(32, "Broken pipe")

    return _Console(file=file, highlight=False, markup=False, emoji=False, soft_wrap=False)


def _cells_width(text: str) -> int:
    if text.isascii():
        return len(text)
    from rich.cells import cell_len
    return cell_len(text)


def _cut(text: str, width: int) -> str:
    if text.isascii():
        return text[:width - 1] + "…"
    from rich.cells import set_cell_size
    return set_cell_size(text, width - 1) + "…"


def _share(natural: List[int], room: int) -> List[int]:
    """Widths within ``room``: narrow columns keep their width, the wide ones
    share what is left evenly (at least 3 each)."""
    widths = list(natural)
    order = sorted(range(len(natural)), key=lambda i: natural[i])
    for pos, i in enumerate(order):
        share = max(3, room // (len(order) - pos))
        if natural[i] > share:
            for j in order[pos:]:
                widths[j] = share
            break
        room -= natural[i]
    return widths


def _fit(columns: List[str], natural: List[int], room: int) -> List[int]:
    """Column widths for a table ``room`` cells wide; numbers keep their width."""
    if sum(natural) <= room:
        return natural
    flexible = [i for i, c in enumerate(columns) if c not in _FIXED]
    left = room - sum(w for i, w in enumerate(natural) if i not in flexible)
    if not flexible or left < 3 * len(flexible):
        widths = _share(natural, room)
    else:
        widths = list(natural)
        for i, w in zip(flexible, _share([natural[i] for i in flexible], left)):
            widths[i] = w
    return [natural[i] if c in _RIGHT else w for i, (c, w) in enumerate(zip(columns, widths))]


class TableWriter:
    """Batches as an aligned table, written as they come; the first rows set
    the widths. With ``room`` (a terminal's width) the table fits it, texts
    cut with an ellipsis; without, nothing is ever cut. Numbers are never
    cut; ``index_width`` is the width of the largest event index. ``day``,
    when every event falls on it, is left out of the times and heads their
    column instead. Headers are shown whole unless ``room`` is given, when a
    narrower column keeps ``header_room`` characters of its header."""

    def __init__(self, stream: IO[str], columns: Sequence[str], *, tz_offset: int = 0,
                 day: Optional[str] = None, room: Optional[int] = None, index_width: int = 1,
                 bold: bool = False, header_room: int = 8, right: Iterable[str] = (),
                 binary: Optional[IO[bytes]] = None):
        self.stream = stream
        # Where a table that fits nothing can be written natively, a batch at
        # a time (the text stream is flushed into it first).
        self.binary = binary if room is None else None
        self._native: Any = None
        self.columns = list(columns)
        self.tz_offset = tz_offset
        self.day = day
        self.room = room
        self.index_width = index_width
        self.bold = bold
        self.header_room = header_room
        self.widths: List[int] = []
        right_set = _RIGHT | set(right)
        self.right = [c in right_set for c in self.columns]
        self.cuttable = [room is not None and c not in right_set for c in self.columns]
        self._stamp = self.columns.index("timestamp") if "timestamp" in self.columns else -1
        self.rows = 0

    def _line(self, row: List[str]) -> str:
        out = []
        for text, width, right, cuttable in zip(row, self.widths, self.right, self.cuttable):
            size = _cells_width(text)
            if size > width and cuttable:
                text, size = _cut(text, width), width
            pad = " " * (width - size) if size < width else ""
            out.append(pad + text if right else text + pad)
        return "  ".join(out).rstrip()

    def _widths(self, headers: List[str], rows: List[List[str]]) -> List[int]:
        natural = [max([min(len(h), self.header_room) if self.room else len(h)]
                       + [_cells_width(r[i]) for r in rows]) for i, h in enumerate(headers)]
        if "event_index" in self.columns:
            at = self.columns.index("event_index")
            natural[at] = max(natural[at], self.index_width)
        if self.room is None:
            return natural
        return _fit(self.columns, natural, self.room - 2 * (len(self.columns) - 1))

    def write_cells(self, rows: List[List[str]]) -> None:
        if self._stamp >= 0 and self.day:
            prefix = self.day + "T"
            for row in rows:
                if row[self._stamp].startswith(prefix):
                    row[self._stamp] = row[self._stamp][len(prefix):]
        lines = []
        if not self.widths:
            headers = [for_terminal(_HEADERS.get(c, c)) for c in self.columns]
            if self.day and self._stamp >= 0:
                headers[self._stamp] = self.day
            self.widths = self._widths(headers, rows[:_FIRST_ROWS])
            header = self._line(headers)
            lines.append(f"\x1b[1m{header}\x1b[0m" if self.bold else header)
        lines += [self._line(row) for row in rows]
        if lines:
            self.stream.write("\n".join(lines) + "\n")
            self.stream.flush()
        self.rows += len(rows)

    def write(self, batch: "pa.RecordBatch") -> None:
        batch = batch.select(self.columns)
        if self.binary is None or self.day:
            self.write_cells(cells(batch, self.tz_offset))
            return
        if not self.widths:
            # The first rows set the widths, as on a terminal; then every row
            # is padded natively, nothing cut.
            headers = [for_terminal(_HEADERS.get(c, c)) for c in self.columns]
            self.widths = self._widths(headers, cells(batch.slice(0, _FIRST_ROWS), self.tz_offset))
            header = self._line(headers)
            self.stream.write((f"\x1b[1m{header}\x1b[0m" if self.bold else header) + "\n")
            self.stream.flush()
        if self._native is None:
            self._native = renderer("cells", tz_offset=self.tz_offset,
                                    json_columns=json_columns_of(prepared(batch.slice(0, 0)).schema),
                                    widths=self.widths, right=self.right)
        self.binary.write(self._native.render(prepared(batch)))
        self.rows += batch.num_rows

    def finish(self) -> None:
        """A table of no rows still shows its header."""
        if not self.widths:
            self.write_cells([])


def print_pairs(stream: IO[str], rows: Sequence[Tuple[str, Any]]) -> None:
    """``key  value`` lines, keys aligned; values escaped for a terminal."""
    if not rows:
        return
    width = max(len(key) for key, _ in rows)
    for key, value in rows:
        stream.write(f"{key:<{width}}  {for_terminal(str(value))}\n")


def print_table(stream: IO[str], table: "pa.Table", tz_offset: int, *,
                texts: Iterable[str] = ()) -> None:
    """A few rows as one table drawn by rich: numbers right-aligned, headers
    wrapped at their words, long texts folded rather than cut (their ends
    tell paths apart). No column is dropped: a table wider than the terminal
    runs past it."""
    import pyarrow as pa
    from rich.cells import cell_len
    from rich.table import Table
    from rich.text import Text

    columns = table.column_names
    rows: List[List[str]] = []
    for batch in table.to_batches():
        rows += cells(batch, tz_offset)
    headers = [for_terminal(name).replace("_", "\n") for name in columns]
    natural = [max([cell_len(r[i]) for r in rows] + [max(map(len, h.split("\n")))])
               for i, h in enumerate(headers)]
    out = console(stream)
    numeric = [pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t)
               or pa.types.is_duration(t) for t in table.schema.types]
    fixed_kind = [numeric[i] or pa.types.is_timestamp(t) for i, t in enumerate(table.schema.types)]
    wide = set(texts)
    flexible = [i for i, name in enumerate(columns)
                if not fixed_kind[i] and (name in wide or natural[i] > 24)]
    fixed = sum(w + 2 for i, w in enumerate(natural) if i not in flexible)
    # Texts share the room the numbers leave, at least 16 cells each.
    room = max(16, (out.width - fixed) // max(1, len(flexible)) - 2)
    widths = [min(w, room) if i in flexible else w for i, w in enumerate(natural)]
    grid = Table(box=None, header_style="bold", pad_edge=False, padding=(0, 1), show_edge=False)
    for i, header in enumerate(headers):
        grid.add_column(header, justify="right" if numeric[i] else "left", width=widths[i],
                        overflow="fold", no_wrap=i not in flexible)
    for row in rows:
        grid.add_row(*(Text(cell) for cell in row))
    out.width = max(out.width, sum(w + 2 for w in widths))
    out.print(grid)
