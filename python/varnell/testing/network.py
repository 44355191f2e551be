"""Network detail records: the two endpoints and the key/value list."""

from __future__ import annotations

import struct
from typing import Optional, Sequence, Tuple

from .container import utf16


NET_SEND, NET_ACCEPT, NET_CONNECT = 2, 4, 5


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
