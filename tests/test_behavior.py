"""What a process tree did: choosing the processes, the one native read, the
listing and its states, what a baseline and the noise list leave out (recall
and precision on a planted dropper), the graph, the outputs, and the pages
in a browser."""
import json
import struct

import pytest

import varnell
from varnell.analysis.baseline import normal_path, normal_text, random_looking
from varnell.analysis.behavior import SECTIONS, behavior, select_processes
from varnell.analysis.noise import load_noise
from varnell.cli import main
from varnell.errors import VarnellError
from varnell.sources.source import Source
from varnell.testing import (REG_CREATE_KEY, REG_SZ, Capture, Event, Process, filetime, fs_details,
                             reg_details)

import behavior_capture as bc
from behavior_capture import (ACCESS_DENIED, create, create_key, delete, io, rename,
                              set_value, READ_FILE, WRITE_FILE)

REG_DELETE_VALUE = 10   # no name of its own in the writer


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("behavior")
    return (str(bc.capture(bc.TARGET).write(folder / "target.pml")),
            str(bc.capture(bc.BASELINE).write(folder / "baseline.pml")))


def rows_by_key(b):
    """Each section's rows under the names PLANTED uses."""
    out = {}
    for s in SECTIONS:
        rows = b.sections[s].to_pylist()
        key = {"processes": lambda r: r["process_name"], "network": lambda r: r["remote"],
               "failures": lambda r: (r["path"], r["result"])}.get(s, lambda r: r["path"])
        out[s] = [key(r) for r in rows]
    return out


def one_process_capture(events, name="tool.exe"):
    """A capture of one process doing ``events``, one a millisecond."""
    for i, ev in enumerate(events):
        ev.process_index, ev.tid, ev.timestamp = 1, 11, filetime(2024, 3, 5, 14) + i * 10_000
    return Capture(processes=[Process(1, pid=100, process_name=name, image_path="C:\\t\\" + name)],
                   events=events)


# ---- normalisation -------------------------------------------------------------------

@pytest.mark.parametrize("one, other, same", [
    # what differs from run to run
    ("C:\\Users\\ana\\AppData\\Local\\Temp\\~DF3A7B07.tmp",
     "C:\\Users\\bob\\AppData\\Local\\Temp\\~DFC41E00.tmp", True),
    ("C:\\Windows\\Temp\\tmpa8k2x9c\\x.log", "C:\\Windows\\Temp\\tmp3fq81zd0\\x.log", True),
    ("\\Device\\NamedPipe\\mojo.4007.51001.1040772936760", "\\Device\\NamedPipe\\mojo.7021.52003.99", True),
    ("HKU\\S-1-5-21-1-2-3-1001_Classes\\x", "HKU\\S-1-5-21-4-5-6-1002_Classes\\x", True),
    ("C:\\x\\{6F1D3C2A-9B8E-4C7D-A1F0-2E3D4C5B6A79}.db", "c:\\X\\{0b9a8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d}.db", True),
    ("C:\\Windows\\Prefetch\\A.EXE-1A2B3C4D.pf", "C:\\Windows\\Prefetch\\A.EXE-9F8E7D6C.pf", True),
    ("C:\\logs\\file (2).txt", "C:\\logs\\file (13).txt", True),
    ("C:\\logs\\setup-2024-03-05.log", "C:\\logs\\setup-2023-11-30.log", True),
    ("\\??\\C:\\Users\\ana\\Downloads\\invoice.exe", "C:\\Users\\bob\\Downloads\\INVOICE.EXE", True),
    # what tells programs apart stays
    ("C:\\Users\\ana\\AppData\\Local\\Temp\\dropper64.exe",
     "C:\\Users\\ana\\AppData\\Local\\Temp\\dropper32.exe", False),
    ("C:\\Windows\\System32\\msvcp140.dll", "C:\\Windows\\System32\\msvcp120.dll", False),
    ("C:\\Users\\ana\\Downloads\\invoice.exe", "C:\\Users\\ana\\Downloads\\receipt.exe", False),
    ("C:\\Users\\ana\\AppData\\Local\\Temp\\~DF3A7B07.tmp", "C:\\Users\\ana\\AppData\\Local\\~DF3A7B07.tmp",
     False),
])
def test_normal_paths(one, other, same):
    assert (normal_path(one) == normal_path(other)) is same


