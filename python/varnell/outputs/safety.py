"""Capture texts made safe for where they land: a terminal sees control
characters escaped and visible, a spreadsheet never a live formula. Bulk
rows get the same rules natively (:mod:`varnell.outputs.text`); this is for
the few texts shown one at a time (names, trees, messages)."""

from __future__ import annotations

import re

__all__ = ["for_terminal", "for_spreadsheet", "FORMULA_STARTS"]

# C0 except tab and newline, DEL, and the C1 controls (ESC and CSI among them).
_CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_LINE_CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f]")
#: First characters a spreadsheet takes for a formula.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _visible(match: "re.Match[str]") -> str:
    return f"\\x{ord(match.group()):02x}"


def for_terminal(text: str, *, lines: bool = False) -> str:
    """``text`` with every control character that could move the cursor,
    recolour or retitle a terminal written as ``\\xNN``. With ``lines``, tab
    and newline stay (a text that may span lines); otherwise they are
    escaped too."""
    pattern = _CONTROLS if lines else _LINE_CONTROLS
    return pattern.sub(_visible, text) if not text.isprintable() else text


def for_spreadsheet(text: str) -> str:
    """A CSV cell that no spreadsheet runs as a formula: one starting with
    ``= + - @``, tab or carriage return is prefixed with a single quote."""
    return "'" + text if text.startswith(FORMULA_STARTS) else text
