"""The event fields: names, accepted spellings and what kind of value each holds.

The native reader knows the same names; this copy lets the Python layer check a
field list or a filter before any event is read, so that a typo is reported
with its position instead of failing half-way through a stream.
"""

from __future__ import annotations

import difflib
from typing import Dict, Iterable, List, Sequence, Tuple, Union

from .errors import FieldError

__all__ = ["ALL_FIELDS", "CHECKED_FIELDS", "DEFAULT_FIELDS", "EVENT_CLASSES", "canonical_field",
           "field_kind", "resolve_fields", "suggest_field"]

# Kinds decide which operators a field takes in a filter and how its value is read:
#   text      names and texts: ==, != (exact, any case), ~ (regex), contains, in
#   int       whole numbers; class: event class name or number; duration: seconds;
#   timestamp date and time; auth: authentication id ("0:3e7" or a number);
#   flag      true/false; stack: a list of code addresses;
#   None: can be read but not filtered on.
_KINDS: Dict[str, Union[str, None]] = {
    "event_index": "int",
    "event_class": "class",
    "operation": "text",
    "duration": "duration",
    "timestamp": "timestamp",
    "result": "text",
    "tid": "int",
    "process_index": "int",
    "process_name": "text",
    "pid": "int",
    "parent_pid": "int",
    "image_path": "text",
    "command_line": "text",
    "user": "text",
    "company": "text",
    "version": "text",
    "description": "text",
    "integrity": "text",
    "session": "int",
    "authentication_id": "auth",
    "virtualized": "flag",
    "is_64_bit": "flag",
    "path": "text",
    "category": "text",
    "detail": "text",
    "stacktrace": "stack",
    "stack": None,
}

#: Fields the native filter cannot test: conditions on them (and on detail
#: members) are checked on the events the rest of the filter lets through.
CHECKED_FIELDS = frozenset({"process_index", "stacktrace"})

_ALIASES: Dict[str, str] = {name: name for name in _KINDS}
_ALIASES.update({
    "event class": "event_class", "eventclass": "event_class",
    "date_filetime": "timestamp", "date": "timestamp", "time": "timestamp",
    "datetime": "timestamp", "date and time": "timestamp", "date_and_time": "timestamp",
    "thread_id": "tid", "thread id": "tid",
    "processname": "process_name", "process name": "process_name",
    "process_id": "pid",
    "parent pid": "parent_pid", "parentpid": "parent_pid",
    "imagepath": "image_path", "image path": "image_path",
    "commandline": "command_line", "command line": "command_line",
    "authenticationid": "authentication_id", "authentication id": "authentication_id",
    "is_process_64bit": "is_64_bit", "architecture": "is_64_bit",
    "details": "detail",
    "stack trace": "stacktrace",
})

#: Every field an event can be read with, in the order of the native vocabulary.
#: ``event_index`` leads every event record anyway, so it is not listed.
ALL_FIELDS: Tuple[str, ...] = tuple(name for name in _KINDS if name != "event_index")

#: The columns an event shows when no fields are asked for.
DEFAULT_FIELDS: Tuple[str, ...] = ("timestamp", "process_name", "pid", "operation", "path",
                                   "result", "detail")

#: Event class names (any case) and their numbers.
EVENT_CLASSES: Dict[str, int] = {"unknown": 0, "process": 1, "registry": 2, "file system": 3,
                                 "file_system": 3, "profiling": 4, "network": 5}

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