def test_normal_text_and_random_names():
    assert normal_text('"C:\\Users\\ana\\x.exe" /pid 4120 -k {6F1D3C2A-9B8E-4C7D-A1F0-2E3D4C5B6A79}') == \
        normal_text('"C:\\Users\\bob\\x.exe" /pid 7231 -k {0B9A8C7D-6E5F-4A3B-9C2D-1E0F9A8B7C6D}') == \
        '"c:\\users\\<user>\\x.exe" /pid # -k {guid}'
    assert [random_looking(t) for t in ("3A7B", "DF3A7B07", "a8k2x9c", "setup64", "MEI12345",
                                        "abcd", "a1b")] == [True, True, True, False, False, False,
                                                            False]


# ---- choosing the processes ----------------------------------------------------------------

@pytest.mark.parametrize("selector", ["invoice.exe", "INVOICE.EXE", "4120", "index:8", "#8",
                                      "image_path contains '\\Downloads\\'",
                                      "pid == 4120 or process_name == nothing.exe"])
def test_selectors_name_the_same_tree(captures, selector):
    with Source(captures[0]) as source:
        chosen = select_processes(source, [selector])
        tree = [(i, chosen.depth[("target.pml", i)]) for i in chosen.tree["target.pml"]]
        assert tree == [(8, 0), (9, 1), (10, 2)]   # invoice.exe, svcupd.exe, its console host
        alone = select_processes(source, [selector], descendants=False)
        assert alone.tree == {"target.pml": [8]}


@pytest.mark.parametrize("selector, message", [
    ("nothing.exe", "--process 'nothing.exe': no process matches"),
    ("index:999", "no process matches"),
    ('process_name == "cmd.exe', "no process matches (read as an image name; as an expression: "
                                 "this quoted text is never closed"),
    ("operation == CreateFile", "a process is chosen by its own fields"),
    ("detail.PID == 4", "not 'detail.PID'"),
])
def test_selector_errors(captures, selector, message):
    with Source(captures[0]) as source, pytest.raises(VarnellError) as info:
        select_processes(source, [selector])
    assert message in str(info.value)


def test_one_native_pass_over_the_tree(captures, monkeypatch):
    """The tree's events come from one filtered read whose condition the
    native filter answers whole, of the columns the grouping needs."""
    from varnell.core.query import parse_where

    calls = []
    events = Source.events

    def spy(self, *args, **kwargs):
        calls.append(kwargs)
        return events(self, *args, **kwargs)

    monkeypatch.setattr(Source, "events", spy)
    with Source(captures[0]) as source:
        b = behavior(source, "invoice.exe")
    [call] = calls
    assert call["also"].startswith("process_index in (8, 9, 10) and (")
    assert parse_where(call["also"]).plan()[1] is None
    assert "stack" not in call["columns"] and "detail" in call["columns"]
    assert set(b.events.column("process_index").to_pylist()) <= {8, 9, 10}


def test_damaged_events_in_the_tree(tmp_path, capsys):
    """Skipped and said by default; with --strict the first one stops the
    read (it happens on the reading thread, and is raised all the same)."""
    built = one_process_capture([create(f"C:\\d\\{i}.txt") for i in range(5)])
    built.build()
    entries = list(built.layout.event_offsets)
    entries[2] = 0x123456789
    built.offset_entries = entries
    path = str(built.write(tmp_path / "damaged.pml"))
    assert main(["behavior", path, "-p", "tool.exe", "--format", "json", "-q"]) == 0
    out, err = capsys.readouterr()
    assert len(json.loads(out)["files"]) == 4 and "skipped 1 damaged event" in err
    assert main(["behavior", path, "-p", "tool.exe", "--format", "json", "--strict"]) == 1
    assert capsys.readouterr().out == ""


