"""The native reader and what it exports, under the names the package uses.

This is the one module that imports ``_pml_core``, whose one public name is
the reader class; the rest hangs on the class: its failure type, the typed
time values of filter trees, the pattern engine, the text renderer, the
field vocabulary and the event columns.
"""

from __future__ import annotations

from .._pml_core import VarnellReaderCore

__all__ = ["VarnellReaderCore", "CaptureFailure", "Ticks", "Pattern", "TextWriter", "FIELDS",
           "FIELD_ALIASES", "EVENT_CLASSES", "ARROW_COLUMNS", "INTERNAL_COLUMNS"]

#: What the native reader raises for a file it cannot read: a RuntimeError
#: whose ``kind`` says what failed.
CaptureFailure = VarnellReaderCore.Failure
Ticks = VarnellReaderCore.Ticks
Pattern = VarnellReaderCore.Pattern
#: Renders Arrow batches as CSV, JSON Lines or terminal cells.
TextWriter = VarnellReaderCore.TextWriter
#: (name, kind or None, filterable) of every field, in field id order.
FIELDS = VarnellReaderCore.FIELDS
FIELD_ALIASES = VarnellReaderCore.FIELD_ALIASES
EVENT_CLASSES = VarnellReaderCore.EVENT_CLASSES
#: Every event column the column builder makes, in schema order.
ARROW_COLUMNS = tuple(VarnellReaderCore.ARROW_COLUMNS)
#: Columns made on request only: the forms of a value that conditions see.
INTERNAL_COLUMNS = tuple(VarnellReaderCore.INTERNAL_COLUMNS)
