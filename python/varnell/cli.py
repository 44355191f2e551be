"""The ``varnell`` command: look into capture files from a shell."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence

from . import __version__
from .capture import Capture, Process
from .errors import VarnellError
from .export import csv_cell, format_for, write_events
from .fields import ALL_FIELDS, DEFAULT_FIELDS, EVENT_CLASSES, resolve_fields
from .summary import KINDS

PROG = "varnell"

_MAIN_EXAMPLES = """\
examples:
  varnell info capture.pml
  varnell ps capture.pml
  varnell events capture.pml -w 'process_name == "svchost.exe" and duration > 0.5' --limit 50
  varnell export capture.pml writes.csv -w 'category == Write'

Run 'varnell COMMAND --help' for the options of each command."""

_WHERE_HELP = """\
where expressions:
  conditions      FIELD OP VALUE, joined with and, or, not and parentheses
  operators       == != < <= > >= (exact; on text fields == and != compare the
                  whole text, ignoring case), ~ and !~ (regular expression search)
  values          "double" or 'single' quoted text, or a bare word: 4, 0.5,
                  svchost.exe, C:\\Windows, 2024-01-15T10:30:45.1234567
  times           read in --tz unless they end with Z or an offset (+02:00)

fields:
  """ + ", ".join(ALL_FIELDS) + """
  default: """ + ",".join(DEFAULT_FIELDS)

_EVENTS_EXAMPLES = """\
examples:
  varnell events capture.pml --limit 20
  varnell events capture.pml -w 'operation == RegSetValue' -f timestamp,process_name,path,detail
  varnell events capture.pml -w 'path ~ "\\.dll$" and not result == SUCCESS' --format csv
  varnell events capture.pml -w 'timestamp >= "2024-03-05T14:00:00"' --tz +01:00 --format jsonl

""" + _WHERE_HELP

_EXPORT_EXAMPLES = """\
examples:
  varnell export capture.pml all.csv
  varnell export capture.pml network.jsonl.gz -w 'event_class == Network'
  varnell export capture.pml slow.csv -w 'duration >= 1' -f all --tz local

""" + _WHERE_HELP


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

    def command(name: str, help: str, epilog: str) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help, description=help, epilog=epilog, formatter_class=fmt)
        p.add_argument("file", metavar="FILE", help="the capture (.pml)")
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

    p = command("info", "Show the system, the event count, the time range, the events per "
                        "class and the busiest processes.",
                "examples:\n  varnell info capture.pml\n  varnell info capture.pml --tz local")
    zone(p)
    p.set_defaults(run=_info)

    p = command("ps", "Show the processes as a tree by parent.",
                "examples:\n  varnell ps capture.pml\n  varnell ps capture.pml --modules")
    p.add_argument("--modules", action="store_true", help="list the modules of each process")
    p.add_argument("--tree", action="store_true",
                   help="draw the tree with users, integrity levels and command lines")
    zone(p)
    p.set_defaults(run=lambda args: (_ps_tree if args.tree else _ps)(args))

    p = command("events", "Show the events that match a filter.", _EVENTS_EXAMPLES)
    selection(p)
    p.add_argument("--format", choices=("table", "csv", "jsonl"), default="table",
                   help="table (default; fits the terminal), csv or jsonl")
    p.set_defaults(run=_events)

    p = command("export", "Write the events that match a filter to a CSV or JSON Lines file.",
                _EXPORT_EXAMPLES)
    p.add_argument("out", metavar="OUT",
                   help="the file to write; .csv or .jsonl (.ndjson), optionally .gz")
    selection(p)
    p.add_argument("--format", choices=("csv", "jsonl"),
                   help="the format, when the extension does not tell")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    p.set_defaults(run=_export)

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
    p.add_argument("-o", "--out", metavar="OUT", help="write to OUT instead of the terminal")
    p.set_defaults(run=_summary)

    p = command("report", "Write a triage report: one HTML file that opens offline in any browser, "
                          "with the system, the process tree, activity charts and the summaries.",
                "examples:\n  varnell report capture.pml\n  varnell report capture.pml -o case-17.html"
                "\n  varnell report capture.pml --rules rules/ --tz local")
    p.add_argument("-o", "--out", metavar="OUT",
                   help="the HTML file to write (default: the capture's name with .html, here)")
    p.add_argument("--rules", metavar="RULES", help="hunting rules whose matches to include")
    zone(p)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress and no closing line")
    p.set_defaults(run=_report)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status (0 ok, 2 error)."""
    parser = _build_parser()
    try:
        args = parser.parse_args(_glue_tz(sys.argv[1:] if argv is None else argv))
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    try:
        args.run(args)
    except BrokenPipeError:
        # The reader went away (`varnell events ... | head`): stop quietly.
        _drop_stdout()
        return 0
    except KeyboardInterrupt:
        return 130
    except (VarnellError, OSError, IndexError) as exc:
        _error(_message(exc))
        return 2
    return 0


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