# ---- the listing ---------------------------------------------------------------------------

def test_every_planted_effect_is_listed(captures):
    with Source(captures[0]) as source:
        b = behavior(source, "invoice.exe")
    found = rows_by_key(b)
    for section, planted in bc.PLANTED.items():
        assert planted <= set(found[section]), section
    # The background the tree shares with the machine is there too, until a baseline removes it.
    assert len(found["files"]) > len(bc.PLANTED["files"])
    files = {r["path"]: r for r in b.sections["files"].to_pylist()}
    dropped = files[bc.UPDATER + "svcupd.exe"]
    assert (dropped["state"], dropped["operations"], dropped["bytes_written"]) == \
        ("created", "create, write ×2", 65536 + 34816)
    assert files[bc.DOWNLOADS + "invoice.exe"]["renamed_to"] == bc.DOWNLOADS + "invoice.exe.old"
    assert (files[bc.DOWNLOADS + "invoice.exe.old"]["state"],
            files[bc.DOWNLOADS + "invoice.exe.old"]["operations"]) == ("deleted", "renamed-to, delete")
    run = next(r for r in b.sections["registry"].to_pylist() if r["path"] == bc.RUN_VALUE)
    assert (run["type"], run["data"], run["processes"]) == ("REG_SZ", bc.UPDATER + "svcupd.exe",
                                                            "invoice.exe (4120)")
    c2 = next(r for r in b.sections["network"].to_pylist() if r["remote"] == "update-check.example:https")
    assert (c2["protocol"], c2["operations"], c2["bytes_sent"], c2["bytes_received"]) == \
        ("TCP", "connect, send ×3, receive ×5", 1200, 4 * 1460 + 900)
    procs = b.sections["processes"].to_pylist()
    assert [(p["process_name"], p["parent"], p["role"]) for p in procs] == [
        ("invoice.exe", "explorer.exe (4064)", "selected"), ("svcupd.exe", "invoice.exe (4120)", "descendant")]
    assert procs[1]["started"] < procs[1]["ended"]


def test_baseline_leaves_the_planted_effects(captures):
    with Source(captures[0]) as source:
        b = behavior(source, "invoice.exe", baseline=captures[1])
    found = rows_by_key(b)
    listed = sum(len(keys) for keys in found.values())
    planted = sum(1 for s in SECTIONS for k in found[s] if k in bc.PLANTED[s])
    assert planted == sum(len(v) for v in bc.PLANTED.values())      # recall 100 %
    assert planted / listed >= 0.95                                   # precision
    assert b.subtracted == {
        "processes": {"noise": 1, "baseline": 0},
        "files": {"noise": 2, "baseline": 5},
        "registry": {"noise": 1, "baseline": 3},
        "network": {"noise": 0, "baseline": 1},
        "images": {"noise": 0, "baseline": 1, "system directories": 3},
        "failures": {"noise": 3, "baseline": 1},
    }


