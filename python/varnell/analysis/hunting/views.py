"""The rows of a log source's view, built without a copy where the view allows.

A field whose expression names a column of the event (``e.path``) or of its
process or parent (``p.image_path``, ``pp.user``) is built in Arrow as a
dictionary column: the values of a capture's processes (or its distinct paths)
once, and a number per row. Its lowered form lowers the values only. Views
with any other expression are DuckDB's, computed once per distinct
combination of the event columns they read where combinations repeat, and so
is a log source's condition (``where``, :func:`distinct`).
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Sequence, Tuple

from .rules import _LOWER
from .sigma_map import LogSource

__all__ = ["ArrowViews", "coded", "distinct", "named_columns", "positions", "select_list"]

_REFERENCE = re.compile(r"^(e|p|pp)\.(\w+)$")
_EVENT_COLUMNS = ("path", "pid")   # event columns a field may name as it is


class ArrowViews:
    """One capture's events (``ev``) and processes (``procs``), ready to give
    the rows of the log sources whose fields are plain references."""

    def __init__(self, con: Any, ev: Any, procs: Any):
        self.con, self.ev, self.procs = con, ev, procs
        self._cache: Dict[Any, Any] = {}
        self._rows: Dict[str, Any] = {}

    @staticmethod
    def answers(ls: LogSource, names: Sequence[str]) -> bool:
        """Whether every field named is a plain reference this builder makes."""
        if ls.sql:
            return False
        for name in names:
            m = _REFERENCE.match(ls.fields.get(name, ""))
            if m is None or (m.group(1) == "e" and m.group(2) not in _EVENT_COLUMNS):
                return False
        return True

    def rows(self, ls: LogSource, forms: List[Tuple[str, bool]]) -> Any:
        """The view's rows as a table: ``_event_index``, then one column per
        (field, lowered) asked for, named as the view names it."""
        import pyarrow as pa

        at = self._members(ls)
        columns = {"_event_index": self._column("e", "event_index", False).take(at)}
        for name, lowered in forms:
            source, column = _REFERENCE.match(ls.fields[name]).groups()
            values = self._column(source, column, lowered).take(at)
            columns[(_LOWER if lowered else "") + name] = values
        return pa.table(columns)

    def decided_rows(self, ls: LogSource, view: str, forms: List[Tuple[str, bool]]) -> Any:
        """The rows of a view DuckDB computes (``view``: its name), each
        distinct combination of the event columns it reads computed once and
        given back to its events as dictionaries; None where combinations
        are not much fewer than events, or an event would have several rows."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if ls.sql:
            return None
        names = [c for c in named_columns(self.ev, ls) if c != "event_index"]
        at = pc.indices_nonzero(self.of_operations(ls.operations))
        if not names or not len(at):
            return None
        table, key = distinct({c: self.ev.column(c).take(at) for c in names})
        if table.num_rows * 2 > len(at):
            return None
        combos = table.append_column("event_index", positions(table.num_rows))
        self.con.register("ev", combos)
        try:
            got = self.con.sql(f"SELECT {select_list(forms)} FROM {view}").to_arrow_table().combine_chunks()
        finally:
            self.con.register("ev", self.ev)
        which = got.column("_event_index")
        if pc.count_distinct(which).as_py() != len(which):
            return None
        # Each event's row of its combination; events whose combination the
        # view leaves out have none.
        row = pc.index_in(key, value_set=which)
        kept = pc.indices_nonzero(pc.is_valid(row))
        row = row.take(kept)
        out = {"_event_index": self._column("e", "event_index", False).take(at.take(kept))}
        for name in got.column_names[1:]:
            out[name] = pa.DictionaryArray.from_arrays(row, got.column(name).chunk(0)
                                                       if got.column(name).num_chunks else
                                                       pa.array([], got.column(name).type))
        return pa.table(out)

    # ---- which events ------------------------------------------------------------
    def _members(self, ls: LogSource) -> Any:
        """The positions in ev of the log source's events."""
        import pyarrow.compute as pc

        key = ls.category
        if key not in self._rows:
            at = pc.indices_nonzero(self.of_operations(ls.operations))
            if ls.where.strip().upper() != "TRUE":
                at = at.filter(self._holds(ls, at))
            self._rows[key] = at
        return self._rows[key]

    def of_operations(self, operations: Sequence[str]) -> Any:
        """Whether each event is of one of the operations: each operation
        name is looked at once."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if "operation" not in self._cache:
            self._cache["operation"] = coded(self.ev.column("operation"))
        codes, values = self._cache["operation"]
        ours = pc.is_in(values, value_set=pa.array(list(operations), pa.string())).fill_null(False)
        return ours.take(codes)

    def _holds(self, ls: LogSource, at: Any) -> Any:
        """Whether each event at the positions ``at`` (of the log source's
        operations) meets its condition: decided once for each distinct
        combination of the event columns it reads (a capture's details
        repeat), rows kept in order."""
        names = sorted(set(re.findall(r"\be\.(\w+)", ls.where)) | {"operation"})
        table, key = distinct({name: self.ev.column(name).take(at) for name in names})
        self.con.register("_distinct", table)
        try:
            holds = self.con.sql(f"SELECT coalesce(({ls.where}), false) AS m FROM _distinct e"
                                 ).to_arrow_table().column("m")
        finally:
            self.con.unregister("_distinct")
        return holds.combine_chunks().take(key)

    # ---- the columns, whole -------------------------------------------------------
    def event_texts(self, column: str) -> Any:
        """A text column of ev in one piece, as a dictionary of its texts."""
        return self._column("e", column, False)

    def _column(self, source: str, column: str, lowered: bool) -> Any:
        """A column of ev's length: an event column, or a process's (``p``) or
        parent's (``pp``) as a dictionary of the process table's values."""
        key = (source, column, lowered)
        if key in self._cache:
            return self._cache[key]
        import pyarrow as pa
        import pyarrow.compute as pc

        if source == "e":
            values = self.ev.column(column)
            if column == "pid":
                values = values.cast(pa.string())
            if (pa.types.is_string(values.type) or pa.types.is_large_string(values.type)
                    or pa.types.is_dictionary(values.type)):
                # Paths repeat: each distinct one is lowered (and later scanned)
                # once; the texts themselves are not copied.
                values = pc.dictionary_encode(values).unify_dictionaries().combine_chunks()
                texts = values.dictionary.cast(pa.string())
                values = pa.DictionaryArray.from_arrays(values.indices,
                                                        pc.utf8_lower(texts) if lowered else texts)
            else:
                values = values.combine_chunks()
        else:
            rows = self.process_rows(parent=(source == "pp"))
            texts = self.procs.column(column).combine_chunks().cast(pa.string())
            values = pa.DictionaryArray.from_arrays(rows, pc.utf8_lower(texts) if lowered else texts)
        self._cache[key] = values
        return values

    def process_rows(self, parent: bool = False) -> Any:
        """For each event, the row of its process (or of that process's parent)
        in procs; null where the capture does not know it."""
        import pyarrow as pa
        import pyarrow.compute as pc

        key = ("rows", "pp" if parent else "p", False)
        if key in self._cache:
            return self._cache[key]
        # A hash of the table's indices, never a table as long as the largest
        # index a capture claims; an index's first row answers.
        indices = self.procs.column("process_index")
        row = pc.index_in(self.ev.column("process_index"), value_set=indices, skip_nulls=True)
        if parent:
            of_row = pc.index_in(self.procs.column("parent_process_index"), value_set=indices,
                                 skip_nulls=True)
            row = of_row.take(row)
        out = row.cast(pa.int32())
        if isinstance(out, pa.ChunkedArray):
            out = out.combine_chunks()
        self._cache[key] = out
        return out


def named_columns(ev: Any, ls: LogSource) -> List[str]:
    """The columns of ev a log source's view names."""
    sql = ls.view()
    return [c for c in ev.column_names if re.search(rf"\.{c}\b", sql)]


def select_list(forms: List[Tuple[str, bool]]) -> str:
    """The SELECT list of a view's rows: the event number, then each field
    asked for, lowered where asked (as the literal matcher and rules read it)."""
    return ", ".join(["_event_index"] + [f'lower("{n}") AS "{_LOWER}{n}"' if low else f'"{n}"'
                                         for n, low in forms])


def positions(n: int) -> Any:
    """0 .. n-1 as uint32."""
    import pyarrow as pa
    import pyarrow.compute as pc

    return pc.indices_nonzero(pa.repeat(True, n)).cast(pa.uint32())


def coded(column: Any) -> Tuple[Any, Any]:
    """(a code per row as an int32 array, the values coded) of a column or
    chunked column; null is a value of its own, the last."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not pa.types.is_dictionary(column.type):
        column = pc.dictionary_encode(column)
    if isinstance(column, pa.ChunkedArray):
        column = column.unify_dictionaries().combine_chunks()
    values = column.dictionary
    codes = column.indices.fill_null(len(values)).cast(pa.int32())
    return codes, pa.concat_arrays([values, pa.nulls(1, values.type)])


def distinct(columns: Dict[str, Any]) -> Tuple[Any, Any]:
    """(a table of the distinct combinations of the columns' values, the
    combination of each row as an int32 array): what depends only on these
    values is decided once per combination."""
    import pyarrow as pa
    import pyarrow.compute as pc

    codes = {name: coded(column) for name, column in columns.items()}
    key = None
    for numbers, values in codes.values():
        # Renumbered after each column (in order of first sight), so that the
        # key stays small.
        wide = numbers.cast(pa.int64())
        if key is not None:
            wide = pc.add(pc.multiply(key.cast(pa.int64()), len(values)), wide)
        key = pc.dictionary_encode(wide).indices
    # Combinations are numbered in order of first sight: a row sees one for
    # the first time where the running maximum grows.
    most = pc.cumulative_max(key)
    grows = pc.not_equal(most.slice(1), most.slice(0, max(len(most) - 1, 0)))
    first = pc.indices_nonzero(pa.concat_arrays([pa.array([True] if len(key) else [], pa.bool_()), grows]))
    return pa.table({name: values.take(numbers.take(first))
                     for name, (numbers, values) in codes.items()}), key
