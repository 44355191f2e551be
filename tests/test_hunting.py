"""Hunting with Sigma rules: the example rule set over a capture where known
events must match and near-misses must not, the modifiers' meanings, the
honest report of rules that cannot be evaluated, and the command."""
import csv
import io
import json
import struct
from pathlib import Path

import pyarrow.parquet as pq
import pytest

import varnell

from varnell.cli import main
from varnell.analysis.hunting import HuntError, hunt
from varnell.testing import (LOAD_IMAGE, NET_CONNECT, PROCESS_CREATE, PROCESS_START, REG_DWORD,
                             REG_SET_VALUE, Capture, Event, Process, filetime, fs_create_after,
                             fs_details, fs_io, ipv4_key, load_image_details, network_details,
                             process_create_details, process_start_details, reg_details)

RULES = Path(__file__).resolve().parents[1] / "examples" / "sigma"
T0 = filetime(2024, 5, 1, 9, 0, 0)
SYS32 = "C:\\Windows\\System32\\"
PROCESS, REGISTRY, FILE_SYSTEM, NETWORK = 1, 2, 3, 5
CREATE_FILE = 20


def _created_file(path, created=True):
    details = fs_details(path, io=fs_io("create", disposition=3, options=0x60, attributes=0x80, share=3),
                         after=fs_create_after(0x12019F))
    return dict(event_class=FILE_SYSTEM, operation=CREATE_FILE, details=details,
                extra=struct.pack("<I", 2 if created else 1))


def _run_value(key, value):
    return dict(event_class=REGISTRY, operation=REG_SET_VALUE,
                details=reg_details(REG_SET_VALUE, key, value_type=REG_DWORD, after=struct.pack("<I", value)))


# Each event: (process index, fields, the example rules it must match by id suffix).
EVENTS = [
    # 0: notepad starts conhost legacy-style: the -ForceV1 rule, and the regex
    # rule (its parent is notepad).
    (3, dict(event_class=PROCESS, operation=PROCESS_CREATE, details=process_create_details(
        5136, SYS32 + "conhost.exe", "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff /ForceV1")),
     {"01", "04"}),
    # 1: the same from explorer with no flag: nothing.
    (2, dict(event_class=PROCESS, operation=PROCESS_CREATE, details=process_create_details(
        5140, SYS32 + "conhost.exe", "conhost.exe 0x4")), set()),
    # 2: cmd.exe's own start event (its creation is not recorded): the shell rule.
    (5, dict(event_class=PROCESS, operation=PROCESS_START, details=process_start_details(
        3120, "cmd.exe /c whoami", "C:\\Users\\ana\\")), {"02"}),
    # 3: a command line with base64 of "https://" at an offset: the encoded rule.
    (4, dict(event_class=PROCESS, operation=PROCESS_CREATE, details=process_create_details(
        6000, SYS32 + "WindowsPowerShell\\v1.0\\powershell.exe",
        "powershell -enc eGFodHRwczovL2V4YW1wbGUuY29t")), {"09"}),
    # 4-6: a library created in System32 (match), one only opened, one created
    # by the trusted installer (filtered out).
    (4, _created_file(SYS32 + "evil.dll"), {"05"}),
    (4, _created_file(SYS32 + "other.dll", created=False), set()),
    (6, _created_file(SYS32 + "update.dll"), set()),
    # 7-8: a Run value set to one in the user's hive (match) and to zero.
    (4, _run_value("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\updater", 1), {"06"}),
    (4, _run_value("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\updater", 0), set()),
    # 9-10: Winsock loaded by curl (match) and by notepad.
    (7, dict(event_class=PROCESS, operation=LOAD_IMAGE,
             details=load_image_details(0x7FFC_0000_0000, 0x9000, SYS32 + "ws2_32.dll")), {"07"}),
    (3, dict(event_class=PROCESS, operation=LOAD_IMAGE,
             details=load_image_details(0x7FFC_0000_0000, 0x9000, SYS32 + "ws2_32.dll")), set()),
    # 11-13: HTTPS to the watched network from a high port (match; the capture
    # names port 443 "https"), to another network, and from a low port.
    (7, dict(event_class=NETWORK, operation=NET_CONNECT,
             details=network_details("10.0.0.5", 49200, "93.184.216.34", 443)), {"08"}),
    (7, dict(event_class=NETWORK, operation=NET_CONNECT,
             details=network_details("10.0.0.5", 49201, "10.1.1.1", 443)), set()),
    (7, dict(event_class=NETWORK, operation=NET_CONNECT,
             details=network_details("10.0.0.5", 1024, "93.184.216.34", 443)), set()),
]


