"""Time zones and the time forms of a capture.

A capture stores UTC FILETIMEs (100 ns ticks since 1601); the native reader
shows and reads times at a fixed offset from UTC, in seconds. Everything here
turns the forms a user may give (offsets, zone names, ``tzinfo`` objects,
``datetime`` values, date-and-time texts) into those offsets and ticks.
"""

from __future__ import annotations

import datetime as _dt
import re
from fractions import Fraction
from typing import Callable, Optional, Union

from .errors import TimezoneError

__all__ = ["TzLike", "resolve_offset", "filetime_of_datetime", "filetime_of_text", "offset_suffix",
           "iso_of_filetime", "filetime_of_reader_text", "nanoseconds_of_filetime",
           "filetime_of_nanoseconds",
           "format_filetime", "datetime_of_text", "FILETIME_UNIX_EPOCH", "TICKS_PER_SECOND"]

FILETIME_UNIX_EPOCH = 116444736000000000
TICKS_PER_SECOND = 10_000_000
_UNIX_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
# The native reader takes a 32-bit offset; real zones stay within a day of UTC.
_MAX_OFFSET = 86399

TzLike = Union[int, str, _dt.tzinfo, _dt.timedelta, None]

_OFFSET_TEXT = re.compile(r"(?:UTC|GMT)?\s*([+-])(\d{1,2})(?::?(\d{2}))?(?::?(\d{2}))?", re.I)


def _checked(seconds: int, shown: object) -> int:
    if not -_MAX_OFFSET <= seconds <= _MAX_OFFSET:
        raise TimezoneError(f"time zone offset {shown!s} is more than a day away from UTC")
    return seconds


When = Union[_dt.datetime, Callable[[], Optional[_dt.datetime]], None]


def _moment(when: When) -> _dt.datetime:
    if callable(when):
        when = when()
    return when if when is not None else _dt.datetime.now(_dt.timezone.utc)


def _offset_at(zone: _dt.tzinfo, when: When) -> int:
    delta = _moment(when).astimezone(zone).utcoffset()
    if delta is None:
        raise TimezoneError(f"time zone {zone!r} gives no offset from UTC")
    return _checked(round(delta.total_seconds()), delta)


def resolve_offset(tz: TzLike, when: When = None) -> int:
    """The offset from UTC, in seconds east, that ``tz`` stands for.

    ``tz`` may be seconds (``int``), a ``timedelta``, ``"UTC"``/``"Z"``, an
    offset text such as ``"+01:00"``, ``"-0530"`` or ``"UTC+2"``, ``"local"``
    (the host's zone), an IANA zone name such as ``"Europe/Berlin"``, or a
    ``tzinfo``. Zones whose offset changes over the year are taken at ``when``
    (an aware ``datetime``, or a function giving one, asked only when needed;
    a capture passes the time of its first event), or now. ``None`` is UTC.
    """
    if tz is None:
        return 0
    if isinstance(tz, bool):
        raise TimezoneError("a time zone cannot be True or False")
    if isinstance(tz, int):
        return _checked(tz, tz)
    if isinstance(tz, _dt.timedelta):
        return _checked(round(tz.total_seconds()), tz)
    if isinstance(tz, _dt.tzinfo):
        return _offset_at(tz, when)
    if not isinstance(tz, str):
        raise TimezoneError(f"cannot use {type(tz).__name__} as a time zone")
    text = tz.strip()
    upper = text.upper()
    if upper in ("UTC", "Z", "GMT"):
        return 0
    if upper == "LOCAL":
        moment = _moment(when)
        return _offset_at(moment.astimezone().tzinfo, moment)
    match = _OFFSET_TEXT.fullmatch(text)
    if match:
        sign, hours, minutes, seconds = match.groups()
        total = int(hours) * 3600 + int(minutes or 0) * 60 + int(seconds or 0)
        if int(minutes or 0) > 59 or int(seconds or 0) > 59:
            raise TimezoneError(f"time zone '{tz}': minutes and seconds go up to 59")
        return _checked(-total if sign == "-" else total, text)
    if "/" in text or text.isalpha():
        try:
            from zoneinfo import ZoneInfo
            zone = ZoneInfo(text)
        except (ValueError, KeyError, OSError, ImportError) as exc:  # no such zone or zone data
            raise TimezoneError(f"unknown time zone '{tz}'") from exc
        return _offset_at(zone, when)
    raise TimezoneError(f"unknown time zone '{tz}': use seconds, '+HH:MM', 'UTC', 'local' "
                        "or a zone name such as 'Europe/Berlin'")