def test_file_and_registry_states(tmp_path):
    def overwrite(path):
        ev = create(path, created=False)
        ev.extra = struct.pack("<I", 3)   # Overwritten
        return ev

    def disposition_ex(path, flags):
        return Event(event_class=3, operation=26, details=fs_details(path, sub_op=64,
                                                                     after=struct.pack("<I", flags)))

    events = [
        create("C:\\w\\new.txt"), io(WRITE_FILE, "C:\\w\\new.txt", 10),
        io(WRITE_FILE, "C:\\w\\old.txt", 5), io(WRITE_FILE, "C:\\w\\old.txt", 7),
        create("C:\\w\\seen.txt", created=False), io(READ_FILE, "C:\\w\\seen.txt", 99),
        create("C:\\w\\scratch.tmp", delete_on_close=True),
        create("C:\\w\\a.txt"), rename("C:\\w\\a.txt", "C:\\w\\b.txt"),
        overwrite("C:\\w\\log.txt"),
        create("C:\\w\\again.txt"), delete("C:\\w\\again.txt"), create("C:\\w\\again.txt"),
        disposition_ex("C:\\w\\gone.txt", 0x3), disposition_ex("C:\\w\\kept.txt", 0x2),
        create("C:\\w\\denied.txt", result=ACCESS_DENIED),
        set_value("HKCU\\K\\v", REG_SZ, b"a\0\0"), set_value("HKCU\\K\\v", REG_SZ, b"b\0\0"),
        create_key("HKCU\\K"),
        Event(event_class=2, operation=REG_CREATE_KEY, extra=struct.pack("<II", 0xF003F, 2),
              details=reg_details(REG_CREATE_KEY, "HKCU\\Opened", access=0xF003F)),
        set_value("HKCU\\K\\w", REG_SZ, b"x\0\0"),
        Event(event_class=2, operation=REG_DELETE_VALUE, details=reg_details(REG_DELETE_VALUE, "HKCU\\K\\w")),
    ]
    path = one_process_capture(events).write(tmp_path / "states.pml")
    with Source(str(path)) as source:
        b = behavior(source, "tool.exe", noise=False)
    files = {r["path"]: (r["state"], r["operations"], r["bytes_written"], r["bytes_read"])
             for r in b.sections["files"].to_pylist()}
    assert files == {
        "C:\\w\\new.txt": ("created", "create, write", 10, 0),
        "C:\\w\\old.txt": ("modified", "write ×2", 12, 0),
        "C:\\w\\seen.txt": ("read", "read", 0, 99),
        "C:\\w\\scratch.tmp": ("deleted", "create, delete", 0, 0),
        "C:\\w\\a.txt": ("renamed", "create, rename", 0, 0),
        "C:\\w\\b.txt": ("created", "renamed-to", 0, 0),
        "C:\\w\\log.txt": ("modified", "overwrite", 0, 0),
        "C:\\w\\again.txt": ("created", "create ×2, delete", 0, 0),
        "C:\\w\\gone.txt": ("deleted", "delete", 0, 0),
    }
    registry = {r["path"]: (r["kind"], r["state"], r["operations"], r["data"])
                for r in b.sections["registry"].to_pylist()}
    assert registry == {"HKCU\\K\\v": ("value", "set", "set ×2", "b"),
                        "HKCU\\K": ("key", "created", "create key", None),
                        "HKCU\\K\\w": ("value", "deleted", "set, delete value", "x")}
    assert [(r["path"], r["result"]) for r in b.sections["failures"].to_pylist()] == \
        [("C:\\w\\denied.txt", "ACCESS DENIED")]


def test_a_baseline_leaves_only_what_it_shows(tmp_path):
    """A hijacked value (other data) and a file written where the baseline
    only reads it stay; the same effects, another user's, go."""
    def run(user, data):
        return [set_value("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\OneDrive", REG_SZ,
                          data.encode("utf-16-le") + b"\0\0"),
                set_value("HKCU\\Software\\App\\Path", REG_SZ,
                          f"C:\\Users\\{user}\\App\\app.exe".encode("utf-16-le") + b"\0\0"),
                create(f"C:\\Users\\{user}\\cfg.ini", created=False)]

    target = run("ana", "C:\\Users\\ana\\AppData\\Local\\Temp\\od.exe") + \
        [io(WRITE_FILE, "C:\\Users\\ana\\cfg.ini", 5)]
    base = run("bob", "C:\\Program Files\\Microsoft OneDrive\\OneDrive.exe /background") + \
        [io(READ_FILE, "C:\\Users\\bob\\cfg.ini", 5)]
    t = one_process_capture(target).write(tmp_path / "t.pml")
    b = one_process_capture(base).write(tmp_path / "b.pml")
    with Source(str(t)) as source:
        found = behavior(source, "tool.exe", baseline=str(b), noise=False)
    assert [r["path"] for r in found.sections["registry"].to_pylist()] == \
        ["HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\OneDrive"]
    assert [r["path"] for r in found.sections["files"].to_pylist()] == ["C:\\Users\\ana\\cfg.ini"]
    assert found.subtracted["registry"] == {"noise": 0, "baseline": 1}


