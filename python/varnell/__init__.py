"""varnell: fast, safe reading and querying of PML v9 capture logs.

    import varnell

    with varnell.open("capture.pml") as cap:
        print(cap.system, len(cap), cap.time_range)
        for event in cap.events('process_name == "svchost.exe" and duration > 0.5'):
            print(event["timestamp"], event["operation"], event["path"])

``VarnellReaderCore`` is the native reader underneath, for callers that want it.
"""

from ._pml_core import VarnellReaderCore
from .capture import Capture, CheckReport, Module, Process, TimeRange, open
from .case import Case
from .errors import (CaptureError, DamagedEvent, DamagedEventWarning, FieldError, QueryError,
                     SQLError, TimezoneError, VarnellError)
from .fields import ALL_FIELDS, DEFAULT_FIELDS
from .hunting import HuntError, HuntResult, hunt
from .merge import capture_paths, merge_events
from .query import Ticks, Where, compile_where, parse_where
from .sql import sql

__version__ = "0.1.0"

__all__ = [
    "open", "Capture", "Case", "Process", "Module", "TimeRange", "merge_events", "capture_paths",
    "CheckReport", "DamagedEvent", "DamagedEventWarning",
    "parse_where", "compile_where", "Where", "Ticks", "sql",
    "ALL_FIELDS", "DEFAULT_FIELDS",
    "VarnellError", "CaptureError", "QueryError", "FieldError", "TimezoneError", "SQLError",
    "hunt", "HuntResult", "HuntError",
    "VarnellReaderCore", "__version__",
]
