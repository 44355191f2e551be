"""What a command is asked to read: capture files, directories of captures
and case directories, told apart and listed in order."""

from __future__ import annotations

import os
from typing import Any, Iterable, List, NamedTuple

from .. import stores
from ..errors import VarnellError

__all__ = ["Target", "CASE_MARKER", "is_case", "resolve_targets", "capture_paths", "unique_names"]

#: The file that marks a directory as a case (written by every ingest).
CASE_MARKER = "varnell-case.json"
_EXTENSION = ".pml"


class Target(NamedTuple):
    """One thing to read: a capture file (``kind`` "capture") or a case
    directory ("case"), with the path as the user gave it."""

    kind: str
    path: str


def is_case(path: str) -> bool:
    """Whether ``path`` is a case directory (made by ``varnell ingest``), or a
    prefix of a store holding a case."""
    if stores.is_uri(path):
        from . import remote

        try:
            return remote.resolve(path, False, CASE_MARKER, _EXTENSION)[0][0] == "case"
        except VarnellError:
            return False
    if not os.path.isdir(path):
        return False
    if os.path.isfile(os.path.join(path, CASE_MARKER)):
        return True
    # Cases made before the marker: partitions by computer.
    try:
        return any(name.startswith("computer=") for name in os.listdir(path))
    except OSError:
        return False


def resolve_targets(paths: Iterable[Any], recursive: bool = False) -> List[Target]:
    """The targets ``paths`` name, in order: files as given, case directories
    as cases, and the ``.pml`` files of other directories (of their
    subdirectories too when ``recursive``), sorted by name. A file named
    twice is kept once, at its first place. URIs of a store name objects,
    cases and prefixes the same way."""
    found: List[Target] = []
    for path in paths:
        path = os.fsdecode(os.fspath(path))
        if stores.is_uri(path):
            from . import remote

            found += [Target(kind, uri) for kind, uri in
                      remote.resolve(path, recursive, CASE_MARKER, _EXTENSION)]
            continue
        if is_case(path):
            found.append(Target("case", path))
            continue
        if not os.path.isdir(path):
            found.append(Target("capture", path))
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
        found += [Target("capture", p) for p in inside]
    seen = set()
    unique = []
    for target in found:
        real = target.path if stores.is_uri(target.path) else os.path.realpath(target.path)
        if real not in seen:
            seen.add(real)
            unique.append(target)
    return unique


def capture_paths(paths: Iterable[Any], recursive: bool = False) -> List[str]:
    """The capture files ``paths`` name (see :func:`resolve_targets`); a case
    among them is refused."""
    out = []
    for target in resolve_targets(paths, recursive):
        if target.kind == "case":
            raise VarnellError(f"{target.path}: a case, where capture files are expected")
        out.append(target.path)
    return out


def unique_names(names: Iterable[str], used: Iterable[str] = ()) -> List[str]:
    """``names`` made unique, in order, among themselves and ``used``: a name
    met again becomes ``stem-2.ext``, ``stem-3.ext``, ..."""
    taken = set(used)
    out = []
    for base in names:
        stem, ext = os.path.splitext(base)
        name, n = base, 1
        while name in taken:
            n += 1
            name = f"{stem}-{n}{ext}"
        taken.add(name)
        out.append(name)
    return out
