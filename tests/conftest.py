import os

import pytest

from varnell import VarnellReaderCore


def _typed(value):
    """A value with the types of everything in it, so equality is strict."""
    if isinstance(value, dict):
        return [(k, _typed(v)) for k, v in value.items()]
    return (type(value).__name__, value)


def assert_detail_roads_agree(path):
    """Details read as members give what json.loads makes of their text, for
    every readable event of the capture."""
    reader = VarnellReaderCore(str(path))
    try:
        for i in range(reader.event_count):
            try:
                native = reader.read_events_batch([i], ["detail"], 0)[0]["detail"]
            except RuntimeError:  # an event whose offset is invalid
                continue
            os.environ["VARNELL_DETAIL_PARSER"] = "json"
            try:
                loads = reader.read_events_batch([i], ["detail"], 0)[0]["detail"]
            finally:
                del os.environ["VARNELL_DETAIL_PARSER"]
            assert _typed(native) == _typed(loads), f"{path} event {i}"
    finally:
        reader.close()


@pytest.fixture
def open_capture(tmp_path):
    """Write a Capture into a temporary file and open it; closed at teardown,
    where the two roads of detail reading are compared on every event."""
    readers = []

    def _open(capture, name="capture.pml"):
        path = capture.write(tmp_path / name)
        reader = VarnellReaderCore(str(path))
        readers.append((reader, path))
        return reader

    yield _open
    for reader, path in readers:
        reader.close()
        assert_detail_roads_agree(path)
