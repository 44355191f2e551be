"""The ``varnell`` command: look into capture files from a shell."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import shutil
import sys
import textwrap
import warnings
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from . import __version__
from .capture import Capture, Process, _session
from .errors import CaptureError, DamagedEventWarning, VarnellError
from .export import (FORMATS, TIME_FORMATS, csv_cell, export_events, format_for, replacing,
                     timeline, write_events)
from .fields import ALL_FIELDS, DEFAULT_FIELDS, EVENT_CLASSES, resolve_fields
from .merge import capture_paths, merge_events
from .summary import KINDS

PROG = "varnell"

_MAIN_EXAMPLES = """\
examples:
  varnell info capture.pml
  varnell ps capture.pml
  varnell events capture.pml -w 'process_name == "svchost.exe" and duration > 0.5' --limit 50
  varnell export capture.pml writes.csv -w 'category == Write'
  varnell count -r cases/ -w 'operation == RegSetValue'
  varnell check capture.pml
  varnell events damaged.pml --recover
  varnell sql "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC" capture.pml
  varnell ingest ws01.pml ws02.pml srv.pml --case case42/
  varnell timeline --case case42/ --from 2024-03-05T14:00 --format jsonl

Damaged events are skipped and counted on stderr (--strict stops at the
first); a capture that was not closed cleanly or was cut short opens with
--recover. Run 'varnell COMMAND --help' for the options of each command."""

_WHERE_HELP = """\
where expressions:
  conditions      FIELD OP VALUE, joined with and, or, not and parentheses
  operators       == != < <= > >= (exact; on text fields == and != compare the
                  whole text, ignoring case), ~ and !~ (regular expression
                  search, ignoring case), contains (the text itself, ignoring
                  case), in (one of a list), not in, not contains:
                    process_name in (svchost.exe, lsass.exe)
                    path contains \\system32\\
  values          a bare word: 4, 0.5, svchost.exe, C:\\Windows\\win.ini,
                  2024-01-15T10:30:45.1234567; or quoted text:
                  'single' and r"raw" texts are verbatim (write the quote twice
                  to include it); in "double" quotes \\" is a quote and \\\\ one
                  backslash. In a pattern a path's backslash is doubled:
                    path ~ '^C:\\\\Windows\\\\System32\\\\'
                    path ~ r"\\\\Temp\\\\[^\\\\]+\\.exe$"
  times           read in --tz unless they end with Z or an offset (+02:00)
  detail          detail ~ and contains search the detail as its JSON text,
                  backslashes in its texts doubled and a blank after each
                  colon and comma, whatever an export shows:
                    {"Offset": "32768", "Length": "65536", "Priority": "Normal"}
                  so: detail ~ '"Priority": "Normal"'
  detail.KEY      one member of the detail, its key in any case; numbers
                  compare as numbers ("32768" too), texts ignoring case:
                    detail.Offset >= 32768
                    detail."Desired Access" contains write
                  an event without the member matches only !=, !~, not in
                  and not contains
  stacktrace      == and in: a frame at that address; contains and ~: the
                  frames written 0x7ffc5d6b1a2f: stacktrace contains 0x7ffc5d6b
  process_index   the process table's index: process_index in (3, 4)
                  (checked on the matching events, like detail.KEY and
                  stacktrace)

fields:
  """ + ", ".join(ALL_FIELDS) + """
  default: """ + ",".join(DEFAULT_FIELDS) + """

output:
  times           ISO 8601 with their offset (2024-03-05T15:00:00.0024466+01:00,
                  Z for UTC); durations in seconds, numbers in JSON;
                  --time-format text gives both as the reader shows them
  many captures   FILE may be several captures and directories (their .pml
                  files; -r for subdirectories too): one stream in time order,
                  with a capture column first; events at the same instant come
                  in the order of the captures, then by event index"""

_EVENTS_EXAMPLES = """\
examples:
  varnell events capture.pml --limit 20
  varnell events capture.pml -w 'operation == RegSetValue' -f timestamp,process_name,path,detail
  varnell events capture.pml -w 'path ~ "\\.dll$" and not result == SUCCESS' --format csv
  varnell events capture.pml -w 'path ~ r"^C:\\\\Windows\\\\Temp\\\\" and detail.Length >= 65536'
  varnell events capture.pml -w 'timestamp >= "2024-03-05T14:00:00"' --tz +01:00 --format jsonl
  varnell events day1.pml day2.pml -w 'pid == 4120' > pid4120.csv
  varnell events -r case42/ -w 'event_class == Network' --format table | less -S

""" + _WHERE_HELP

_EXPORT_EXAMPLES = """\
examples:
  varnell export capture.pml all.csv
  varnell export capture.pml network.jsonl.gz -w 'event_class == Network'
  varnell export capture.pml slow.csv -w 'duration >= 1' -f all --tz local --force
  varnell export -r case42/ timeline.jsonl
  varnell export capture.pml - --format jsonl | jq .path
  varnell export capture.pml events.parquet -f all

An existing OUT is replaced only with --force (never a read-only one); a
symbolic link is followed and its target written; OUT '-' is standard output,
and a device or pipe is written straight into. An interrupted export leaves
no partial file.

""" + _WHERE_HELP

_COUNT_EXAMPLES = """\
examples:
  varnell count capture.pml -w 'result != SUCCESS'
  varnell count -r case42/ -w 'process_name == "powershell.exe"'

One capture gives the count alone; several give one line each and a total.

""" + _WHERE_HELP


_HUNT_EXAMPLES = """\
examples:
  varnell hunt rules/ capture.pml
  varnell hunt rules/windows/ captures/ -o matches.parquet --report skipped.json
  varnell hunt proc_creation_susp.yml a.pml b.pml --strict

