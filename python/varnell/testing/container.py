"""The container of a capture: header, event records, the offsets array and
the process, strings, icon and host tables, built from plain dataclasses,
with knobs that break any of them on purpose."""

from __future__ import annotations

import datetime as _dt
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

FILETIME_UNIX_EPOCH = 116444736000000000
TICKS_PER_SECOND = 10_000_000
HEADER_SIZE = 936
EVENT_HEADER_SIZE = 52

Text = Union[str, int]


def to_filetime(when: _dt.datetime) -> int:
    """FILETIME (100 ns ticks since 1601) of an aware or naive-as-UTC datetime."""
    if when.tzinfo is None:
        when = when.replace(tzinfo=_dt.timezone.utc)
    delta = when - _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
    ticks = (delta.days * 86400 + delta.seconds) * TICKS_PER_SECOND + delta.microseconds * 10
    return FILETIME_UNIX_EPOCH + ticks


def filetime(year: int, month: int = 1, day: int = 1, hour: int = 0, minute: int = 0,
             second: int = 0, ticks: int = 0) -> int:
    """FILETIME of a UTC calendar time plus ``ticks`` hundreds of nanoseconds."""
    return to_filetime(_dt.datetime(year, month, day, hour, minute, second)) + ticks


def utf16(text: str) -> bytes:
    """UTF-16LE bytes of ``text``; lone surrogates are kept."""
    return text.encode("utf-16-le", "surrogatepass")


def ipv4_key(address: str) -> bytes:
    """16-byte host-table key of an IPv4 address (the address, then 12 zero bytes)."""
    return bytes(int(part) for part in address.split(".")) + bytes(12)


def ipv6_key(address: str) -> bytes:
    """16-byte host-table key of an IPv6 address."""
    import ipaddress

    return ipaddress.IPv6Address(address).packed


@dataclass
class Module:
    base_address: int = 0
    size: int = 0
    path: Text = ""
    version: Text = ""
    company: Text = ""
    description: Text = ""
    timestamp: int = 0


@dataclass
class Process:
    process_index: int
    pid: int = 0
    parent_pid: int = 0
    parent_process_index: int = 0
    authentication_id: int = 0
    session: int = 0
    start_time: int = 0
    end_time: int = 0
    virtualized: int = 0
    is_64_bit: int = 1
    integrity: Text = ""
    user: Text = ""
    process_name: Text = ""
    image_path: Text = ""
    command_line: Text = ""
    company: Text = ""
    version: Text = ""
    description: Text = ""
    modules: List[Module] = field(default_factory=list)
    #: Written in place of ``len(modules)``: a count that lies.
    module_count: Optional[int] = None


@dataclass
class Event:
    process_index: int = 0
    tid: int = 0
    event_class: int = 0
    operation: int = 0
    duration: int = 0
    timestamp: int = 0
    result: int = 0
    stacktrace: Sequence[int] = ()
    details: bytes = b""
    #: Extra-details block (written after the details with its u16 length).
    extra: Optional[bytes] = None
    #: Header values written in place of the true ones, for broken records.
    stacktrace_depth: Optional[int] = None
    details_size: Optional[int] = None
    extra_offset: Optional[int] = None
    #: Written in place of the extra block's true u16 length.
    extra_length: Optional[int] = None


@dataclass
class Layout:
    """Where the parts of a built capture landed (absolute file offsets)."""

    events_offset: int = 0
    event_offsets: List[int] = field(default_factory=list)
    events_offsets_array_offset: int = 0
    process_table_offset: int = 0
    strings_table_offset: int = 0
    icon_table_offset: int = 0
    hosts_and_ports_tables_offset: int = 0
    size: int = 0


