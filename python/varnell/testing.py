"""Build PML v9 capture files: for tests, examples and benchmarks.

Describe a capture with plain dataclasses and call :meth:`Capture.build` (bytes)
or :meth:`Capture.write` (a file)::

    from varnell.testing import Capture, Process, Event, filetime

    cap = Capture(
        processes=[Process(1, pid=4, process_name="System")],
        events=[Event(process_index=1, event_class=3, operation=20,
                      timestamp=filetime(2024, 1, 15, 10, 30))],
    )
    cap.write("tiny.pml")

Besides well-formed captures, the writer makes broken ones on purpose, so that
readers can be tested against them: override any header field, replace the
event offsets entries, lie about table counts, replace whole table regions,
cut the file short. After :meth:`Capture.build`, ``capture.layout`` tells where
each part landed in the file.

Text fields of processes and modules take a ``str`` (stored in the strings
table) or an ``int`` (a raw string number, which may point anywhere). Strings
are written as UTF-16LE with ``surrogatepass``, so lone surrogates can be stored.
"""

from __future__ import annotations

import datetime as _dt
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

__all__ = [
    "FILETIME_UNIX_EPOCH", "HEADER_SIZE", "EVENT_HEADER_SIZE",
    "Module", "Process", "Event", "Capture", "Layout",
    "filetime", "to_filetime", "utf16", "ipv4_key", "ipv6_key",
]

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


# ---------------------------------------------------------------------------
# Detail records: the operation-specific bytes of events, by event class.
# ---------------------------------------------------------------------------

# ---- common: described strings and network endpoints ----------------------

def path_descriptor(count: int, ascii: bool = False) -> int:
    """The 16-bit descriptor of a described string: bit 15 single-byte, bits 0-14 length."""
    return (0x8000 if ascii else 0) | (count & 0x7FFF)