def test_noise_lists(captures, tmp_path):
    mine = tmp_path / "mine.yaml"
    mine.write_text("files:\n  - '*\\Updater\\config.dat'\n"
                    "  - {match: '*\\Updater\\svcupd.exe', only: [read]}\n", encoding="utf-8")
    with Source(captures[0]) as source:
        shipped = behavior(source, "invoice.exe")
        extended = behavior(source, "invoice.exe", noise=[str(mine)])
        bare = behavior(source, "invoice.exe", noise=False)
    paths = set(rows_by_key(extended)["files"])
    assert bc.UPDATER + "config.dat" not in paths and bc.UPDATER + "svcupd.exe" in paths
    assert extended.subtracted["files"]["noise"] == shipped.subtracted["files"]["noise"] + 1
    # Without the shipped list the console host and the look-ups come back; the
    # system directories still say which images are the system's own.
    assert "conhost.exe" in rows_by_key(bare)["processes"]
    assert len(bare.sections["failures"]) == len(shipped.sections["failures"]) + 3
    assert bare.subtracted["images"] == {"noise": 0, "baseline": 0, "system directories": 3}


@pytest.mark.parametrize("text, message", [
    ("files: [", "not valid YAML"),
    ("folders: ['C:\\x']", "unknown kind 'folders'"),
    ("files: {a: b}", "files is a list of patterns"),
    ("files: [{match: 'x', only: read}]", "neither a pattern nor"),
])
def test_broken_noise_lists(tmp_path, text, message):
    bad = tmp_path / "bad.yaml"
    bad.write_text(text, encoding="utf-8")
    with pytest.raises(VarnellError, match=message):
        load_noise([str(bad)])


# ---- the graph -----------------------------------------------------------------------------

