"""varnell view's server: pages by position across captures and cases, filters
against count, the token and Host checks, summaries that filter, bookmarks
in their sidecar. The page itself is driven in test_view_browser.py."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import warnings
from pathlib import Path

import pytest

import varnell
from varnell.sources.source import Source
from varnell.viewer.app import Viewer

DEMO = str(Path(__file__).resolve().parent.parent / "examples" / "demo.pml")


class Client:
    def __init__(self, viewer):
        self.viewer = viewer
        self.base = f"http://127.0.0.1:{viewer.port}"

    def call(self, path, params=None, body=None, token=True, headers=None):
        params = dict(params or {})
        if token:
            params["token"] = self.viewer.token
        url = self.base + path + ("?" + urllib.parse.urlencode(params) if params else "")
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, headers=dict(headers or {}))
        if body is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, path, params=None, body=None, expect=200):
        status, _, raw = self.call(path, params, body)
        assert status == expect, raw
        return json.loads(raw)

    def filter(self, *parts):
        status = self.json("/api/filter", body={"parts": list(parts)})
        return self.wait(status["gen"])

    def wait(self, gen):
        for _ in range(400):
            st = self.json("/api/status", {"gen": gen, "wait": 0.25})
            if st["state"] != "scanning":
                assert st["state"] == "ready", st
                return st
        raise AssertionError("the scan did not end")

    def rows(self, gen, offset, limit, columns=("timestamp",)):
        return self.json("/api/rows", {"gen": gen, "offset": offset, "limit": limit,
                                       "columns": ",".join(columns)})

    def all_rows(self, gen, count, columns=("timestamp",), page=7):
        out = []
        for offset in range(0, count, page):
            out += self.rows(gen, offset, page, columns)["rows"]
        return out


@contextlib.contextmanager
def viewing(targets, notes=True, **options):
    with Source(targets, **options) as source:
        viewer = Viewer(source, notes=notes)
        viewer.start()
        try:
            yield Client(viewer)
        finally:
            viewer.stop()


@pytest.fixture(scope="module")
def demo():
    with viewing(DEMO, notes=False) as client:
        yield client


# ---- pages and filters ---------------------------------------------------------------

@pytest.mark.parametrize("as_case", [False, True], ids=["captures", "case"])
def test_pages_follow_the_merged_time_order(case_captures, ingested_case, as_case):
    paths = [case_captures[n] for n in ("ws1-a", "ws1-b", "srv")]
    targets = ingested_case if as_case else paths
    with Source(targets) as source, warnings.catch_warnings():
        warnings.simplefilter("ignore", varnell.DamagedEventWarning)
        expected = source.events(columns=["event_index", "timestamp"]).read_all()
        order = [m.name for m in source.members]
    want = [(c, i) for c, i in zip(expected.column("capture").to_pylist(),
                                   expected.column("event_index").to_pylist())]
    with viewing(targets) as client:
        st = client.filter()
        assert st["count"] == len(want) == 7   # srv's damaged event left out
        rows = client.all_rows(st["gen"], st["count"], ("timestamp", "capture"), page=3)
        assert [(r["capture"], r["event_index"]) for r in rows] == want
        # Time ties (all three have an event at second 2) keep the captures' order.
        ties = [r["capture"] for r in rows if r["timestamp"].endswith(":02.0000000Z")]
        assert ties == order and len(ties) == 3
        # A filter on the capture and a page past the end.
        st = client.filter('capture == "srv.pml" or pid == 100')
        assert client.rows(st["gen"], 0, 50)["count"] == 5
        assert client.rows(st["gen"], 99, 10)["rows"] == []


@pytest.mark.parametrize("expression", [
    "operation == RegSetValue",
    r'path ~ "\.dll$" and not result == SUCCESS',
    "detail.Length >= 65536",                      # checked on the events the native filter lets by
    "process_index in (2, 3) and duration > 0.1",
    "timestamp >= 2024-03-05T14:00:00.5 and event_class == Network",
])
def test_a_filter_matches_what_count_and_find_say(demo, expression):
    st = demo.filter(expression)
    with varnell.open(DEMO) as cap:
        assert st["count"] == cap.count(expression) > 0
        found = cap.find(expression)
    assert [r["event_index"] for r in demo.all_rows(st["gen"], st["count"], page=50)] == found


def test_filter_errors_name_their_part_and_column(demo):
    status, _, raw = demo.call("/api/filter", body={"parts": ["pid == 4", "path ~ 'a(b'"]})
    err = json.loads(raw)
    assert status == 400 and err["part"] == 1 and err["position"] == 1
    assert "parenthesis" in err["error"]
    status, _, raw = demo.call("/api/filter", body={"parts": ["pid == 4 and prcess_name == x"]})
    err = json.loads(raw)
    assert status == 400 and err["part"] == 0 and err["position"] == 14
    assert "process_name" in err["error"]   # the suggestion


def test_a_new_filter_replaces_the_old(demo):
    old = demo.filter("pid == 716")
    new = demo.filter("pid == 5128")
    status, _, raw = demo.call("/api/rows", {"gen": old["gen"], "offset": 0, "limit": 5})
    assert status == 400 and b"replaced" in raw
    assert demo.json("/api/status", {"gen": old["gen"]})["state"] == "replaced"
    assert {r["pid"] for r in demo.rows(new["gen"], 0, 500, ["pid"])["rows"]} == {5128}


def test_histogram_counts_every_match_and_times_locate_rows(demo):
    st = demo.filter("event_class != Profiling")
    for _ in range(100):
        hist = demo.json("/api/histogram", {"gen": st["gen"]})
        if hist["state"] == "ready":
            break
        time.sleep(0.05)
    h = hist["histogram"]
    assert sum(sum(v) for v in h["counts"].values()) == st["count"]
    assert "Profiling" not in h["counts"] and len(h["edges"]) == h["bins"] + 1
    times = [r["timestamp"] for r in demo.all_rows(st["gen"], st["count"], page=100)]
    for edge in h["edges"][1:-1:17]:
        at = demo.json("/api/locate", {"time": edge})["position"]
        assert times[at] >= edge and (at == 0 or times[at - 1] < edge)
    assert demo.json("/api/locate", {"time": "2030-01-01T00:00:00"})["position"] is None


def test_a_process_filter_takes_its_descendants_when_asked(tmp_path):
    from triage_capture import capture

    path = str(capture().write(tmp_path / "t.pml"))
    with viewing(path, notes=False) as client:
        procs = client.json("/api/processes")[0]["processes"]
        app = next(p for p in procs if p["name"] == "app.exe")
        kids = [p for p in procs if p["parent_process_index"] == app["process_index"]]
        assert kids and all(k["depth"] == app["depth"] + 1 for k in kids)
        counts = {}
        for descendants in (0, 1):
            text = client.json("/api/process_filter", {"capture": "t.pml", "index": app["process_index"],
                                                       "descendants": descendants})["expression"]
            counts[descendants] = client.filter(text)["count"]
        with varnell.open(path) as cap:
            own = cap.count(f"process_index == {app['process_index']}")
            family = cap.count("process_index in ({})".format(
                ", ".join(str(p["process_index"]) for p in [app] + kids)))
        assert counts == {0: own, 1: family} and family > own


def test_an_event_has_its_stack_process_and_position(demo):
    st = demo.filter("pid == 5128")
    row = demo.rows(st["gen"], 3, 1)["rows"][0]
    ev = demo.json("/api/event", {"capture": "demo.pml", "index": row["event_index"]})
    assert ev["position"] == 3 and ev["process"]["pid"] == 5128
    with varnell.open(DEMO) as cap:
        want = cap.read([row["event_index"]], ["stacktrace", "stack"])[0]
    assert [f["address"] for f in ev["event"]["stack"]] == [hex(a) for a in want["stacktrace"]]
    assert [f["location"] for f in ev["event"]["stack"]] == want["stack"]


@pytest.mark.parametrize("kind, field, counted", [
    ("processes", None, "events"), ("files", None, "events"), ("registry", None, "events"),
    ("network", None, "events"), ("count", "operation", "count"), ("count", "duration", "count"),
])
def test_a_summary_row_filters_to_the_events_it_counts(demo, kind, field, counted):
    demo.filter()
    data = demo.json("/api/summary", {"kind": kind, **({"field": field} if field else {})})
    assert data["rows"]
    for row in data["rows"][:4]:
        assert row["_filter"], row
        assert demo.filter(row["_filter"])["count"] == row[counted], row["_filter"]


def test_highlight_rules_colour_the_rows_they_match(demo):
    st = demo.filter()
    rules = demo.json("/api/highlights", body={"rules": [{"expression": "pid == 716", "colour": 3},
                                                         {"expression": "event_class == Network",
                                                          "colour": 5}]})["rules"]
    for _ in range(100):
        if all(r["state"] == "ready" for r in rules):
            break
        time.sleep(0.05)
        rules = demo.json("/api/highlights")["rules"]
    page = demo.rows(st["gen"], 0, 600, ["pid", "event_class"])
    for row, colour in zip(page["rows"], page["hl"]):
        # The first rule listed wins.
        assert colour == (3 if row["pid"] == 716 else 5 if row["event_class"] == "Network" else -1)
    status, _, raw = demo.call("/api/highlights", body={"rules": [{"expression": "pid ==", "colour": 1}]})
    assert status == 400 and json.loads(raw)["part"] == 0
    demo.json("/api/highlights", body={"rules": []})


# ---- the guard ---------------------------------------------------------------------------

def test_every_request_needs_the_token_and_a_local_host(demo):
    for path in ("/", "/static/app.js", "/api/info", "/api/rows"):
        status, headers, _ = demo.call(path, token=False)
        assert status == 403 and "script-src 'self'" in headers["Content-Security-Policy"]
        # A token one character off (never the token itself, whatever it ends with).
        wrong = demo.viewer.token[:-1] + ("y" if demo.viewer.token.endswith("x") else "x")
        status, _, _ = demo.call(path, {"token": wrong}, token=False)
        assert status == 403
    status, headers, page = demo.call("/")
    assert status == 200 and b"<script src=\"static/app.js" in page
    csp = headers["Content-Security-Policy"]
    assert "unsafe-inline" not in csp and "unsafe-eval" not in csp
    status, _, _ = demo.call("/api/info", token=False,
                             headers={"X-Varnell-Token": demo.viewer.token})
    assert status == 200
    # DNS rebinding: a name that resolves here, but is not ours.
    status, _, _ = demo.call("/api/info", headers={"Host": f"evil.example:{demo.viewer.port}"})
    assert status == 403
    status, _, _ = demo.call("/static/../server.py")
    assert status in (403, 404)


# ---- bookmarks ------------------------------------------------------------------------------

def test_bookmarks_and_notes_survive_a_restart_and_export(tmp_path):
    import shutil

    path = tmp_path / "c.pml"
    shutil.copy(DEMO, path)
    note = "=cmd|' /C calc'!A0\nsecond line"
    with viewing(str(path)) as client:
        st = client.filter()
        client.json("/api/bookmark", body={"capture": "c.pml", "index": 7, "note": note})
        client.json("/api/bookmark", body={"capture": "c.pml", "index": 9})
        client.json("/api/bookmark", body={"capture": "c.pml", "index": 9, "marked": False})
        client.json("/api/filter", body={"parts": ["pid == 716"], "remember": "pid == 716"})
    assert (tmp_path / "c.pml.varnell.json").is_file()
    with viewing(str(path)) as client:
        assert client.json("/api/info")["history"] == ["pid == 716"]
        st = client.filter()
        assert client.rows(st["gen"], 5, 5)["marks"] == [0, 0, 1, 0, 0]
        marks = client.json("/api/bookmarks")["bookmarks"]
        assert [(b["event_index"], b["note"]) for b in marks] == [(7, note)]
        _, _, csv = client.call("/api/bookmarks/export", {"format": "csv"})
        _, _, jsonl = client.call("/api/bookmarks/export", {"format": "jsonl"})
    # A note that a spreadsheet would run is written as text.
    assert "'=cmd|" in csv.decode() and "c.pml,DESKTOP-DEMO,7," in csv.decode()
    row = json.loads(jsonl)
    assert row["note"] == note and row["event_index"] == 7 and row["timestamp"].startswith("2024-03-05")


def test_notes_go_to_the_data_directory_when_the_capture_folder_is_read_only(tmp_path, monkeypatch):
    import shutil

    from varnell.viewer import sidecar

    folder = tmp_path / "evidence"
    folder.mkdir()
    shutil.copy(DEMO, folder / "c.pml")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    real = sidecar._write

    def refuse_beside(path, text):
        if os.path.dirname(path) == str(folder):
            raise PermissionError(13, "Permission denied", path)
        real(path, text)

    monkeypatch.setattr(sidecar, "_write", refuse_beside)
    with viewing(str(folder / "c.pml")) as client:
        saved = client.json("/api/bookmark", body={"capture": "c.pml", "index": 3, "note": "x"})["saved"]
    assert saved.startswith(str(tmp_path / "data" / "varnell" / "notes"))
    assert not list(folder.glob("*.varnell.json"))
    with viewing(str(folder / "c.pml")) as client:
        assert [b["note"] for b in client.json("/api/bookmarks")["bookmarks"]] == ["x"]


# ---- the command ------------------------------------------------------------------------------

def test_view_serves_until_interrupted():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(varnell.__file__).parents[1])] + sys.path))
    proc = subprocess.Popen([sys.executable, "-m", "varnell", "view", DEMO, "--no-browser"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and "?token=" in url
        parts = urllib.parse.urlsplit(url)
        with urllib.request.urlopen(f"{parts.scheme}://{parts.netloc}/api/info?{parts.query}") as r:
            assert json.loads(r.read())["events"] == 600
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0
        assert "Traceback" not in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()


def test_a_hunt_lists_matches_that_lead_to_their_events(demo):
    demo.filter("pid == 716")      # a hunt looks at every event, whatever the filter
    rules = str(Path(DEMO).parent / "sigma")
    assert demo.json("/api/hunt", body={"rules": rules})["state"] == "running"
    for _ in range(600):
        hunt = demo.json("/api/hunt")
        if hunt["state"] != "running":
            break
        time.sleep(0.05)
    assert hunt["state"] == "done" and hunt["matches"], hunt
    from varnell import hunt as run_hunt

    want = run_hunt(rules, DEMO).matches
    assert len(hunt["matches"]) == want.num_rows
    assert {m["rule_level"] for m in hunt["matches"]} <= {"critical", "high", "medium", "low",
                                                          "informational"}
    match = hunt["matches"][0]
    event = demo.json("/api/event", {"capture": match["capture"], "index": match["event_index"]})
    assert event["event"]["process_name"] == match["process_name"]
    status, _, raw = demo.call("/api/hunt", body={"rules": "/no/such/rules"})
    assert status == 400 and b"no such rule" in raw


def test_a_process_filter_tells_apart_processes_that_shared_a_pid(tmp_path):
    from varnell.testing import Capture, Event, Process

    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=100, parent_process_index=1, process_name="old.exe"),
             Process(3, pid=100, parent_process_index=1, process_name="new.exe"),
             Process(4, pid=200, parent_process_index=3, process_name="kid.exe")]
    events = [Event(process_index=p, tid=1, event_class=1, operation=3, timestamp=10 + k,
                    details=b"\1\0\0\0") for k, p in enumerate([1, 2, 2, 3, 3, 3, 4, 4, 4, 4])]
    path = str(Capture(processes=procs, events=events).write(tmp_path / "reuse.pml"))
    with viewing(path, notes=False) as client:
        def count(index, descendants):
            text = client.json("/api/process_filter", {"capture": "reuse.pml", "index": index,
                                                       "descendants": descendants})["expression"]
            return text, client.filter(text)["count"]

        assert count(2, 0) == ("pid in (100) and process_index in (2)", 2)
        assert count(3, 1) == ("pid in (100, 200) and process_index in (3, 4)", 7)
        assert count(4, 0) == ("pid in (200)", 4)     # a pid of its own: native alone


def test_a_new_filter_stops_the_scan_under_way(tmp_path):
    from test_view_browser import million_capture
    from varnell.viewer.session import ViewSession

    path = str(million_capture(tmp_path / "m.pml"))
    with Source(path) as source:
        session = ViewSession(source)
        try:
            slow = session.set_filter([r'detail ~ "(a|b|c)*x$"'])
            quick = session.set_filter(["tid == 1003"])
            assert slow.ready.wait(30) and quick.ready.wait(30)
            assert slow.state == "cancelled" and slow.scanned < slow.total
            assert quick.state == "ready" and quick.count == len(range(3, 1_000_000, 7))
            with pytest.raises(Exception, match="replaced"):
                session.page(slow.gen, 0, 10, [])
        finally:
            session.close()
