"""A small capture whose summaries are counted by hand in the tests:
System starts app.exe, which starts tool.exe and idle.exe."""
import struct

from varnell.testing import (REG_OPEN_KEY, REG_QUERY_VALUE, REG_SET_VALUE,
                             REG_DWORD, Capture, Event, Module, Process, filetime, fs_details,
                             fs_io, network_details, process_create_details, reg_details)

T0 = filetime(2024, 3, 5, 14, 0, 0)
PROCESS, REGISTRY, FILE_SYSTEM, PROFILING, NETWORK = 1, 2, 3, 4, 5
CREATE_FILE, READ_FILE, WRITE_FILE = 20, 23, 24
SEND, RECEIVE = 2, 3
REG_DELETE_KEY, REG_DELETE_VALUE = 9, 10
A, B = "C:\\data\\a.txt", "C:\\data\\b.txt"
KEY_X, KEY_Y = "HKCU\\Software\\X", "HKCU\\Software\\Y"


def _io(op, path, length):
    return Event(event_class=FILE_SYSTEM, operation=op,
                 details=fs_details(path, io=fs_io("read_write", length=length)))


def _net(op, length, *, tcp=True, src=("10.0.0.1", 5000), dst=("10.0.0.2", 80)):
    return Event(event_class=NETWORK, operation=op,
                 details=network_details(src[0], src[1], dst[0], dst[1], tcp=tcp, length=length))


def _reg(op, path, **fields):
    return Event(event_class=REGISTRY, operation=op, details=reg_details(op, path, **fields))


def capture() -> Capture:
    app = [
        Event(event_class=FILE_SYSTEM, operation=CREATE_FILE, details=fs_details(A)),
        _io(READ_FILE, A, 100), _io(READ_FILE, A, 50), _io(WRITE_FILE, B, 30),
        _reg(REG_SET_VALUE, KEY_X + "\\Val", value_type=REG_DWORD, after=struct.pack("<I", 1)),
        _reg(REG_QUERY_VALUE, KEY_X + "\\Val"), _reg(REG_OPEN_KEY, KEY_X),
        _reg(REG_DELETE_VALUE, KEY_X + "\\Old"),
        _net(SEND, 200), _net(RECEIVE, 700), _net(RECEIVE, 300),
    ]
    tool = [
        _io(WRITE_FILE, B, 20),
        _net(SEND, 40, tcp=False, src=("10.0.0.1", 53), dst=("10.0.0.9", 53)),
        _reg(REG_DELETE_KEY, KEY_Y),
        Event(event_class=PROCESS, operation=1, details=process_create_details(300, "C:\\idle.exe")),
    ]
    system = [Event(event_class=PROFILING, operation=0)]
    events = []
    for process_index, evs in ((2, app), (3, tool), (1, system)):
        for ev in evs:
            ev.process_index = process_index
            events.append(ev)
    for i, ev in enumerate(events):
        ev.timestamp = T0 + i * 10_000_000  # one a second
        ev.stacktrace = [0x7FF6_0000_0010 + i]
    app_mod = [Module(0x7FF6_0000_0000, 0x1000, "C:\\app.exe")]
    processes = [
        Process(1, pid=4, process_name="System", integrity="System", user="NT AUTHORITY\\SYSTEM"),
        Process(2, pid=100, parent_pid=4, parent_process_index=1, process_name="app.exe",
                command_line="app.exe --serve", integrity="Medium", user="CORP\\ana", modules=app_mod),
        Process(3, pid=200, parent_pid=100, parent_process_index=2, process_name="tool.exe",
                command_line="tool.exe /q", integrity="High", user="CORP\\ana"),
        Process(4, pid=300, parent_pid=100, parent_process_index=2, process_name="idle.exe",
                command_line="idle.exe", integrity="Low", user="CORP\\ana"),
    ]
    return Capture(processes=processes, events=events)
