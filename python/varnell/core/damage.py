"""The damaged events a reading call meets, and how the call reports them."""

from __future__ import annotations

import warnings
from typing import Any, Callable, Iterable, Iterator, List, Sequence, Tuple

from ..errors import CaptureError, DamagedEvent, DamagedEventWarning

__all__ = ["ERRORS", "check_errors", "DamageLog"]

#: What a reading call does with a damaged event: leave it out (and report it)
#: or stop with CaptureError.
ERRORS = ("skip", "raise")

Entry = Tuple[int, int, str]


def check_errors(errors: str) -> str:
    if errors not in ERRORS:
        raise ValueError(f"errors must be 'skip' or 'raise', not {errors!r}")
    return errors


class DamageLog:
    """The damaged events of one call on the capture at ``path``, as the native
    reader lists them, (index, offset, reason). With errors "raise" the first
    one stops the call with :class:`CaptureError`; otherwise they are kept and
    handed to ``record`` when the call ends, with one warning."""

    def __init__(self, path: str, errors: str, record: Callable[[DamagedEvent], None]):
        self.path = path
        self.errors = check_errors(errors)
        self._record = record
        self.found: List[Entry] = []

    def met(self, entries: Sequence[Entry]) -> None:
        if not entries:
            return
        if self.errors == "raise":
            first = DamagedEvent(*entries[0])
            self._record(first)
            raise CaptureError(f"{self.path}: event {first.index} (offset {first.offset}) is "
                               f"damaged: {first.reason}", self.path, damaged=first)
        self.found.extend(entries)

    def finish(self, *, warn: bool = True, stacklevel: int = 3) -> None:
        """Record what was met; one warning for the call."""
        found = [DamagedEvent(*entry) for entry in self.found]
        for event in found:
            self._record(event)
        if not found or not warn:
            return
        first = found[0]
        count = len({event.index for event in found})
        warnings.warn(DamagedEventWarning(
            f"{self.path}: skipped {count:,} damaged event{'s' if count != 1 else ''}; the "
            f"first is event {first.index} (offset {first.offset}): {first.reason}"),
            stacklevel=stacklevel)

    def reporting(self, items: Iterable[Any]) -> Iterator[Any]:
        """``items``, then what was met reported once, when they end; left
        unfinished, what was met is recorded without a warning."""
        try:
            yield from items
        except GeneratorExit:
            self.finish(warn=False)
            raise
        self.finish(stacklevel=4)
