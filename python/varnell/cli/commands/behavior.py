"""varnell behavior: what a process tree did, less what a baseline and the
noise list explain."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Optional

from ...errors import VarnellError
from ...outputs.destinations import Destination
from ...outputs.safety import for_terminal, json_text
from .. import options
from ..output import report_damage, say

NAME = "behavior"
HELP = ("Show what a process and its descendants did: processes started, files, registry, "
        "network, images loaded and failed accesses, grouped, with a graph.")
DESCRIPTION = HELP + (" Effects a baseline capture also shows, and background activity on the "
                      "noise list, are left out and counted.")
EPILOG = """\
examples:
  varnell behavior sample.pml --process invoice.exe
  varnell behavior sample.pml --process 4120 --baseline clean.pml -o invoice.html
  varnell behavior sample.pml --process index:812 --no-descendants --format json
  varnell behavior sample.pml --process 'process_name == cmd.exe and command_line contains /c'
  varnell behavior case42/ --process invoice.exe -w 'computer == WS01' --format dot -o tree.dot
  varnell behavior sample.pml --process invoice.exe --noise mine.yaml --format markdown

choosing processes (--process, as often as needed):
  NAME            an image name, in any case: invoice.exe
  PID             every process that had this PID: 4120
  index:N         the process whose process index is N (also #N, quoted)
  EXPRESSION      a where expression over the processes' own fields:
                  'user contains ana and image_path contains \\Downloads\\'
  With --descendants (the default) every process below them by parent
  process index comes too.

what is left out (and counted):
  --baseline X    effects the captures or case X also show, once PIDs, process
                  indices, users, SIDs, GUIDs, random temporary names and numbers
                  are set aside; a row stays when it records anything X does not
  noise list      background activity of Windows (the shipped noise.yaml);
                  --noise FILE adds patterns, --no-noise drops the shipped ones
  system images   image loads from the system directories

output:
  format          a table on a terminal, Markdown anywhere else; -o OUT picks by its
                  extension (.json, .md, .dot, .html); --format says it outright.
                  json holds the listing and the graph; dot and json serve other
                  tools; html is a page with the graph (click a node for its events)"""

FORMATS = ("table", "json", "markdown", "dot", "html")
_EXTENSIONS = {".json": "json", ".md": "markdown", ".markdown": "markdown", ".dot": "dot",
               ".gv": "dot", ".html": "html", ".htm": "html"}


def selection_options(p: argparse.ArgumentParser, *, required: bool = True) -> None:
    """--process, --descendants, --baseline, --noise, --no-noise."""
    p.add_argument("-p", "--process", metavar="SEL", action="append", required=required,
                   help="the processes: a name, a PID, index:N or an expression (repeatable)")
    p.add_argument("--descendants", action=argparse.BooleanOptionalAction, default=True,
                   help="include every process below them (default: yes)")
    p.add_argument("--baseline", metavar="CAPTURE", action="append",
                   help="leave out what these captures or this case also show (repeatable)")
    p.add_argument("--noise", metavar="FILE", action="append", default=[],
                   help="a YAML noise list to add to the shipped one (repeatable)")
    p.add_argument("--no-noise", action="store_true",
                   help="drop the shipped noise list (files given with --noise still apply)")


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)
    selection_options(p)
    p.add_argument("--group", type=options.whole_number, default=8, metavar="N",
                   help="in the graph, group N or more leaves one process touched alike in one "
                        "folder or key (0: never; default 8)")
    p.add_argument("-o", "--out", metavar="OUT",
                   help="write to OUT (a file, or '-' for standard output); its extension picks "
                        "the format")
    p.add_argument("--format", choices=FORMATS,
                   help="table, json, markdown, dot or html; default: from OUT's extension, else "
                        "a table on a terminal and Markdown anywhere else")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")
    options.quiet(p)


def noise_of(args: argparse.Namespace) -> Any:
    from ...analysis.noise import load_noise

    return load_noise(args.noise, default=not args.no_noise)


def behavior_of(args: argparse.Namespace, source: Any) -> Any:
    """The behaviour the options describe, read from ``source``."""
    from ...analysis.behavior import behavior

    busy = None
    if sys.stderr.isatty() and not getattr(args, "quiet", False):
        from ...outputs.table import console

        busy = console(sys.stderr).status("choosing the processes")
        busy.start()
    try:
        return behavior(source, args.process, descendants=args.descendants,
                        baseline=args.baseline, noise=noise_of(args),
                        progress=None if busy is None else busy.update)
    finally:
        if busy is not None:
            busy.stop()


def _format(destination: Destination, requested: Optional[str]) -> str:
    if requested:
        return requested
    if not destination.is_stdout:
        named = _EXTENSIONS.get(os.path.splitext(destination.path)[1].lower())
        if named:
            return named
        if destination.is_file:
            raise VarnellError(f"cannot tell the format of '{destination.path}' from its "
                               "extension: name it .json, .md, .dot or .html, or give --format")
    return "table" if destination.is_terminal else "markdown"


def run(args: argparse.Namespace) -> int:
    destination = Destination(args.out, force=args.force)
    fmt = _format(destination, args.format)
    if fmt == "html" and destination.is_stdout:
        raise VarnellError("an HTML page is written to a file: give -o PAGE.html")
    destination.check()
    noise_of(args)   # a broken noise list is refused before any event is read
    with options.source_of(args) as source:
        result = behavior_of(args, source)
        report_damage(source)
        if fmt == "html":
            title = os.path.basename(source.members[0].path) if len(source.members) == 1 \
                else f"{len(source.members)} captures"
            result.write_html(destination.path, overwrite=args.force, title=title,
                              group_at=args.group)
        elif fmt == "table" and destination.is_stdout:
            from ...analysis.behavior_text import print_behavior

            print_behavior(sys.stdout, result)
        else:
            text = _text(result, fmt, args.group)
            if destination.is_terminal:
                # DOT and Markdown keep a capture's texts as they are, but
                # not on a terminal.
                text = for_terminal(text, lines=True)
            with destination.open() as out:
                out.write(text.encode("utf-8"))
    if not args.quiet and not destination.is_stdout:
        counts = result.counts
        say(f"wrote {destination.name}: {sum(counts.values()):,} rows "
            f"({', '.join(f'{s} {n:,}' for s, n in counts.items() if n) or 'none'})")
    return 0


def _text(result: Any, fmt: str, group_at: int) -> str:
    import io

    if fmt == "json":
        data = result.to_dict(graph=False)
        data["graph"] = result.graph(group_at=group_at).to_dict()
        return json_text(data, indent=1) + "\n"
    if fmt == "dot":
        return result.graph(group_at=group_at).to_dot()
    if fmt == "markdown":
        return result.to_markdown()
    from ...analysis.behavior_text import print_behavior

    buffer = io.StringIO()
    print_behavior(buffer, result)
    return buffer.getvalue()
