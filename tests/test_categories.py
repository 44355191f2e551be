"""The Category column: the base category of an operation, refined from the
event's details and extra details."""
import struct

import pytest

from varnell.testing import Capture, Event, fs_details


def _io_with(p, at, data):
    """A details IO area with ``data`` at byte ``at`` of the area."""
    io = bytearray(5 * p + 20)
    io[at:at + len(data)] = data
    return bytes(io)


def _create(p, disposition):
    # The disposition is the top byte of the create-options word: details
    # offset 27 (64-bit) or 23 (32-bit), that is IO-area offset 23 or 19.
    return fs_details("C:\\f", pointer_size=p, io=_io_with(p, 23 if p == 8 else 19, bytes([disposition])))


def _fsctl(p, code):
    at = (32 if p == 8 else 24) - 4
    return fs_details("C:\\v", pointer_size=p, io=_io_with(p, at, struct.pack("<I", code)))


CASES = [
    # (id, pointer size, class, operation, details, extra, category)
    ("reg create new key", 8, 2, 1, b"\0" * 8, struct.pack("<II", 0, 1), "Write"),
    ("reg open new key", 8, 2, 0, b"\0" * 8, struct.pack("<II", 0, 1), "Write"),
    ("reg create no extra", 8, 2, 1, b"\0" * 8, None, "Read"),
    ("reg create short extra", 8, 2, 1, b"\0" * 8, struct.pack("<II", 0, 1)[:7], "Read"),
    ("reg open existing", 8, 2, 0, b"\0" * 8, struct.pack("<II", 0, 2), "Read"),
    ("reg set value", 8, 2, 4, b"\0" * 8, None, "Write"),
    ("reg close", 8, 2, 2, b"\0" * 8, struct.pack("<II", 0, 1), ""),
    ("create opened", 8, 3, 20, _create(8, 5), struct.pack("<I", 1), ""),
    ("create created", 8, 3, 20, _create(8, 1), struct.pack("<I", 2), "Write"),
    ("create overwritten", 8, 3, 20, _create(8, 1), struct.pack("<I", 3), "Write"),
    ("create disposition open", 8, 3, 20, _create(8, 1), None, ""),
    ("create disposition overwrite-if", 8, 3, 20, _create(8, 5), None, "Write"),
    ("create disposition 32", 4, 3, 20, _create(4, 2), None, "Write"),
    ("create disposition 32 open", 4, 3, 20, _create(4, 1), None, ""),
    ("delete flag clear", 8, 3, 26, fs_details("C:\\f", sub_op=13, after=b"\0"), None, "Write Metadata"),
    ("delete flag set", 8, 3, 26, fs_details("C:\\f", sub_op=13, after=b"\1"), None, "Write"),
    ("delete flag missing", 8, 3, 26, fs_details("C:\\f", sub_op=13), None, "Write Metadata"),
    ("delete ex set", 4, 3, 26, fs_details("C:\\f", sub_op=64, pointer_size=4, after=b"\x03\0\0\0"),
     None, "Write"),
    ("delete ex short", 8, 3, 26, fs_details("C:\\f", sub_op=64, after=b"\x01\0\0"), None, "Write Metadata"),
    ("rename", 8, 3, 26, fs_details("C:\\f", sub_op=10), None, "Write"),
    ("link", 8, 3, 26, fs_details("C:\\f", sub_op=11), None, "Write"),
    ("basic info", 8, 3, 26, fs_details("C:\\f", sub_op=4), None, "Write Metadata"),
    ("set info unknown sub", 8, 3, 26, fs_details("C:\\f", sub_op=200), None, "Write Metadata"),
    ("query directory", 8, 3, 32, fs_details("C:\\", sub_op=1), None, "Read Metadata"),
    ("notify directory", 8, 3, 32, fs_details("C:\\", sub_op=2), None, "Read Metadata"),
    ("directory sub 3", 8, 3, 32, fs_details("C:\\", sub_op=3), None, ""),
    ("fsctl write metadata", 8, 3, 33, _fsctl(8, 0x0009C040), None, "Write Metadata"),
    ("fsctl read 32", 4, 3, 33, _fsctl(4, 0x000900A8), None, "Read"),
    ("fsctl other", 8, 3, 33, _fsctl(8, 0x00090000), None, ""),
    ("fsctl short", 8, 3, 33, _fsctl(8, 0x0009C040)[:39], None, ""),
    ("read file", 8, 3, 23, fs_details("C:\\f"), None, "Read"),
    ("process event", 8, 1, 1, b"\0" * 60, None, ""),
]


@pytest.mark.parametrize("p, event_class, operation, details, extra, category",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_categories(open_capture, p, event_class, operation, details, extra, category):
    reader = open_capture(Capture(is_64bit=p == 8, events=[Event(
        event_class=event_class, operation=operation, details=details, extra=extra, stacktrace=[7])]))
    assert reader.read_events_batch([0], ["category"], 0)[0]["category"] == category


def test_without_usable_details(open_capture):
    created = struct.pack("<I", 2)
    reader = open_capture(Capture(events=[
        Event(event_class=3, operation=23, details=b""),                                  # base only
        Event(event_class=3, operation=20, details=_create(8, 1), extra=created, extra_length=0),
        Event(event_class=3, operation=20, details=_create(8, 1), extra=created, extra_length=5000),
        Event(event_class=3, operation=20, details=_create(8, 1), extra=created, details_size=10**6),
        Event(event_class=3, operation=20, details=_create(8, 1), extra=created, extra_offset=2**32 - 1),
    ]))
    assert [r["category"] for r in reader.read_events_batch(list(range(5)), ["category"], 0)] == \
        ["Read", "", "", "", ""]