@pytest.fixture
def capture(tmp_path):
    procs = [Process(1, pid=4, process_name="System", image_path="System"),
             Process(2, pid=3120, parent_pid=4, parent_process_index=1, process_name="explorer.exe",
                     image_path="C:\\Windows\\explorer.exe", user="DESKTOP\\ana"),
             Process(3, pid=5128, parent_pid=3120, parent_process_index=2, process_name="notepad.exe",
                     image_path=SYS32 + "notepad.exe", user="DESKTOP\\ana"),
             Process(4, pid=6000, parent_pid=3120, parent_process_index=2, process_name="evil.exe",
                     image_path="C:\\Users\\ana\\evil.exe", user="DESKTOP\\ana"),
             Process(5, pid=6100, parent_pid=3120, parent_process_index=2, process_name="cmd.exe",
                     image_path=SYS32 + "cmd.exe", command_line="cmd.exe /c whoami",
                     user="DESKTOP\\ana", integrity="Medium"),
             Process(6, pid=900, parent_pid=4, parent_process_index=1,
                     process_name="TrustedInstaller.exe",
                     image_path="C:\\Windows\\servicing\\TrustedInstaller.exe"),
             Process(7, pid=6240, parent_pid=3120, parent_process_index=2, process_name="curl.exe",
                     image_path=SYS32 + "curl.exe")]
    # A tick apart from the microsecond: a match carries its event's time whole.
    events = [Event(process_index=proc, timestamp=T0 + i * 10_000 + 7, **fields)
              for i, (proc, fields, _) in enumerate(EVENTS)]
    cap = Capture(computer_name="HOST-7", processes=procs, events=events,
                  hostnames={ipv4_key("93.184.216.34"): "example.com"}, ports={(443, True): "https"})
    return str(cap.write(tmp_path / "hunt.pml"))


def _suffix(rule_id):
    return rule_id[-2:]


def test_example_rules_match_exactly_the_known_events(capture):
    result = hunt(RULES, capture)
    got = {(row["event_index"], _suffix(row["rule_id"])) for row in result.matches.to_pylist()}
    want = {(i, rule) for i, (_, _, rules) in enumerate(EVENTS) for rule in rules}
    assert got == want
    with varnell.open(capture) as cap:
        times = cap.to_arrow(fields=["event_index", "timestamp"])
    at = dict(zip(times["event_index"].to_pylist(), times["timestamp"].cast("int64").to_pylist()))
    assert [at[i] for i in result.matches["event_index"].to_pylist()] == \
        result.matches["timestamp"].cast("int64").to_pylist()
    first = result.matches.to_pylist()[0]
    assert first["computer"] == "HOST-7" and first["capture"] == "hunt.pml"
    assert first["rule_level"] == "low" and first["tags"] == ["attack.defense-evasion"]


def test_rules_that_cannot_be_evaluated_are_reported(capture):
    result = hunt(RULES, capture)
    report = result.report()
    reasons = {r["title"]: r["reason"] for r in report["unsupported"]}
    assert reasons == {
        "Known bad hash": "cannot be decided without Hashes",
        "Shell on Linux": "log source 'linux/process_creation' is not recorded in captures",
        "Keyword search": "keyword searches without a field are not supported",
    }
    assert report["partial"] == [{"title": "Command shell by image or original name",
                                  "id": "0b6f4c1e-3d1a-4f0e-9a8b-1c2d3e4f5a02",
                                  "missing": ["OriginalFileName"]}]
    # The correlation counts; its base rule is evaluated for it, not shown.
    assert result.evaluated == 9


RULE = """\
title: probe
id: 11111111-2222-3333-4444-555555555555
logsource: {{category: {category}, product: windows}}
detection:
{detection}
level: low
"""