def test_graph_equals_the_listing(captures):
    with Source(captures[0]) as source:
        b = behavior(source, "invoice.exe", baseline=captures[1])
    graph = b.graph(group_at=0)
    kinds = {"files": "file", "images": "file", "registry": "registry", "network": "endpoint"}
    wanted_nodes = {("process", p["process_name"]) for p in b.sections["processes"].to_pylist()}
    wanted_edges = {("invoice.exe", "svcupd.exe")}
    for section in SECTIONS[1:]:
        for row in b.sections[section].to_pylist():
            kind = kinds.get(section) or row["kind"]
            label = f'{row["protocol"]} {row["remote"]}' if section == "network" else row["path"]
            wanted_nodes.add((kind, label))
            wanted_edges |= {(n.split(" (")[0], label) for n in row["processes"].split(", ")}
    labels = {n["id"]: n["label"] for n in graph.nodes}
    assert {(n["kind"], n["label"].split(" (")[0] if n["kind"] == "process" else n["label"])
            for n in graph.nodes} == wanted_nodes
    assert {(labels[e["source"]].split(" (")[0], labels[e["target"]].split(" (")[0]
             if e["target"].startswith("p:") else labels[e["target"]]) for e in graph.edges} == wanted_edges
    actions = {(labels[e["target"]], e["action"]) for e in graph.edges}
    assert {(bc.UPDATER + "svcupd.exe", "creates"), (bc.UPDATER + "svcupd.exe", "writes"),
            (bc.UPDATER + "svcupd.exe", "loads"), (bc.RUN_VALUE, "sets"),
            ("TCP update-check.example:https", "connects"),
            ("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "fails")} <= actions


def test_graph_groups_repeated_leaves(tmp_path):
    events = [create(f"C:\\drop\\part{i:02}.bin") for i in range(12)] + \
        [create("C:\\other\\a.bin"), create("C:\\other\\b.bin")]
    path = one_process_capture(events).write(tmp_path / "many.pml")
    with Source(str(path)) as source:
        b = behavior(source, "tool.exe", noise=False)
    grouped = b.graph()
    [group] = [n for n in grouped.nodes if n["kind"] == "group"]
    assert group["label"] == "C:\\drop\\ (12 files)" and len(group["members"]) == 12
    assert len(group["events"]) == 12
    assert [(e["action"], e["count"]) for e in grouped.edges if e["target"] == group["id"]] == \
        [("creates", 12)]
    assert len(grouped.nodes) == 1 + 1 + 2 and len(b.graph(group_at=0).nodes) == 1 + 14
    dot = grouped.to_dot()
    assert dot.startswith("digraph behavior {") and '"C:\\\\drop\\\\ (12 files)"' in dot


# ---- outputs ------------------------------------------------------------------------------

def test_command_line_outputs(captures, tmp_path, capsys):
    target, base = captures
    out = tmp_path / "b.json"
    assert main(["behavior", target, "-p", "invoice.exe", "--baseline", base, "-o", str(out)]) == 0
    data = json.loads(out.read_text(encoding="utf-8"))
    assert {r["path"] for r in data["files"]} == bc.PLANTED["files"]
    assert data["subtracted"]["files"] == {"noise": 2, "baseline": 5}
    assert data["files"][0]["first"].startswith("2024-03-05T14:00:00.")
    assert {n["kind"] for n in data["graph"]["nodes"]} == {"process", "file", "registry", "endpoint"}
    assert "wrote " in capsys.readouterr().err

    assert main(["behavior", target, "-p", "4120", "--baseline", base, "--format", "markdown"]) == 0
    md = capsys.readouterr().out
    assert "## Files (4)" in md and "| C:\\\\Users\\\\ana\\\\AppData\\\\Roaming\\\\Updater\\\\svcupd.exe | created |" in md
    assert "Left out: 7 on the noise list" in md

    assert main(["behavior", target, "-p", "index:8", "--format", "dot", "--no-descendants"]) == 0
    dot = capsys.readouterr().out
    assert dot.startswith("digraph") and "invoice.exe (4120)" in dot and '"sets"' in dot
    assert "svcupd.exe (4481)" not in dot

    page = tmp_path / "b.html"
    assert main(["behavior", target, "-p", "invoice.exe", "-o", str(page), "-q"]) == 0
    assert 'id="behavior-data"' in page.read_text(encoding="utf-8")

    report = tmp_path / "r.html"
    assert main(["report", target, "-p", "invoice.exe", "--baseline", base, "-o", str(report)]) == 0
    html = report.read_text(encoding="utf-8")
    assert "Process tree" in html and 'id="behavior-graph"' in html and "update-check.example" in html


@pytest.mark.parametrize("argv, message", [
    (["-p", "invoice.exe", "--format", "html"], "give -o PAGE.html"),
    (["-p", "invoice.exe", "-o", "{tmp}/x.txt"], "cannot tell the format of"),
    (["-p", "nothing.exe"], "no process matches"),
    (["-p", "invoice.exe", "--noise", "{tmp}/missing.yaml"], "cannot read the noise list"),
])
def test_command_line_errors(captures, tmp_path, capsys, argv, message):
    argv = [a.format(tmp=tmp_path) for a in argv]
    assert main(["behavior", captures[0], *argv]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


def test_library_calls(captures, tmp_path):
    target, base = captures
    with varnell.open(target) as cap:
        b = cap.behavior("invoice.exe", baseline=base)
        assert b.counts == {"processes": 2, "files": 4, "registry": 3, "network": 1, "images": 2,
                            "failures": 1}
        assert "## Registry (3)" in b.to_markdown() and json.loads(b.to_json())["graph"]["edges"]
    # Many captures read together: rows carry their capture.
    both = varnell.behavior([target, base], "conhost.exe", descendants=False)
    assert sorted(both.table("processes").column("capture").to_pylist()) == \
        ["baseline.pml", "target.pml", "target.pml"]


def test_over_a_case(captures, tmp_path):
    case = str(tmp_path / "case")
    varnell.ingest([captures[0]], case)
    with Source(case) as source:
        from_case = behavior(source, "invoice.exe", baseline=captures[1])
    with Source(captures[0]) as source:
        from_file = behavior(source, "invoice.exe", baseline=captures[1])
    assert rows_by_key(from_case) == rows_by_key(from_file)


# ---- the pages in a browser ---------------------------------------------------------------

HOSTILE = "C:\\x\\</script><img src=x onerror=alert(1)>.txt"


def test_pages_in_a_browser(captures, tmp_path, monkeypatch):
    """The graph renders offline with no console error, a click on a node
    shows its events, and a file name that is markup stays text."""
    from test_report import _browser, CHROMIUM

    sync_api = _browser(monkeypatch)
    events = [create(HOSTILE), io(WRITE_FILE, HOSTILE, 3)]
    hostile = one_process_capture(events, "evil.exe").write(tmp_path / "hostile.pml")
    page = tmp_path / "page.html"
    report = tmp_path / "report.html"
    assert main(["behavior", str(hostile), "-p", "evil.exe", "-o", str(page), "-q"]) == 0
    assert "</script><img" not in page.read_text(encoding="utf-8")
    assert main(["report", captures[0], "-p", "invoice.exe", "-o", str(report), "-q"]) == 0
    errors, requests, dialogs = [], [], []
    with sync_api.sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            for html, target, shown in ((page, HOSTILE, HOSTILE),
                                        (report, bc.UPDATER + "svcupd.exe", "WriteFile")):
                tab = browser.new_page(viewport={"width": 1280, "height": 900})
                tab.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
                tab.on("pageerror", lambda e: errors.append(str(e)))
                tab.on("dialog", lambda d: (dialogs.append(d.message), d.dismiss()))
                tab.route("**/*", lambda route: route.continue_() if route.request.url.startswith("file:")
                          else (requests.append(route.request.url), route.abort()))
                tab.goto(html.as_uri())
                tab.wait_for_function("window.Bokeh && Bokeh.documents.length > 0")
                x, y = tab.evaluate("""(target) => {
                    const doc = Bokeh.documents[0];
                    const renderer = doc.get_model_by_name('behavior-graph-renderer');
                    const view = Bokeh.index.find_one(doc.get_model_by_name('behavior-graph'));
                    const data = renderer.node_renderer.data_source.data;
                    const id = data.index[data.label.indexOf(target)];
                    const layout = renderer.layout_provider.graph_layout;
                    const [gx, gy] = layout.get ? layout.get(id) : layout[id];
                    view.canvas_view.el.scrollIntoView({block: "center"});
                    const box = view.canvas_view.el.getBoundingClientRect();
                    return [box.left + view.frame.x_scale.compute(gx),
                            box.top + view.frame.y_scale.compute(gy)];
                }""", target)
                panel = tab.locator("#behavior-node")
                assert "Click a node" in panel.inner_text()
                tab.mouse.click(x, y)
                tab.wait_for_function("document.querySelector('#behavior-node table') !== null")
                text = panel.inner_text()
                assert target in text and shown in text
                tab.close()
        finally:
            browser.close()
    assert errors == [] and requests == [] and dialogs == []
