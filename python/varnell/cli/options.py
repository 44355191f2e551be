"""Every option of the command line, defined once; each command picks the
groups it takes.

Every command that reads events takes the same targets and reading options,
and every command that writes rows the same output options. An option that
means nothing to a command is still accepted by its parser and then refused
in one line that says why (see :func:`refuse`), so no command silently
ignores what it was asked.
"""

from __future__ import annotations

import argparse
from typing import Any, Dict, List, Optional, Sequence

from ..core.fields import DEFAULT_FIELDS
from ..errors import VarnellError

__all__ = ["Parser", "targets", "targets_of", "events", "reading", "output", "fields", "limit", "with_capture", "quiet",
           "whole_number", "source_of", "refuse", "errors_of", "TARGETS_HELP"]

TARGETS_HELP = ("captures (.pml), directories of them, or cases (made by 'ingest'): paths, or "
                "URIs of object storage (s3://, gs://, az://, abfs://, hdfs://)")


class Parser(argparse.ArgumentParser):
    """Usage errors as one line, with where to look for help."""

    def error(self, message: str) -> "None":  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def whole_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError("the number must not be negative")
    return value


def targets(p: argparse.ArgumentParser, nargs: str = "+", case: bool = False) -> None:
    """TARGET... and -r: what to read (and --case DIR, the same as a target,
    where commands took it before cases were targets)."""
    p.add_argument("targets", metavar="TARGET", nargs=nargs, help=TARGETS_HELP)
    p.add_argument("-r", "--recursive", action="store_true",
                   help="take the captures in the subdirectories of a directory too")
    if case:
        p.add_argument("--case", metavar="DIR", action="append", default=[],
                       help="a case to read (the same as naming it as a TARGET)")


def events(p: argparse.ArgumentParser, formats: Sequence[str], nargs: str = "+",
           case: bool = False) -> None:
    """What every command that writes events takes."""
    targets(p, nargs, case)
    reading(p)
    fields(p)
    limit(p)
    output(p, formats, "the events")


def targets_of(args: argparse.Namespace) -> List[str]:
    """The targets given, --case included; at least one."""
    found = list(args.targets) + list(getattr(args, "case", None) or [])
    if not found:
        raise VarnellError("give the captures or cases to read")
    return found


def reading(p: argparse.ArgumentParser) -> None:
    """How to read: recovery, strictness, a condition, time bounds, a zone."""
    p.add_argument("--recover", action="store_true",
                   help="read captures that were not closed cleanly or were cut short, "
                        "by walking their event records")
    p.add_argument("--strict", action="store_true",
                   help="stop at the first damaged event (exit 1) instead of skipping it")
    p.add_argument("-w", "--where", metavar="EXPR", help="only the events that match EXPR")
    p.add_argument("--from", dest="start", metavar="TIME", help="only events at TIME or later")
    p.add_argument("--to", dest="end", metavar="TIME", help="only events at TIME or earlier")
    p.add_argument("--tz", default="UTC", metavar="TZ",
                   help="time zone of the times shown and read: UTC (default), local, "
                        "+01:00, -0530, seconds, or a zone name such as Europe/Berlin")


def output(p: argparse.ArgumentParser, formats: Sequence[str], what: str = "the rows") -> None:
    """Where and how rows go."""
    p.add_argument("-o", "--out", metavar="OUT",
                   help=f"write {what} to OUT (a file, '-' for standard output, a device, or "
                        "an object: s3://bucket/key, ...); "
                        "its extension picks the format")
    p.add_argument("--format", choices=list(formats),
                   help=f"{', '.join(formats)}; default: from OUT's extension, else a table "
                        "on a terminal and csv anywhere else")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")
    p.add_argument("--raw", action="store_true",
                   help="write CSV cells as they are, even those a spreadsheet would run as "
                        "formulas (by default they are prefixed with ')")
    quiet(p)


def quiet(p: argparse.ArgumentParser) -> None:
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress and no closing line")


def fields(p: argparse.ArgumentParser) -> None:
    p.add_argument("-f", "--fields", metavar="FIELDS",
                   help="comma-separated fields to show, or 'all' "
                        f"(default: {','.join(DEFAULT_FIELDS)})")


def limit(p: argparse.ArgumentParser, what: str = "events") -> None:
    p.add_argument("--limit", type=whole_number, metavar="N", help=f"stop after N {what}")


def with_capture(p: argparse.ArgumentParser) -> None:
    p.add_argument("-H", "--with-capture", action="store_true",
                   help="add the computer and capture columns for a single capture too")


# ---- using them ------------------------------------------------------------------

_SHOWN = {"where": "-w", "start": "--from", "end": "--to", "strict": "--strict",
          "recover": "--recover", "out": "-o", "format": "--format", "force": "--force",
          "raw": "--raw", "tz": "--tz", "recursive": "-r", "fields": "-f", "limit": "--limit"}
_DEFAULTS: Dict[str, Any] = {"tz": "UTC"}


def refuse(args: argparse.Namespace, reasons: Dict[str, str]) -> None:
    """One line for the first option given that the command cannot use."""
    for dest, why in reasons.items():
        value = getattr(args, dest, None)
        if value not in (None, False, _DEFAULTS.get(dest)):
            raise VarnellError(f"{args.command}: {_SHOWN.get(dest, dest)} does not apply: {why}")


def errors_of(args: argparse.Namespace) -> str:
    return "raise" if getattr(args, "strict", False) else "skip"


def source_of(args: argparse.Namespace, *, where: Optional[str] = None) -> Any:
    """The source the command's targets and reading options name."""
    from ..sources.source import Source

    return Source(args.targets, recursive=getattr(args, "recursive", False),
                  recover=getattr(args, "recover", False), errors=errors_of(args),
                  where=where if where is not None else getattr(args, "where", None),
                  start=getattr(args, "start", None), end=getattr(args, "end", None),
                  tz=getattr(args, "tz", "UTC"))
