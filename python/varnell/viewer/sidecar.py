"""Bookmarks and notes of a viewed source, kept in sidecar files: one beside
each capture file (``NAME.pml.varnell.json``) and one beside each case
directory (``CASE.varnell.json``), or in the user's data directory when that
place cannot be written. The filter history and highlight rules go with the
first capture's. Nothing else the viewer does writes a file.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import json
import os
import tempfile
import threading
from typing import Any, Dict, List, Optional, Set, Tuple

__all__ = ["Notes", "data_dir", "SUFFIX"]

SUFFIX = ".varnell.json"
_FORMAT = "varnell-notes"
_MAX_NOTE = 20_000
_MAX_HISTORY = 50
_MAX_ENTRIES = 200_000


def data_dir() -> str:
    """The user's data directory for varnell (XDG_DATA_HOME or ~/.local/share)."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "varnell", "notes")


class _Store:
    """One sidecar file: where it is read from and written to."""

    def __init__(self, target: str):
        self.target = os.path.abspath(target.rstrip(os.sep) or target)
        self.beside = self.target + SUFFIX
        digest = hashlib.sha256(os.fsencode(self.target)).hexdigest()[:16]
        self.fallback = os.path.join(data_dir(), f"{digest}-{os.path.basename(self.target)}{SUFFIX}")
        self.data: Dict[str, Any] = {"format": _FORMAT, "version": 1,
                                     "target": os.path.basename(self.target),
                                     "bookmarks": [], "history": [], "highlights": []}
        self.place: Optional[str] = None

    def load(self) -> None:
        found = [p for p in (self.beside, self.fallback) if os.path.isfile(p)]
        if not found:
            return
        path = max(found, key=os.path.getmtime)
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return    # an unreadable sidecar is not the capture's fault: start afresh
        if not isinstance(data, dict) or data.get("format") != _FORMAT:
            return
        self.place = path
        self.data["bookmarks"] = [b for b in data.get("bookmarks", [])[:_MAX_ENTRIES]
                                  if _valid_bookmark(b)]
        self.data["history"] = [h for h in data.get("history", [])[:_MAX_HISTORY]
                                if isinstance(h, str)]
        self.data["highlights"] = [h for h in data.get("highlights", [])[:64]
                                   if isinstance(h, dict) and isinstance(h.get("expression"), str)]

    def save(self) -> str:
        """Writes the sidecar beside its target, else in the data directory."""
        text = json.dumps(self.data, ensure_ascii=False, indent=1)
        errors = []
        for path in ((self.place,) if self.place == self.fallback else ()) + (self.beside, self.fallback):
            try:
                _write(path, text)
                self.place = path
                return path
            except OSError as exc:
                errors.append(exc)
        raise errors[-1]


def _valid_bookmark(b: Any) -> bool:
    return (isinstance(b, dict) and isinstance(b.get("event_index"), int)
            and b["event_index"] >= 0 and isinstance(b.get("note", ""), str)
            and (b.get("capture") is None or isinstance(b.get("capture"), str)))


def _write(path: str, text: str) -> None:
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".varnell-notes-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


class Notes:
    """The bookmarks and notes of the members of a source, by (capture name,
    event index)."""

    def __init__(self, source: Any):
        self._lock = threading.Lock()
        self._stores: List[_Store] = []
        self._where: Dict[str, Tuple[_Store, Optional[str]]] = {}
        by_target: Dict[str, _Store] = {}
        for m in source.members:
            target = m.path if m.capture is not None else m.case.path
            store = by_target.get(target)
            if store is None:
                store = by_target[target] = _Store(target)
                store.load()
                self._stores.append(store)
            # A case's bookmarks name their capture within it, by computer too:
            # two computers may have captures of the same name.
            self._where[m.name] = (store, None if m.capture is not None else "/".join(m.partition))
        self._first = self._stores[0] if self._stores else None

    def _key(self, capture: str) -> Tuple[_Store, Optional[str]]:
        try:
            return self._where[capture]
        except KeyError:
            raise KeyError(f"no capture named '{capture}'") from None

    def _entries(self, capture: str) -> List[Tuple[Dict[str, Any], int]]:
        store, key = self._key(capture)
        return [(b, b["event_index"]) for b in store.data["bookmarks"] if b.get("capture") == key]

    def marked(self) -> Set[Tuple[str, int]]:
        with self._lock:
            return {(name, i) for name in self._where for _, i in self._entries(name)}

    def note(self, capture: str, index: int) -> Optional[Dict[str, Any]]:
        with self._lock:
            for b, i in self._entries(capture):
                if i == index:
                    return {"note": b.get("note", ""), "created": b.get("created")}
        return None

    def all(self) -> List[Dict[str, Any]]:
        """Every bookmark: capture, event_index, note, created."""
        with self._lock:
            out = []
            for name in self._where:
                for b, i in self._entries(name):
                    out.append({"capture": name, "event_index": i, "note": b.get("note", ""),
                                "created": b.get("created")})
            return sorted(out, key=lambda b: (list(self._where).index(b["capture"]), b["event_index"]))

    def mark(self, capture: str, index: int, marked: bool = True,
             note: Optional[str] = None) -> Optional[str]:
        """Sets (or clears) the bookmark of an event, with its note; returns
        the sidecar written."""
        if not isinstance(index, int) or index < 0:
            raise ValueError("an event index is a whole number")
        if note is not None and len(note) > _MAX_NOTE:
            raise ValueError(f"a note holds at most {_MAX_NOTE:,} characters")
        with self._lock:
            store, key = self._key(capture)
            marks = store.data["bookmarks"]
            at = next((k for k, b in enumerate(marks)
                       if b.get("capture") == key and b["event_index"] == index), None)
            if not marked:
                if at is None:
                    return store.place
                del marks[at]
            elif at is None:
                if len(marks) >= _MAX_ENTRIES:
                    raise ValueError("too many bookmarks")
                marks.append({"capture": key, "event_index": index, "note": note or "",
                              "created": _now()})
            elif note is not None:
                marks[at]["note"] = note
            return store.save()

    # ---- what the viewer remembers besides ----------------------------------------
    def history(self) -> List[str]:
        return list(self._first.data["history"]) if self._first else []

    def remember(self, text: str) -> None:
        """Puts a filter first in the history."""
        if self._first is None or not text.strip():
            return
        with self._lock:
            items = [h for h in self._first.data["history"] if h != text]
            self._first.data["history"] = [text] + items[:_MAX_HISTORY - 1]
            self._first.save()

    def highlights(self) -> List[Dict[str, Any]]:
        return list(self._first.data["highlights"]) if self._first else []

    def keep_highlights(self, rules: List[Dict[str, Any]]) -> None:
        if self._first is None:
            return
        with self._lock:
            self._first.data["highlights"] = [{"expression": r["expression"],
                                               "colour": r.get("colour", 0)} for r in rules]
            self._first.save()

    @property
    def places(self) -> List[str]:
        return [s.place or s.beside for s in self._stores]


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")