def _info(args: argparse.Namespace) -> None:
    with Capture(args.file, tz=args.tz) as cap:
        rows: List[tuple] = [("File", cap.path)]
        system = cap.system
        rows += [(key, system[key]) for key in _SYSTEM_ORDER if key in system]
        rows += sorted((k, v) for k, v in system.items() if k not in _SYSTEM_ORDER)
        n = len(cap)
        processes = {p.process_index: p for p in cap.processes}
        rows += [("Processes", f"{len(processes):,}"), ("Events", f"{n:,}")]
        if n:
            first, last = cap.read([0, n - 1], ["timestamp"])
            rows += [("First event", first["timestamp"]), ("Last event", last["timestamp"])]
            span = cap.time_range
            if span.first is not None and span.last is not None:
                rows.append(("Span", str(span.last - span.first)))
        _print_pairs(rows)
        if not n:
            return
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


def _print_pairs(rows: List[tuple]) -> None:
    width = max(len(key) for key, _ in rows)
    for key, value in rows:
        print(f"{key:<{width}}  {value}")


# ---- ps --------------------------------------------------------------------

def _ps(args: argparse.Namespace) -> None:
    from rich.text import Text

    with Capture(args.file, tz=args.tz) as cap:
        console = _console(sys.stdout)
        for line in _process_tree(cap.processes, args.modules):
            console.print(Text(line), no_wrap=True, overflow="ellipsis", crop=True)


def _process_tree(processes: List[Process], modules: bool) -> Iterator[str]:
    """Lines of the process forest, children under their parent by index."""
    by_index = {p.process_index: p for p in processes}
    children: Dict[int, List[Process]] = {}
    roots = []
    for p in processes:
        parent = p.parent_process_index
        if parent in by_index and parent != p.process_index:
            children.setdefault(parent, []).append(p)
        else:
            roots.append(p)
    seen = set()
    # A hostile table may link parents in a loop; whatever no root reaches is
    # shown from where the loop is entered.
    pending = roots + [p for p in processes if p not in roots]
    for top in pending:
        if top.process_index in seen:
            continue
        stack = [(top, "", "")]
        while stack:
            proc, lead, rest = stack.pop()
            if proc.process_index in seen:
                continue
            seen.add(proc.process_index)
            line = f"{lead}{proc.process_name or '?'} ({proc.pid})"
            yield f"{line}  {proc.command_line}" if proc.command_line else line
            kids = [k for k in children.get(proc.process_index, []) if k.process_index not in seen]
            if modules:
                bar = "│  " if kids else "   "
                for mod in proc.modules:
                    yield f"{rest}{bar}· {mod.path}  0x{mod.base_address:x}"
            for i, kid in reversed(list(enumerate(kids))):
                last = i == len(kids) - 1
                stack.append((kid, rest + ("└─ " if last else "├─ "), rest + ("   " if last else "│  ")))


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


def _table_cell(value: Any) -> str:
    if isinstance(value, dict):
        text = ", ".join(f"{k}: {csv_cell(v) if isinstance(v, (dict, list)) else v}"
                         for k, v in value.items())
    else:
        text = csv_cell(value)
    return text.replace("\r", " ").replace("\n", " ").replace("\t", " ")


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
    """Column widths for a table ``room`` cells wide."""
    if sum(natural) <= room:
        return natural
    flexible = [i for i, c in enumerate(columns) if c not in _FIXED]
    left = room - sum(w for i, w in enumerate(natural) if i not in flexible)
    if not flexible or left < 3 * len(flexible):
        return _share(natural, room)
    widths = list(natural)
    for i, w in zip(flexible, _share([natural[i] for i in flexible], left)):
        widths[i] = w
    return widths


