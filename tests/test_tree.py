"""The process tree: its shape, and its drawing by ps --tree."""
import pytest

import varnell
from varnell.cli import main
from varnell.testing import Capture, Process
from varnell.analysis.tree import process_forest
from triage_capture import capture


def shape(nodes):
    return [(n.process.process_name, shape(n.children)) for n in nodes]


@pytest.mark.parametrize("links, expected", [
    # (name, parent index) of processes 1.. in table order
    ([("a", 0), ("b", 1), ("c", 1), ("d", 2)], [("a", [("b", [("d", [])]), ("c", [])])]),
    # A loop (a <-> b) and a process that is its own parent: each shows once.
    ([("a", 2), ("b", 1), ("c", 3)], [("c", []), ("a", [("b", [])])]),
    ([], []),
])
def test_forest_shape(tmp_path, links, expected):
    procs = [Process(i + 1, pid=10 * (i + 1), parent_process_index=parent, process_name=name)
             for i, (name, parent) in enumerate(links)]
    with varnell.open(Capture(processes=procs).write(tmp_path / "t.pml")) as cap:
        assert shape(process_forest(cap.processes)) == expected


def test_ps_tree_draws_users_integrity_and_command_lines(capsys, tmp_path):
    path = str(capture().write(tmp_path / "t.pml"))
    assert main(["ps", "--tree", path]) == 0
    assert capsys.readouterr().out.splitlines() == [
        "t.pml",
        "└── System (4)  NT AUTHORITY\\SYSTEM · System",
        "    └── app.exe (100)  CORP\\ana · Medium  app.exe --serve",
        "        ├── tool.exe (200)  CORP\\ana · High  tool.exe /q",
        "        └── idle.exe (300)  CORP\\ana · Low  idle.exe",
    ]


def test_ps_tree_keeps_every_level_of_a_deep_chain(capsys, tmp_path):
    procs = [Process(i, pid=i, parent_process_index=i - 1, process_name=f"p{i}") for i in range(1, 301)]
    assert main(["ps", "--tree", str(Capture(processes=procs).write(tmp_path / "deep.pml"))]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 301 and lines[-1].endswith("└── p300 (300)")
