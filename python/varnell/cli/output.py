"""What every command that writes rows shares: the destination checked before
any work, the format, progress on stderr for long work, and one closing
line naming the count and the place. And what every reading command says at
its end: the damage it met."""

from __future__ import annotations

import argparse
import contextlib
import sys
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

from ..outputs.destinations import Destination
from ..outputs.formats import choose_format
from ..outputs.rows import write_rows
from ..outputs.safety import for_terminal
from ..outputs.table import console

__all__ = ["RowOutput", "progress", "counted", "plural", "say", "error", "report_damage", "PROG"]

PROG = "varnell"


def plural(n: int, noun: str) -> str:
    return f"{n:,} {noun}{'' if n == 1 else 's'}"


def say(message: str) -> None:
    """A line on stderr, escaped: messages may quote a capture's texts."""
    sys.stderr.write(for_terminal(message, lines=True) + "\n")
    sys.stderr.flush()


def error(message: str) -> None:
    say(f"{PROG}: error: {message}")


@contextlib.contextmanager
def progress(label: str, total: Optional[int], enabled: bool
             ) -> Iterator[Optional[Callable[[int, int], None]]]:
    """A progress bar on stderr while the block runs, and the callback that
    moves it (done, total); None when it is not shown."""
    if not enabled or not sys.stderr.isatty():
        yield None
        return
    from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                               TimeRemainingColumn)

    bar = Progress(TextColumn(label), BarColumn(), MofNCompleteColumn(), TimeRemainingColumn(),
                   console=console(sys.stderr), transient=True)
    task = bar.add_task(label, total=total or None)
    with bar:
        yield lambda done, all_: bar.update(task, completed=done, total=all_ or total or None)


def counted(batches: Iterable[Any], report: Optional[Callable[[int, int], None]]) -> Iterator[Any]:
    """``batches``, telling ``report`` the rows so far (for work of unknown size)."""
    rows = 0
    for batch in batches:
        rows += batch.num_rows
        if report is not None:
            report(rows, 0)
        yield batch


class RowOutput:
    """The output of a command that writes rows: ``-o``, ``--format``,
    ``--force``, ``--raw`` and ``-q``, checked at once."""

    def __init__(self, args: argparse.Namespace, formats: Sequence[str]):
        self.destination = Destination(getattr(args, "out", None),
                                       force=getattr(args, "force", False))
        self.fmt, self.compressed = choose_format(self.destination, getattr(args, "format", None),
                                                  formats)
        self.destination.check()
        self.raw = getattr(args, "raw", False)
        self.quiet = getattr(args, "quiet", False)

    @property
    def to_terminal(self) -> bool:
        return self.destination.is_terminal

    @property
    def shows_progress(self) -> bool:
        """Progress goes to stderr unless the rows themselves go to the terminal."""
        return not self.quiet and not self.to_terminal

    def write(self, batches: Any, *, tz_offset: int, noun: str = "event", schema: Any = None,
              **table: Any) -> int:
        n = write_rows(batches, self.destination, self.fmt, compressed=self.compressed,
                       tz_offset=tz_offset, raw=self.raw, schema=schema, **table)
        if not self.quiet and not self.destination.is_stdout:
            say(f"wrote {plural(n, noun)} to {self.destination.name}")
        return n


def report_damage(source: Any) -> None:
    """One line per capture that recovery could not bring back whole, per
    capture whose damaged events were left out, and per capture with suspect
    events (read as they are)."""
    for member in source.members:
        recovery = getattr(member.capture, "recovery", None)
        if recovery:
            say(f"{PROG}: {member.label}: {recovery.text()}")
    for member, damaged in source.damage():
        first = damaged[0]
        say(f"{PROG}: {member.label}: skipped {plural(len(damaged), 'damaged event')}; the first "
            f"is event {first.index} (offset {first.offset}): {first.reason}")
    for member in source.file_members():
        cap = member.capture
        if not cap.recovery and cap.event_count and not cap.native().processes(0):
            say(f"{PROG}: {member.label}: the process table lists no process, though its events "
                "name them: their process columns are empty")
        suspect = cap.suspect
        if suspect:
            first = suspect[0]
            events = len({s.index for s in suspect})
            say(f"{PROG}: {member.label}: {plural(events, 'suspect event')} read as "
                f"{'it is' if events == 1 else 'they are'} (a field that cannot be true); the "
                f"first is event {first.index} (offset {first.offset}): {first.field}: {first.detail}")
    for member, lost in source.lost_at_ingest():
        say(f"{PROG}: {member.label}: {plural(lost, 'damaged event')} "
            f"{'was' if lost == 1 else 'were'} left out when it was ingested")
