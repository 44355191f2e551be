"""Capture texts made safe for where they land: a terminal sees control
characters escaped and visible, a spreadsheet never a live formula. Bulk
rows get the same rules natively (:mod:`varnell.outputs.text`); this is for
the few texts shown one at a time (names, trees, messages)."""

from __future__ import annotations

import json
import re
from typing import Any

__all__ = ["for_terminal", "for_spreadsheet", "json_text", "FORMULA_STARTS"]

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


_JSON_UNSAFE = re.compile("[\x7f-\x9f]")


def json_text(value: Any, **options: Any) -> str:
    """``value`` as JSON, texts as they are but for DEL and the C1 controls,
    written as ``\\u00NN`` like the C0 ones, so that no JSON we write can
    drive a terminal; the value read back is the same."""
    text = json.dumps(value, ensure_ascii=False, **options)
    return _JSON_UNSAFE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


def for_spreadsheet(text: str) -> str:
    """A CSV cell that no spreadsheet runs as a formula: one starting with
    ``= + - @``, tab or carriage return is prefixed with a single quote."""
    return "'" + text if text.startswith(FORMULA_STARTS) else text
