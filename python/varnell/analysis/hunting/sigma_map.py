"""How Sigma's Windows log sources and fields map onto the events of a capture.

Each log source is a SQL view over two tables: ``ev`` (one row per candidate
event: event_index, timestamp, process_index, pid, operation, path, detail as
JSON text, result) and ``procs`` (the process table). A view has the event's
number (``_event_index``: a match takes its event's own columns from ``ev``
by it) and one column per Sigma field it can answer, under the field's Sigma
name, all as text. The operations listed for a log source
are the only events it reads, so the native filter can narrow the capture to
them before any column is built.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Tuple

__all__ = ["LogSource", "LOG_SOURCES"]


@dataclass(frozen=True)
class LogSource:
    category: str
    operations: Tuple[str, ...]  # the event operations it is made of
    needs_detail: bool
    fields: Dict[str, str]       # Sigma field -> SQL expression (text)
    where: str = "TRUE"          # which of those events belong to it
    sql: str = ""                # a SELECT of its own, when one join does not say it
    needs_result: bool = False   # reads the events' result

    def view(self) -> str:
        """The SELECT of this log source over ``ev`` and ``procs``."""
        if self.sql:
            return self.sql
        fields = ",\n  ".join(f"CAST({expr} AS VARCHAR) AS \"{name}\""
                              for name, expr in self.fields.items())
        ops = ", ".join(_quote(op) for op in self.operations)
        return (f"SELECT e.event_index AS _event_index,\n  {fields}\n"
                f"FROM ev e LEFT JOIN procs p ON p.process_index = e.process_index\n"
                f"  LEFT JOIN procs pp ON pp.process_index = p.parent_process_index\n"
                f"WHERE e.operation IN ({ops}) AND ({self.where})")


def _quote(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _detail(key: str) -> str:
    return f"json_extract_string(e.detail, '$.\"{key}\"')"


# The process that did the event, as every log source names it.
_ACTOR = {
    "Image": "p.image_path",
    "ProcessId": "e.pid",
    "User": "p.user",
    "IntegrityLevel": "p.integrity",
}

# Registry paths as Sigma rules write them: HKLM\..., HKU\...; the current
# user's hive is HKU\<user>, and HKCR the machine's classes.
_TARGET_OBJECT = """CASE
    WHEN e.path ILIKE 'HKCU\\%' ESCAPE '!' OR upper(e.path) = 'HKCU'
      THEN 'HKU\\' || coalesce(p.user, '') || substr(e.path, 5)
    WHEN e.path ILIKE 'HKCR\\%' ESCAPE '!' OR upper(e.path) = 'HKCR'
      THEN 'HKLM\\SOFTWARE\\Classes' || substr(e.path, 5)
    ELSE e.path END"""

# Value data as Sigma rules write it: DWORD (0x0000002a), QWORD (0x...-0x...).
_REG_DETAILS = f"""CASE {_detail('Type')}
    WHEN 'REG_DWORD' THEN printf('DWORD (0x%08x)', TRY_CAST({_detail('Data')} AS UBIGINT))
    WHEN 'REG_QWORD' THEN printf('QWORD (0x%08x-0x%08x)',
        TRY_CAST({_detail('Data')} AS UBIGINT) >> 32, TRY_CAST({_detail('Data')} AS UBIGINT) & 4294967295)
    ELSE {_detail('Data')} END"""

_REG_EVENT_TYPE = """CASE e.operation WHEN 'RegCreateKey' THEN 'CreateKey' WHEN 'RegSetValue' THEN 'SetValue'
    WHEN 'RegDeleteKey' THEN 'DeleteKey' WHEN 'RegDeleteValue' THEN 'DeleteValue'
    WHEN 'RegRenameKey' THEN 'RenameKey' END"""

_REGISTRY_FIELDS = dict(_ACTOR, TargetObject=_TARGET_OBJECT, EventType=_REG_EVENT_TYPE)

# Endpoints from the numeric path "src:port -> dst:port" ([v6]:port for IPv6).
_ENDPOINT = r"^\[?(.*?)\]?:(\d+) -> \[?(.*?)\]?:(\d+)$"
# The destination host of a display path, whose port may be a service name.
_DESTINATION = r" -> \[?(.*?)\]?:[^:\]]*$"

_CREATED = "('Created', 'Overwritten', 'Superseded')"
# Without the open result (no post-operation data, or an impersonating thread,
# which never records it): a successful open whose disposition creates or
# replaces the file.
_CREATING = "('Supersede', 'Create', 'Overwrite', 'OverwriteIf')"
_FILE_CREATED = f"""CASE WHEN {_detail('OpenResult')} IS NOT NULL THEN {_detail('OpenResult')} IN {_CREATED}
    ELSE e.result = 'SUCCESS' AND {_detail('Disposition')} IN {_CREATING} END"""

_RENAMES = ("SetRenameInformationFile", "SetRenameInformationEx",
            "SetRenameInformationExBypassAccessCheck")

# A process creation as the creator records it (Process Create: the new
# process's image, command line and PID), completed from the new process's own
# row and start event; and the start events whose creation is not recorded.
_CHILD_START = """ev s ON s.operation = 'Process Start'
      AND s.pid = TRY_CAST(json_extract_string(e.detail, '$.PID') AS BIGINT)
      AND TRY_CAST(json_extract_string(s.detail, '$."Parent PID"') AS BIGINT) = e.pid"""

_PROCESS_CREATION_FIELDS = ("Image", "CommandLine", "CurrentDirectory", "User", "IntegrityLevel",
                            "ProcessId", "Company", "Description", "FileVersion", "ParentProcessId",
                            "ParentImage", "ParentCommandLine", "ParentUser")

_PROCESS_CREATION = f"""
SELECT e.event_index AS _event_index,
  e.path AS "Image",
  coalesce({_detail('Command line')}, json_extract_string(s.detail, '$."Command line"'), c.command_line)
    AS "CommandLine",
  json_extract_string(s.detail, '$."Current directory"') AS "CurrentDirectory",
  c.user AS "User", c.integrity AS "IntegrityLevel", {_detail('PID')} AS "ProcessId",
  c.company AS "Company", c.description AS "Description", c.version AS "FileVersion",
  CAST(e.pid AS VARCHAR) AS "ParentProcessId", p.image_path AS "ParentImage",
  p.command_line AS "ParentCommandLine", p.user AS "ParentUser"
