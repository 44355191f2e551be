"""The library's face: :func:`open` and the :class:`Capture` it returns, with
the conveniences of the layers above reading (exports, summaries, reports),
and the functions that take any targets.

Everything here is a thin call into the layer that does the work; nothing
below imports this module.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

from .analysis.behavior import behavior as _behavior
from .analysis.report import write_report
from .analysis.summary import summary as _summary
from .core.capture import Capture as _CoreCapture
from .core.columns import shown_columns
from .core.query import WhereLike
from .errors import VarnellError
from .outputs.destinations import Destination
from .outputs.formats import ROWS, choose_format
from .outputs.rows import write_rows
from .sources.source import Source, reading
from .timezones import TzLike

__all__ = ["open", "Capture", "export", "summary", "report", "behavior"]

_EXPORT_FORMATS = ("csv", "jsonl", "parquet", "timesketch")


class Capture(_CoreCapture):
    __doc__ = _CoreCapture.__doc__

    def export(self, path: Any, where: WhereLike = None, fields: Any = None, *,
               format: Optional[str] = None, tz: TzLike = None, limit: Optional[int] = None,
               progress: Optional[Callable[[int, int], None]] = None, overwrite: bool = False,
               raw: bool = False, errors: Optional[str] = None) -> int:
        """Write the matching events to ``path`` as CSV, JSON Lines or Parquet
        (``format`` "csv", "jsonl" or "parquet"; by default from the
        extension, ``.gz`` compressed; Parquet with zstd, typed, streamed a row
        group at a time); ``"-"`` is standard output. Returns the number of
        events written.

        Times are ISO 8601 with their offset, exact to the tick, and durations
        numbers of seconds. CSV cells a spreadsheet would run as formulas are
        neutralised unless ``raw``. An existing file is replaced only with
        ``overwrite``, and a failed or interrupted export leaves nothing
        half-written. Damaged events are skipped (see ``errors``)."""
        destination = Destination(path, force=overwrite)
        fmt, compressed = choose_format(destination, format or _default_format(destination),
                                        _EXPORT_FORMATS)
        destination.check()
        off = self.offset(tz)
        columns = shown_columns(fields)
        batches = self.column_batches(where, columns, tz=off, limit=limit, progress=progress,
                                      errors=errors)
        return write_rows(batches, destination, fmt, compressed=compressed, tz_offset=off,
                          raw=raw)

    def summary(self, kind: str, where: WhereLike = None, *, field: Optional[str] = None,
                tz: TzLike = None):
        """A triage summary of the matching events as a ``pyarrow.Table``, most
        active first: "processes", "files", "registry", "network", or "count"
        of the values of ``field`` (see :mod:`varnell.analysis.summary`)."""
        source = Source(self, where=_expression(where), tz=self._tz if tz is None else tz)
        return _summary(source, kind, field=field)

    def report(self, path: Any, *, rules: Any = None, overwrite: bool = False,
               progress: Optional[Callable[[str], None]] = None, process: Any = None,
               baseline: Any = None) -> str:
        """Write the triage report, one self-contained HTML file, to ``path``;
        with ``rules``, their hunt matches too; with ``process``, the
        behaviour of those processes (see :meth:`behavior`, against
        ``baseline`` when given). An existing file is replaced only with
        ``overwrite``. ``progress`` hears the name of each stage as it
        starts. Returns the path."""
        Destination(path, force=overwrite).check()
        source = Source(self, tz=self._tz)
        found = None if process is None else _behavior(source, process, baseline=baseline)
        return write_report(source, path, rules=rules, overwrite=overwrite, progress=progress,
                            behavior=found)

    def behavior(self, process: Any, where: WhereLike = None, *, descendants: bool = True,
                 baseline: Any = None, noise: Any = True, tz: TzLike = None):
        """What the processes ``process`` names did, with their descendants
        unless ``descendants`` is false: a :class:`~varnell.analysis.behavior.Behavior`
        with one table per kind of effect (processes, files, registry,
        network, images, failures), its graph, and Markdown, JSON and HTML
        forms. ``process`` is an image name, a PID, ``"index:N"``, an
        expression over the processes' fields, or a list of them;
        ``baseline`` captures or a case whose effects are left out;
        ``noise`` True (the shipped noise list), False, or YAML files to add.
        ``where`` narrows the events read."""
        source = Source(self, where=_expression(where), tz=self._tz if tz is None else tz)
        return _behavior(source, process, descendants=descendants, baseline=baseline, noise=noise)


def _expression(where: WhereLike) -> Optional[str]:
    if where is None or isinstance(where, str):
        return where
    from .core.query import Where

    if isinstance(where, Where):
        return where.expression
    raise VarnellError("summaries take a where expression text")


def _default_format(destination: Destination) -> Optional[str]:
    if destination.is_stdout:
        raise VarnellError("cannot tell the format of '-' (standard output): give the format")
    return None


def open(path: Any, *, tz: TzLike = "UTC", recover: bool = False, errors: str = "skip") -> Capture:
    """Open a capture file.

    ``tz`` is the time zone the capture's methods use when a call gives none
    (see :func:`varnell.timezones.resolve_offset` for the forms). With
    ``recover`` a capture that was not closed cleanly, or was cut short, opens
    too: its event records are found by walking them, and the tables that are
    sound are used. ``errors`` is what reading calls do with a damaged event
    when they do not say: "skip" it (it is listed in :attr:`Capture.damaged`,
    with a :class:`DamagedEventWarning`) or "raise" :class:`CaptureError`.
    Raises ``FileNotFoundError`` (or another ``OSError``) when the file cannot
    be opened, :class:`CaptureError` when it is not a readable capture.

    ``path`` may be a URI of object storage (``s3://bucket/a.pml``, ...): the
    object is copied into the local spool once and read from there (see
    :mod:`varnell.sources.remote`).
    """
    from . import stores

    if stores.is_uri(path):
        from .sources.remote import open_capture

        return open_capture(path, cls=Capture, tz=tz, recover=recover, errors=errors)
    return Capture(path, tz=tz, recover=recover, errors=errors)


def export(targets: Any, path: Any, fields: Any = None, *, format: Optional[str] = None,
           overwrite: bool = False, raw: bool = False, limit: Optional[int] = None,
           progress: Optional[Callable[[int, int], None]] = None, **options: Any) -> int:
    """Write the events of ``targets`` (see :class:`~varnell.sources.Source`,
    whose options ``where``, ``start``, ``end``, ``tz``, ``recover`` and
    ``recursive`` apply) to ``path``, in time order across captures with
    ``computer`` and ``capture`` columns; as :meth:`Capture.export`."""
    destination = Destination(path, force=overwrite)
    fmt, compressed = choose_format(destination, format or _default_format(destination), ROWS)
    destination.check()
    with reading(targets, **options) as source:
        batches = source.events(columns=shown_columns(fields), limit=limit, progress=progress)
        return write_rows(batches, destination, fmt, compressed=compressed,
                          tz_offset=source.offset, raw=raw)


def summary(targets: Any, kind: str, *, field: Optional[str] = None, **options: Any):
    """A triage summary of the events of ``targets`` (see :meth:`Capture.summary`;
    the options are a :class:`~varnell.sources.Source`'s)."""
    with reading(targets, **options) as source:
        return _summary(source, kind, field=field)


def report(targets: Any, path: Any, *, rules: Any = None, overwrite: bool = False,
           progress: Optional[Callable[[str], None]] = None, process: Any = None,
           baseline: Any = None, **options: Any) -> str:
    """Write the triage report of ``targets`` to ``path`` (see
    :meth:`Capture.report`; the options are a :class:`~varnell.sources.Source`'s)."""
    Destination(path, force=overwrite).check()
    with reading(targets, **options) as source:
        found = None if process is None else _behavior(source, process, baseline=baseline)
        return write_report(source, path, rules=rules, overwrite=overwrite, progress=progress,
                            behavior=found)


def behavior(targets: Any, process: Any, *, descendants: bool = True, baseline: Any = None,
             noise: Any = True, **options: Any):
    """What the processes ``process`` names did in ``targets`` (see
    :meth:`Capture.behavior`; the options are a :class:`~varnell.sources.Source`'s)."""
    with reading(targets, **options) as source:
        return _behavior(source, process, descendants=descendants, baseline=baseline,
                         noise=noise)

