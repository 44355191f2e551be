"""The viewer's JSON API: one handler per route, over a
:class:`~varnell.viewer.session.ViewSession`. Work that reads events runs in a
worker thread (the native reader releases the interpreter lock), so that the
server keeps answering while a scan or a summary runs."""

from __future__ import annotations

import io
import json
import os
import threading
from fractions import Fraction
from typing import Any, Awaitable, Callable, Dict, List, Optional, Tuple

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

from ..core.fields import canonical_field
from ..errors import VarnellError
from ..outputs.text import JSON_COLUMNS, prepared, renderer
from .session import ViewError, ViewSession, quoted

__all__ = ["Handlers", "summary_rows", "row_filter"]

Handler = Callable[[Request], Awaitable[Response]]
_VALUE_OPS = ("RegSetValue", "RegQueryValue", "RegDeleteValue")
#: Summary rows sent (and given a filter): the page shows the first thousand.
_ROWS = 1000


def _rows_json(table: Any, offset: int) -> List[Dict[str, Any]]:
    """A table's rows as JSON values, times as every output shows them."""
    if not table.num_rows:
        return []
    writer = renderer("jsonl", tz_offset=offset, json_columns=[c for c in JSON_COLUMNS
                                                                if c in table.column_names])
    out: List[Dict[str, Any]] = []
    for batch in table.to_batches():
        text = writer.render(prepared(batch))
        out += [json.loads(line) for line in text.splitlines() if line]
    return out


def row_filter(kind: str, row: Dict[str, Any], field: Optional[str], multi: bool,
               process_filter: Callable[[str, int], str],
               numeric: Optional[Dict[str, List[str]]] = None) -> Optional[str]:
    """The expression that selects the events a summary row counts."""
    if kind == "processes":
        capture = row.get("capture")
        if capture is None and multi or row.get("process_index") is None:
            return None
        return process_filter(capture, row["process_index"])
    if kind == "files" and row.get("path") is not None:
        return f'event_class == "File System" and path == {quoted(row["path"])}'
    if kind == "registry" and row.get("key") is not None:
        key = row["key"]
        ops = ", ".join(_VALUE_OPS)
        value = "^" + "".join("\\" + c if c in "\\^$.|?*+()[]{}" else c for c in key) + r"\\[^\\]*$"
        return (f"event_class == Registry and (path == {quoted(key)} or "
                f"(operation in ({ops}) and path ~ {quoted(value)}))")
    if kind == "network" and row.get("local") is not None:
        path = f"{row['local']} -> {row['remote']}"
        forms = (numeric or {}).get(path) or [path]
        return (f"event_class == Network and path in ({', '.join(quoted(p) for p in forms)}) and "
                f"operation ~ {quoted('^' + str(row['protocol']) + ' ')}")
    if kind == "count" and field is not None:
        value = row.get(field)
        if value is None or isinstance(value, (dict, list)) or field in ("stack", "detail"):
            return None
        if field == "stacktrace":
            return f"stacktrace == 0x{int(value):x}"
        if field == "duration":
            # Counted in SQL to the microsecond: the events within it.
            low = Fraction(str(value))
            return f"duration >= {float(low)!r} and duration < {float(low + Fraction(1, 10**6))!r}"
        if isinstance(value, bool):
            return f"{field} == {'true' if value else 'false'}"
        return f"{field} == {quoted(str(value))}"
    return None


def summary_rows(session: ViewSession, kind: str, field: Optional[str]) -> Dict[str, Any]:
    """A summary of the events the current filter matches, each row with the
    expression that selects its events."""
    from ..analysis.summary import summary
    from ..sources.source import Source

    result = session.current()
    parts = list(result.parts)
    expression = " and ".join(f"({p})" for p in parts) if parts else None
    src = session.source
    targets = [m.path if m.capture is not None else m.case.path for m in src.members]
    targets = list(dict.fromkeys(targets))
    where = expression
    if src.where:
        where = f"({src.where}) and ({expression})" if expression else src.where
    column = canonical_field(field) if field else None
    with Source(targets, recover=src.recover, errors=src.errors, where=where,
                start=src.start, end=src.end, tz=src.tz) as scoped:
        table = summary(scoped, kind, field=field)
    rows = _rows_json(table, session.offset)
    numeric = None
    if kind == "network":
        numeric = session.numeric_paths(f"{r['local']} -> {r['remote']}" for r in rows[:_ROWS])
    for row in rows[:_ROWS]:
        row["_filter"] = row_filter(kind, row, column, session.multi,
                                    lambda c, i: session.process_filter(c or session.names[0], i),
                                    numeric)
    return {"kind": kind, "field": column, "columns": table.column_names, "rows": rows[:_ROWS],
            "total": len(rows), "filter": parts}


def _int(request: Request, name: str, default: Optional[int] = None) -> int:
    text = request.query_params.get(name)
    if text is None:
        if default is None:
            raise ViewError(f"'{name}' is missing")
        return default
    try:
        return int(text)
    except ValueError:
        raise ViewError(f"'{name}' is not a whole number") from None


