"""Described strings: the length-and-width descriptor that stands before the
texts of every family's detail records."""

from __future__ import annotations

from typing import Tuple, Union

from .container import utf16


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


DescribedText = Union[str, bytes, Tuple[int, bytes]]


def _described_any(text: DescribedText) -> Tuple[int, bytes]:
    """Like :func:`described` (``bytes`` are single-byte text); a (descriptor,
    bytes) pair is taken as it is, so a descriptor can claim more (or less)
    than the bytes that follow."""
    return text if isinstance(text, tuple) else described(text)
