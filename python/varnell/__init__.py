"""varnell: fast, safe reading and querying of PML v9 capture logs.

    import varnell

    with varnell.open("capture.pml") as cap:
        print(cap.system, len(cap), cap.time_range)
        for event in cap.events('process_name == "svchost.exe" and duration > 0.5'):
            print(event["timestamp"], event["operation"], event["path"])

    with varnell.Source(["day1.pml", "case42/"], where="event_class == Network") as source:
        table = source.events("timestamp,process_name,path").read_all()

``VarnellReaderCore`` is the native reader underneath, for callers that want it.
"""

from . import _memory  # noqa: F401  (first: before anything loads Arrow)
from .analysis.hunting import HuntError, HuntResult, hunt
from .analysis.sql import sql
from .api import Capture, behavior, export, open, report, summary
from .core.capture import CheckReport, Module, Process, Recovery, Span, TimeRange
from .core.fields import ALL_FIELDS, DEFAULT_FIELDS
from .core.native import Ticks, VarnellReaderCore
from .core.query import Where, compile_where, parse_where
from .errors import (CaptureError, ClosedCaptureError, DamagedEvent, DamagedEventWarning,
                     FieldError, QueryError, RecoveryWarning, SQLError, SuspectEvent, TimezoneError,
                     VarnellError)
from .outputs.destinations import OutputExistsError
from .sources.case import Case
from .sources.ingest import IngestResult, ingest
from .sources.source import Source
from .sources.targets import capture_paths

from ._version import __version__

__all__ = [
    "open", "Capture", "Source", "Case", "Process", "Module", "TimeRange", "Span", "CheckReport",
    "capture_paths", "export", "summary", "report", "behavior", "sql", "hunt", "HuntResult",
    "HuntError", "ingest", "IngestResult", "DamagedEvent", "SuspectEvent", "DamagedEventWarning",
    "Recovery", "RecoveryWarning",
    "parse_where", "compile_where", "Where", "Ticks", "ALL_FIELDS", "DEFAULT_FIELDS",
    "VarnellError", "CaptureError", "ClosedCaptureError", "QueryError", "FieldError",
    "TimezoneError", "SQLError", "OutputExistsError", "VarnellReaderCore", "__version__",
]
