"""varnell ps: the process tree of each capture, or the processes table."""

from __future__ import annotations

import argparse
import os
import sys
import textwrap
from typing import Any, Iterator, List, Optional, Tuple

from ...analysis.tree import process_forest
from ...outputs.formats import ROWS
from ...outputs.safety import for_terminal
from ...outputs.table import console
from .. import options
from ..output import RowOutput, report_damage

NAME = "ps"
HELP = ("Show the processes as a tree by parent process index; a recorded parent PID that "
        "is not the tree parent's is shown as [parent pid N].")
DESCRIPTION = HELP + (" With --format or -o, the processes table instead (one row per "
                      "process, with its computer and capture).")
EPILOG = """\
examples:
  varnell ps capture.pml
  varnell ps capture.pml --modules
  varnell ps --tree capture.pml
  varnell ps case42/ --format csv -o processes.csv"""

_TABLE = "ps lists the process table, which no event condition narrows"
REFUSED = {"where": _TABLE, "start": _TABLE, "end": _TABLE}
_PARENT_MARK = "[parent pid "
_PARENT_LEGEND = ("[parent pid N]: the recorded parent PID, where it is not the PID of the "
                  "process drawn above (a re-used PID, or a parent that exited); the tree "
                  "follows the process index")


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)
    p.add_argument("--modules", action="store_true", help="list the modules of each process")
    p.add_argument("--tree", action="store_true",
                   help="draw the tree with users, integrity levels and command lines")
    options.output(p, ROWS, "the processes table")


def run(args: argparse.Namespace) -> int:
    options.refuse(args, REFUSED)
    table = args.out is not None or args.format is not None
    out = RowOutput(args, ROWS) if table else None
    if out is not None:
        options.refuse(args, {"modules": "the processes table has no modules: "
                                         "'sql \"SELECT * FROM modules\"' lists them",
                              "tree": "--format writes the processes table, not a tree"})
    with options.source_of(args) as source:
        if out is not None:
            processes = source.processes()
            out.write(processes.to_batches(), tz_offset=source.offset, noun="process",
                      schema=processes.schema)
        else:
            lists = source.process_lists()
            many = len(lists) > 1
            for i, (member, procs) in enumerate(lists):
                if many:
                    if i:
                        sys.stdout.write("\n")
                    sys.stdout.write(f"{for_terminal(member.label)}\n")
                if not procs:
                    _missing(member)
                elif args.tree:
                    _rich_tree(member, procs, args.modules)
                else:
                    _plain_tree(procs, args.modules)
        report_damage(source)
    return 0


def _missing(member: Any) -> None:
    from ..output import say

    recovery = getattr(member.capture, "recovery", None)
    state = (recovery.tables.get("process table") if recovery else None) or "empty"
    say(f"varnell: {member.label}: the process table is {state}: no process to show")


def _plain_tree(procs: List[Any], modules: bool) -> None:
    from rich.text import Text

    out = console(sys.stdout)
    marked = False
    for line in _process_tree(procs, modules):
        marked = marked or _PARENT_MARK in line
        out.print(Text(line), no_wrap=True, overflow="ellipsis", crop=True)
    if marked:
        out.print()
        for line in textwrap.wrap(_PARENT_LEGEND, max(40, out.width)):
            out.print(Text(line), no_wrap=True, crop=True)


def _process_tree(processes: List[Any], modules: bool) -> Iterator[str]:
    """Lines of the process forest, children under their parent by index;
    a process whose recorded parent PID is not its tree parent's says so."""
    for root in process_forest(processes):
        stack: List[Tuple[Any, Optional[Any], str, str]] = [(root, None, "", "")]
        while stack:  # no recursion: a chain may be as deep as the table is long
            node, parent, lead, rest = stack.pop()
            proc = node.process
            line = f"{lead}{for_terminal(proc.process_name or '?')} ({proc.pid})"
            if proc.parent_pid != (parent.pid if parent else 0):
                line += f" {_PARENT_MARK}{proc.parent_pid}]"
            yield f"{line}  {for_terminal(proc.command_line)}" if proc.command_line else line
            kids = node.children
            if modules:
                bar = "│  " if kids else "   "
                for mod in proc.modules:
                    yield f"{rest}{bar}· {for_terminal(mod.path)}  0x{mod.base_address:x}"
            for i, kid in reversed(list(enumerate(kids))):
                last = i == len(kids) - 1
                stack.append((kid, proc, rest + ("└─ " if last else "├─ "),
                              rest + ("   " if last else "│  ")))


def _rich_tree(member: Any, procs: List[Any], modules: bool) -> None:
    """The process tree drawn by rich: name and pid, user and integrity, then
    the command line; modules under their process with --modules."""
    from rich.text import Text
    from rich.tree import Tree

    top = Tree(Text(for_terminal(os.path.basename(member.path) or member.name), style="bold"),
               guide_style="dim")
    pending = [(top, node, 1) for node in reversed(process_forest(procs))]
    depth = 0
    while pending:  # no recursion: a chain may be as deep as the table is long
        parent, node, level = pending.pop()
        depth = max(depth, level)
        p = node.process
        label = Text.assemble((for_terminal(p.process_name or "?"), "bold"), f" ({p.pid})",
                              no_wrap=True, overflow="ellipsis")
        who = " · ".join(for_terminal(x) for x in (p.user, p.integrity) if x)
        if who:
            label.append(f"  {who}", style="cyan")
        if p.command_line:
            label.append(f"  {for_terminal(p.command_line)}", style="dim")
        branch = parent.add(label)
        if modules:
            for mod in p.modules:
                branch.add(Text(f"· {for_terminal(mod.path)}  0x{mod.base_address:x}", style="dim"))
        pending.extend((branch, kid, level + 1) for kid in reversed(node.children))
    out = console(sys.stdout)
    # rich leaves out what is indented past the width: keep room for every level.
    out.width = max(out.width, 4 * depth + 24)
    out.print(top)