async def _body(request: Request) -> Dict[str, Any]:
    if request.headers.get("content-type", "").split(";")[0].strip() != "application/json":
        raise ViewError("send JSON")
    raw = await request.body()
    if len(raw) > 1 << 20:
        raise ViewError("request too large")
    try:
        data = json.loads(raw)
    except ValueError:
        raise ViewError("not JSON") from None
    if not isinstance(data, dict):
        raise ViewError("send a JSON object")
    return data


class Handlers:
    """The routes of the API."""

    def __init__(self, session: ViewSession, rules: Optional[str] = None):
        self.session = session
        self.rules = rules
        self.notes = session.notes
        self._hunt: Dict[str, Any] = {"state": "idle"}
        self._hunt_lock = threading.Lock()

    def routes(self) -> List[Tuple[str, str, Handler]]:
        return [("/api/info", "GET", self.info), ("/api/filter", "POST", self.filter),
                ("/api/status", "GET", self.status),
                ("/api/histogram", "GET", self.histogram), ("/api/event", "GET", self.event),
                ("/api/locate", "GET", self.locate), ("/api/processes", "GET", self.processes),
                ("/api/process", "GET", self.process),
                ("/api/process_filter", "GET", self.process_filter),
                ("/api/summary", "GET", self.summary), ("/api/hunt", "POST", self.hunt),
                ("/api/hunt", "GET", self.hunt_status),
                ("/api/bookmarks", "GET", self.bookmarks), ("/api/bookmark", "POST", self.bookmark),
                ("/api/bookmarks/export", "GET", self.export),
                ("/api/highlights", "GET", self.highlights),
                ("/api/highlights", "POST", self.set_highlights)]

    # ---- the source and its filter ----------------------------------------------------
    async def info(self, request: Request) -> Response:
        info = await run_in_threadpool(self.session.info)
        info["history"] = self.notes.history() if self.notes else []
        info["rules"] = self.rules
        info["sidecars"] = self.notes.places if self.notes else []
        result = self.session.result
        info["status"] = result.status() if result is not None else None
        return JSONResponse(info)

    async def filter(self, request: Request) -> Response:
        data = await _body(request)
        parts = data.get("parts", [])
        if not isinstance(parts, list) or len(parts) > 64:
            raise ViewError("parts is a list of expressions")
        result = await run_in_threadpool(self.session.set_filter, parts)
        remember = data.get("remember")
        if self.notes is not None and isinstance(remember, str) and remember.strip():
            await run_in_threadpool(self.notes.remember, remember.strip())
        return JSONResponse(result.status())

    async def status(self, request: Request) -> Response:

        result = self.session.current()
        gen = _int(request, "gen", result.gen)
        if gen != result.gen:
            return JSONResponse({"gen": gen, "state": "replaced", "current": result.gen})
        wait = request.query_params.get("wait")
        if wait and result.state == "scanning":
            await run_in_threadpool(result.ready.wait, min(float(wait), 5.0))
        return JSONResponse(result.status())

    def rows(self, query: bytes) -> bytes:
        """A page of rows, for the query ``gen=G&offset=P&limit=N&columns=a,b``.
        The grid's every scroll asks for one: the server's guard answers it
        straight (see :class:`~varnell.viewer.server.Guard`), on the event
        loop, since a page of at most a thousand events reads in about a
        millisecond and a hop to a worker thread would cost as much again."""
        from urllib.parse import parse_qs

        params = parse_qs(query.decode("latin-1"), max_num_fields=16)

        def number(name: str, default: Optional[int]) -> Optional[int]:
            values = params.get(name)
            if not values:
                return default
            try:
                return int(values[0])
            except ValueError:
                raise ViewError(f"'{name}' is not a whole number") from None

        columns = [c for c in (params.get("columns") or [""])[0].split(",") if c]
        return self.session.page(number("gen", None), number("offset", 0) or 0,
                                 number("limit", 200) or 0, columns)

    async def histogram(self, request: Request) -> Response:

        result = self.session.current(_int(request, "gen") if "gen" in request.query_params else None)
        return JSONResponse({"gen": result.gen, "state": result.histogram_state,
                             "histogram": result.histogram})

    # ---- one event ---------------------------------------------------------------------
    async def event(self, request: Request) -> Response:

        capture = request.query_params.get("capture") or self.session.names[0]
        out = await run_in_threadpool(self.session.event, capture, _int(request, "index"))
        return JSONResponse(out)

    async def locate(self, request: Request) -> Response:

        time_text = request.query_params.get("time")
        if time_text is not None:
            position = await run_in_threadpool(self.session.locate, None, None, time_text)
        else:
            position = await run_in_threadpool(self.session.locate,
                                               request.query_params.get("capture"),
                                               _int(request, "index"))
        return JSONResponse({"position": position})

    # ---- processes ---------------------------------------------------------------------
    async def processes(self, request: Request) -> Response:
        return JSONResponse(await run_in_threadpool(self.session.processes))

    async def process(self, request: Request) -> Response:

        out = await run_in_threadpool(self.session.process, request.query_params.get("capture", ""),
                                      _int(request, "index"))
        if out is None:
            raise ViewError("no such process")
        return JSONResponse(out)

    async def process_filter(self, request: Request) -> Response:

        text = await run_in_threadpool(self.session.process_filter,
                                       request.query_params.get("capture", ""),
                                       _int(request, "index"),
                                       request.query_params.get("descendants") in ("1", "true"))
        return JSONResponse({"expression": text})

    # ---- summaries and hunts ------------------------------------------------------------
    async def summary(self, request: Request) -> Response:
        kind = request.query_params.get("kind", "processes")
        field = request.query_params.get("field") or None
        return JSONResponse(await run_in_threadpool(summary_rows, self.session, kind, field))

    async def hunt(self, request: Request) -> Response:
        data = await _body(request)
        rules = data.get("rules") or self.rules
        if not isinstance(rules, str) or not rules.strip():
            raise ViewError("name a folder of Sigma rules")
        rules = os.path.expanduser(rules.strip())
        if not os.path.exists(rules):
            raise ViewError(f"{rules}: no such rule file or directory")
        with self._hunt_lock:
            if self._hunt.get("state") == "running":
                raise ViewError("a hunt is running")
            self._hunt = {"state": "running", "rules": rules}
        self.session.spawn(self._run_hunt, rules)
        return JSONResponse(self._hunt)

    def _run_hunt(self, rules: str) -> None:
        from ..analysis.hunting import hunt

        try:
            found = hunt(rules, self.session.source)
            matches = found.matches.select([c for c in ("rule_title", "rule_level", "capture",
                                                        "event_index", "timestamp", "process_name",
                                                        "operation", "path")
                                            if c in found.matches.column_names])
            self._hunt = {"state": "done", "rules": rules, "evaluated": found.evaluated,
                          "unsupported": len(found.unsupported), "partial": len(found.partial),
                          "matches": _rows_json(matches, self.session.offset)}
        except (VarnellError, OSError, ValueError, RuntimeError) as exc:
            self._hunt = {"state": "failed", "rules": rules, "error": " ".join(str(exc).split())}

    async def hunt_status(self, request: Request) -> Response:
        return JSONResponse(self._hunt)

    # ---- bookmarks ---------------------------------------------------------------------
    async def bookmarks(self, request: Request) -> Response:
        return JSONResponse({"bookmarks": self.notes.all() if self.notes else [],
                             "sidecars": self.notes.places if self.notes else []})

    async def bookmark(self, request: Request) -> Response:

        if self.notes is None:
            raise ViewError("bookmarks are off")
        data = await _body(request)
        capture = data.get("capture") or self.session.names[0]
        index = data.get("index")
        note = data.get("note")
        if not isinstance(capture, str) or not isinstance(index, int) or isinstance(index, bool):
            raise ViewError("a bookmark names a capture and an event index")
        if note is not None and not isinstance(note, str):
            raise ViewError("a note is a text")
        self.session.member_number(capture)
        place = await run_in_threadpool(self.notes.mark, capture, index,
                                        bool(data.get("marked", True)), note)
        return JSONResponse({"saved": place, "bookmark": self.notes.note(capture, index)})

    async def export(self, request: Request) -> Response:
        fmt = request.query_params.get("format", "csv")
        if fmt not in ("csv", "jsonl"):
            raise ViewError("export as csv or jsonl")
        body = await run_in_threadpool(self._export, fmt)
        return Response(body, media_type="text/csv" if fmt == "csv" else "application/x-ndjson",
                        headers={"content-disposition":
                                 f'attachment; filename="bookmarks.{fmt}"'})

    def _export(self, fmt: str) -> bytes:
        import pyarrow as pa

        from ..outputs.text import write_text

        names = ["capture", "computer", "event_index", "timestamp", "process_name", "pid",
                 "operation", "path", "result", "note", "created"]
        rows = []
        for b in self.notes.all() if self.notes else []:
            try:
                event = self.session.event(b["capture"], b["event_index"])["event"]
            except ViewError:
                event = {}
            m = self.session.member_number(b["capture"])
            rows.append({"capture": b["capture"], "computer": self.session.source.members[m].computer,
                         "event_index": b["event_index"], "note": b["note"],
                         "created": b["created"],
                         **{k: event.get(k) for k in ("timestamp", "process_name", "pid",
                                                      "operation", "path", "result")}})
        schema = pa.schema([(n, pa.int64() if n in ("event_index", "pid") else pa.string())
                            for n in names])
        table = pa.Table.from_pylist(rows, schema=schema)
        out = io.BytesIO()
        write_text(out, table.to_batches(), fmt, schema=schema)
        return out.getvalue()

    # ---- highlights --------------------------------------------------------------------
    async def highlights(self, request: Request) -> Response:
        return JSONResponse({"rules": self.session.highlights()})

    async def set_highlights(self, request: Request) -> Response:
        data = await _body(request)
        rules = data.get("rules", [])
        if not isinstance(rules, list) or len(rules) > 32:
            raise ViewError("rules is a list of at most 32 {expression, colour}")
        made = await run_in_threadpool(self.session.set_highlights, rules)
        if self.notes is not None:
            await run_in_threadpool(self.notes.keep_highlights, made)
        return JSONResponse({"rules": made})
