"""The state of one viewed source: the current filter's matching events, their
order across captures, and pages of rows by position.

A filter is scanned once, in a thread: each capture keeps the sorted array of
its matching event indices (4 bytes an event), and several captures are
merged once by (time, capture order, index) into two arrays mapping a
position to its capture and index. A page at any position is then one read of
those indices per capture, rendered natively as JSON. A new filter makes a
new generation; the scan of an older one stops at its next window.
"""

from __future__ import annotations

import json
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ..core.columns import COLUMNS
from ..core.native import FIELDS, TextWriter
from ..core.query import Where, parse_where
from ..errors import QueryError, VarnellError
from ..outputs.text import prepared
from ..timezones import filetime_of_text, nanoseconds_of_filetime
from .members import MemberReader, reader_of

__all__ = ["ViewSession", "ViewError", "Result", "GRID_COLUMNS", "DEFAULT_COLUMNS", "quoted"]

#: Rows one page request may ask for.
PAGE_LIMIT = 1000
#: Bars of the histogram of events over time.
BINS = 120
#: Events read at once when a filter's times are read: the histogram's
#: reading holds a few arrays of this length.
_TIME_CHUNK = 1 << 16
#: Columns the grid can show (the stack as its named frames: addresses above
#: 2**53 would lose digits in the browser's numbers).
GRID_COLUMNS: Tuple[str, ...] = tuple(c for c in COLUMNS if c != "stacktrace")
DEFAULT_COLUMNS = ("event_index", "timestamp", "process_name", "pid", "operation", "path",
                   "result", "detail")
#: Columns a cell's value can be included or excluded by: every filterable
#: one but the detail as a whole (its JSON text is no value to compare).
FILTERABLE = frozenset(name for name, kind, _ in FIELDS if kind and kind != "stack" and name != "detail")
CLASSES = ("Process", "Registry", "File System", "Profiling", "Network")
_NO_TIME = -(1 << 63)


class ViewError(VarnellError):
    """A request the session cannot answer; ``position`` and ``part`` point into
    a filter text when the fault is there."""

    def __init__(self, message: str, position: Optional[int] = None,
                 part: Optional[int] = None):
        super().__init__(message)
        self.message = message
        self.position = position
        self.part = part

    def to_dict(self) -> Dict[str, Any]:
        return {"error": self.message, "position": self.position, "part": self.part}


class _Cancelled(Exception):
    pass