class _TableWriter:
    """Rows as a table that fits the terminal, printed in chunks as they come;
    the widths are set by the first chunk. ``day``, when every event falls on
    it, is left out of the times and heads their column instead."""

    def __init__(self, stream: Any, columns: List[str], day: Optional[str] = None):
        self.console = _console(stream)
        self.columns = columns
        self.widths: Optional[List[int]] = None
        self.day = day

    def _cell(self, column: str, value: Any) -> str:
        if column == "timestamp" and self.day and isinstance(value, str) \
                and value.startswith(self.day + "T"):
            return value[len(self.day) + 1:]
        return _table_cell(value)

    def write(self, rows: List[Dict[str, Any]]) -> None:
        from rich.cells import cell_len
        from rich.table import Table
        from rich.text import Text

        cells = [[self._cell(c, row.get(c)) for c in self.columns] for row in rows]
        headers = [_HEADERS.get(c, c) for c in self.columns]
        if self.day and "timestamp" in self.columns:
            headers[self.columns.index("timestamp")] = self.day
        first = self.widths is None
        if self.widths is None:
            natural = [max([min(len(h), 8)] + [cell_len(r[i]) for r in cells])
                       for i, h in enumerate(headers)]
            self.widths = _fit(self.columns, natural,
                               self.console.width - 2 * (len(self.columns) - 1))
        table = Table(box=None, show_header=first, header_style="bold", pad_edge=False,
                      padding=(0, 1), show_edge=False)
        for name, header, width in zip(self.columns, headers, self.widths):
            table.add_column(header, width=width, no_wrap=True, overflow="ellipsis",
                             justify="right" if name in _RIGHT else "left")
        for row in cells:
            table.add_row(*(Text(cell) for cell in row))
        self.console.print(table)
        self.console.file.flush()


def _chunks(rows: Iterable[Dict[str, Any]], size: int) -> Iterator[List[Dict[str, Any]]]:
    chunk = []
    for row in rows:
        chunk.append(row)
        if len(chunk) >= size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _events(args: argparse.Namespace) -> None:
    names = resolve_fields(args.fields)
    with Capture(args.file, tz=args.tz) as cap:
        rows = cap.events(args.where, names, limit=args.limit)
        out = sys.stdout
        if args.format == "table":
            writer = _TableWriter(out, ["event_index"] + [n for n in names if n != "event_index"],
                                  _one_day(cap))
            for chunk in _chunks(rows, 200):
                writer.write(chunk)
        else:
            write_events(out, rows, names, args.format)
        out.flush()


def _one_day(cap: Capture) -> Optional[str]:
    """The date of every event, when the capture spans less than a day."""
    n = len(cap)
    if not n:
        return None
    first, last = (row["timestamp"][:10] for row in cap.read([0, n - 1], ["timestamp"]))
    return first if first == last and first[4:5] == "-" else None


def _export(args: argparse.Namespace) -> None:
    names = resolve_fields(args.fields)
    format_for(args.out, args.format)  # refuse a bad name before reading anything
    with Capture(args.file, tz=args.tz) as cap:
        show = not args.quiet and sys.stderr.isatty()
        if show:
            from rich.progress import (BarColumn, Progress, TaskProgressColumn, TextColumn,
                                       TimeRemainingColumn)

            bar = Progress(TextColumn("exporting"), BarColumn(), TaskProgressColumn(),
                           TimeRemainingColumn(), console=_console(sys.stderr), transient=True)
            # With a limit the end is not known in advance: no bar to fill, just motion.
            task = bar.add_task("export", total=None if args.limit is not None else len(cap))
            with bar:
                count = cap.export(args.out, args.where, names, format=args.format,
                                   limit=args.limit,
                                   progress=lambda done, _: bar.update(task, completed=done))
        else:
            count = cap.export(args.out, args.where, names, format=args.format, limit=args.limit)
    if not args.quiet:
        sys.stderr.write(f"wrote {count:,} events to {args.out}\n")


# ---- summary -----------------------------------------------------------------

def _summary(args: argparse.Namespace) -> None:
    from .export import table_rows, whole_file, write_rows
    from .timezones import resolve_offset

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
        with whole_file(args.out) as fd, os.fdopen(fd, "wb") as out:
            pq.write_table(table, out)
        return
    rows = table_rows(table, offset)
    with contextlib.ExitStack() as stack:
        out = sys.stdout
        if args.out is not None:
            fd = stack.enter_context(whole_file(args.out))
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
                cap.report(out, rules=args.rules, progress=lambda stage: status.update(stage))
        else:
            cap.report(out, rules=args.rules)
    if not args.quiet:
        sys.stderr.write(f"wrote {out} ({os.path.getsize(out) / 1e6:.1f} MB)\n")


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
