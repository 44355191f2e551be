"""Internal columns: the filter's forms of the path and the category, given
only when named."""
import struct

import pyarrow as pa

from varnell.core.native import ARROW_COLUMNS, INTERNAL_COLUMNS as _INTERNAL_COLUMNS
from varnell.testing import NET_CONNECT, NET_SEND, Capture, Event, Process, fs_details, ipv4_key, network_details

EC_REGISTRY, EC_FILE_SYSTEM, EC_NETWORK = 2, 3, 5
CREATE_FILE, READ_FILE = 20, 23


def _columns(reader, names, indices):
    _, arrays, damaged = reader.arrow_columns(indices, names, 0)
    assert not damaged
    return pa.Table.from_batches([pa.RecordBatch._import_from_c_capsule(s, a) for s, a in arrays])


def test_internal_columns_are_named_apart():
    assert set(_INTERNAL_COLUMNS) == {"numeric_path", "base_category"}
    assert not set(_INTERNAL_COLUMNS) & set(ARROW_COLUMNS)


def test_filter_forms_beside_the_displayed_ones(open_capture):
    created = struct.pack("<I", 2)  # the open result: created
    events = [
        Event(process_index=1, event_class=EC_NETWORK, operation=NET_SEND,
              details=network_details("10.0.0.5", 49712, "93.184.216.34", 443, length=5)),
        Event(process_index=1, event_class=EC_FILE_SYSTEM, operation=CREATE_FILE,
              details=fs_details("C:\\new.txt"), extra=created),
        Event(process_index=1, event_class=EC_FILE_SYSTEM, operation=READ_FILE, details=fs_details("C:\\a")),
        Event(process_index=1, event_class=EC_NETWORK, operation=NET_CONNECT,
              details=network_details("fe80::1", 5000, "10.0.0.9", 80, tcp=False)),
        Event(process_index=1, event_class=EC_REGISTRY, operation=1, details=b"\0" * 8,
              extra=struct.pack("<II", 0, 1)),  # a key created: a write, though opened
        Event(process_index=1, event_class=EC_FILE_SYSTEM, operation=CREATE_FILE,
              details=fs_details("C:\\again.txt"), extra=created),
    ]
    reader = open_capture(Capture(processes=[Process(1)], events=events,
                                  hostnames={ipv4_key("93.184.216.34"): "example.com"},
                                  ports={(443, True): "https", (80, False): "http"}))
    indices = list(range(len(events)))
    table = _columns(reader, ["event_index", "path", "numeric_path", "category", "base_category"], indices)
    assert table.schema.field("base_category").type == pa.dictionary(pa.int32(), pa.string())

    numeric = reader.numeric_network_paths(indices)
    network = [i for i, e in enumerate(events) if e.event_class == EC_NETWORK]
    assert table.column("numeric_path").to_pylist() == [numeric[i] if i in network else None for i in indices]
    assert "93.184.216.34:443" in numeric[0] and "example.com:https" in table.column("path")[0].as_py()

    # the display refines where the filter does not
    assert table.column("category").to_pylist() == ["", "Write", "Read", "", "Write", "Write"]
    assert table.column("base_category").to_pylist() == ["", "", "Read", "", "Read", ""]

    # alone, in another order, and over part of the events
    part = _columns(reader, ["base_category", "numeric_path"], [3, 1])
    assert part.to_pylist() == [{"base_category": "", "numeric_path": numeric[3]},
                                {"base_category": "", "numeric_path": None}]
