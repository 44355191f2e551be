"""Recovery: captures whose tables are missing or cut off are read by walking
their event records, and then answer every question as a sound capture does."""
import pytest

import varnell
from varnell import CaptureError, VarnellReaderCore
from varnell.core.native import CaptureFailure
from varnell.testing import Capture, Event

from test_damaged import (GARBAGE, N, NO_TABLES, T0, base_capture, base_events, laid_out,
                          not_closed, records_with_garbage)


@pytest.fixture
def pair(tmp_path):
    """The sound capture and the same events in a capture that was not closed."""
    sound = varnell.open(base_capture().write(tmp_path / "sound.pml"))
    recovered = varnell.open(not_closed().write(tmp_path / "nc.pml"), recover=True)
    yield sound, recovered
    sound.close()
    recovered.close()


@pytest.mark.parametrize("where", [
    None, "event_class == Registry", 'path ~ "f(4|8)\\.txt$"', "tid >= 103 and tid <= 109",
    'timestamp >= "2024-03-05T14:00:00.0015"', 'detail ~ "Desired Access"',
    'operation == "TCP Send" or category == Read',
])
def test_recovered_capture_answers_as_the_sound_one(pair, where):
    sound, recovered = pair
    assert recovered.find(where) == sound.find(where)
    fields = ["timestamp", "operation", "path", "result", "detail", "stacktrace", "category"]
    assert list(recovered.events(where, fields)) == list(sound.events(where, fields))
    assert recovered.read([0, N - 1], fields) == sound.read([0, N - 1], fields)


def test_recover_on_a_sound_capture_changes_nothing(pair, tmp_path):
    sound, _ = pair
    with varnell.open(sound.path, recover=True) as again:
        report = again.check()
        assert report.healthy and not report.recovered
        assert list(again.events(fields="all")) == list(sound.events(fields="all"))


def test_walk_starts_at_the_events_offset_or_after_the_header(tmp_path):
    # A header whose events offset is set starts the walk there: what lies
    # before it is not taken for events.
    events = base_events()
    blob, offsets = records_with_garbage(events, b"", 0)
    decoy = Capture()._event_record(Event(event_class=3, operation=20, timestamp=T0 - 10))
    cap = base_capture(records=(decoy + blob, [len(decoy) + o for o in offsets]),
                       header=dict(NO_TABLES))
    lay = laid_out(cap)
    cap.truncate = lay.events_offsets_array_offset
    cap.header["events_offset"] = lay.event_offsets[0]
    with varnell.open(cap.write(tmp_path / "from-offset.pml"), recover=True) as rec:
        assert rec.find() == list(range(N))
        assert rec.read([0], "tid")[0]["tid"] == 100
    cap.header["events_offset"] = 0
    with varnell.open(cap.write(tmp_path / "from-header.pml"), recover=True) as rec:
        assert len(rec) == N + 1 and rec.read([1], "tid")[0]["tid"] == 100


@pytest.mark.parametrize("garbage", [
    GARBAGE,
    # A record cut short, whose claimed size runs into the next record: a
    # record that the walk confirms starts inside it, so it is no record.
    Capture()._event_record(Event(event_class=2, operation=1, timestamp=T0 + 5 * 5000,
                                  details=b"\x01" * 40))[:60],
    bytes(4096),
])
def test_walk_resynchronises_on_garbage(tmp_path, garbage):
    records = records_with_garbage(base_events(), garbage, 6)
    with varnell.open(not_closed(records).write(tmp_path / "g.pml"), recover=True) as rec:
        assert [r["tid"] for r in rec.events(fields="tid")] == [100 + i for i in range(N)]


def test_implausible_records_are_not_recovered(tmp_path):
    events = base_events()
    events[4].timestamp = 0                    # no time an event could have
    events[6].timestamp = T0 + 3 * 366 * 86400 * 10**7  # years after its neighbours
    events[8].details_size = 0x7FFFFFFF        # sizes outside the file
    with varnell.open(not_closed(events=events).write(tmp_path / "i.pml"), recover=True) as rec:
        assert [r["tid"] - 100 for r in rec.events(fields="tid")] == \
            [i for i in range(N) if i not in (4, 6, 8)]


@pytest.mark.parametrize("header, message", [
    ({"icon_table_offset": 0}, "PML was not closed cleanly during capture and is corrupt."),
    ({"hosts_and_ports_tables_offset": 0}, "PML is corrupt and cannot be opened."),
    ({"header_size": 935}, "PML is corrupt and cannot be opened."),
    ({"events_offsets_array_offset": 1 << 40}, "Event offsets array extends beyond file."),
])
def test_refusals_that_recover_opens(tmp_path, header, message):
    path = base_capture(header=header).write(tmp_path / "r.pml")
    with pytest.raises(RuntimeError, match=f"^{message}$"):  # the native message stays as it is
        VarnellReaderCore(str(path))
    with pytest.raises(CaptureError) as refused:
        varnell.open(path)
    assert str(refused.value) == f"{path}: {message} (open it with recover=True to read the events it holds)"
    with varnell.open(path, recover=True) as rec:
        assert [r["tid"] for r in rec.events(fields="tid")] == [100 + i for i in range(N)]
        assert not rec.check().healthy


@pytest.mark.parametrize("data", [b"PML_" + bytes(100), b"PML_\x08" + bytes(2000), b"XML_" + bytes(2000)])
def test_recover_does_not_open_what_is_no_capture(tmp_path, data):
    path = tmp_path / "x.pml"
    path.write_bytes(data)
    with pytest.raises(CaptureError) as refused:
        varnell.open(path, recover=True)
    assert not refused.value.recoverable
    with pytest.raises(CaptureFailure) as failed:
        VarnellReaderCore(str(path), recover=True)
    assert failed.value.kind == "unreadable"
