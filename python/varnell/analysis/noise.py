"""The noise list: background activity a behaviour listing leaves out, read
from YAML (the shipped ``noise.yaml`` and the user's own files).

See ``noise.yaml`` for the layout: one list of patterns per kind of row,
each a pattern or ``{match: PATTERN, only: [...]}``, and the system
directories whose image loads are never listed.
"""

from __future__ import annotations

import fnmatch
import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Pattern, Sequence, Tuple

from ..errors import VarnellError

__all__ = ["NoiseList", "load_noise", "DEFAULT_NOISE", "KINDS"]

DEFAULT_NOISE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "noise.yaml")
#: The kinds of rows a list may name, beside ``system_directories``.
KINDS = ("processes", "files", "registry", "network", "images", "failures")


def _compiled(patterns: Sequence[str]) -> Optional[Pattern[str]]:
    """One expression for several patterns; None for none."""
    if not patterns:
        return None
    return re.compile("|".join(f"(?:{fnmatch.translate(p)})" for p in patterns),
                      re.IGNORECASE | re.DOTALL)


@dataclass
class _Rules:
    """The patterns of one kind: those that leave a row out whatever it
    records, and those that do only when it records nothing else."""

    always: List[str] = field(default_factory=list)
    only: List[Tuple[str, frozenset]] = field(default_factory=list)

    def __post_init__(self) -> None:
        self._always: Optional[Pattern[str]] = None
        self._only: List[Tuple[Pattern[str], frozenset]] = []

    def prepare(self) -> None:
        self._always = _compiled(self.always)
        self._only = [(re.compile(fnmatch.translate(p), re.IGNORECASE | re.DOTALL), whats)
                      for p, whats in self.only]

    def matches(self, text: str, whats: Iterable[str] = ()) -> bool:
        if self._always is not None and self._always.match(text):
            return True
        if self._only:
            seen = {w.lower() for w in whats}
            return any(seen and seen <= allowed and pattern.match(text)
                       for pattern, allowed in self._only)
        return False


class NoiseList:
    """Patterns of background activity, by kind of row."""

    def __init__(self) -> None:
        self.rules: Dict[str, _Rules] = {kind: _Rules() for kind in KINDS}
        self.system_directories: List[str] = []
        self.sources: List[str] = []
        self._system: Optional[Pattern[str]] = None

    def add_file(self, path: str, *, directories_only: bool = False) -> None:
        """Add the patterns of a YAML file (its system directories alone
        with ``directories_only``)."""
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as exc:
            raise VarnellError(f"{path}: cannot read the noise list: "
                               f"{exc.strerror or exc}") from None
        name = "the shipped noise.yaml" if path == DEFAULT_NOISE else path
        self.add_text(text, name, directories_only=directories_only)

    def add_text(self, text: str, name: str = "noise list", *,
                 directories_only: bool = False) -> None:
        import yaml

        loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
        try:
            data = yaml.load(text, Loader=loader)
        except yaml.YAMLError as exc:
            mark = getattr(exc, "problem_mark", None)
            where = f" (line {mark.line + 1})" if mark is not None else ""
            raise VarnellError(f"{name}: not valid YAML{where}") from None
        if data is None:
            data = {}
        if not isinstance(data, dict):
            raise VarnellError(f"{name}: a noise list is a mapping of kinds to patterns")
        unknown = sorted(set(map(str, data)) - set(KINDS) - {"system_directories"})
        if unknown:
            raise VarnellError(f"{name}: unknown kind '{unknown[0]}': use "
                               f"{', '.join(KINDS + ('system_directories',))}")
        for kind, entries in data.items():
            entries = entries or []
            if not isinstance(entries, list):
                raise VarnellError(f"{name}: {kind} is a list of patterns")
            if directories_only and kind != "system_directories":
                continue
            for entry in entries:
                self._add(kind, entry, name)
        if not directories_only:
            self.sources.append(name)
        self._prepare()

    def _add(self, kind: str, entry: Any, name: str) -> None:
        if isinstance(entry, str):
            if kind == "system_directories":
                self.system_directories.append(entry)
            else:
                self.rules[kind].always.append(entry)
            return
        if isinstance(entry, dict) and kind != "system_directories" and \
                isinstance(entry.get("match"), str) and set(entry) <= {"match", "only"}:
            only = entry.get("only")
            if only is None:
                self.rules[kind].always.append(entry["match"])
                return
            if isinstance(only, list) and only and all(isinstance(w, str) for w in only):
                self.rules[kind].only.append((entry["match"], frozenset(w.lower() for w in only)))
                return
        raise VarnellError(f"{name}: {kind}: {entry!r} is neither a pattern nor "
                           "{match: PATTERN, only: [...]}")

    def _prepare(self) -> None:
        for rules in self.rules.values():
            rules.prepare()
        self._system = _compiled(self.system_directories)

    # ---- asking -----------------------------------------------------------------
    def system_image(self, path: str) -> bool:
        """Whether an image loaded from ``path`` is the system's own."""
        return self._system is not None and self._system.match(path) is not None

    def matches(self, kind: str, text: str, whats: Iterable[str] = ()) -> bool:
        """Whether a row of ``kind`` about ``text`` that records ``whats``
        (its operations, or its result for a failure) is noise."""
        return self.rules[kind].matches(text, whats)


def load_noise(extra: Sequence[str] = (), *, default: bool = True) -> NoiseList:
    """The shipped list and the files ``extra``. Without ``default`` only the
    shipped system directories are kept: they say which image loads are the
    system's own, which is no matter of noise."""
    noise = NoiseList()
    noise.add_file(DEFAULT_NOISE, directories_only=not default)
    for path in extra:
        noise.add_file(os.fsdecode(os.fspath(path)))
    return noise