# Header fields: name -> (offset, struct format). "signature" takes bytes.
_HEADER_FIELDS: Dict[str, Tuple[int, str]] = {
    "signature": (0x000, "4s"),
    "version": (0x004, "<I"),
    "is_64bit": (0x008, "<I"),
    "number_of_events": (0x234, "<I"),
    "events_offset": (0x240, "<Q"),
    "events_offsets_array_offset": (0x248, "<Q"),
    "process_table_offset": (0x250, "<Q"),
    "strings_table_offset": (0x258, "<Q"),
    "icon_table_offset": (0x260, "<Q"),
    "windows_major_number": (0x274, "<I"),
    "windows_minor_number": (0x278, "<I"),
    "windows_build_number": (0x27C, "<I"),
    "windows_build_number_after_decimal": (0x280, "<I"),
    "number_of_logical_processors": (0x38C, "<I"),
    "ram_memory_size": (0x390, "<Q"),
    "header_size": (0x398, "<Q"),
    "hosts_and_ports_tables_offset": (0x3A0, "<Q"),
}
# Text fields of the header: name -> (offset, width in bytes).
_HEADER_TEXTS = {"computer_name": (0x00C, 32), "system_root": (0x02C, 520),
                 "service_pack_name": (0x284, 264)}


def _is_array(values) -> bool:
    return type(values).__module__ == "numpy"


class _Strings:
    """The strings table being built: each distinct text stored once."""

    def __init__(self, extra: Sequence[str]):
        self.texts: List[str] = []
        self.index: Dict[str, int] = {}
        for text in extra:
            self.number(text)

    def number(self, text: Text) -> int:
        if isinstance(text, int):
            return text
        if text not in self.index:
            self.index[text] = len(self.texts)
            self.texts.append(text)
        return self.index[text]

    def region(self, count: Optional[int]) -> bytes:
        n = len(self.texts)
        head = struct.pack("<I", n if count is None else count)
        body = bytearray()
        offsets = []
        base = 4 + 4 * n
        for text in self.texts:
            offsets.append(base + len(body))
            data = utf16(text) + b"\0\0"
            body += struct.pack("<I", len(data)) + data
        # A region of 4 bytes or less is refused by readers; pad an empty table.
        return (head + struct.pack(f"<{n}I", *offsets) + bytes(body)).ljust(8, b"\0")