@pytest.mark.parametrize("category, detection, matched", [
    # Sigma strings ignore case; |cased does not.
    ("process_creation", "  s: {Image|endswith: '\\CONHOST.EXE'}\n  condition: s", {0, 1}),
    ("process_creation", "  s: {Image|endswith|cased: '\\CONHOST.EXE'}\n  condition: s", set()),
    # A single-character wildcard, and a literal underscore that is no wildcard.
    ("process_creation", "  s: {CommandLine: 'cmd.exe /c whoam?'}\n  condition: s", {2}),
    ("image_load", "  s: {ImageLoaded|endswith: 'ws2_32.dll'}\n  condition: s", {9, 10}),
    ("image_load", "  s: {ImageLoaded|endswith: 'ws2x32.dll'}\n  condition: s", set()),
    # all: every value must be contained.
    ("process_creation", "  s: {CommandLine|contains|all: [conhost, ForceV1]}\n  condition: s", {0}),
    # Regular expressions are case-sensitive unless flagged.
    ("process_creation", "  s: {CommandLine|re: 'CONHOST'}\n  condition: s", set()),
    ("process_creation", "  s: {CommandLine|re|i: 'CONHOST'}\n  condition: s", {0, 1}),
    ("network_connection", "  s: {DestinationIp|cidr: '10.0.0.0/8'}\n  condition: s", {12}),
    ("network_connection", "  s: {SourcePort|lt: 49152}\n  condition: s", {13}),
    ("network_connection", "  s: {DestinationHostname: 'example.com'}\n  condition: s", {11, 13}),
    # A filter on a field captures lack excludes nothing; a null test on it holds.
    ("process_creation",
     "  s: {Image|endswith: '\\conhost.exe'}\n  f: {OriginalFileName: 'conhost.exe'}\n"
     "  condition: s and not f", {0, 1}),
    ("process_creation", "  s: {Image|endswith: '\\cmd.exe', Hashes: null}\n  condition: s", {2}),
    ("registry_set", "  s: {TargetObject|startswith: 'HKU\\DESKTOP\\ana\\Software\\'}\n"
                     "  condition: s", {7, 8}),
    ("registry_event", "  s: {EventType: SetValue, Details: 'DWORD (0x00000000)'}\n  condition: s",
     {8}),
    # A field compared with another.
    ("process_creation", "  s: {User|fieldref: ParentUser}\n  condition: s", {2}),
    ("process_creation", "  s: {ParentImage|endswith: '\\explorer.exe', "
                         "CurrentDirectory: 'C:\\Users\\ana\\'}\n  condition: s", {2}),
])
def test_modifiers_and_fields(capture, tmp_path, category, detection, matched):
    rule = tmp_path / "rule.yml"
    rule.write_text(RULE.format(category=category, detection=detection))
    result = hunt(rule, capture)
    assert not result.unsupported
    assert set(result.matches.column("event_index").to_pylist()) == matched


def test_a_rule_the_sql_engine_refuses_is_reported_alone(capture, tmp_path):
    (tmp_path / "bad.yml").write_text(RULE.format(
        category="process_creation", detection="  s: {CommandLine|re: '(?<=x)y'}\n  condition: s"))
    (tmp_path / "good.yml").write_text(RULE.format(
        category="image_load", detection="  s: {ImageLoaded|endswith: 'ws2_32.dll'}\n  condition: s"
    ).replace("11111111", "22222222"))
    result = hunt(tmp_path, capture)
    assert [r.title for r in result.unsupported] == ["probe"]
    assert "(?<=" in result.unsupported[0].reason
    assert len(result.matches) == 2


@pytest.mark.parametrize("suffix", ["csv", "jsonl", "parquet"])
def test_command_writes_matches_and_report(capture, tmp_path, capsys, suffix):
    out, report = tmp_path / f"m.{suffix}", tmp_path / "r.json"
    status = main(["hunt", str(RULES), capture, "-o", str(out), "--report", str(report)])
    stdout, stderr = capsys.readouterr()
    assert status == 0
    assert "Console host started with -ForceV1" in stdout
    assert "unsupported: Known bad hash" in stderr and "partial: Command shell" in stderr
    if suffix == "parquet":
        rows = pq.read_table(out).num_rows
    elif suffix == "csv":
        rows = len(list(csv.DictReader(io.StringIO(out.read_text()))))
    else:
        rows = len([json.loads(line) for line in out.read_text().splitlines()])
    assert rows == sum(len(r) for _, _, r in EVENTS)
    assert len(json.loads(report.read_text())["unsupported"]) == 3


@pytest.mark.parametrize("argv, status, message", [
    (["--strict-rules"], 1, None),
    (["-o", "m.txt"], 2, "cannot tell the format of 'm.txt'"),
])
def test_command_statuses(capture, capsys, argv, status, message):
    assert main(["hunt", str(RULES), capture] + argv) == status
    err = capsys.readouterr().err
    if message:
        assert err.count("\n") == 1 and message in err


def test_command_needs_rules_and_captures(capture, capsys, tmp_path):
    assert main(["hunt", capture]) == 2
    assert "no Sigma rules given" in capsys.readouterr().err
    assert main(["hunt", str(RULES), str(tmp_path / "missing.pml")]) == 2
    with pytest.raises(HuntError):
        hunt(tmp_path / "nothing.yml", capture)