def described(text: Union[str, bytes], ascii: bool = False) -> Tuple[int, bytes]:
    """(descriptor, bytes) of a described string; ``bytes`` text is taken as single-byte."""
    if isinstance(text, bytes):
        return path_descriptor(len(text), True), text
    if ascii:
        data = text.encode("latin-1")
        return path_descriptor(len(data), True), data
    data = utf16(text)
    return path_descriptor(len(data) // 2), data


def fs_details(path: Union[str, bytes] = "", *, sub_op: int = 0, io: bytes = b"",
               after: bytes = b"", pointer_size: int = 8, ascii: bool = False) -> bytes:
    """A file-system detail record: sub-operation, the details IO area (``io``
    padded or cut to 5 * pointer_size + 20 bytes), the described path, then
    the operation-specific ``after`` bytes."""
    io_size = 5 * pointer_size + 20
    desc, data = described(path, ascii)
    return (struct.pack("<B3x", sub_op) + io[:io_size].ljust(io_size, b"\0")
            + struct.pack("<H2x", desc) + data + after)


def _address(address: str) -> Tuple[bool, bytes]:
    import ipaddress

    ip = ipaddress.ip_address(address)
    return ip.version == 4, ip.packed.ljust(16, b"\0")


def network_details(src: str, src_port: int, dst: str, dst_port: int, *, tcp: bool = True,
                    length: int = 0, pairs: Sequence[Tuple[str, str]] = (),
                    raw_pairs: Optional[bytes] = None) -> bytes:
    """A network detail record: flags, length, the two endpoints (IPv4 or IPv6
    text), then the key/value list (UTF-16 strings, each NUL-ended, closed by
    an empty key), or ``raw_pairs`` written as they are."""
    src_v4, src_raw = _address(src)
    dst_v4, dst_raw = _address(dst)
    flags = (1 if src_v4 else 0) | (2 if dst_v4 else 0) | (4 if tcp else 0)
    out = struct.pack("<HHI", flags, 0, length) + src_raw + dst_raw + struct.pack("<HH", src_port, dst_port)
    if raw_pairs is not None:
        return out + raw_pairs
    if pairs:
        out += b"".join(utf16(k) + b"\0\0" + utf16(v) + b"\0\0" for k, v in pairs) + b"\0\0"
    return out



# ---- file-system detail records ---------------------------------------------

# Details IO areas by operation: field -> (offset for 32-bit, offset for
# 64-bit, struct code; "P" is pointer-sized). Fields are written in this order,
# so a create's disposition byte lands over the top byte of its options word.
_FS_IO_LAYOUTS: Dict[str, Dict[str, Tuple[int, int, str]]] = {
    # ReadFile, WriteFile (and their "2" forms): request = I/O flags | priority << 17.
    "read_write": {"request": (4, 4, "I"), "length": (12, 12, "I"), "offset": (20, 28, "q")},
    "create": {"options": (16, 20, "I"), "disposition": (19, 23, "B"), "attributes": (20, 28, "H"),
               "share": (22, 30, "H"), "allocation": (36, 52, "I")},
    "mapping": {"sync_type": (12, 12, "I"), "protection": (20, 20, "I")},
    "mdl": {"mdl": (12, 12, "P")},
    "check": {"offset": (12, 12, "q"), "length": (20, 20, "q"), "operation": (36, 36, "I")},
    "lock": {"offset": (16, 28, "q"), "fail_immediately": (28, 44, "B"), "exclusive": (29, 45, "B")},
    "control": {"write_length": (8, 8, "I"), "read_length": (12, 12, "I"), "code": (20, 28, "I")},
    "directory": {"info_class": (20, 28, "I")},
    "notify": {"filter": (16, 20, "I")},
    "security": {"flags": (12, 12, "I")},
}


def fs_io(kind: str, pointer_size: int = 8, **values: int) -> bytes:
    """The details IO area of a ``kind`` of operation (see _FS_IO_LAYOUTS);
    fields not given are zero."""
    layout = _FS_IO_LAYOUTS[kind]
    unknown = set(values) - set(layout)
    if unknown:
        raise KeyError(f"{kind} IO area has no field {sorted(unknown)}")
    out = bytearray(5 * pointer_size + 20)
    for name, (off4, off8, code) in layout.items():
        if name in values:
            if code == "P":
                code = "Q" if pointer_size == 8 else "I"
            struct.pack_into("<" + code, out, off8 if pointer_size == 8 else off4, values[name])
    return bytes(out)


# Information blocks (query results in the extra details, set requests after
# the path): kind -> (struct format, field names). A text field (label, name)
# is appended as UTF-16 and its byte length written unless given.
_FS_BLOCKS: Dict[str, Tuple[str, Tuple[str, ...]]] = {
    "basic": ("<4QI", ("creation", "last_access", "last_write", "change", "attributes")),
    "network_open": ("<6QI4x", ("creation", "last_access", "last_write", "change",
                                "allocation", "end_of_file", "attributes")),
    "all": ("<4QI4x2Q", ("creation", "last_access", "last_write", "change", "attributes",
                         "allocation", "end_of_file")),
    "standard": ("<2QI2B2x", ("allocation", "end_of_file", "links", "delete_pending", "directory")),
    "volume": ("<QIiBx", ("creation", "serial", "label_length", "supports_objects")),
    "size": ("<2Q2I", ("total", "available", "sectors_per_unit", "bytes_per_sector")),
    "full_size": ("<3Q2I", ("total", "caller_available", "actual_available",
                            "sectors_per_unit", "bytes_per_sector")),
    "device": ("<2I", ("device_type", "characteristics")),
    "fs_attribute": ("<IiI", ("attributes", "max_component_length", "name_length")),
}
_FS_BLOCK_TEXTS = {"volume": ("label", "label_length"), "fs_attribute": ("name", "name_length")}


def fs_block(kind: str, **values: Union[int, str]) -> bytes:
    """An information block of ``kind`` (see _FS_BLOCKS); fields not given are zero."""
    fmt, names = _FS_BLOCKS[kind]
    text_field, length_field = _FS_BLOCK_TEXTS.get(kind, (None, None))
    text = utf16(values.pop(text_field, "")) if text_field else b""
    unknown = set(values) - set(names)
    if unknown:
        raise KeyError(f"{kind} block has no field {sorted(unknown)}")
    if length_field and length_field not in values:
        values[length_field] = len(text)
    return struct.pack(fmt, *(values.get(name, 0) for name in names)) + text


def fs_create_after(access: int, sid: bytes = b"") -> bytes:
    """What follows a CreateFile path: desired access, then the impersonated
    identifier (its length byte, padding, its bytes)."""
    return struct.pack("<IB3x", access, len(sid)) + sid


def sid_bytes(text: str) -> bytes:
    """Binary security identifier of its "S-1-5-21-..." text."""
    _, revision, authority, *subs = text.split("-")
    return (struct.pack("<BB", int(revision), len(subs)) + int(authority).to_bytes(6, "big")
            + b"".join(struct.pack("<I", int(s)) for s in subs))


def fs_rename_after(name: str, *, replace: bool = False, pointer_size: int = 8,
                    name_length: Optional[int] = None) -> bytes:
    """A rename or link request: replace flag in a pointer slot, root handle,
    name length in bytes (``name_length`` written in its place), UTF-16 name."""
    data = utf16(name)
    length = len(data) if name_length is None else name_length
    return (bytes([1 if replace else 0]).ljust(2 * pointer_size, b"\0")
            + struct.pack("<I", length) + data)


def fs_search_pattern(text: Union[str, bytes]) -> bytes:
    """A directory query's search pattern: descriptor directly followed by the text."""
    desc, data = described(text)
    return struct.pack("<H", desc) + data


# Directory entry layouts by file information class: (offset of the name
# length, offset of the name).
_DIR_ENTRY_LAYOUTS = {12: (8, 12), 1: (60, 64), 2: (60, 68), 38: (60, 80), 3: (60, 94), 37: (60, 104)}


def dir_listing(info_class: int, names: Sequence[str],
                next_offsets: Optional[Sequence[int]] = None) -> bytes:
    """A directory query result: one entry a name, chained by next-entry
    offsets (0 ends the chain), or ``next_offsets`` written in their place."""
    length_at, name_at = _DIR_ENTRY_LAYOUTS[info_class]
    entries = []
    for index, name in enumerate(names):
        data = utf16(name)
        entry = bytearray(name_at) + data
        struct.pack_into("<II", entry, 0, 0, index)
        struct.pack_into("<I", entry, length_at, len(data))
        entries.append(entry.ljust((len(entry) + 7) // 8 * 8, b"\0"))
    if next_offsets is None:
        next_offsets = [len(e) for e in entries[:-1]] + [0]
    for entry, nxt in zip(entries, next_offsets):
        struct.pack_into("<I", entry, 0, nxt)
    return b"".join(bytes(e) for e in entries)



# ---- registry detail records ------------------------------------------------

REG_OPEN_KEY, REG_CREATE_KEY, REG_CLOSE_KEY, REG_QUERY_KEY, REG_SET_VALUE = 0, 1, 2, 3, 4
REG_QUERY_VALUE, REG_ENUM_VALUE, REG_ENUM_KEY, REG_SET_INFO_KEY = 5, 6, 7, 8
REG_LOAD_KEY, REG_RENAME_KEY = 12, 14

(REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_LINK,
 REG_MULTI_SZ, REG_RESOURCE_LIST, REG_FULL_RESOURCE_DESCRIPTOR,
 REG_RESOURCE_REQUIREMENTS_LIST, REG_QWORD) = range(12)

# Fixed fields between the two descriptors and the key path, by operation.
_REG_FIXED: Dict[int, Tuple[str, Tuple[str, ...]]] = {
    REG_OPEN_KEY: ("<I", ("access",)),
    REG_CREATE_KEY: ("<I", ("access",)),
    REG_QUERY_KEY: ("<II", ("length", "info_class")),
    REG_ENUM_KEY: ("<III", ("length", "index", "info_class")),
    REG_SET_VALUE: ("<IIH2x", ("value_type", "data_length", "captured")),
    REG_QUERY_VALUE: ("<II", ("length", "info_class")),
    REG_ENUM_VALUE: ("<III", ("length", "index", "info_class")),
    REG_SET_INFO_KEY: ("<I4xH2x", ("info_class", "length")),
}

# Bytes between the key path descriptor and the key path, by operation.
_REG_PATH_SKIP = dict(enumerate([6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6]))

DescribedText = Union[str, bytes, Tuple[int, bytes]]


def _described_any(text: DescribedText) -> Tuple[int, bytes]:
    """Like :func:`described` (``bytes`` are single-byte text); a (descriptor,
    bytes) pair is taken as it is, so a descriptor can claim more (or less)
    than the bytes that follow."""
    return text if isinstance(text, tuple) else described(text)


def reg_details(operation: int, key: DescribedText = "", *, after: bytes = b"",
                second: DescribedText = "", **fields: int) -> bytes:
    """A registry detail record: the key path descriptor, the descriptor of
    ``second`` (the hive path of RegLoadKey, the new name of RegRenameKey),
    the operation's fixed fields by name (see ``_REG_FIXED``; missing ones
    are 0), the key path, then ``after`` and ``second``'s bytes.

    RegSetValue's ``data_length`` and ``captured`` and RegSetInfoKey's
    ``length`` default to ``len(after)``, the value written after the path."""
    fmt, names = _REG_FIXED.get(operation, ("", ()))
    unknown = set(fields) - set(names)
    if unknown:
        raise TypeError(f"operation {operation} has no fields {sorted(unknown)}")
    if operation in (REG_SET_VALUE, REG_SET_INFO_KEY):
        for name in ("data_length", "captured", "length"):
            if name in names:
                fields.setdefault(name, len(after))
    key_desc, key_data = _described_any(key)
    second_desc, second_data = _described_any(second)
    fixed = struct.pack(fmt, *(fields.get(name, 0) for name in names)) if fmt else b""
    # The key path starts where the operation's fixed fields end: at 2 for the
    # operations that have none and no second descriptor (close, delete, ...).
    path_at = 2 + _REG_PATH_SKIP.get(operation, 0)
    head = struct.pack("<HH", key_desc, second_desc) + fixed
    return head[:path_at].ljust(path_at, b"\0") + key_data + after + second_data


def reg_sz(text: str) -> bytes:
    """REG_SZ / REG_EXPAND_SZ data: UTF-16 with its NUL."""
    return utf16(text) + b"\0\0"


def reg_multi_sz(*entries: str) -> bytes:
    """REG_MULTI_SZ data: each entry NUL-ended, the list closed by one more NUL."""
    return b"".join(reg_sz(entry) for entry in entries) + b"\0\0"


def value_full_info(value_type: int, data: bytes = b"", name: str = "", *,
                    data_length: Optional[int] = None, data_offset: Optional[int] = None,
                    tail: bytes = b"") -> bytes:
    """Value full information as a query or enumeration returns it: title
    index, type, data offset, data length, name length, the name, and the data
    at the data offset (right after the name unless given), then ``tail``."""
    raw_name = utf16(name)
    offset = 20 + len(raw_name) if data_offset is None else data_offset
    head = struct.pack("<IIIII", 0, value_type, offset,
                       len(data) if data_length is None else data_length, len(raw_name)) + raw_name
    return head.ljust(offset, b"\0") + data + tail


def value_partial_info(value_type: int, data: bytes = b"", *,
                       data_length: Optional[int] = None) -> bytes:
    """Value partial information: title index, type, data length, the data."""
    return struct.pack("<III", 0, value_type, len(data) if data_length is None else data_length) + data


def _named(head: int, name: str) -> bytes:
    raw = utf16(name)
    return bytes(head) + struct.pack("<I", len(raw)) + raw


def key_basic_info(name: str) -> bytes:
    """Key basic information: last write time, title index, name length, name."""
    return _named(12, name)


def key_node_info(name: str) -> bytes:
    """Key node information: ..., class offset and length, name length, name."""
    return _named(20, name)


def key_name_info(name: str) -> bytes:
    """Key name information: name length, name."""
    return _named(0, name)


def key_full_info(subkeys: int, values: int) -> bytes:
    """Key full information (44 bytes): subkey count at 20, value count at 32."""
    return struct.pack("<20xI8xI8x", subkeys, values)


def key_cached_info(subkeys: int, values: int) -> bytes:
    """Key cached information (36 bytes): subkey count at 12, value count at 20."""
    return struct.pack("<12xI4xI12x", subkeys, values)


# ---- process, network and profiling detail records --------------------------

PROCESS_DEFINED, PROCESS_CREATE, PROCESS_EXIT, THREAD_CREATE, THREAD_EXIT = 0, 1, 2, 3, 4
LOAD_IMAGE, THREAD_PROFILE, PROCESS_START, PROCESS_STATISTICS, SYSTEM_STATISTICS = 5, 6, 7, 8, 9
NET_SEND, NET_ACCEPT, NET_CONNECT = 2, 4, 5


def process_create_details(pid: int, image_path: DescribedText = "", command_line: DescribedText = "",
                           *, item_a: bytes = b"", item_b: bytes = b"") -> bytes:
    """Process Defined / Process Create: PID at 4, the lengths of two
    variable-length items at 44 and 45, the descriptors of image path and
    command line at 46 and 48, the two items from 52, then the two strings."""
    path_desc, path_data = _described_any(image_path)
    cmd_desc, cmd_data = _described_any(command_line)
    return (struct.pack("<4xI36xBBHH2x", pid, len(item_a), len(item_b), path_desc, cmd_desc)
            + item_a + item_b + path_data + cmd_data)


def process_start_details(parent_pid: int, command_line: DescribedText = "",
                          current_directory: DescribedText = "",
                          environment: Union[Sequence[str], bytes] = (), *,
                          environment_length: Optional[int] = None) -> bytes:
    """Process Start: parent PID, the two descriptors, the environment length
    in UTF-16 units, the command line, the directory, then the environment:
    entries each NUL-ended and closed by an empty one, or raw UTF-16 bytes."""
    cmd_desc, cmd_data = _described_any(command_line)
    dir_desc, dir_data = _described_any(current_directory)
    if isinstance(environment, bytes):
        env = environment
    else:
        env = b"".join(utf16(entry) + b"\0\0" for entry in environment) + (b"\0\0" if environment else b"")
    units = len(env) // 2 if environment_length is None else environment_length
    return struct.pack("<IHHI", parent_pid, cmd_desc, dir_desc, units) + cmd_data + dir_data + env


def thread_exit_details(kernel_time: int, user_time: int) -> bytes:
    """Thread Exit: 4 unread bytes, then kernel and user time in 100 ns ticks."""
    return struct.pack("<4xQQ", kernel_time, user_time)


def load_image_details(image_base: int, image_size: int, path: DescribedText = "",
                       pointer_size: int = 8) -> bytes:
    """Load Image: the pointer-sized image base, the image size, the path's
    descriptor (2 bytes, then 2 unread) and the path."""
    desc, data = _described_any(path)
    return struct.pack("<QIH2x" if pointer_size == 8 else "<IIH2x", image_base, image_size, desc) + data


def process_exit_details(exit_status: int = 0, kernel_time: int = 0, user_time: int = 0,
                         working_set: int = 0, peak_working_set: int = 0, private_bytes: int = 0,
                         peak_private_bytes: int = 0) -> bytes:
    """Process Exit and Process Statistics (52 bytes): exit status, kernel and
    user time (ticks), working set, its peak, private bytes, their peak."""
    return struct.pack("<IQQQQQQ", exit_status, kernel_time, user_time, working_set,
                       peak_working_set, private_bytes, peak_private_bytes)


def profiling_details(user_time: int = 0, kernel_time: int = 0, working_set: int = 0,
                      private_bytes: int = 0) -> bytes:
    """A profiling record (32 bytes): user and kernel time (ticks), working
    set, private bytes."""
    return struct.pack("<QQQQ", user_time, kernel_time, working_set, private_bytes)
