"""The event fields: names, accepted spellings and what kind of value each holds.

The names come from the native reader; knowing them here lets the Python layer
check a field list or a filter before any event is read, so that a typo is
reported with its position instead of failing half-way through a stream.
"""

from __future__ import annotations

import difflib
from typing import Dict, Iterable, List, Sequence, Tuple, Union

from . import native as _core
from ..errors import FieldError

__all__ = ["ALL_FIELDS", "CHECKED_FIELDS", "DEFAULT_FIELDS", "EVENT_CLASSES", "canonical_field",
           "field_kind", "resolve_fields", "suggest_field"]

# The vocabulary is the native reader's own. Kinds decide which operators a
# field takes in a filter and how its value is read:
#   text      names and texts: ==, != (exact, any case), ~ (regex), contains, in
#   int       whole numbers; class: event class name or number; duration: seconds;
#   timestamp date and time; auth: authentication id ("0:3e7" or a number);
#   flag      true/false; stack: a list of code addresses;
#   None: can be read but not filtered on.
_KINDS: Dict[str, Union[str, None]] = {name: kind for name, kind, _ in _core.FIELDS}

#: Fields the native filter cannot test: conditions on them (and on detail
#: members) are checked on the events the rest of the filter lets through.
CHECKED_FIELDS = frozenset(name for name, kind, filterable in _core.FIELDS if kind and not filterable)

_ALIASES: Dict[str, str] = dict(_core.FIELD_ALIASES)

#: Every field an event can be read with, in the order of the native vocabulary.
#: ``event_index`` leads every event record anyway, so it is not listed.
ALL_FIELDS: Tuple[str, ...] = tuple(name for name in _KINDS if name != "event_index")

#: The columns an event shows when no fields are asked for.
DEFAULT_FIELDS: Tuple[str, ...] = ("timestamp", "process_name", "pid", "operation", "path",
                                   "result", "detail")

#: Event class names (any case) and their numbers.
EVENT_CLASSES: Dict[str, int] = dict(_core.EVENT_CLASSES)

_BLANKS = " \t\r\n"


def canonical_field(name: str) -> Union[str, None]:
    """The canonical name of a field spelling (any case, aliases allowed), or None."""
    return _ALIASES.get(name.strip(_BLANKS).lower())


def field_kind(canonical: str) -> Union[str, None]:
    """The kind of a canonical field: text, int, class, duration, timestamp, auth, flag,
    stack or None."""
    return _KINDS[canonical]


def suggest_field(name: str) -> str:
    """" (did you mean 'x'?)" for a near miss, else ""."""
    close = difflib.get_close_matches(name.strip(_BLANKS).lower(), list(_ALIASES), n=1, cutoff=0.75)
    return f" (did you mean '{_ALIASES[close[0]]}'?)" if close else ""


def resolve_fields(fields: Union[str, Iterable[str], None]) -> List[str]:
    """Canonical names of a field list, without repeats, in the order given.

    ``fields`` is a sequence of names, a comma-separated text, ``"all"`` or
    ``None`` (the default columns). Raises :class:`FieldError` for a name that
    is not a field.
    """
    if fields is None:
        return list(DEFAULT_FIELDS)
    if isinstance(fields, str):
        if fields.strip(_BLANKS).lower() == "all":
            return list(ALL_FIELDS)
        names: Sequence[str] = [part for part in fields.split(",") if part.strip(_BLANKS)]
    else:
        names = list(fields)
    out: List[str] = []
    for name in names:
        if not isinstance(name, str):
            raise FieldError(f"field names are texts, not {type(name).__name__}")
        canonical = canonical_field(name)
        if canonical is None:
            raise FieldError(f"unknown field '{name.strip(_BLANKS)}'{suggest_field(name)}")
        if canonical not in out:
            out.append(canonical)
    if not out:
        raise FieldError("no fields given")
    return out
