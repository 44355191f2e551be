"""Registry detail records: the record by operation, value data, and the key
and value information blocks of the extra details."""

from __future__ import annotations

import struct
from typing import Dict, Optional, Tuple

from .common import DescribedText, _described_any
from .container import utf16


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