Rules whose log source or fields captures do not record are listed on stderr:
'unsupported' ones were not evaluated, 'partial' ones were, without the fields
named. See the README for the mapping of log sources and fields."""


_SQL_EXAMPLES = """\
examples:
  varnell sql "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC" capture.pml
  varnell sql "SELECT path FROM events WHERE category = 'Write'" capture.pml --format csv
  varnell sql "SELECT * FROM events WHERE operation = 'RegSetValue'" case/*.pml -o sets.parquet
  varnell sql "SELECT detail->>'$.Length' AS n, path FROM events WHERE operation = 'ReadFile'" capture.pml

tables: events (the columns of 'varnell export ... -f all', with operation_code and
result_code), processes, modules. Only the columns a query names are read."""


_SUMMARY_HELP = ("Summarise the events, most active first: per process, file, registry key "
                 "or network endpoint pair, or the count of each value of a field.")

_SUMMARY_EXAMPLES = """\
examples:
  varnell summary processes capture.pml
  varnell summary files capture.pml -w 'process_name == "powershell.exe"' --limit 20
  varnell summary network capture.pml --format csv -o network.csv
  varnell summary count operation capture.pml -w 'event_class == Registry'
  varnell summary count stack capture.pml -w 'operation == WriteFile' --limit 10

summaries:
  processes   events by class, files read and written, registry keys set, bytes
              sent and received, children, first and last activity
  files       opens, reads, writes, bytes read and written, first and last
              access, the processes involved
  registry    per key: reads, writes, deletes, values set, processes
  network     per local and remote endpoint and protocol: bytes and packets
              each way, processes
  count F     how often each value of the field F occurs
"""


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, with where to look for help."""

    def error(self, message: str) -> "None":  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _recover_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--recover", action="store_true",
                   help="read captures that were not closed cleanly or were cut short, "
                        "by walking their event records")


def _out_option(p: argparse.ArgumentParser, help: str, dest: str = "out") -> None:
    """-o/--out, and --force to replace it: every command that writes a file."""
    p.add_argument("-o", "--out", dest=dest, metavar="OUT", help=help)
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")


def _limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError("the limit must not be negative")
    return value


def _build_parser() -> argparse.ArgumentParser:
    fmt = argparse.RawDescriptionHelpFormatter
    parser = _Parser(prog=PROG, formatter_class=fmt, epilog=_MAIN_EXAMPLES,
                     description="Read and query PML v9 capture logs.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    def command(name: str, help: str, epilog: str, many: bool = True) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help, description=help, epilog=epilog, formatter_class=fmt)
        if many:
            p.add_argument("files", metavar="FILE", nargs="+",
                           help="captures (.pml), or directories of them")
            p.add_argument("-r", "--recursive", action="store_true",
                           help="take the captures in the subdirectories of a directory too")
        else:
            p.add_argument("file", metavar="FILE", help="the capture (.pml)")
        _recover_option(p)
        p.add_argument("--strict", action="store_true",
                       help="stop at the first damaged event (exit 1) instead of skipping it")
        return p

    def zone(p: argparse.ArgumentParser) -> None:
        p.add_argument("--tz", default="UTC", metavar="TZ",
                       help="time zone of the times shown and read: UTC (default), local, "
                            "+01:00, -0530, seconds, or a zone name such as Europe/Berlin")

    def selection(p: argparse.ArgumentParser) -> None:
        p.add_argument("-w", "--where", metavar="EXPR", help="only the events that match EXPR")
        p.add_argument("-f", "--fields", metavar="FIELDS",
                       help="comma-separated fields to show, or 'all' "
                            f"(default: {','.join(DEFAULT_FIELDS)})")
        zone(p)
        p.add_argument("--limit", type=_limit, metavar="N", help="stop after N events")
        p.add_argument("--time-format", choices=TIME_FORMATS, default="iso",
                       help="iso (default): times in ISO 8601 with their offset, durations "
                            "as numbers of seconds; text: both as the reader shows them, "
                            "without the offset")
        p.add_argument("-H", "--with-capture", action="store_true",
                       help="add the capture column for a single capture too")

    p = command("info", "Show the system, the event count, the time range, the events per "
                        "class and the busiest processes.",
                "examples:\n  varnell info capture.pml\n  varnell info capture.pml --tz local\n"
                "  varnell info day1.pml day2.pml")
    zone(p)
    p.set_defaults(run=_info)

    p = command("ps", "Show the processes as a tree by parent process index; a recorded parent "
                      "PID that is not the tree parent's is shown as [parent pid N].",
                "examples:\n  varnell ps capture.pml\n  varnell ps capture.pml --modules",
                many=False)
    p.add_argument("--modules", action="store_true", help="list the modules of each process")
    p.add_argument("--tree", action="store_true",
                   help="draw the tree with users, integrity levels and command lines")
    zone(p)
    p.set_defaults(run=lambda args: (_ps_tree if args.tree else _ps)(args))

    p = command("events", "Show the events that match a filter.", _EVENTS_EXAMPLES)
    selection(p)
    p.add_argument("--format", choices=("table", "csv", "jsonl"),
                   help="table (the default on a terminal; fits its width), csv (the "
                        "default otherwise: every value whole) or jsonl")
    p.set_defaults(run=_events)

    p = command("export", "Write the events that match a filter to a CSV, JSON Lines or Parquet file.",
                _EXPORT_EXAMPLES)
    p.add_argument("out", metavar="OUT",
                   help="the file to write: .csv or .jsonl (.ndjson), optionally .gz, or "
                        ".parquet (zstd, typed columns); '-' for standard output")
    selection(p)
    p.add_argument("--format", choices=FORMATS,
                   help="the format, when the extension does not tell")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    p.set_defaults(run=_export)

    p = command("count", "Count the events that match a filter.", _COUNT_EXAMPLES)
    p.add_argument("-w", "--where", metavar="EXPR", help="only the events that match EXPR")
    zone(p)
    p.set_defaults(run=_count)

    p = command("check", "Check a capture: declared and readable events, every damaged event, "
                         "a clean close, and the state of its tables. Exit 0 when healthy, "
                         "1 when damaged, 2 when unreadable.",
                "examples:\n  varnell check capture.pml\n  varnell check capture.pml --format json",
                many=False)
    p.add_argument("--format", choices=("text", "json"), default="text",
                   help="text (default) or json")
    p.set_defaults(run=_check)

    p = sub.add_parser("hunt", help="Run Sigma rules over captures.",
                       description="Run Sigma rules over captures: a summary of the matches by "
                                   "rule and level, the matches themselves with -o, and the rules "
                                   "that could not be evaluated (or only in part) on stderr.",
                       epilog=_HUNT_EXAMPLES, formatter_class=fmt)
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="Sigma rule files (.yml, .yaml) and directories of them, then the "
                        "captures (.pml files, or directories of them)")
    _out_option(p, "write every match to OUT: .csv, .jsonl or .parquet", dest="output")
    p.add_argument("--report", metavar="FILE.json",
                   help="write the unsupported and partial rules to FILE.json")
    p.add_argument("--strict", action="store_true", dest="strict_rules",
                   help="exit 1 when any rule could not be evaluated")
    _recover_option(p)
    zone(p)
    p.set_defaults(run=_hunt)

    p = sub.add_parser("sql", help="Answer an SQL query over captures with DuckDB.",
                       description="Answer an SQL query over captures with DuckDB: the tables "
                                   "events, processes and modules (over several captures each "
                                   "has a capture column).",
                       epilog=_SQL_EXAMPLES, formatter_class=fmt)
    p.add_argument("query", metavar="QUERY", help="the SQL query")
    p.add_argument("files", metavar="FILE", nargs="*", help="the captures (.pml)")
    p.add_argument("--case", metavar="DIR", help="query a case made by 'ingest' (instead of FILE)")
    _out_option(p, "write the result to OUT: .csv or .jsonl (optionally .gz) or .parquet")
    _recover_option(p)
    p.add_argument("--format", choices=("table", "csv", "jsonl", "parquet"),
                   help="table (default on the terminal), csv or jsonl; with -o, "
                        "when its extension does not tell")
    zone(p)
    p.set_defaults(run=_sql)

    p = sub.add_parser("summary", help=_SUMMARY_HELP, description=_SUMMARY_HELP,
                       epilog=_SUMMARY_EXAMPLES, formatter_class=fmt)
    p.add_argument("kind", metavar="KIND", choices=KINDS,
                   help="processes, files, registry, network, or count FIELD")
    p.add_argument("rest", nargs="+", metavar="[FIELD] FILE",
                   help="the field to count (count only), then the capture (.pml)")
    p.add_argument("-w", "--where", metavar="EXPR", help="only the events that match EXPR")
    zone(p)
    p.add_argument("--limit", type=_limit, metavar="N", help="show the N most active rows only")
    p.add_argument("--format", choices=("table", "csv", "jsonl", "parquet"), default="table",
                   help="table (default), csv, jsonl or parquet")
    _out_option(p, "write to OUT instead of the terminal")
    p.set_defaults(run=_summary)

    p = command("report", "Write a triage report: one HTML file that opens offline in any browser, "
                          "with the system, the process tree, activity charts and the summaries.",
                "examples:\n  varnell report capture.pml\n  varnell report capture.pml -o case-17.html"
                "\n  varnell report capture.pml --rules rules/ --tz local",
                many=False)
    _out_option(p, "the HTML file to write (default: the capture's name with .html, here)")
    p.add_argument("--rules", metavar="RULES", help="Sigma rules whose matches to include")
    zone(p)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress and no closing line")
    p.set_defaults(run=_report)

    _case_commands(sub, fmt, zone)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status: 0 ok (damaged events
    skipped included), 1 damage met with --strict or found by check, 2 error,
    130 interrupted."""
    parser = _build_parser()
    try:
        args = parser.parse_args(_glue_tz(sys.argv[1:] if argv is None else argv))
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    with warnings.catch_warnings(), \
            _session(recover=getattr(args, "recover", False),
                     errors="raise" if getattr(args, "strict", False) else "skip") as session:
        # Skipped events are summed up once the results are out, not warned about one call at a time.
        warnings.simplefilter("ignore", DamagedEventWarning)
        try:
            status = args.run(args) or 0
        except BrokenPipeError:
            # The reader went away (`varnell events ... | head`): stop quietly.
            _drop_stdout()
            return 0
        except KeyboardInterrupt:
            return 130
        except CaptureError as exc:
            _error(_message(exc))
            return 1 if exc.damaged else 2
        except (VarnellError, OSError, IndexError, MemoryError) as exc:
            _error(_message(exc))
            return 2
        except Exception as exc:  # whatever the file, no traceback
            _error(f"{type(exc).__name__}: {exc}")
            return 2
        if args.run is not _check:
            for cap in session.opened:
                if cap.damaged:
                    _damage_summary(cap)
    return status


def _damage_summary(cap: Capture) -> None:
    damaged = cap.damaged
    first = damaged[0]
    sys.stderr.write(f"{PROG}: {cap.path}: skipped {len(damaged):,} damaged "
                     f"event{'s' if len(damaged) != 1 else ''}; the first is event {first.index} "
                     f"(offset {first.offset}): {first.reason}\n")
    sys.stderr.flush()


def _glue_tz(argv: Sequence[str]) -> List[str]:
    """"--tz -05:00" would read as an unknown option: make it "--tz=-05:00"."""
    out: List[str] = []
    args = iter(argv)
    for arg in args:
        value = next(args, None) if arg == "--tz" else None
        out.append(arg if value is None else f"--tz={value}")
    return out


def _message(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror and exc.filename:
        return f"{exc.filename}: {exc.strerror}"
    if isinstance(exc, CaptureError) and exc.recoverable:
        return f"{exc.path}: {exc.reason} (run with --recover to read the events it holds)"
    return str(exc)


def _error(message: str) -> None:
    sys.stderr.write(f"{PROG}: error: {message}\n")
    sys.stderr.flush()


def _drop_stdout() -> None:
    # Python flushes stdout again at exit, which would fail once more and print
    # a warning; point the descriptor at /dev/null instead.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _console(file: Any):
    from rich.console import Console

    class _Console(Console):
        def on_broken_pipe(self) -> None:
            # rich would exit with status 1; let main() treat it like any closed pipe.
            self.quiet = True
            raise BrokenPipeError(32, "Broken pipe")

    return _Console(file=file, highlight=False, markup=False, emoji=False, soft_wrap=False)


# ---- info ----------------------------------------------------------------

_SYSTEM_ORDER = ("Computer Name", "Operating System", "System Root", "Logical Processors",
                 "Memory (RAM)", "System Type")
_CLASS_NAMES = {value: name.title() for name, value in EVENT_CLASSES.items() if "_" not in name}


@contextlib.contextmanager
def _captures(args: argparse.Namespace) -> Iterator[List[Capture]]:
    """The captures the command names, open, in the order given."""
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(Capture(path, tz=args.tz))
               for path in capture_paths(args.files, args.recursive)]


def _info(args: argparse.Namespace) -> None:
    with _captures(args) as caps:
        spans = []
        for i, cap in enumerate(caps):
            if i:
                print()
            spans.append(_info_one(cap))
        if len(caps) > 1:
            known = [span for span in spans if span is not None]
            rows = [("Captures", f"{len(caps):,}"), ("Events", f"{sum(map(len, caps)):,}")]
            if known:
                rows += [("First event", min((s[0], s[1]) for s in known)[1]),
                         ("Last event", max((s[2], s[3]) for s in known)[1])]
            print("\nAll captures")
            _print_pairs([(f"  {key}", value) for key, value in rows])


def _info_one(cap: Capture) -> Optional[tuple]:
    """Print what ``info`` shows of one capture; returns (first time, its text,
    last time, its text) when the capture has events."""
    rows: List[tuple] = [("File", cap.path)]
    system = cap.system
    rows += [(key, system[key]) for key in _SYSTEM_ORDER if key in system]
    rows += sorted((k, v) for k, v in system.items() if k not in _SYSTEM_ORDER)
    n = len(cap)
    processes = {p.process_index: p for p in cap.processes}
    rows += [("Processes", f"{len(processes):,}"), ("Events", f"{n:,}")]
    span = None
    off = cap.offset()
    ends = cap._ends(["timestamp"], off) if n else None
    if ends:
        first, last = timeline(ends, off)
        rows += [("First event", first["timestamp"]), ("Last event", last["timestamp"])]
        times = cap.time_range
        if times.first is not None and times.last is not None:
            rows.append(("Span", str(times.last - times.first)))
            span = (times.first, first["timestamp"], times.last, last["timestamp"])
    _print_pairs(rows)
    if not n:
        return span
    print("\nEvents by class")
    counted = 0
    by_class = []
    for value, name in sorted(_CLASS_NAMES.items()):
        count = cap.count(f"event_class == {value}")
        counted += count
        if count:
            by_class.append((name, count))
    if n - counted:
        by_class.append(("Other", n - counted))
    _print_pairs([(f"  {name}", f"{count:>{len(f'{n:,}')},}") for name, count in by_class])
    print("\nBusiest processes")
    busiest = cap.count_by_process().most_common(10)
    width = len(f"{busiest[0][1]:,}") if busiest else 1
    for index, count in busiest:
        proc = processes.get(index)
        who = f"{proc.process_name} (pid {proc.pid})" if proc else f"process index {index}"
        print(f"  {count:>{width},}  {who}")
    return span


def _count(args: argparse.Namespace) -> None:
    with _captures(args) as caps:
        counts = [cap.count(args.where) for cap in caps]
    if len(caps) == 1:
        print(counts[0])
        return
    width = len(str(sum(counts)))
    for cap, count in zip(caps, counts):
        print(f"{count:>{width}}  {cap.path}")
    print(f"{sum(counts):>{width}}  total")


def _print_pairs(rows: List[tuple]) -> None:
    width = max(len(key) for key, _ in rows)
    for key, value in rows:
        print(f"{key:<{width}}  {value}")


# ---- ps --------------------------------------------------------------------

def _ps(args: argparse.Namespace) -> None:
    from rich.text import Text

    with Capture(args.file, tz=args.tz) as cap:
        console = _console(sys.stdout)
        marked = False
        for line in _process_tree(cap.processes, args.modules):
            marked = marked or _PARENT_MARK in line
            console.print(Text(line), no_wrap=True, overflow="ellipsis", crop=True)
        if marked:
            console.print()
            for line in textwrap.wrap(_PARENT_LEGEND, max(40, console.width)):
                console.print(Text(line), no_wrap=True, crop=True)


_PARENT_MARK = "[parent pid "
_PARENT_LEGEND = ("[parent pid N]: the recorded parent PID, where it is not the PID of the "
                  "process drawn above (a re-used PID, or a parent that exited); the tree "
                  "follows the process index")


def _process_tree(processes: List[Process], modules: bool) -> Iterator[str]:
    """Lines of the process forest, children under their parent by index;
    a process whose recorded parent PID is not its tree parent's says so."""
    from .tree import process_forest

    for root in process_forest(processes):
        stack: List[Tuple[Any, Optional[Process], str, str]] = [(root, None, "", "")]
        while stack:  # no recursion: a chain may be as deep as the table is long
            node, parent, lead, rest = stack.pop()
            proc = node.process
            line = f"{lead}{proc.process_name or '?'} ({proc.pid})"
            if proc.parent_pid != (parent.pid if parent else 0):
                line += f" {_PARENT_MARK}{proc.parent_pid}]"
            yield f"{line}  {proc.command_line}" if proc.command_line else line
            kids = node.children
            if modules:
                bar = "│  " if kids else "   "
                for mod in proc.modules:
                    yield f"{rest}{bar}· {mod.path}  0x{mod.base_address:x}"
            for i, kid in reversed(list(enumerate(kids))):
                last = i == len(kids) - 1
                stack.append((kid, proc, rest + ("└─ " if last else "├─ "),
                              rest + ("   " if last else "│  ")))


def _ps_tree(args: argparse.Namespace) -> None:
    """The process tree drawn by rich: name and pid, user and integrity, then
    the command line; modules under their process with --modules."""
    from rich.text import Text
    from rich.tree import Tree

    from .tree import process_forest

    with Capture(args.file, tz=args.tz) as cap:
        top = Tree(Text(os.path.basename(cap.path), style="bold"), guide_style="dim")
        pending = [(top, node, 1) for node in reversed(process_forest(cap.processes))]
        depth = 0
        while pending:  # no recursion: a chain may be as deep as the table is long
            parent, node, level = pending.pop()
            depth = max(depth, level)
            p = node.process
            label = Text.assemble((p.process_name or "?", "bold"), f" ({p.pid})", no_wrap=True,
                                  overflow="ellipsis")
            who = " · ".join(x for x in (p.user, p.integrity) if x)
            if who:
                label.append(f"  {who}", style="cyan")
            if p.command_line:
                label.append(f"  {p.command_line}", style="dim")
            branch = parent.add(label)
            if args.modules:
                for mod in p.modules:
                    branch.add(Text(f"· {mod.path}  0x{mod.base_address:x}", style="dim"))
            pending.extend((branch, kid, level + 1) for kid in reversed(node.children))
    console = _console(sys.stdout)
    # rich leaves out what is indented past the width: keep room for every level.
    console.width = max(console.width, 4 * depth + 24)
    console.print(top)


# ---- events and export -------------------------------------------------------

_RIGHT = {"event_index", "pid", "parent_pid", "tid", "session", "duration"}
# Short columns that keep their width; the others share what is left.
_FIXED = _RIGHT | {"timestamp", "event_class", "virtualized", "is_64_bit", "authentication_id"}
_HEADERS = {"event_index": "#"}
_CONTROLS = re.compile(r"[\r\n\t]")


def _table_cell(value: Any) -> str:
    if value.__class__ is str:
        text = value
    elif isinstance(value, dict):
        text = ", ".join(f"{k}: {csv_cell(v) if isinstance(v, (dict, list)) else v}"
                         for k, v in value.items())
    else:
        text = csv_cell(value)
    return text if text.isprintable() else _CONTROLS.sub(" ", text)


def _share(natural: List[int], room: int) -> List[int]:
    """Widths within ``room``: narrow columns keep their width, the wide ones
    share what is left evenly (at least 3 each)."""
    widths = list(natural)
    order = sorted(range(len(natural)), key=lambda i: natural[i])
    for pos, i in enumerate(order):
        share = max(3, room // (len(order) - pos))
        if natural[i] > share:
            for j in order[pos:]:
                widths[j] = share
            break
        room -= natural[i]
    return widths


def _fit(columns: List[str], natural: List[int], room: int) -> List[int]:
    """Column widths for a table ``room`` cells wide; numbers keep their width."""
    if sum(natural) <= room:
        return natural
    flexible = [i for i, c in enumerate(columns) if c not in _FIXED]
    left = room - sum(w for i, w in enumerate(natural) if i not in flexible)
    if not flexible or left < 3 * len(flexible):
        widths = _share(natural, room)
    else:
        widths = list(natural)
        for i, w in zip(flexible, _share([natural[i] for i in flexible], left)):
            widths[i] = w
    return [natural[i] if c in _RIGHT else w for i, (c, w) in enumerate(zip(columns, widths))]


def _cells(text: str) -> int:
    if text.isascii():
        return len(text)
    from rich.cells import cell_len
    return cell_len(text)


def _cut(text: str, width: int) -> str:
    if text.isascii():
        return text[:width - 1] + "…"
    from rich.cells import set_cell_size
    return set_cell_size(text, width - 1) + "…"


class _TableWriter:
    """Rows as an aligned table, written chunk by chunk as they come; the first
    chunk sets the widths. With ``room`` (a terminal's width) the table fits
    it, texts cut with an ellipsis; without, nothing is ever cut. Numbers are
    never cut; ``index_width`` is the width of the largest event index.
    ``day``, when every event falls on it, is left out of the times and heads
    their column instead."""

    def __init__(self, stream: Any, columns: List[str], day: Optional[str] = None,
                 room: Optional[int] = None, index_width: int = 1, bold: bool = False,
                 header_room: int = 8):
        self.stream = stream
        self.header_room = header_room  # how much of a header a narrower column keeps
        self.columns = columns
        self.widths: List[int] = []
        self.day = day
        self.room = room
        self.index_width = index_width
        self.bold = bold
        self.right = [c in _RIGHT for c in columns]
        self.cuttable = [room is not None and c not in _RIGHT for c in columns]

    def _cell(self, column: str, value: Any) -> str:
        if column == "timestamp" and self.day and isinstance(value, str) \
                and value.startswith(self.day + "T"):
            return value[len(self.day) + 1:]
        return _table_cell(value)

    def _line(self, cells: List[str]) -> str:
        out = []
        for text, width, right, cuttable in zip(cells, self.widths, self.right, self.cuttable):
            size = _cells(text)
            if size > width and cuttable:
                text, size = _cut(text, width), width
            pad = " " * (width - size) if size < width else ""
            out.append(pad + text if right else text + pad)
        return "  ".join(out).rstrip()

    def _widths(self, headers: List[str], cells: List[List[str]]) -> List[int]:
        natural = [max([min(len(h), self.header_room) if self.room else len(h)] + [_cells(r[i]) for r in cells])
                   for i, h in enumerate(headers)]
        if "event_index" in self.columns:
            at = self.columns.index("event_index")
            natural[at] = max(natural[at], self.index_width)
        if self.room is None:
            return natural
        return _fit(self.columns, natural, self.room - 2 * (len(self.columns) - 1))

    def write(self, rows: List[Dict[str, Any]]) -> None:
        cells = [[self._cell(c, row.get(c)) for c in self.columns] for row in rows]
        lines = []
        if not self.widths:
            headers = [_HEADERS.get(c, c) for c in self.columns]
            if self.day and "timestamp" in self.columns:
                headers[self.columns.index("timestamp")] = self.day
            self.widths = self._widths(headers, cells)
            header = self._line(headers)
            lines.append(f"\x1b[1m{header}\x1b[0m" if self.bold else header)
        lines += [self._line(row) for row in cells]
        self.stream.write("\n".join(lines) + "\n")
        self.stream.flush()


def _chunks(rows: Iterable[Dict[str, Any]], size: int) -> Iterator[List[Dict[str, Any]]]:
    chunk = []
    for row in rows:
        chunk.append(row)
        if len(chunk) >= size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _selected(caps: List[Capture], args: argparse.Namespace, names: List[str],
              progress: Optional[Callable[[int, int], None]] = None
              ) -> Tuple[Iterator[Dict[str, Any]], List[str]]:
    """The rows ``events`` and ``export`` write, and their fields: one
    capture's own, or the captures merged in time order with the capture
    column first."""
    if len(caps) == 1 and not args.with_capture:
        cap = caps[0]
        off = cap.offset()
        rows = cap.events(args.where, names, tz=off, limit=args.limit, progress=progress)
        return timeline(rows, off, args.time_format), names
    rows = merge_events(caps, args.where, names, tz=args.tz, limit=args.limit,
                        time_format=args.time_format, progress=progress)
    return rows, ["capture"] + names


def _events(args: argparse.Namespace) -> None:
    names = resolve_fields(args.fields)
    out = sys.stdout
    terminal = out.isatty()
    # Away from a terminal the output is read by programs: whole values, CSV.
    fmt = args.format or ("table" if terminal else "csv")
    with _captures(args) as caps:
        rows, columns = _selected(caps, args, names)
        if fmt == "table":
            columns = ["event_index"] + [c for c in columns if c != "event_index"]
            if "capture" in columns:
                columns.remove("capture")
                columns.insert(0, "capture")
            writer = _TableWriter(out, columns, _one_day(caps),
                                  room=shutil.get_terminal_size().columns if terminal else None,
                                  index_width=len(str(max(len(c) for c in caps) - 1)),
                                  bold=terminal and "NO_COLOR" not in os.environ)
            for chunk in _chunks(rows, 200):
                writer.write(chunk)
        else:
            write_events(out, rows, columns, fmt)
        out.flush()


def _one_day(caps: List[Capture]) -> Optional[str]:
    """The date of every event, when the captures span less than a day."""
    days = set()
    for cap in caps:
        n = len(cap)
        if n:
            days.update(row["timestamp"][:10] for row in cap._ends(["timestamp"], cap.offset()))
    day = days.pop() if len(days) == 1 else None
    return day if day and day[4:5] == "-" else None


def _export(args: argparse.Namespace) -> None:
    names = resolve_fields(args.fields)
    if args.out.lower().endswith(".pml"):  # OUT forgotten: the last capture would be taken for it
        raise VarnellError(f"{args.out}: will not write an export over a capture; "
                           "name the output last (.csv, .jsonl or -)")
    fmt = format_for(args.out, args.format)[0]  # refuse a bad name before reading anything
    with _captures(args) as caps:
        if fmt == "parquet" and len(caps) > 1:
            raise VarnellError("a Parquet export takes one capture; for several, make a case: "
                               f"{PROG} ingest CAPTURE... --case DIR")
        show = not args.quiet and sys.stderr.isatty()
        total = sum(len(cap) for cap in caps)
        try:
            if show:
                from rich.progress import (BarColumn, Progress, TaskProgressColumn, TextColumn,
                                           TimeRemainingColumn)

                bar = Progress(TextColumn("exporting"), BarColumn(), TaskProgressColumn(),
                               TimeRemainingColumn(), console=_console(sys.stderr), transient=True)
                # With a limit the end is not known in advance: no bar to fill, just motion.
                task = bar.add_task("export", total=None if args.limit is not None else total)
                with bar:
                    count = _export_to(args, caps, names, fmt,
                                       lambda done, _: bar.update(task, completed=done))
            else:
                count = _export_to(args, caps, names, fmt, None)
        except FileExistsError:
            raise VarnellError(f"{args.out}: already exists (--force replaces it)") from None
    if not args.quiet:
        sys.stderr.write(f"wrote {count:,} events to {args.out}\n")


def _export_to(args: argparse.Namespace, caps: List[Capture], names: List[str], fmt: str,
               progress: Optional[Callable[[int, int], None]]) -> int:
    if fmt == "parquet":  # typed columns, not rows
        return caps[0].export(args.out, args.where, names, format=fmt, tz=args.tz,
                              limit=args.limit, progress=progress, overwrite=args.force)
    rows, columns = _selected(caps, args, names, progress)
    return export_events(args.out, rows, columns, format=args.format, overwrite=args.force)


# ---- check -----------------------------------------------------------------

def _check(args: argparse.Namespace) -> int:
    # Opened as recovering, so that a file any option could read is looked into.
    with Capture(args.file, recover=True) as cap:
        report = cap.check()
    if args.format == "json":
        print(json.dumps(report.to_dict(), indent=2))
        return 0 if report.healthy else 1
    rows = [("File", report.path), ("State", "healthy" if report.healthy else "damaged"),
            ("Events declared", f"{report.declared_events:,}"),
            ("Events readable", f"{report.readable_events:,}"),
            ("Closed cleanly", "yes" if report.closed_cleanly else "no")]
    if report.recovered:
        rows.append(("Event records", f"{report.events:,} found by walking the records"))
    rows += [(table.capitalize(), state) for table, state in report.tables.items()]
    rows.append(("Damaged events", f"{len(report.damaged):,}"))
    _print_pairs(rows)
    for event in report.damaged:
        print(f"  event {event.index} (offset {event.offset}): {event.reason}")
    return 0 if report.healthy else 1


def _hunt(args: argparse.Namespace) -> int:
    from .hunting import hunt, match_format, split_paths, summary_rows, write_matches

    rules, targets = split_paths(args.paths)
    if args.output:
        match_format(args.output)  # refuse a bad name before reading anything
    result = hunt(rules, targets, tz=args.tz)
    if args.output:
        write_matches(result.matches, args.output, overwrite=args.force)
    _print_hunt_summary(summary_rows(result.matches))
    if args.report:
        import json

        with open(args.report, "w", encoding="utf-8") as f:
            json.dump(result.report(), f, indent=2, ensure_ascii=False)
            f.write("\n")
    for r in result.unsupported:
        sys.stderr.write(f"unsupported: {r.title} ({r.id or r.source}): {r.reason}\n")
    for r in result.partial:
        sys.stderr.write(f"partial: {r.title} ({r.id or r.source}): without {', '.join(r.missing)}\n")
    sys.stderr.write(f"{result.evaluated} rules evaluated, {len(result.partial)} of them in part; "
                     f"{len(result.unsupported)} unsupported; {len(result.matches):,} matches\n")
    return 1 if args.strict_rules and result.unsupported else 0


def _print_hunt_summary(rows: List[tuple]) -> None:
    if not rows:
        print("no matches")
        return
    width = max(len(f"{count:,}") for _, _, count, _ in rows)
    level_width = max(len(level) for _, level, _, _ in rows)
    for title, level, count, first in rows:
        print(f"{count:>{width},}  {level:<{level_width}}  {title}  (first: {first})")


# ---- sql ---------------------------------------------------------------------

_COPY_OPTIONS = {"csv": "FORMAT csv, HEADER", "jsonl": "FORMAT json",
                 "parquet": "FORMAT parquet, COMPRESSION zstd"}


def _sql(args: argparse.Namespace) -> None:
    import duckdb

    from .errors import SQLError
    from .sql import connect, one_line

    if args.out:
        fmt, compressed = format_for(args.out, None if args.format == "table" else args.format)
    else:
        fmt, compressed = args.format or "table", False
        if fmt == "parquet":
            raise VarnellError("Parquet goes to a file: give one with -o")
    query = args.query.strip().rstrip(";").strip()
    if bool(args.case) == bool(args.files):
        raise VarnellError("give either capture files or --case DIR")
    if args.case:
        from .case import Case

        con = Case(args.case).connect(query)
    else:
        con = connect(query, args.files, tz=args.tz)
    try:
        if args.out:
            options = _COPY_OPTIONS[fmt]
            if fmt != "parquet":
                options += f", COMPRESSION {'gzip' if compressed else 'none'}"
            with replacing(args.out, overwrite=args.force) as part:
                con.execute(f"COPY ({query}) TO '{part.replace(chr(39), chr(39) * 2)}' ({options})")
            return
        rel = con.sql(query)
        if rel is None:  # a statement without a result
            return
        columns = list(rel.columns)
        rows = (dict(zip(columns, map(_plain_value, values))) for batch in _record_batches(rel)
                for values in zip(*(c.to_pylist() for c in batch.columns)))
        out = sys.stdout
        if fmt == "table":
            # Query columns are named by the query's author: show their names whole.
            terminal = out.isatty()
            writer = _TableWriter(out, columns, room=shutil.get_terminal_size().columns
                                  if terminal else None, bold=terminal, header_room=64)
            for chunk in _chunks(rows, 200):
                writer.write(chunk)
        else:
            _write_plain(out, rows, columns, fmt)
        out.flush()
    except duckdb.Error as exc:
        raise SQLError(one_line(exc)) from None


def _plain_value(value: Any) -> Any:
    # DuckDB hands durations back as intervals: show those of whole days and
    # less as seconds, like the other commands.
    months = getattr(value, "months", None)
    if months == 0 and hasattr(value, "nanoseconds"):
        return f"{(value.days * 86400 * 10**9 + value.nanoseconds) / 1e9:.7f}"
    return value


def _record_batches(rel: Any) -> Iterator[Any]:
    result = rel.arrow()
    # A reader in recent DuckDB versions, a table in older ones.
    return iter(result) if hasattr(result, "read_next_batch") else iter(result.to_batches())


def _write_plain(out: Any, rows: Iterable[Dict[str, Any]], columns: List[str], fmt: str) -> None:
    """Query results as CSV or JSON Lines: times and other values JSON lacks as text."""
    import csv
    import json

    if fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow([csv_cell(row[c]) for c in columns])
    else:
        dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=str).encode
        for row in rows:
            out.write(dumps(row))
            out.write("\n")


# ---- summary -----------------------------------------------------------------

def _summary(args: argparse.Namespace) -> None:
    from .export import table_rows, whole_file, write_rows

    wanted = 2 if args.kind == "count" else 1
    if len(args.rest) != wanted:
        usage = "count FIELD FILE" if wanted == 2 else f"{args.kind} FILE"
        raise VarnellError(f"usage: {PROG} summary {usage}")
    field, path = (args.rest if wanted == 2 else (None, args.rest[0]))
    if args.format == "parquet" and args.out is None and sys.stdout.isatty():
        raise VarnellError("parquet is binary: give -o FILE or redirect the output")
    with Capture(path, tz=args.tz) as cap, contextlib.ExitStack() as busy:
        if sys.stderr.isatty():
            busy.enter_context(_console(sys.stderr).status(f"summarising {args.kind}"))
        table = cap.summary(args.kind, args.where, field=field)
        offset = cap.offset()
    limit = args.limit
    if limit is None and args.format == "table" and args.out is None:
        limit = _SUMMARY_ROWS  # at a glance: the most active rows
    if limit is not None and table.num_rows > limit:
        if args.limit is None:
            sys.stderr.write(f"showing the top {limit} of {table.num_rows:,} rows "
                             "(--limit N, or --format csv for all)\n")
        table = table.slice(0, limit)
    if args.format == "parquet":
        import pyarrow.parquet as pq

        if args.out is None:
            pq.write_table(table, sys.stdout.buffer)
            return
        with whole_file(args.out, overwrite=args.force) as fd, os.fdopen(fd, "wb") as out:
            pq.write_table(table, out)
        return
    rows = table_rows(table, offset)
    with contextlib.ExitStack() as stack:
        out = sys.stdout
        if args.out is not None:
            fd = stack.enter_context(whole_file(args.out, overwrite=args.force))
            out = stack.enter_context(open(fd, "w", encoding="utf-8", newline=""))
        if args.format == "table":
            _summary_table(out, list(rows), table.column_names)
        else:
            write_rows(out, rows, table.column_names, args.format)
        out.flush()


_SUMMARY_ROWS = 50
_TEXT_COLUMNS = {"path", "key", "processes", "process_name", "local", "remote", "command_line"}


def _summary_table(stream: Any, rows: List[Dict[str, Any]], columns: List[str]) -> None:
    """A summary as one table: numbers right-aligned, headers wrapped at their
    words, long texts folded rather than cut (their ends tell paths apart).
    No column is dropped: a table wider than the terminal runs past it."""
    from rich.cells import cell_len
    from rich.table import Table
    from rich.text import Text

    cells = [[_table_cell(row.get(c)) for c in columns] for row in rows]
    headers = [name.replace("_", "\n") for name in columns]
    natural = [max([cell_len(r[i]) for r in cells] + [max(map(len, h.split("\n")))])
               for i, h in enumerate(headers)]
    console = _console(stream)
    texts = [i for i, name in enumerate(columns) if name in _TEXT_COLUMNS]
    fixed = sum(w + 2 for i, w in enumerate(natural) if i not in texts)
    # Texts share the room the numbers leave, at least 16 cells each.
    room = max(16, (console.width - fixed) // max(1, len(texts)) - 2)
    widths = [min(w, room) if i in texts else w for i, w in enumerate(natural)]
    table = Table(box=None, header_style="bold", pad_edge=False, padding=(0, 1), show_edge=False)
    for i, header in enumerate(headers):
        text = i in texts
        table.add_column(header, justify="left" if text else "right", width=widths[i],
                         overflow="fold", no_wrap=not text)
    for row in cells:
        table.add_row(*(Text(cell) for cell in row))
    needed = sum(w + 2 for w in widths)
    console = _console(stream)
    console.width = max(console.width, needed)
    console.print(table)


# ---- report -------------------------------------------------------------------

def _report(args: argparse.Namespace) -> None:
    out = args.out or os.path.splitext(os.path.basename(args.file))[0] + ".html"
    with Capture(args.file, tz=args.tz) as cap:
        if not args.quiet and sys.stderr.isatty():
            with _console(sys.stderr).status("reading events") as status:
                cap.report(out, rules=args.rules, overwrite=args.force,
                           progress=lambda stage: status.update(stage))
        else:
            cap.report(out, rules=args.rules, overwrite=args.force)
    if not args.quiet:
        sys.stderr.write(f"wrote {out} ({os.path.getsize(out) / 1e6:.1f} MB)\n")




# ---- cases and timelines ---------------------------------------------------------

_INGEST_EXAMPLES = """\
examples:
  varnell ingest ws01.pml ws02.pml srv.pml --case case42/
  varnell ingest -r /evidence/ --case case42/
  varnell ingest ws01.pml --case case42/ --force

A capture already in the case (the same SHA-256) is skipped; --force ingests it
again. Captures are read in parallel, one process per core; an interrupted
ingest leaves each capture in the case completely or not at all. Damaged
captures are ingested with their readable events and reported; captures that
cannot be read are reported, and the others go on (exit 1 when any failed)."""

_TIMELINE_EXAMPLES = """\
examples:
  varnell timeline --case case42/ --from 2024-03-05T14:00 --to 2024-03-05T15:00
  varnell timeline --case case42/ -w "computer = 'WS01' AND operation = 'Process Create'"
  varnell timeline ws01.pml ws02.pml -w 'operation == "Process Create"' --format csv
  varnell timeline --case case42/ --format timesketch -o case42.jsonl

Over a case, --where is an SQL condition on the events table (its columns and
computer, capture); over capture files, a where expression as for 'events'.
--from and --to are included and read in --tz unless they carry an offset.
Events at the same instant come in the order of the captures (in a case by
computer, then capture), then by event index."""


def _case_commands(sub: Any, fmt: Any, zone: Callable[[argparse.ArgumentParser], None]) -> None:
    p = sub.add_parser("ingest", help="Ingest captures into a case: one Parquet dataset.",
                       description="Ingest captures into a case: a Parquet dataset partitioned by "
                                   "computer and capture, with the tables events, processes, "
                                   "modules and captures.",
                       epilog=_INGEST_EXAMPLES, formatter_class=fmt)
    p.add_argument("files", metavar="FILE", nargs="+", help="captures (.pml), or directories of them")
    p.add_argument("--case", metavar="DIR", required=True, help="the case directory (made if new)")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="take the captures in the subdirectories of a directory too")
    p.add_argument("--force", action="store_true", help="ingest again captures already in the case")
    p.add_argument("-j", "--jobs", type=_limit, metavar="N",
                   help="captures read at once (default: the number of cores)")
    _recover_option(p)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=_ingest)

    p = sub.add_parser("timeline", help="Show the events of a case or of captures in time order.",
                       description="Show the events of a case or of captures in one time order, "
                                   "with the computer and capture of each.",
                       epilog=_TIMELINE_EXAMPLES, formatter_class=fmt)
    p.add_argument("files", metavar="FILE", nargs="*", help="captures (.pml), or directories of them")
    p.add_argument("--case", metavar="DIR", help="the case to read (instead of FILE)")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="take the captures in the subdirectories of a directory too")
    p.add_argument("-w", "--where", metavar="EXPR", help="only the events that match EXPR")
    p.add_argument("-f", "--fields", metavar="FIELDS",
                   help=f"comma-separated fields, or 'all' (default: {','.join(DEFAULT_FIELDS)})")
    p.add_argument("--from", dest="start", metavar="TIME", help="only events at TIME or later")
    p.add_argument("--to", dest="end", metavar="TIME", help="only events at TIME or earlier")
    zone(p)
    p.add_argument("--format", choices=("table", "csv", "jsonl", "timesketch"),
                   help="table (the default on a terminal), csv (the default otherwise), "
                        "jsonl, or timesketch (JSON Lines that Timesketch imports)")
    _out_option(p, "write to OUT instead of standard output")
    _recover_option(p)
    p.add_argument("--strict", action="store_true",
                   help="stop at the first damaged event (exit 1) instead of skipping it")
    p.set_defaults(run=_timeline)


def _ingest(args: argparse.Namespace) -> int:
    from .case import ingest

    paths = capture_paths(args.files, args.recursive)
    show = not args.quiet and sys.stderr.isatty()
    if show:
        from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                                   TimeRemainingColumn)

        bar = Progress(TextColumn("ingesting"), BarColumn(), MofNCompleteColumn(),
                       TimeRemainingColumn(), console=_console(sys.stderr), transient=True)
        task = bar.add_task("ingest", total=None)
        with bar:
            results = ingest(paths, args.case, force=args.force, recover=args.recover,
                             workers=args.jobs, progress=lambda done, total: bar.update(
                                 task, completed=done, total=total or None))
    else:
        results = ingest(paths, args.case, force=args.force, recover=args.recover,
                         workers=args.jobs)
    failed = 0
    for r in results:
        if r.status == "failed":
            failed += 1
            _error(f"{r.path}: {r.message}")
        elif r.damaged_events:
            sys.stderr.write(f"{PROG}: {r.path}: ingested without {r.damaged_events:,} damaged "
                             f"event{'s' if r.damaged_events != 1 else ''}\n")
    counts = {s: sum(r.status == s for r in results) for s in ("ingested", "skipped", "failed")}
    events = sum(r.events for r in results)
    sys.stderr.write(f"{counts['ingested']} ingested ({events:,} events), {counts['skipped']} "
                     f"already in the case, {counts['failed']} failed: {args.case}\n")
    return 1 if failed else 0


def _timeline(args: argparse.Namespace) -> None:
    from .timeline import capture_timeline, case_timeline, timesketch

    if bool(args.case) == bool(args.files):
        raise VarnellError("give either capture files or --case DIR")
    out = sys.stdout
    terminal = args.out is None and out.isatty()
    fmt = args.format or ("table" if terminal else "jsonl" if args.out else "csv")
    if args.out and fmt == "table":
        raise VarnellError("a table goes to the terminal: give --format csv, jsonl or timesketch")
    with contextlib.ExitStack() as stack:
        if args.case:
            rows, columns = case_timeline(args.case, args.where, args.fields, tz=args.tz,
                                          start=args.start, end=args.end)
        else:
            caps = [stack.enter_context(Capture(path, tz=args.tz))
                    for path in capture_paths(args.files, args.recursive)]
            rows, columns = capture_timeline(caps, args.where, args.fields, tz=args.tz,
                                             start=args.start, end=args.end)
        if fmt == "timesketch":
            rows, fmt = timesketch(rows), "jsonl"
        if args.out:
            try:
                count = export_events(args.out, rows, columns, format=fmt, overwrite=args.force)
            except FileExistsError:
                raise VarnellError(f"{args.out}: already exists (--force replaces it)") from None
            sys.stderr.write(f"wrote {count:,} events to {args.out}\n")
        elif fmt == "table":
            writer = _TableWriter(out, columns, room=shutil.get_terminal_size().columns
                                  if terminal else None,
                                  bold=terminal and "NO_COLOR" not in os.environ)
            for chunk in _chunks(rows, 200):
                writer.write(chunk)
        else:
            write_events(out, rows, columns, fmt)
        out.flush()


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
