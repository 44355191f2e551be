"""The rows of a log source's view, built without a copy where the view allows.

A field whose expression names a column of the event (``e.path``) or of its
process or parent (``p.image_path``, ``pp.user``) is built in Arrow as a
dictionary column: the values of a capture's processes (or its distinct paths)
once, and a number per row. Its lowered form lowers the values only. Views
with any other expression are left to DuckDB. A log source's condition
(``where``) is DuckDB's too, decided once per distinct combination of the
event values it reads (:func:`distinct`).
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Sequence, Tuple

from .rules import _LOWER
from .sigma_map import LogSource

__all__ = ["ArrowViews", "coded", "distinct"]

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

    # ---- which events ------------------------------------------------------------
    def _members(self, ls: LogSource) -> Any:
        """The positions in ev of the log source's events."""
        import pyarrow.compute as pc

        key = ls.category
        if key not in self._rows:
            ops = ", ".join("'" + op.replace("'", "''") + "'" for op in ls.operations)
            if ls.where.strip().upper() == "TRUE":
                mine = self.of_operations(ls.operations)
            else:
                mine = self._holds(ls, ops)
            self._rows[key] = pc.indices_nonzero(mine)
        return self._rows[key]

    def of_operations(self, operations: Sequence[str]) -> Any:
        """Whether each event is of one of the operations: each operation
        name is looked at once."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if "operation" not in self._cache:
            self._cache["operation"] = coded(self.ev.column("operation"))
        codes, values = self._cache["operation"]
        ours = pc.is_in(values, value_set=pa.array(list(operations), pa.string()))
        return pa.array(ours.fill_null(False).to_numpy(zero_copy_only=False)[codes])

    def _holds(self, ls: LogSource, ops: str) -> Any:
        """Whether each event is one of the log source's: its condition is
        decided once for each distinct combination of the event columns it
        reads (a capture's details repeat), rows kept in order."""
        import pyarrow as pa

        names = sorted(set(re.findall(r"\be\.(\w+)", ls.where)) | {"operation"})
        table, key = distinct({name: self.ev.column(name) for name in names})
        self.con.register("_distinct", table)
        try:
            holds = self.con.sql(
                f"SELECT CASE WHEN e.operation IN ({ops}) THEN coalesce(({ls.where}), false) "
                f"ELSE false END AS m FROM _distinct e").to_arrow_table().column("m")
        finally:
            self.con.unregister("_distinct")
        return holds.combine_chunks().take(pa.array(key))

    # ---- the columns, whole -------------------------------------------------------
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
        import numpy as np
        import pyarrow as pa

        key = ("rows", "pp" if parent else "p", False)
        if key in self._cache:
            return self._cache[key]
        index = _numbers(self.procs.column("process_index"))
        known = np.flatnonzero(index >= 0)
        by_index = np.full(int(index.max()) + 1 if len(known) else 0, -1, np.int64)
        by_index[index[known[::-1]]] = known[::-1]   # the first row of an index
        row = _lookup(by_index, _numbers(self.ev.column("process_index")))
        if parent:
            of_row = _lookup(by_index, _numbers(self.procs.column("parent_process_index")))
            row = np.where(row >= 0, of_row[np.maximum(row, 0)] if len(of_row) else -1, -1)
        out = pa.array(row.astype(np.int32), mask=row < 0)
        self._cache[key] = out
        return out


def coded(column: Any) -> Tuple[Any, Any]:
    """(a code per row as numpy, the values coded) of a column or chunked
    column; null is a value of its own, the last."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    if not pa.types.is_dictionary(column.type):
        column = pc.dictionary_encode(column)
    if isinstance(column, pa.ChunkedArray):
        column = column.unify_dictionaries().combine_chunks()
    values = column.dictionary
    codes = column.indices.fill_null(len(values)).to_numpy().astype(np.int64)
    return codes, pa.concat_arrays([values, pa.nulls(1, values.type)])


def distinct(columns: Dict[str, Any]) -> Tuple[Any, Any]:
    """(a table of the distinct combinations of the columns' values, the
    combination of each row as numpy): what depends only on these values is
    decided once per combination."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    codes = {name: coded(column) for name, column in columns.items()}
    key = np.zeros(len(next(iter(columns.values()))), np.int64)
    for numbers, values in codes.values():
        # Renumbered after each column (in order of first sight), so that the
        # key stays small.
        key = pc.dictionary_encode(pa.array(key * len(values) + numbers)).indices.to_numpy()
        key = key.astype(np.int64)
    first = np.zeros(int(key.max()) + 1 if len(key) else 0, np.int64)
    first[key[::-1]] = np.arange(len(key) - 1, -1, -1)
    return pa.table({name: values.take(pa.array(numbers[first]))
                     for name, (numbers, values) in codes.items()}), key


def _lookup(table: Any, keys: Any) -> Any:
    """table[keys], -1 for keys outside it."""
    import numpy as np

    out = np.full(len(keys), -1, np.int64)
    inside = (keys >= 0) & (keys < len(table))
    out[inside] = table[keys[inside]]
    return out


def _numbers(column: Any) -> Any:
    """A column of process indices as int64 numpy, -1 where null."""
    import pyarrow as pa
    import pyarrow.compute as pc

    return pc.fill_null(column.cast(pa.int64()), -1).to_numpy()