def filetime_of_datetime(value: _dt.datetime, tz_offset: int) -> int:
    """FILETIME of a ``datetime``; a naive one is a wall-clock time at ``tz_offset``."""
    if value.tzinfo is None or value.utcoffset() is None:
        value = value.replace(tzinfo=_dt.timezone(_dt.timedelta(seconds=tz_offset)))
    delta = value - _UNIX_EPOCH
    ticks = (delta.days * 86400 + delta.seconds) * TICKS_PER_SECOND + delta.microseconds * 10
    return FILETIME_UNIX_EPOCH + ticks


_TIME_TEXT = re.compile(
    r"(\d{4})-(\d{1,2})-(\d{1,2})"
    r"(?:[Tt ](\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?"
    r"\s*([Zz]|[+-]\d{2}(?::?\d{2})?)?")


def filetime_of_text(text: str, tz_offset: int) -> Fraction:
    """FILETIME of ``YYYY-MM-DD[THH:MM[:SS[.fraction]]][Z|±HH:MM]``, exactly.

    Without a zone designator the text is a wall-clock time at ``tz_offset``.
    A fraction finer than a tick gives a non-whole result. Raises ValueError.
    """
    match = _TIME_TEXT.fullmatch(text.strip())
    if not match:
        raise ValueError(f"'{text}' is not a date and time like 2024-01-15T10:30:45.1234567")
    year, month, day, hour, minute, second, fraction, zone = match.groups()
    try:
        wall = _dt.datetime(int(year), int(month), int(day), int(hour or 0), int(minute or 0),
                            int(second or 0))
    except ValueError as exc:
        raise ValueError(f"'{text}' is not a valid date and time: {exc}") from None
    offset = tz_offset if zone is None else resolve_offset(zone)
    delta = wall - _dt.datetime(1970, 1, 1)
    ticks = Fraction((delta.days * 86400 + delta.seconds - offset) * TICKS_PER_SECOND)
    if fraction:
        ticks += Fraction(int(fraction), 10 ** len(fraction)) * TICKS_PER_SECOND
    return ticks + FILETIME_UNIX_EPOCH


def format_filetime(filetime: int, tz_offset: int) -> str:
    """``YYYY-MM-DDTHH:MM:SS.fffffff`` of a FILETIME shown at ``tz_offset``, the
    form the native reader prints and reads."""
    seconds, ticks = divmod(filetime - FILETIME_UNIX_EPOCH + tz_offset * TICKS_PER_SECOND,
                            TICKS_PER_SECOND)
    wall = _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=seconds)
    return (f"{wall.year:04d}-{wall.month:02d}-{wall.day:02d}T"
            f"{wall.hour:02d}:{wall.minute:02d}:{wall.second:02d}.{ticks:07d}")


def datetime_of_text(text: str, tz_offset: int) -> Optional[_dt.datetime]:
    """An aware ``datetime`` (to the microsecond) of a time the native reader
    printed at ``tz_offset``; None for a time it printed as a bare number
    (at or before 1970, which no real event has)."""
    if "T" not in text:
        return None
    zone = _dt.timezone(_dt.timedelta(seconds=tz_offset))
    whole, _, fraction = text.partition(".")
    wall = _dt.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S")
    return wall.replace(tzinfo=zone, microsecond=int(fraction[:6].ljust(6, "0")))


# ---- the one time form of every output ------------------------------------------

def offset_suffix(offset: int) -> str:
    """The ISO 8601 designator of an offset in seconds: ``Z`` or ``+01:00``."""
    if offset == 0:
        return "Z"
    sign = "-" if offset < 0 else "+"
    hours, rest = divmod(abs(offset), 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{sign}{hours:02d}:{minutes:02d}" + (f":{seconds:02d}" if seconds else "")


def iso_of_filetime(filetime: Optional[int], tz_offset: int) -> Optional[str]:
    """A FILETIME as every output shows it, ISO 8601 exact to the tick with its
    offset (``2024-03-05T15:00:00.0024466+01:00``); None for 0 (no time)."""
    if not filetime:
        return None
    return format_filetime(filetime, tz_offset) + offset_suffix(tz_offset)


def filetime_of_reader_text(text: str) -> Optional[int]:
    """The FILETIME of a time the native reader printed at offset 0: its date
    and time text, or the bare number it prints up to 1970; None for 0."""
    if "T" not in text:
        value = int(text)
        return value or None
    return int(filetime_of_text(text, 0))


def nanoseconds_of_filetime(filetime: int) -> int:
    """Nanoseconds since 1970 of a FILETIME (the unit of Arrow's timestamps)."""
    return (filetime - FILETIME_UNIX_EPOCH) * 100


def filetime_of_nanoseconds(ns: int) -> int:
    """The FILETIME of nanoseconds since 1970, floored to the tick."""
    return ns // 100 + FILETIME_UNIX_EPOCH
