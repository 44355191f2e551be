"""The native reader and what it exports, under the names the package uses.

This is the one module that imports ``_pml_core``: the reader class, its
failure type, the typed time values of filter trees, the pattern engine, the
field vocabulary and the event columns.
"""

from __future__ import annotations

from .. import _pml_core as _core

__all__ = ["VarnellReaderCore", "CaptureFailure", "Ticks", "Pattern", "FIELDS", "FIELD_ALIASES",
           "EVENT_CLASSES", "ARROW_COLUMNS", "INTERNAL_COLUMNS", "TextWriter"]

VarnellReaderCore = _core.VarnellReaderCore
_names = VarnellReaderCore if hasattr(VarnellReaderCore, "Failure") else _core

#: What the native reader raises for a file it cannot read: a RuntimeError
#: whose ``kind`` says what failed.
CaptureFailure = getattr(_names, "Failure", None) or _core.CaptureFailure
Ticks = _names.Ticks
Pattern = _names.Pattern
#: (name, kind or None, filterable) of every field, in field id order.
FIELDS = getattr(_names, "FIELDS", None) or _core.FIELDS
FIELD_ALIASES = getattr(_names, "FIELD_ALIASES", None) or _core.FIELD_ALIASES
EVENT_CLASSES = getattr(_names, "EVENT_CLASSES", None) or _core.EVENT_CLASSES
#: Every event column the column builder makes, in schema order.
ARROW_COLUMNS = tuple(getattr(_names, "ARROW_COLUMNS", None) or _core.ARROW_COLUMNS)
#: Columns made on request only: the forms of a value that conditions see.
INTERNAL_COLUMNS = tuple(getattr(_names, "INTERNAL_COLUMNS", ()) or getattr(_core, "_INTERNAL_COLUMNS", ()))
TextWriter = getattr(_names, "TextWriter", None) or getattr(_core, "_TextWriter", None)
