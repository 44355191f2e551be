"""One condition language: a table of conditions gives the same events over a
capture (the native filter) and over its case (the same expression as SQL),
and a case answers count, summary, hunt and timeline as its captures do."""
import shutil
from pathlib import Path

import pytest

import varnell
from varnell import Source
from varnell.cli import main
from triage_capture import capture as triage_capture

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

CONDITIONS = [
    "operation == ReadFile",
    'operation == "TCP Send"',
    "operation in (RegSetValue, RegQueryValue)",
    "not operation contains reg",
    r"path ~ '\.dll$'",
    r"path contains \windows\ ",
    r"path == C:\Windows\win.ini",
    "path contains :443",                 # endpoints as numbers, as conditions see them
    "path contains https",
    "category == Write",                  # the category before the details refine it
    'category == ""',
    "result != SUCCESS",
    'result == "NAME NOT FOUND"',
    "duration > 0.05",
    "duration <= 0.0000001",
    "timestamp >= 2024-03-05T14:00:00.5",
    'timestamp < "2024-03-05T15:00:01+01:00"',
    "pid == 716",
    "pid in (716, 5128) and tid > 1000",
    "event_class == Network",
    "event_class < 3",
    'process_name ~ "^svc"',
    "command_line contains notes",
    "user contains ana and integrity == medium",
    "authentication_id == 00000000:000003e7",
    "session != 1",
    "virtualized == false",
    "is_64_bit == true",
    "detail ~ '\"Length\": \"4096\"'",
    "detail.Length >= 4096",
    'detail."desired access" contains read',
    "detail.Offset == 0x8000",
    "not detail.Type == REG_SZ",
    "detail.Length != 4096",
    "detail.pid in (724, 5136)",
    "stacktrace contains 0x7ffc",
    "stacktrace ~ '2f$'",
    "process_index in (2, 3)",
    "(pid == 716 or pid == 5128) and not path contains system32",
    "computer == DESKTOP-DEMO and capture == demo.pml and pid == 6240",
    "computer != DESKTOP-DEMO",
]


@pytest.fixture(scope="module")
def demo_case(tmp_path_factory):
    folder = tmp_path_factory.mktemp("one")
    capture = folder / "demo.pml"
    shutil.copy(EXAMPLES / "demo.pml", capture)
    case = folder / "case"
    assert [r.status for r in varnell.ingest([capture], case, workers=1)] == ["ingested"]
    return str(capture), str(case)


def _indices(target, where):
    with Source(target, where=where) as source:
        return source.events("pid").read_all().column("event_index").to_pylist()


@pytest.mark.parametrize("where", CONDITIONS)
def test_a_condition_selects_the_same_events_on_a_capture_and_its_case(demo_case, where):
    capture, case = demo_case
    on_capture = _indices(capture, where)
    assert on_capture == _indices(case, where)
    with varnell.open(capture) as cap:   # and a capture alone agrees with its source
        if not where.startswith("computer"):
            assert on_capture == cap.find(where)


def test_the_language_is_the_same_from_the_command_line(demo_case, capsys):
    capture, case = demo_case
    for target in (capture, case):
        assert main(["count", target, "-w", "detail.Length >= 4096 and pid == 716"]) == 0
    first, second = capsys.readouterr().out.splitlines()
    assert first == second and int(first) > 0


@pytest.mark.parametrize("argv", [
    ["summary", "processes"],
    ["summary", "count", "operation"],
    ["summary", "network"],
])
def test_a_case_summarises_as_its_capture(demo_case, capsys, argv):
    capture, case = demo_case
    outputs = []
    for target in (capture, case):
        assert main(argv + [target, "--format", "csv", "-w", "pid != 4"]) == 0
        outputs.append(capsys.readouterr().out)
    assert outputs[0] == outputs[1] and outputs[0].count("\n") > 2


def test_a_case_hunts_and_timelines_as_its_capture(demo_case, capsys):
    capture, case = demo_case
    outputs = []
    for target in (capture, case):
        assert main(["hunt", str(EXAMPLES / "sigma"), target, "-o", "-", "--format", "csv"]) == 0
        hunt = capsys.readouterr().out
        assert main(["timeline", target, "-f", "all", "--format", "jsonl", "--to",
                     "2024-03-05T14:00:00.5"]) == 0
        outputs.append((hunt, capsys.readouterr().out))
    assert outputs[0] == outputs[1]
    assert outputs[0][0].count("\n") > 1


def test_hostile_triage_capture_agrees_too(tmp_path):
    path = tmp_path / "t.pml"
    triage_capture().write(path)
    case = tmp_path / "case"
    varnell.ingest([path], case, workers=1)
    for where in ("event_class == Network and path contains :", "category == Write",
                  "detail.Length > 0", "operation contains Set"):
        assert _indices(str(path), where) == _indices(str(case), where), where
