"""Several captures read as one stream of events in time order.

The streams of the captures are merged as they are read (memory holds one
batch per capture, whatever their sizes). Events at the same instant come in
the order the captures were given, then by event index.
"""

from __future__ import annotations

import datetime as _dt
import heapq
import os
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple

from .capture import Capture, Event, FieldsLike
from .errors import VarnellError
from .export import check_time_format, iso_row, offset_suffix
from .fields import resolve_fields
from .query import WhereLike
from .timezones import TzLike, format_filetime

__all__ = ["capture_paths", "merge_events"]

# What each capture of a merge holds at once: the largest filter window, and
# rows read ahead (their share of one usual batch, and no fewer than the floor).
_MERGE_WINDOW = 1 << 16
_MERGE_ROWS = 4096
_MERGE_ROWS_FLOOR = 256
_EXTENSION = ".pml"


def capture_paths(paths: Iterable[Any], recursive: bool = False) -> List[str]:
    """The capture files ``paths`` name: files as given, and the ``.pml``
    files of directories (of their subdirectories too when ``recursive``),
    sorted by name. A file named twice is kept once, at its first place."""
    found: List[str] = []
    for path in paths:
        path = os.fsdecode(os.fspath(path))
        if not os.path.isdir(path):
            found.append(path)
            continue
        inside = []
        for folder, subfolders, files in os.walk(path):
            subfolders.sort()
            inside += sorted(os.path.join(folder, f) for f in files
                             if f.lower().endswith(_EXTENSION))
            if not recursive:
                break
        if not inside:
            hint = "" if recursive else " (--recursive looks in its subdirectories)"
            raise VarnellError(f"{path}: no {_EXTENSION} captures in this directory{hint}")
        found += inside
    seen = set()
    unique = []
    for path in found:
        real = os.path.realpath(path)
        if real not in seen:
            seen.add(real)
            unique.append(path)
    return unique


def _shifted(when: str, seconds: int) -> str:
    wall = _dt.datetime.fromisoformat(when[:19]) + _dt.timedelta(seconds=seconds)
    return wall.isoformat() + when[19:]


def _keyed(rows: Iterator[Event], order: int, key_offset: int,
           shift: int) -> Iterator[Tuple[str, int, int, Event]]:
    """(time at the first capture's offset, capture order, event index, row):
    tuples that sort by time, then capture, then index, never by the row."""
    for row in rows:
        when = row["timestamp"]
        if "T" not in when:  # a FILETIME up to 1970, printed as a number
            when = format_filetime(int(when), key_offset)
        elif shift:
            when = _shifted(when, shift)
        yield when, order, row["event_index"], row


def merge_events(captures: Sequence[Capture], where: WhereLike = None,
                 fields: FieldsLike = None, *, tz: TzLike = None, limit: Optional[int] = None,
                 time_format: str = "text", label: Callable[[Capture], str] = lambda c: c.path,
                 progress: Optional[Callable[[int, int], None]] = None) -> Iterator[Event]:
    """The matching events of every capture in time order, each with a
    ``capture`` member first (``label`` of its capture: the path by default).

    ``tz`` applies to every capture (a zone is taken at each capture's first
    event); ``time_format`` is "text" (as :meth:`Capture.events` gives) or
    "iso" (see :func:`varnell.export.timeline`). ``limit`` stops after that
    many events in all; ``progress`` gets (events scanned, events in all).
    The filter is checked at the call.
    """
    check_time_format(time_format)
    if limit is not None and limit < 0:
        raise ValueError("limit must not be negative")
    names = resolve_fields(fields)
    wanted = "timestamp" in names
    read = names if wanted else names + ["timestamp"]
    offsets = [cap.offset(tz) for cap in captures]
    totals = [len(cap) for cap in captures]
    done = [0] * len(captures)

    def reporter(i: int) -> Optional[Callable[[int, int], None]]:
        if progress is None:
            return None

        def report(scanned: int, _: int) -> None:
            done[i] = scanned
            progress(sum(done), sum(totals))
        return report

    streams = []
    batch = max(_MERGE_ROWS_FLOOR, _MERGE_ROWS // max(1, len(captures)))
    for i, cap in enumerate(captures):
        if len(captures) > 1:
            cap._last_window = _MERGE_WINDOW
        rows = cap.events(where, read, tz=offsets[i], batch_size=batch, limit=limit,
                          progress=reporter(i))
        streams.append(_keyed(rows, i, offsets[0], offsets[0] - offsets[i]))
    labels = [label(cap) for cap in captures]
    suffixes = [offset_suffix(off) for off in offsets]
    return _merged(heapq.merge(*streams), labels, offsets, suffixes, wanted,
                   time_format == "iso", limit)


def _merged(keyed: Iterator[Tuple[str, int, int, Event]], labels: List[str], offsets: List[int],
            suffixes: List[str], wanted: bool, iso: bool, limit: Optional[int]) -> Iterator[Event]:
    left = limit
    if left == 0:
        return
    for _, i, _, row in keyed:
        if not wanted:
            del row["timestamp"]
        if iso:
            iso_row(row, offsets[i], suffixes[i])
        yield {"capture": labels[i], **row}
        if left is not None:
            left -= 1
            if left == 0:
                return
