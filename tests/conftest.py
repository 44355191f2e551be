import pytest

from varnell import VarnellReaderCore


@pytest.fixture
def open_capture(tmp_path):
    """Write a Capture into a temporary file and open it; closed at teardown."""
    readers = []

    def _open(capture, name="capture.pml"):
        path = capture.write(tmp_path / name)
        reader = VarnellReaderCore(str(path))
        readers.append(reader)
        return reader

    yield _open
    for reader in readers:
        reader.close()