def quoted(text: str) -> str:
    """``text`` as a double-quoted value of the expression language."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Result:
    """One generation's matches: per capture the sorted indices, and for
    several captures the merged order."""

    def __init__(self, gen: int, parts: List[str], where: Optional[Where], total: int,
                 members: int):
        self.gen = gen
        self.parts = parts
        self.where = where
        self.state = "scanning"          # then "ready", "failed" or "cancelled"
        self.error: Optional[Dict[str, Any]] = None
        self.scanned = 0
        self.total = total
        self.found = 0                   # matches so far, while scanning
        self.matches: List[np.ndarray] = [np.empty(0, np.uint32) for _ in range(members)]
        self.count = 0
        # Several captures with matches: position -> capture number, index.
        self.member_of: Optional[np.ndarray] = None
        self.index_of: Optional[np.ndarray] = None
        self.histogram: Optional[Dict[str, Any]] = None
        self.histogram_state = "waiting"
        self.ready = threading.Event()
        self.started = time.monotonic()
        self.took: Optional[float] = None

    @property
    def only(self) -> Optional[int]:
        """The one capture that holds every match, when there is one."""
        if self.member_of is not None:
            return None
        return next((m for m, a in enumerate(self.matches) if len(a)), 0)

    def locate(self, start: int, stop: int) -> Tuple[np.ndarray, np.ndarray]:
        """The capture numbers and event indices of positions [start, stop)."""
        if self.member_of is not None:
            return self.member_of[start:stop], self.index_of[start:stop]
        m = self.only
        indices = self.matches[m][start:stop]
        return np.full(len(indices), m, np.uint16), indices

    def position_of(self, member: int, index: int, at_or_after: bool = False) -> Optional[int]:
        """The position of event ``index`` of capture ``member`` (or of the first
        match at or after it)."""
        matches = self.matches[member]
        k = int(np.searchsorted(matches, index))
        if k >= len(matches) or (not at_or_after and matches[k] != index):
            return None
        if self.member_of is None:
            return k
        return int(np.flatnonzero(self.member_of == member)[k])

    def status(self) -> Dict[str, Any]:
        return {"gen": self.gen, "state": self.state, "scanned": self.scanned,
                "total": self.total, "found": self.found, "count": self.count,
                "error": self.error, "parts": self.parts, "took": self.took,
                "histogram": self.histogram_state}


class Highlight:
    """A rule that colours the rows matching an expression."""

    def __init__(self, rule_id: int, expression: str, colour: int, where: Where, members: int):
        self.id = rule_id
        self.expression = expression
        self.colour = colour
        self.where = where
        self.matches: Optional[List[np.ndarray]] = None
        self.error: Optional[str] = None
        self.state = "scanning"
        self.started = False

    def to_dict(self) -> Dict[str, Any]:
        return {"id": self.id, "expression": self.expression, "colour": self.colour,
                "state": self.state, "error": self.error}


def _contains(sorted_values: np.ndarray, values: np.ndarray) -> np.ndarray:
    if not len(sorted_values):
        return np.zeros(len(values), bool)
    at = np.searchsorted(sorted_values, values)
    return sorted_values[np.minimum(at, len(sorted_values) - 1)] == values


class ViewSession:
    """What the viewer's server asks: filters, pages, events, processes, over
    one :class:`~varnell.sources.source.Source`. Thread-safe: scans run in
    threads of their own while pages are read on others."""

    def __init__(self, source: Any, notes: Any = None):
        self.source = source
        self.notes = notes
        self.offset = source.offset
        self.readers: List[MemberReader] = [reader_of(source, m) for m in source.members]
        self.names = [m.name for m in source.members]
        self.multi = len(self.readers) > 1
        self._lock = threading.Lock()
        self._gen = 0
        self.result: Optional[Result] = None
        self._writer = TextWriter("jsonl", tz_offset_seconds=self.offset,
                                  json_columns=["detail"])
        self._highlights: List[Highlight] = []
        self._highlight_id = 0
        self._processes: Optional[List[Dict[str, Any]]] = None
        self._threads: List[threading.Thread] = []
        self.closed = False

    def close(self, wait: float = 30.0) -> None:
        """Stops the scans under way (at their next window) and waits for
        them: none may be reading when the captures close."""
        with self._lock:
            self._gen += 1
            self.closed = True
            self._highlights = []
            threads, self._threads = self._threads, []
        deadline = time.monotonic() + wait
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def spawn(self, target: Callable[..., None], *args: Any) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True,
                                  name=f"varnell-view-{target.__name__}")
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()] + [thread]
        thread.start()

    # ---- what the viewer shows ------------------------------------------------------
    def info(self) -> Dict[str, Any]:
        from ..timezones import iso_of_filetime

        first, last = self.source.span()
        return {
            "members": [{"name": m.name, "computer": m.computer, "path": m.label,
                         "events": m.event_count, "kind": m.kind} for m in self.source.members],
            "events": self.source.event_count,
            "columns": list(GRID_COLUMNS) + (["capture", "computer"] if self.multi else []),
            "default_columns": (["capture"] if self.multi else []) + list(DEFAULT_COLUMNS),
            "filterable": sorted(FILTERABLE | ({"capture", "computer"} if self.multi else set())),
            "offset": self.offset,
            "where": self.source.where,
            "start": self.source.start, "end": self.source.end,
            "first": iso_of_filetime(first, self.offset), "last": iso_of_filetime(last, self.offset),
            "classes": list(CLASSES),
        }

    # ---- filters ---------------------------------------------------------------------
    def parse(self, parts: Sequence[str]) -> Optional[Where]:
        """The expression of the filter parts (all must hold) and the source's
        own; a mistake names its part and column."""
        where: Optional[Where] = None
        for i, text in enumerate(parts):
            if not isinstance(text, str):
                raise ViewError("a filter part is a text", part=i)
            if not text.strip():
                continue
            try:
                part = parse_where(text)
                bound = part.bound(computer="", capture="")
                bound.plan(self.offset)
                self._check_patterns(bound)
            except QueryError as exc:
                raise ViewError(exc.message, exc.position, i) from None
            where = part if where is None else where.both(part)
        base = self.source.condition
        if base is not None:
            where = base if where is None else where.both(base)
        return where

    def _check_patterns(self, where: Where) -> None:
        # A pattern the native engine refuses fails at the scan; ask it now,
        # for the column, on an empty range.
        native = next((r.native for r in self.readers if r.native is not None), None)
        if native is None:
            return
        for leaf, column in where.regex_leaves(self.offset):
            try:
                native.filter_events({"AND": [leaf, ["event_index", "<=", -1]]}, self.offset)
            except (ValueError, RuntimeError) as exc:
                raise QueryError(str(exc), column, where.expression) from None

    def set_filter(self, parts: Sequence[str]) -> Result:
        """Starts the scan of a new filter (the one under way stops); returns
        its result, filled in by a thread."""
        parts = [p for p in parts]
        where = self.parse(parts)
        with self._lock:
            if self.closed:
                raise ViewError("the viewer is closing")
            self._gen += 1
            result = Result(self._gen, [p for p in parts if p.strip()], where,
                            self.source.event_count, len(self.readers))
            self.result = result
        self.spawn(self._run, result)
        return result

    def current(self, gen: Optional[int] = None) -> Result:
        result = self.result
        if result is None:
            raise ViewError("no filter yet")
        if gen is not None and gen != result.gen:
            raise ViewError(f"filter {gen} was replaced by {result.gen}")
        return result

    def _alive(self, gen: int) -> Callable[[], None]:
        def check() -> None:
            if self._gen != gen:
                raise _Cancelled()
        return check

    def _run(self, result: Result) -> None:
        alive = self._alive(result.gen)
        scanned = [0] * len(self.readers)

        def progress(member: int) -> Callable[[int, int], None]:
            def report(done: int, found: int) -> None:
                scanned[member] = done
                result.scanned = sum(scanned)
                result.found = sum(len(a) for a in result.matches[:member]) + found
            return report

        try:
            for i, reader in enumerate(self.readers):
                where = self.source.bound(result.where, reader.member)
                result.matches[i] = reader.scan(where, self.offset, alive, progress(i))
                scanned[i] = reader.member.event_count
            result.count = sum(len(a) for a in result.matches)
            if sum(1 for a in result.matches if len(a)) > 1:
                self._merge(result, alive)
            alive()
            result.state = "ready"
        except _Cancelled:
            result.state = "cancelled"
        except QueryError as exc:
            result.state = "failed"
            result.error = {"error": exc.message, "position": exc.position, "part": None}
        except (VarnellError, RuntimeError, OSError, ValueError, MemoryError) as exc:
            result.state = "failed"
            result.error = {"error": " ".join(str(exc).split()), "position": None, "part": None}
        finally:
            result.took = time.monotonic() - result.started
            result.scanned = sum(scanned)
            result.ready.set()
        if result.state == "ready":
            self._histogram(result, alive)

    def _merge(self, result: Result, alive: Callable[[], None]) -> None:
        """The order of several captures' matches: by time, then capture, then
        index (a stable sort of the captures' matches laid end to end)."""
        times = np.empty(result.count, np.int64)
        at = 0
        for i, reader in enumerate(self.readers):
            matches = result.matches[i]
            for lo in range(0, len(matches), _TIME_CHUNK):
                alive()
                chunk = matches[lo:lo + _TIME_CHUNK]
                times[at:at + len(chunk)] = reader.times(chunk)
                at += len(chunk)
        order = np.argsort(times, kind="stable")
        del times
        alive()
        members = np.repeat(np.arange(len(self.readers), dtype=np.uint16),
                            [len(a) for a in result.matches])
        result.member_of = members[order]
        del members
        result.index_of = np.concatenate(result.matches)[order]

    def _histogram(self, result: Result, alive: Callable[[], None]) -> None:
        """Events over time by class, in bars of equal width over the span of
        the matches: read after the count and pages are answerable."""
        from ..timezones import filetime_of_nanoseconds, iso_of_filetime

        try:
            result.histogram_state = "reading"
            if result.count == 0:
                result.histogram = {"bins": 0, "classes": list(CLASSES), "counts": {},
                                    "edges": []}
                result.histogram_state = "ready"
                return
            ends = [self._time_at(result, 0), self._time_at(result, result.count - 1)]
            known = [t for t in ends if t != _NO_TIME]
            if not known:
                result.histogram = {"bins": 0, "classes": list(CLASSES), "counts": {}, "edges": []}
                result.histogram_state = "ready"
                return
            first, last = min(known), max(known)
            width = max(1, -(-(last - first + 1) // BINS))
            counts = np.zeros((len(CLASSES), BINS), np.int64)
            for i, reader in enumerate(self.readers):
                matches = result.matches[i]
                for lo in range(0, len(matches), _TIME_CHUNK):
                    alive()
                    times, classes = reader.times_and_classes(matches[lo:lo + _TIME_CHUNK], CLASSES)
                    keep = times != _NO_TIME
                    bins = np.clip((times[keep] - first) // width, 0, BINS - 1)
                    _add(counts, classes[keep], bins)
            edges = [iso_of_filetime(filetime_of_nanoseconds(first + k * width), self.offset)
                     for k in range(BINS + 1)]
            result.histogram = {"bins": BINS, "classes": list(CLASSES), "first_ns": first,
                                "width_ns": width, "edges": edges,
                                "counts": {c: counts[k].tolist() for k, c in enumerate(CLASSES)
                                           if counts[k].any()}}
            result.histogram_state = "ready"
        except _Cancelled:
            result.histogram_state = "cancelled"
        except (VarnellError, RuntimeError, OSError, ValueError) as exc:
            result.histogram_state = "failed"
            result.histogram = {"error": " ".join(str(exc).split())}
        finally:
            _release()

    def _time_at(self, result: Result, position: int) -> int:
        members, indices = result.locate(position, position + 1)
        reader = self.readers[int(members[0])]
        return int(reader.times(indices[:1])[0])

    # ---- pages -----------------------------------------------------------------------
    def columns_of(self, names: Sequence[str]) -> List[str]:
        allowed = set(GRID_COLUMNS) | ({"capture", "computer"} if self.multi else set())
        out = ["event_index"]
        for name in names:
            if name not in allowed:
                raise ViewError(f"unknown column '{name}'")
            if name not in out:
                out.append(name)
        if "path" in out:
            # A network path reads with names, and conditions test its numbers:
            # the cell menu needs both.
            out.append("numeric_path")
        return out

    def page(self, gen: Optional[int], offset: int, limit: int, columns: Sequence[str]) -> bytes:
        """Rows [offset, offset + limit) of the current filter, as a JSON
        object: ``rows`` (each event's columns), ``marks`` (bookmarked) and
        ``hl`` (the colour of the first highlight rule it matches, or -1)."""
        result = self.current(gen)
        if result.state != "ready":
            raise ViewError(f"filter {result.gen} is {result.state}")
        if offset < 0 or limit < 0:
            raise ViewError("offset and limit must not be negative")
        limit = min(limit, PAGE_LIMIT)
        stop = min(result.count, offset + limit)
        start = min(offset, stop)
        cols = self.columns_of(columns)
        event_cols = [c for c in cols if c not in ("capture", "computer")]
        members, indices = result.locate(start, stop)
        if result.member_of is None:
            lines = self._lines(int(members[0]) if len(members) else 0, indices, cols, event_cols)
        else:
            lines = [b""] * len(indices)
            for m in np.unique(members):
                where = np.flatnonzero(members == m)
                for k, line in zip(where.tolist(),
                                   self._lines(int(m), indices[where], cols, event_cols)):
                    lines[k] = line
        marks = self._marks(members, indices)
        colours = self._colours(members, indices)
        head = (b'{"gen":%d,"offset":%d,"count":%d,"marks":%s,"hl":%s,"rows":['
                % (result.gen, start, result.count, json.dumps(marks).encode(),
                   json.dumps(colours).encode()))
        return head + b",".join(lines) + b"]}"

    def _prefix(self, member: int, cols: List[str]) -> bytes:
        if not self.multi:
            return b""
        m = self.source.members[member]
        out = {"capture": m.name}
        if "computer" in cols:
            out["computer"] = m.computer
        return json.dumps(out, ensure_ascii=False)[:-1].encode() + b","

    def _lines(self, member: int, indices: np.ndarray, cols: List[str],
               event_cols: List[str]) -> List[bytes]:
        """The JSON object of each event, in the order of ``indices``."""
        reader = self.readers[member]
        text = b"".join(self._writer.render(prepared(b))
                        for b in reader.columns(indices, event_cols) if b.num_rows)
        lines = text.split(b"\n")
        if lines and not lines[-1]:
            lines.pop()
        if len(lines) != len(indices):
            # Events unreadable since the scan: each row found by its index,
            # the others shown as gaps.
            by_index = self._render(reader, indices, event_cols)
            lines = [by_index.get(i) or b'{"event_index":%d}' % i for i in indices.tolist()]
        prefix = self._prefix(member, cols)
        return [prefix + line[1:] for line in lines] if prefix else lines

    def _render(self, reader: MemberReader, indices: np.ndarray,
                columns: List[str]) -> Dict[int, bytes]:
        """Each event's JSON object, by index."""
        out: Dict[int, bytes] = {}
        for batch in reader.columns(indices, columns):
            if not batch.num_rows:
                continue
            batch = prepared(batch)
            keys = batch.column(0).to_pylist()
            text = self._writer.render(batch)
            for index, line in zip(keys, text.split(b"\n")):
                out[int(index)] = line
        return out

    def _marks(self, members: np.ndarray, indices: np.ndarray) -> List[int]:
        marked = self.notes.marked() if self.notes is not None else None
        if not marked:
            return [0] * len(indices)
        return [1 if (self.names[m], i) in marked else 0
                for m, i in zip(members.tolist(), indices.tolist())]

    def _colours(self, members: np.ndarray, indices: np.ndarray) -> List[int]:
        if not any(rule.matches is not None for rule in self._highlights):
            return [-1] * len(indices)
        out = np.full(len(indices), -1, np.int16)
        for rule in reversed(self._highlights):   # the first rule listed wins
            if rule.matches is None:
                continue
            for m in np.unique(members):
                where = np.flatnonzero(members == m)
                hit = _contains(rule.matches[int(m)], indices[where])
                out[where[hit]] = rule.colour
        return out.tolist()

    # ---- one event -------------------------------------------------------------------
    def member_number(self, name: str) -> int:
        try:
            return self.names.index(name)
        except ValueError:
            raise ViewError(f"no capture named '{name}'") from None

    def event(self, capture: str, index: int) -> Dict[str, Any]:
        """Every column of one event, its stack frames, its process, and
        where the current filter has it."""
        m = self.member_number(capture)
        reader = self.readers[m]
        cols = [c for c in COLUMNS]
        lines = self._render(reader, np.array([index], np.uint32), cols)
        line = lines.get(index)
        if line is None:
            raise ViewError(f"event {index} of {capture} cannot be read")
        event = json.loads(line)
        addresses = event.pop("stacktrace", None) or []
        names = event.pop("stack", None) or []
        event["stack"] = [{"frame": k, "address": f"0x{a:x}",
                           "location": names[k] if k < len(names) else ""}
                          for k, a in enumerate(addresses)]
        result = self.result
        position = None
        if result is not None and result.state == "ready":
            position = result.position_of(m, index)
        process = self.process(capture, event.get("process_index"), modules=False)
        note = self.notes.note(capture, index) if self.notes is not None else None
        return {"capture": capture, "computer": self.source.members[m].computer,
                "event": event, "position": position, "process": process, "bookmark": note}

    def locate(self, capture: Optional[str], index: Optional[int] = None,
               time_text: Optional[str] = None) -> Optional[int]:
        """The position of an event (or of the first match after it), or of
        the first match at or after a time."""
        result = self.current()
        if result.state != "ready":
            raise ViewError(f"filter {result.gen} is {result.state}")
        if time_text is not None:
            return self._position_at_time(result, time_text)
        m = self.member_number(capture) if capture else 0
        return result.position_of(m, int(index), at_or_after=True)

    def _position_at_time(self, result: Result, text: str) -> Optional[int]:
        try:
            ns = nanoseconds_of_filetime(int(filetime_of_text(text.strip(), self.offset)))
        except (ValueError, VarnellError) as exc:
            raise ViewError(f"not a time: {exc}") from None
        lo, hi = 0, result.count
        while lo < hi:   # the first position whose time is at or after
            mid = (lo + hi) // 2
            if self._time_at(result, mid) < ns:
                lo = mid + 1
            else:
                hi = mid
        return lo if lo < result.count else None

    # ---- processes -------------------------------------------------------------------
    def processes(self) -> List[Dict[str, Any]]:
        """Each capture's process forest, flattened in drawing order with the
        depth of each process (no nesting: a chain may be as long as the table)."""
        if self._processes is None:
            from ..analysis.tree import process_forest

            out = []
            for member, procs in self.source.process_lists():
                rows: List[Dict[str, Any]] = []
                pending = [(node, 0) for node in reversed(process_forest(procs))]
                while pending:
                    node, depth = pending.pop()
                    row = _process_row(node.process)
                    row["depth"] = depth
                    row["children"] = len(node.children)
                    rows.append(row)
                    pending.extend((kid, depth + 1) for kid in reversed(node.children))
                out.append({"capture": member.name, "computer": member.computer,
                            "processes": rows, "_objects": {p.process_index: p for p in procs}})
            self._processes = out
        return [{k: v for k, v in m.items() if not k.startswith("_")} for m in self._processes]

    def process(self, capture: str, index: Optional[int], modules: bool = True
                ) -> Optional[Dict[str, Any]]:
        if index is None:
            return None
        self.processes()
        m = self.member_number(capture)
        proc = self._processes[m]["_objects"].get(int(index))
        if proc is None:
            return None
        row = _process_row(proc)
        if modules:
            row["modules"] = [{"path": mod.path, "base": f"0x{mod.base_address:x}",
                               "size": f"0x{mod.size:x}", "version": mod.version,
                               "company": mod.company, "description": mod.description}
                              for mod in proc.modules]
        return row

    def process_filter(self, capture: str, index: int, descendants: bool = False) -> str:
        """The expression selecting a process's events (and its descendants')."""
        self.processes()
        m = self.member_number(capture)
        objects = self._processes[m]["_objects"]
        if int(index) not in objects:
            raise ViewError(f"no process {index} in {capture}")
        chosen = [int(index)]
        if descendants:
            kids: Dict[int, List[int]] = {}
            for p in objects.values():
                if p.parent_process_index is not None and p.parent_process_index != p.process_index:
                    kids.setdefault(p.parent_process_index, []).append(p.process_index)
            seen = {int(index)}
            pending = [int(index)]
            while pending:
                for kid in kids.get(pending.pop(), []):
                    if kid not in seen:
                        seen.add(kid)
                        chosen.append(kid)
                        pending.append(kid)
        pids = sorted({objects[i].pid for i in chosen})
        text = f"pid in ({', '.join(map(str, pids))})"
        # An event's pid is its process's: the pid alone is exact, and native,
        # unless another process of the capture had one of these pids. Then
        # the process index decides, checked on the events the pid lets by.
        others = {p.pid for i, p in objects.items() if i not in set(chosen)}
        if others & set(pids):
            text += f" and process_index in ({', '.join(map(str, sorted(chosen)))})"
        if self.multi:
            text = f"capture == {quoted(capture)} and {text}"
        return text

    def numeric_paths(self, shown: Any) -> Dict[str, List[str]]:
        """The numeric forms (what conditions test) of network paths shown
        with names, of the events the current filter matches."""
        result = self.current()
        wanted = set(shown)
        out: Dict[str, set] = {}
        network = parse_where("event_class == Network")
        for i, reader in enumerate(self.readers):
            where = network.both(self.source.bound(result.where, reader.member)) \
                if result.where is not None else network
            found = reader.scan(where, self.offset, lambda: None, None)
            for lo in range(0, len(found), 1 << 16):
                for batch in reader.columns(found[lo:lo + (1 << 16)],
                                            ["event_index", "path", "numeric_path"]):
                    for path, numeric in zip(batch.column(1).to_pylist(),
                                             batch.column(2).to_pylist()):
                        if path in wanted and numeric is not None:
                            out.setdefault(path, set()).add(numeric)
        return {k: sorted(v) for k, v in out.items()}

    # ---- highlights ------------------------------------------------------------------
    def set_highlights(self, rules: Sequence[Dict[str, Any]]) -> List[Dict[str, Any]]:
        """Replaces the highlight rules ({expression, colour}); each is scanned
        once in a thread, then colours the pages that follow."""
        made: List[Highlight] = []
        keep = {r.expression: r for r in self._highlights}
        for i, rule in enumerate(rules):
            text = rule.get("expression") if isinstance(rule, dict) else None
            colour = rule.get("colour", i) if isinstance(rule, dict) else i
            if not isinstance(text, str) or not text.strip():
                raise ViewError("a highlight rule is an expression", part=i)
            if not isinstance(colour, int) or not 0 <= colour < 8:
                colour = i % 8
            old = keep.get(text)
            if old is not None and old.state != "failed":
                old.colour = colour
                made.append(old)
                continue
            try:
                where = parse_where(text)
                where.bound(computer="", capture="").plan(self.offset)
                self._check_patterns(where.bound(computer="", capture=""))
            except QueryError as exc:
                raise ViewError(exc.message, exc.position, i) from None
            self._highlight_id += 1
            made.append(Highlight(self._highlight_id, text, colour, where, len(self.readers)))
        self._highlights = made
        for rule in made:
            if not rule.started:
                rule.started = True
                self.spawn(self._scan_highlight, rule)
        return [r.to_dict() for r in made]

    def highlights(self) -> List[Dict[str, Any]]:
        return [r.to_dict() for r in self._highlights]

    def _scan_highlight(self, rule: Highlight) -> None:
        def alive() -> None:
            if self.closed or rule not in self._highlights:
                raise _Cancelled()

        try:
            found = []
            for reader in self.readers:
                where = self.source.bound(rule.where, reader.member)
                found.append(reader.scan(where, self.offset, alive, None))
            rule.matches = found
            rule.state = "ready"
        except _Cancelled:
            rule.state = "cancelled"
        except (VarnellError, RuntimeError, OSError, ValueError) as exc:
            rule.state = "failed"
            rule.error = " ".join(str(exc).split())


def _release() -> None:
    """Hands the memory of a finished pass back: Arrow's pool and the C heap
    keep what was freed, and a server lives long."""
    import pyarrow as pa

    pa.default_memory_pool().release_unused()
    try:
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):   # not glibc
        pass


def _add(counts: np.ndarray, classes: np.ndarray, bins: np.ndarray) -> None:
    flat = np.bincount(classes.astype(np.int64) * counts.shape[1] + bins,
                       minlength=counts.size)
    counts += flat.reshape(counts.shape)


def _process_row(p: Any) -> Dict[str, Any]:
    return {"process_index": p.process_index, "pid": p.pid, "parent_pid": p.parent_pid,
            "parent_process_index": p.parent_process_index, "name": p.process_name,
            "image": p.image_path, "command_line": p.command_line, "user": p.user,
            "integrity": p.integrity, "session": p.session, "start": p.start_time,
            "end": p.end_time, "is_64_bit": p.is_64_bit, "company": p.company,
            "version": p.version, "description": p.description}
