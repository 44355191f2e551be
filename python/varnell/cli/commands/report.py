"""varnell report: the triage report, one HTML file that opens offline."""

from __future__ import annotations

import argparse
import os
import sys

from ...errors import VarnellError
from ... import stores
from ...outputs.destinations import Destination
from .. import options
from ..output import report_damage, say
from . import behavior

NAME = "report"
HELP = ("Write a triage report: one HTML file that opens offline in any browser, with the "
        "system, the process tree, activity charts and the summaries.")
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell report capture.pml
  varnell report capture.pml -o case-17.html
  varnell report capture.pml --rules rules/ --tz local
  varnell report case42/ -w 'computer == WS01' -o ws01.html
  varnell report sample.pml --process invoice.exe --baseline clean.pml

With --process the report adds the behaviour of those processes (see
'varnell behavior --help'): its graph, what was left out, and the listing."""


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)
    p.add_argument("-o", "--out", metavar="OUT",
                   help="the HTML file to write (default: the first capture's name with .html, "
                        "here)")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")
    p.add_argument("--rules", metavar="RULES", help="Sigma rules whose matches to include")
    behavior.selection_options(p, required=False)
    options.quiet(p)


def run(args: argparse.Namespace) -> int:
    from ...analysis.report import write_report

    name = args.out or os.path.splitext(os.path.basename(os.path.normpath(args.targets[0])))[0] \
        + ".html"
    Destination(name, force=args.force).check()
    if not args.process:
        if args.baseline or args.noise or args.no_noise:
            raise VarnellError("report: --baseline, --noise and --no-noise go with --process")
    else:
        behavior.noise_of(args)   # refused before any event is read
    with options.source_of(args) as source:
        found = behavior.behavior_of(args, source) if args.process else None
        if not args.quiet and sys.stderr.isatty():
            from ...outputs.table import console

            with console(sys.stderr).status("reading events") as status:
                write_report(source, name, rules=args.rules, overwrite=args.force,
                             progress=lambda stage: status.update(stage), behavior=found)
        else:
            write_report(source, name, rules=args.rules, overwrite=args.force, behavior=found)
        report_damage(source)
    if not args.quiet:
        say(f"wrote {name}" if stores.is_uri(name) else
            f"wrote {name} ({os.path.getsize(name) / 1e6:.1f} MB)")
    return 0
