"""Opening a capture: the header, the event offsets array and every refusal."""
import os
import threading

import pytest

from varnell import VarnellReaderCore
from varnell.testing import Capture, Event, Process


def _fd_count():
    return len(os.listdir("/proc/self/fd"))


def test_opens_a_minimal_capture(open_capture):
    reader = open_capture(Capture(events=[Event(), Event()]))
    assert reader.event_count == 2
    assert isinstance(reader.event_count, int)
    with pytest.raises(TypeError):
        reader.event_count()


@pytest.mark.parametrize("overrides, message", [
    ({"signature": b"PMLX"}, "Not a PML capture file (signature missing)."),
    ({"version": 8}, "PML version 8 is not supported (only v9)."),
    ({"version": 0xFFFFFFFF}, "PML version 4294967295 is not supported (only v9)."),
    ({"events_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
    ({"events_offsets_array_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
    ({"process_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
    ({"strings_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
    ({"icon_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
    # The clean-close test comes before the header-size test.
    ({"icon_table_offset": 0, "header_size": 935}, "PML was not closed cleanly during capture and is corrupt."),
    ({"header_size": 935}, "PML is corrupt and cannot be opened."),
    ({"hosts_and_ports_tables_offset": 0}, "PML is corrupt and cannot be opened."),
    ({"number_of_events": 1000}, "Event offsets array extends beyond file."),
    # Offsets near 2^63 and 2^64 must fail their bounds check, never wrap.
    ({"events_offsets_array_offset": 2**63 - 2}, "Event offsets array extends beyond file."),
    ({"events_offsets_array_offset": 2**64 - 3}, "Event offsets array extends beyond file."),
    ({"number_of_events": 2**32 - 1}, "Event offsets array extends beyond file."),
    ({"icon_table_offset": 2**64 - 1}, "Invalid strings table region."),
    ({"strings_table_offset": 2**63 + 8}, "Invalid strings table region."),
    ({"process_table_offset": 2**63}, "Invalid process table region."),
    ({"process_table_offset": 2**64 - 4}, "Invalid process table region."),
])
def test_refusals(tmp_path, overrides, message):
    path = Capture(events=[Event()], header=overrides).write(tmp_path / "bad.pml")
    with pytest.raises(RuntimeError) as info:
        VarnellReaderCore(str(path))
    assert str(info.value) == message


def test_refusals_by_size(tmp_path):
    empty = tmp_path / "empty.pml"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError, match="^File is empty: " + str(empty) + "$"):
        VarnellReaderCore(str(empty))

    data = Capture().build()
    short = tmp_path / "short.pml"
    short.write_bytes(data[:935])
    with pytest.raises(RuntimeError, match=r"^File too small to contain a valid PML header\.$"):
        VarnellReaderCore(str(short))
    # At 936 bytes the size test passes and the signature is examined.
    exact = tmp_path / "exact.pml"
    exact.write_bytes(b"PMLX" + data[4:936])
    with pytest.raises(RuntimeError, match="signature missing"):
        VarnellReaderCore(str(exact))

    missing = tmp_path / "missing.pml"
    with pytest.raises(RuntimeError, match="^Cannot open file: " + str(missing) + "$"):
        VarnellReaderCore(str(missing))


@pytest.mark.parametrize("region, message", [
    ("strings_table", "Invalid strings table region."),
    ("process_table", "Invalid process table region."),
])
def test_table_regions_of_four_bytes_are_refused(tmp_path, region, message):
    path = Capture(**{region: b"\0\0\0\0"}).write(tmp_path / "bad.pml")
    with pytest.raises(RuntimeError, match="^" + message.replace(".", r"\.") + "$"):
        VarnellReaderCore(str(path))


def test_process_count_limit(tmp_path, open_capture):
    path = Capture(processes=[Process(1)], process_count=1000001).write(tmp_path / "bad.pml")
    with pytest.raises(RuntimeError, match="^Corrupt PML: process count too large$"):
        VarnellReaderCore(str(path))
    # A million is allowed; entries that do not fit in the short region all
    # read offset 0, whose record takes its process index from the count.
    reader = open_capture(Capture(processes=[Process(1)], process_count=1000000))
    assert [p["process_index"] for p in reader.processes(0)] == [1000000]


def test_failed_opens_leak_no_descriptor(tmp_path):
    path = Capture(header={"version": 8}).write(tmp_path / "bad.pml")
    before = _fd_count()
    for _ in range(50):
        with pytest.raises(RuntimeError):
            VarnellReaderCore(str(path))
    assert _fd_count() == before


def test_path_forms(tmp_path):
    path = Capture(events=[Event()]).write(tmp_path / "c.pml")
    assert VarnellReaderCore(os.fsencode(path)).event_count == 1
    with pytest.raises(TypeError):
        VarnellReaderCore(123)
    # Python's own open() refuses such a path; silently opening "c.pml" would be wrong.
    with pytest.raises(ValueError, match="embedded null byte"):
        VarnellReaderCore(str(path) + "\0.evil")


def test_closed_state(open_capture):
    reader = open_capture(Capture(processes=[Process(3)], events=[Event()]))
    assert reader.close() is None
    assert reader.event_count == 0
    assert reader.system_details() == {}
    assert reader.processes(0) == []
    with pytest.raises(IndexError, match="^process_index 3 not found$"):
        reader.process_modules(3)
    assert reader.close() is None


def test_close_while_another_thread_lists(tmp_path):
    # close() lets go of the interpreter lock while it waits for scans; a
    # listing that started on another thread in that moment must not find
    # its process table freed under it.
    path = Capture(processes=[Process(i, process_name=f"p{i}.exe") for i in range(200_000)]).write(
        tmp_path / "many.pml")
    for _ in range(5):
        reader = VarnellReaderCore(str(path))
        started = threading.Event()
        seen = []

        def listing():
            started.set()
            while not seen or seen[-1]:
                seen.append(len(reader.processes(0)))

        lister = threading.Thread(target=listing)
        lister.start()
        started.wait()
        reader.close()
        lister.join()
        assert set(seen) <= {200_000, 0}
        assert reader.processes(0) == []


SYSTEM_CASES = [
    # (major, minor, build, after, service pack, ram, operating system, memory)
    (10, 0, 19045, 3086, "", 0, "Windows 10 (build 19045.3086)", "0 GB"),
    (10, 0, 22621, 3086, "", 536870912, "Windows 11 (build 22621.3086)", "0.5 GB"),
    (6, 1, 7601, 0, "Service Pack 1", 17179869184, "Windows 7, Service Pack 1 (build 7601.0)", "16 GB"),
    (6, 0, 6000, 0, "", 8455716864, "Windows Vista (build 6000.0)", "7.9 GB"),
    (6, 3, 9600, 1, "", 137438953472, "Windows 8.1 (build 9600.1)", "1.3e+02 GB"),
    (5, 1, 2600, 0, "", 2**64 - 1, "Windows 5.1 (build 2600.0)", "1.7e+10 GB"),
    (10, 1, 1, 2, "", 1 << 30, "Windows 10.1 (build 1.2)", "1 GB"),
]


@pytest.mark.parametrize("major, minor, build, after, sp, ram, os_text, memory", SYSTEM_CASES)
def test_system_details(open_capture, major, minor, build, after, sp, ram, os_text, memory):
    reader = open_capture(Capture(
        windows_major_number=major, windows_minor_number=minor, windows_build_number=build,
        windows_build_number_after_decimal=after, service_pack_name=sp, ram_memory_size=ram,
        is_64bit=False, computer_name="HOST-1", system_root="C:\\WINDOWS",
        number_of_logical_processors=12))
    assert reader.system_details() == {
        "Computer Name": "HOST-1",
        "Operating System": os_text,
        "System Root": "C:\\WINDOWS",
        "Logical Processors": "12",
        "Memory (RAM)": memory,
        "System Type": "32-bit",
    }


def test_header_texts(open_capture):
    reader = open_capture(Capture(
        computer_name="ABCDEFGHIJKLMNOP",  # 16 units with no terminator
        service_pack_name="S" * 30,         # only 25 units are read
        system_root="C:\\Windows\ud83d\ude00",
        header={"is_64bit": 7}))
    details = reader.system_details()
    assert details["Computer Name"] == "ABCDEFGHIJKLMNOP"
    assert details["Operating System"] == "Windows 10, " + "S" * 25 + " (build 19045.3086)"
    assert details["System Root"] == "C:\\Windows\U0001F600"
    assert details["System Type"] == "64-bit"


def test_unpaired_surrogate_shows_as_escapes(open_capture):
    # D83D then "A": the lone high surrogate is encoded as ED A0 BD, which is
    # not UTF-8; each byte reaches Python as a \xNN escape.
    reader = open_capture(Capture(computer_name="X\ud83dA"))
    assert reader.system_details()["Computer Name"] == "X\\xed\\xa0\\xbdA"
    truncated = open_capture(Capture(computer_name="A\0B"), name="nul.pml")
    assert truncated.system_details()["Computer Name"] == "A"
