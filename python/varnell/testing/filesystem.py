"""File-system detail records: the record with its IO area and path, and the
blocks that follow the path or stand in the extra details."""

from __future__ import annotations

import struct
from typing import Dict, Optional, Sequence, Tuple, Union

from .common import described
from .container import utf16


def fs_details(path: Union[str, bytes] = "", *, sub_op: int = 0, io: bytes = b"",
               after: bytes = b"", pointer_size: int = 8, ascii: bool = False) -> bytes:
    """A file-system detail record: sub-operation, the details IO area (``io``
    padded or cut to 5 * pointer_size + 20 bytes), the described path, then
    the operation-specific ``after`` bytes."""
    io_size = 5 * pointer_size + 20
    desc, data = described(path, ascii)
    return (struct.pack("<B3x", sub_op) + io[:io_size].ljust(io_size, b"\0")
            + struct.pack("<H2x", desc) + data + after)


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
