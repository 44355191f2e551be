"""One table of commands x options: every command that reads takes the same
targets, reading options and output options; each cell works, or is refused
in one line that says why."""
import shutil
from pathlib import Path

import pytest

import varnell
from varnell.cli import main

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def targets(tmp_path_factory):
    folder = tmp_path_factory.mktemp("targets")
    captures = folder / "captures"
    captures.mkdir()
    shutil.copy(EXAMPLES / "demo.pml", captures / "demo.pml")
    case = folder / "case"
    varnell.ingest([captures / "demo.pml"], case, workers=1)
    return {"file": str(captures / "demo.pml"), "directory": str(captures), "case": str(case)}


# How each command is called on a target (OUT: a fresh output path).
COMMANDS = {
    "info": ["info", "{t}"],
    "ps": ["ps", "{t}"],
    "events": ["events", "{t}", "--limit", "3"],
    "export": ["export", "{t}", "-o", "{out}.csv"],
    "count": ["count", "{t}"],
    "check": ["check", "{t}"],
    "sql": ["sql", "SELECT count(*) AS n FROM events", "{t}"],
    "summary": ["summary", "count", "operation", "{t}"],
    "hunt": ["hunt", str(EXAMPLES / "sigma"), "{t}"],
    "report": ["report", "{t}", "-o", "{out}.html"],
    "behavior": ["behavior", "{t}", "-p", "notepad.exe", "--format", "json"],
    "timeline": ["timeline", "{t}", "--limit", "3"],
}
# Each shared option with a value that makes sense.
OPTIONS = {
    "-r": ["-r"],
    "--recover": ["--recover"],
    "--strict": ["--strict"],
    "-w": ["-w", "pid == 716"],
    "--from": ["--from", "2024-03-05T14:00:00.5"],
    "--to": ["--to", "2024-03-05T14:00:00.5"],
    "--tz": ["--tz", "+01:00"],
    "-o": ["-o", "{out}.jsonl"],
    "--format": ["--format", "jsonl"],
    "--force": ["--force"],
    "--raw": ["--raw"],
    "-q": ["-q"],
}
# Cells refused on purpose, and the reason's words.
REFUSED = {
    ("info", "-w"): "info describes whole captures", ("info", "--from"): "info describes",
    ("info", "--to"): "info describes", ("ps", "-w"): "ps lists the process table",
    ("ps", "--from"): "ps lists", ("ps", "--to"): "ps lists",
    ("check", "-w"): "check looks at every event", ("check", "--from"): "check looks",
    ("check", "--to"): "check looks", ("check", "--strict"): "check reports every damaged event",
    ("check", "--recover"): "check always reads what recovery would",
}
# Options a command has no use for at all (not an output): argparse's own one line.
NOT_OFFERED = {("info", "-o"), ("info", "--format"), ("info", "--force"), ("info", "--raw"),
               ("info", "-q"), ("check", "--raw"), ("check", "-q"), ("report", "--format"),
               ("report", "--raw"), ("behavior", "--raw")}


@pytest.mark.parametrize("kind", ["file", "directory", "case"])
@pytest.mark.parametrize("command", list(COMMANDS))
def test_every_command_reads_every_kind_of_target(targets, tmp_path, capsys, command, kind):
    argv = [a.format(t=targets[kind], out=tmp_path / "out") for a in COMMANDS[command]]
    status = main(argv)
    out, err = capsys.readouterr()
    assert status == 0, err


@pytest.fixture(scope="module")
def store_targets(s3, targets):
    """The same targets in an S3-compatible store, with a bucket for outputs."""
    bucket = s3.bucket()
    s3.put(bucket, "captures/demo.pml", targets["file"])
    varnell.ingest([f"s3://{bucket}/captures/demo.pml"], f"s3://{bucket}/case", workers=1)
    return {"file": f"s3://{bucket}/captures/demo.pml", "directory": f"s3://{bucket}/captures/",
            "case": f"s3://{bucket}/case", "out": f"s3://{bucket}/out"}


@pytest.mark.parametrize("kind", ["file", "directory", "case"])
@pytest.mark.parametrize("command", list(COMMANDS))
def test_every_command_reads_every_kind_of_target_in_a_store(store_targets, capsys, command,
                                                              kind, request):
    out = f"{store_targets['out']}/{request.node.callspec.id}"
    argv = [a.format(t=store_targets[kind], out=out) for a in COMMANDS[command]]
    status = main(argv)
    _, err = capsys.readouterr()
    assert status == 0, err


@pytest.mark.parametrize("option", list(OPTIONS))
@pytest.mark.parametrize("command", list(COMMANDS))
def test_every_option_works_or_is_refused_in_one_line(targets, tmp_path, capsys, command, option):
    out = tmp_path / "out"
    argv = [a.format(t=targets["file"], out=out) for a in COMMANDS[command]]
    extra = [a.format(out=tmp_path / "extra") for a in OPTIONS[option]]
    if option == "--format" and command in ("check", "behavior"):
        extra = ["--format", "json"]
    if option == "-o" and command == "behavior":   # one JSON document, not lines
        extra = ["-o", f"{tmp_path / 'extra'}.json"]
    status = main(argv + extra)
    stdout, err = capsys.readouterr()
    if (command, option) in REFUSED:
        assert status == 2 and err.count("\n") == 1
        assert "does not apply" in err and REFUSED[command, option] in err
    elif (command, option) in NOT_OFFERED:
        assert status == 2 and err.count("\n") == 1 and "unrecognized arguments" in err
    else:
        assert status == 0, err
        assert "Traceback" not in err


def test_the_output_options_are_checked_before_any_work(targets, tmp_path, capsys):
    existing = tmp_path / "x.csv"
    existing.write_text("old")
    for command in ("events", "sql", "summary", "hunt", "timeline", "count", "ps", "behavior"):
        argv = [a.format(t=targets["file"], out=tmp_path / "o") for a in COMMANDS[command]]
        argv = [a for a in argv if not a.startswith(str(tmp_path))]
        assert main(argv + ["-o", str(existing)]) == 2, command
        err = capsys.readouterr().err
        assert err.strip().endswith("already exists (--force replaces it)"), (command, err)
        assert existing.read_text() == "old"