FROM ev e LEFT JOIN procs p ON p.process_index = e.process_index
  LEFT JOIN {_CHILD_START}
  LEFT JOIN procs c ON c.process_index = coalesce(s.process_index, (
    SELECT min(q.process_index) FROM procs q
    WHERE q.pid = TRY_CAST({_detail('PID')} AS BIGINT) AND q.parent_pid = e.pid))
WHERE e.operation = 'Process Create'
UNION ALL
SELECT e.event_index,
  p.image_path, coalesce({_detail('Command line')}, p.command_line), {_detail('Current directory')},
  p.user, p.integrity, CAST(e.pid AS VARCHAR), p.company, p.description, p.version,
  coalesce({_detail('Parent PID')}, CAST(p.parent_pid AS VARCHAR)), pp.image_path, pp.command_line,
  pp.user
FROM ev e LEFT JOIN procs p ON p.process_index = e.process_index
  LEFT JOIN procs pp ON pp.process_index = p.parent_process_index
WHERE e.operation = 'Process Start' AND NOT EXISTS (
  SELECT 1 FROM ev x WHERE x.operation = 'Process Create'
    AND TRY_CAST(json_extract_string(x.detail, '$.PID') AS BIGINT) = e.pid
    AND x.pid = TRY_CAST({_detail('Parent PID')} AS BIGINT))"""

LOG_SOURCES: Dict[str, LogSource] = {s.category: s for s in [
    LogSource("process_creation", ("Process Create", "Process Start"), True,
              {name: "" for name in _PROCESS_CREATION_FIELDS}, sql=_PROCESS_CREATION),
    LogSource("file_event", ("CreateFile",), True, dict(_ACTOR, TargetFilename="e.path"),
              where=_FILE_CREATED, needs_result=True),
    LogSource("file_access", ("CreateFile",), False, dict(_ACTOR, TargetFilename="e.path")),
    LogSource("file_delete", ("SetDispositionInformationFile", "SetDispositionInformationEx",
                              "CreateFile"), True,
              dict(_ACTOR, TargetFilename="e.path"),
              where=f"({_detail('Delete')} = 'True' OR "
                    f"(e.operation = 'CreateFile' AND {_detail('Options')} ILIKE '%Delete On Close%'))"),
    LogSource("file_rename", _RENAMES, True,
              dict(_ACTOR, SourceFilename="e.path", TargetFilename=_detail("FileName"))),
    LogSource("registry_add", ("RegCreateKey",), False, _REGISTRY_FIELDS),
    LogSource("registry_set", ("RegSetValue",), True, dict(_REGISTRY_FIELDS, Details=_REG_DETAILS)),
    LogSource("registry_delete", ("RegDeleteKey", "RegDeleteValue"), False, _REGISTRY_FIELDS),
    LogSource("registry_rename", ("RegRenameKey",), False, _REGISTRY_FIELDS),
    LogSource("registry_event", ("RegCreateKey", "RegSetValue", "RegDeleteKey", "RegDeleteValue",
                                 "RegRenameKey"), True,
              dict(_REGISTRY_FIELDS, Details=f"CASE WHEN e.operation = 'RegSetValue' THEN {_REG_DETAILS} END")),
    LogSource("image_load", ("Load Image",), False, dict(_ACTOR, ImageLoaded="e.path")),
    LogSource("network_connection", ("TCP Connect", "TCP Accept", "UDP Send", "UDP Receive"), False, dict(
        _ACTOR,
        Protocol="lower(split_part(e.operation, ' ', 1))",
        Initiated="CASE WHEN e.operation IN ('TCP Connect', 'UDP Send') THEN 'true' ELSE 'false' END",
        SourceIp=f"regexp_extract(e.numeric_path, '{_ENDPOINT}', 1)",
        SourcePort=f"regexp_extract(e.numeric_path, '{_ENDPOINT}', 2)",
        DestinationIp=f"regexp_extract(e.numeric_path, '{_ENDPOINT}', 3)",
        DestinationPort=f"regexp_extract(e.numeric_path, '{_ENDPOINT}', 4)",
        DestinationHostname=f"nullif(regexp_extract(e.path, '{_DESTINATION}', 1), "
                            f"regexp_extract(e.numeric_path, '{_ENDPOINT}', 3))",
    )),
]}
