"""Stack frames named after the modules of the event's process."""
import pytest

import varnell
from varnell.testing import Capture, Event, Module, Process

BASE = 0x7FF6_0000_0000


def _read_stack(open_capture, modules, frames, process_index=1, is_64bit=True):
    cap = Capture(is_64bit=is_64bit,
                  processes=[Process(1, pid=10, process_name="app.exe", modules=modules),
                             Process(2, pid=20, process_name="other.exe")],
                  events=[Event(process_index=process_index, event_class=3, stacktrace=frames)])
    return open_capture(cap).read_events_batch([0], ["stack", "stacktrace"], 0)[0]


APP = Module(BASE, 0x1000, "C:\\Program Files\\App\\app.exe")
KERNEL = Module(BASE + 0x10_0000, 0x2000, "C:\\Windows\\System32\\KERNEL32.DLL")


@pytest.mark.parametrize("modules, frame, name", [
    ([APP, KERNEL], BASE, "app.exe+0x0"),                       # first byte
    ([APP, KERNEL], BASE + 0xFFF, "app.exe+0xfff"),             # last byte
    ([APP, KERNEL], BASE + 0x1000, "0x7ff600001000"),           # one past: a gap
    ([KERNEL, APP], BASE + 0x10_1a2b, "KERNEL32.DLL+0x1a2b"),   # table order does not matter
    ([APP, KERNEL], BASE - 1, "0x7ff5ffffffff"),                # below every module
    ([], BASE, "0x7ff600000000"),                               # no modules
    # Overlaps: the module of highest base that holds the address wins...
    ([Module(BASE, 0x10000, "big.dll"), Module(BASE + 0x100, 0x100, "inner.dll")],
     BASE + 0x180, "inner.dll+0x80"),
    # ...and past its end the outer one holds again, offsets from its own base.
    ([Module(BASE, 0x10000, "big.dll"), Module(BASE + 0x100, 0x100, "inner.dll")],
     BASE + 0x200, "big.dll+0x200"),
    # Equal bases: the one listed first.
    ([Module(BASE, 0x100, "first.dll"), Module(BASE, 0x1000, "second.dll")], BASE + 0x10, "first.dll+0x10"),
    ([Module(BASE, 0x100, "first.dll"), Module(BASE, 0x1000, "second.dll")], BASE + 0x100, "second.dll+0x100"),
    # Nameless and empty modules own nothing; one reaching past 2^64 ends there.
    ([Module(BASE, 0x1000, ""), Module(BASE, 0, "zero.dll")], BASE, "0x7ff600000000"),
    ([Module(2**64 - 0x10, 0x100, "top.sys")], 2**64 - 2, "top.sys+0xe"),
])
def test_frame_names(open_capture, modules, frame, name):
    rec = _read_stack(open_capture, modules, [frame])
    assert rec["stack"] == [name]
    assert rec["stacktrace"] == [frame]


def test_frames_resolve_in_the_events_own_process(open_capture):
    # Process 2 has no modules: the same address stays an address there.
    assert _read_stack(open_capture, [APP], [BASE + 4, 0], process_index=2)["stack"] == \
        ["0x7ff600000004", "0x0"]
    assert _read_stack(open_capture, [APP], [], process_index=1)["stack"] == []


def test_stack_in_big_batches_exports_and_dicts(tmp_path):
    # Many events through the chunked (second-thread) path: shared texts stay right.
    mods = [Module(BASE + k * 0x10000, 0x10000, f"m{k}.dll") for k in range(50)]
    events = [Event(process_index=1, event_class=3, stacktrace=[BASE + (i % 50) * 0x10000 + i, 5])
              for i in range(20000)]
    path = Capture(processes=[Process(1, pid=10, process_name="app.exe", modules=mods)],
                   events=events).write(tmp_path / "big.pml")
    with varnell.open(path) as cap:
        rows = list(cap.events(fields="stack"))
        assert [r["stack"] for r in rows[:2]] == [["m0.dll+0x0", "0x5"], ["m1.dll+0x1", "0x5"]]
        assert rows[19999]["stack"][0] == f"m{19999 % 50}.dll+0x{19999:x}"
        cap.export(tmp_path / "s.csv", fields=["stack"], limit=1)
    assert (tmp_path / "s.csv").read_text().splitlines()[1:] == ['0,"m0.dll+0x0', '0x5"']