@dataclass
class Capture:
    """A PML v9 capture to build. Every field has a sensible default."""

    is_64bit: bool = True
    computer_name: str = "WORKSTATION"
    system_root: str = "C:\\Windows"
    windows_major_number: int = 10
    windows_minor_number: int = 0
    windows_build_number: int = 19045
    windows_build_number_after_decimal: int = 3086
    service_pack_name: str = ""
    number_of_logical_processors: int = 8
    ram_memory_size: int = 16 << 30
    processes: List[Process] = field(default_factory=list)
    events: List[Event] = field(default_factory=list)
    #: Host names by 16-byte address key (see :func:`ipv4_key`, :func:`ipv6_key`).
    hostnames: Dict[bytes, str] = field(default_factory=dict)
    #: Service names by (port, is_tcp).
    ports: Dict[Tuple[int, bool], str] = field(default_factory=dict)
    #: Texts stored first in the strings table, so tests can aim at their numbers.
    strings: List[str] = field(default_factory=list)

    # ---- knobs for broken files ------------------------------------------
    #: Header fields written over the computed ones, by name (see _HEADER_FIELDS).
    header: Dict[str, Union[int, bytes, str]] = field(default_factory=dict)
    #: Replaces the event offsets array: ints (absolute offsets, bit 32 in the
    #: flag byte) or (low u32, flag byte) pairs written as they are.
    offset_entries: Optional[Sequence[Union[int, Tuple[int, int]]]] = None
    #: Count written at the start of the process table / strings table.
    process_count: Optional[int] = None
    string_count: Optional[int] = None
    #: Replaces the process-record offsets (relative to the table start).
    process_offsets: Optional[Sequence[int]] = None
    #: Whole regions written as given in place of the built ones.
    process_table: Optional[bytes] = None
    strings_table: Optional[bytes] = None
    icon_table: bytes = b"\0\0\0\0"
    hosts_and_ports: Optional[bytes] = None
    #: Cut the built file to this many bytes.
    truncate: Optional[int] = None
    #: Event records already encoded, written in place of ``events``: the
    #: records back to back and the offset of each within them (a sequence
    #: of ints or a numpy integer array). For captures of millions of events.
    records: Optional[Tuple[bytes, Sequence[int]]] = None

    layout: Layout = field(default_factory=Layout, init=False, repr=False)

    @property
    def pointer_size(self) -> int:
        return 8 if self.is_64bit else 4

    # ---- sections ----------------------------------------------------------
    def _event_record(self, ev: Event) -> bytes:
        p = self.pointer_size
        depth = len(ev.stacktrace) if ev.stacktrace_depth is None else ev.stacktrace_depth
        stack = b"".join(struct.pack("<Q" if p == 8 else "<I", a) for a in ev.stacktrace)
        details_size = len(ev.details) if ev.details_size is None else ev.details_size
        body = stack + ev.details
        extra_offset = 0
        tail = b""
        if ev.extra is not None:
            extra_offset = EVENT_HEADER_SIZE + len(body)
            length = len(ev.extra) if ev.extra_length is None else ev.extra_length
            tail = struct.pack("<H", length) + ev.extra
        if ev.extra_offset is not None:
            extra_offset = ev.extra_offset
        head = struct.pack(
            "<IIIH6xQQIH2xII",
            ev.process_index, ev.tid, ev.event_class, ev.operation,
            ev.duration, ev.timestamp, ev.result, depth, details_size, extra_offset,
        )
        return head + body + tail

    def _process_record(self, proc: Process, strings: _Strings) -> bytes:
        p = self.pointer_size
        head = struct.pack(
            "<IIIIQI4xQQII8I",
            proc.process_index, proc.pid, proc.parent_pid, proc.parent_process_index,
            proc.authentication_id, proc.session, proc.start_time, proc.end_time,
            proc.virtualized, int(proc.is_64_bit),
            *(strings.number(t) for t in (proc.integrity, proc.user, proc.process_name,
                                          proc.image_path, proc.command_line, proc.company,
                                          proc.version, proc.description)),
        )
        count = len(proc.modules) if proc.module_count is None else proc.module_count
        out = bytearray(head + bytes(8 + p) + struct.pack("<I", count))
        ptr = "<Q" if p == 8 else "<I"
        for mod in proc.modules:
            out += bytes(p) + struct.pack(ptr, mod.base_address)
            out += struct.pack("<I4II", mod.size, *(strings.number(t) for t in (
                mod.path, mod.version, mod.company, mod.description)), mod.timestamp)
            out += bytes(24)
        return bytes(out)

    def _process_region(self, strings: _Strings) -> bytes:
        records = [self._process_record(proc, strings) for proc in self.processes]
        n = len(records)
        count = n if self.process_count is None else self.process_count
        base = 4 + 8 * n
        offsets = []
        pos = base
        for rec in records:
            offsets.append(pos)
            pos += len(rec)
        if self.process_offsets is not None:
            offsets = list(self.process_offsets)
        indices = [proc.process_index for proc in self.processes]
        return (struct.pack("<I", count) + struct.pack(f"<{n}I", *indices)
                + struct.pack(f"<{len(offsets)}I", *offsets) + b"".join(records)).ljust(8, b"\0")

    def _hosts_region(self) -> bytes:
        out = bytearray(struct.pack("<I", len(self.hostnames)))
        for key, name in self.hostnames.items():
            if len(key) != 16:
                raise ValueError("host keys are 16 bytes; use ipv4_key() or ipv6_key()")
            data = utf16(name)
            out += key + struct.pack("<I", len(data)) + data
        out += struct.pack("<I", len(self.ports))
        for (port, tcp), name in self.ports.items():
            data = utf16(name)
            out += struct.pack("<HHI", port, 1 if tcp else 0, len(data)) + data
        return bytes(out)

    def _offset_entries(self, offsets: Sequence[int]) -> bytes:
        if self.offset_entries is None and _is_array(offsets):
            import numpy as np

            packed = np.zeros(len(offsets), dtype=[("low", "<u4"), ("flag", "u1")])
            packed["low"] = offsets & 0xFFFFFFFF
            packed["flag"] = (offsets >> 32) & 0xFF
            return packed.tobytes()
        entries = offsets if self.offset_entries is None else self.offset_entries
        out = bytearray()
        for entry in entries:
            if isinstance(entry, tuple):
                low, flag = entry
            else:
                low, flag = entry & 0xFFFFFFFF, (entry >> 32) & 0xFF
            out += struct.pack("<IB", low, flag)
        return bytes(out)

    # ---- the file ----------------------------------------------------------
    def build(self) -> bytes:
        """The capture as bytes; also fills ``self.layout``."""
        lay = Layout()
        out = bytearray(HEADER_SIZE)

        lay.events_offset = len(out)
        if self.records is not None:
            blob, relative = self.records
            lay.event_offsets = relative + lay.events_offset if _is_array(relative) else \
                [lay.events_offset + o for o in relative]
            out += blob
        else:
            for ev in self.events:
                lay.event_offsets.append(len(out))
                out += self._event_record(ev)

        lay.events_offsets_array_offset = len(out)
        out += self._offset_entries(lay.event_offsets)

        strings = _Strings(self.strings)
        process_region = self._process_region(strings)
        if self.process_table is not None:
            process_region = self.process_table
        strings_region = strings.region(self.string_count)
        if self.strings_table is not None:
            strings_region = self.strings_table

        lay.process_table_offset = len(out)
        out += process_region
        lay.strings_table_offset = len(out)
        out += strings_region
        lay.icon_table_offset = len(out)
        out += self.icon_table
        lay.hosts_and_ports_tables_offset = len(out)
        out += self._hosts_region() if self.hosts_and_ports is None else self.hosts_and_ports

        values: Dict[str, Union[int, bytes, str]] = {
            "signature": b"PML_",
            "version": 9,
            "is_64bit": 1 if self.is_64bit else 0,
            "number_of_events": len(lay.event_offsets),
            "events_offset": lay.events_offset,
            "events_offsets_array_offset": lay.events_offsets_array_offset,
            "process_table_offset": lay.process_table_offset,
            "strings_table_offset": lay.strings_table_offset,
            "icon_table_offset": lay.icon_table_offset,
            "windows_major_number": self.windows_major_number,
            "windows_minor_number": self.windows_minor_number,
            "windows_build_number": self.windows_build_number,
            "windows_build_number_after_decimal": self.windows_build_number_after_decimal,
            "number_of_logical_processors": self.number_of_logical_processors,
            "ram_memory_size": self.ram_memory_size,
            "header_size": HEADER_SIZE,
            "hosts_and_ports_tables_offset": lay.hosts_and_ports_tables_offset,
            "computer_name": self.computer_name,
            "system_root": self.system_root,
            "service_pack_name": self.service_pack_name,
        }
        values.update(self.header)
        for name, value in values.items():
            if name in _HEADER_TEXTS:
                off, width = _HEADER_TEXTS[name]
                data = utf16(value) if isinstance(value, str) else bytes(value)
                out[off:off + width] = data[:width].ljust(width, b"\0")
            elif name in _HEADER_FIELDS:
                off, fmt = _HEADER_FIELDS[name]
                struct.pack_into(fmt, out, off, value)
            else:
                raise KeyError(f"unknown header field {name!r}")

        if self.truncate is not None:
            del out[self.truncate:]
        lay.size = len(out)
        self.layout = lay
        return bytes(out)

    def write(self, path: Union[str, Path]) -> Path:
        """Build the capture and write it to ``path``; returns the path."""
        path = Path(path)
        path.write_bytes(self.build())
        return path
