"""Write the fuzzer's seed corpus with our capture writer.

    python fuzz/make_corpus.py [OUT_DIR]      (default: fuzz/corpus)

Small captures, each with a few events of one family, so that every event
class and detail handler has a seed the fuzzer can mutate cheaply, plus a few
captures built to stress the tables (modules, strings, hosts and ports).
"""
import struct
import sys
from pathlib import Path

from varnell.testing import (
    NET_ACCEPT, NET_CONNECT, NET_SEND, REG_BINARY, REG_CLOSE_KEY, REG_CREATE_KEY, REG_DWORD,
    REG_ENUM_KEY, REG_ENUM_VALUE, REG_EXPAND_SZ, REG_LOAD_KEY, REG_MULTI_SZ, REG_OPEN_KEY,
    REG_QUERY_KEY, REG_QUERY_VALUE, REG_QWORD, REG_RENAME_KEY, REG_SET_INFO_KEY, REG_SET_VALUE,
    REG_SZ, Capture, Event, Module, Process, dir_listing, filetime, fs_block, fs_create_after,
    fs_details, fs_io, fs_rename_after, fs_search_pattern, ipv4_key, ipv6_key, key_basic_info,
    key_cached_info, key_full_info, key_name_info, key_node_info, load_image_details,
    network_details, process_create_details, process_exit_details, process_start_details,
    profiling_details, reg_details, reg_multi_sz, reg_sz, sid_bytes, thread_exit_details,
    value_full_info, value_partial_info,
)

T0 = filetime(2024, 1, 15, 10, 30, 45)
PROCESS, REGISTRY, FILE_SYSTEM, PROFILING, NETWORK = 1, 2, 3, 4, 5
FILE = "C:\\Users\\ana\\notes.txt"
KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"


def processes(pointer_size=8):
    return [
        Process(1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM", integrity="System",
                authentication_id=0x3E7, start_time=T0),
        Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe",
                image_path="C:\\Windows\\System32\\svchost.exe", command_line="  svchost.exe -k netsvcs \r\n",
                company="Microsoft Corporation", version="10.0", description="Host", session=0,
                virtualized=1, is_64_bit=pointer_size == 8,
                modules=[Module(0x7FFC_5D6B_0000 if pointer_size == 8 else 0x7D6B_0000, 0x1F8000, "C:\\Windows\\System32\\ntdll.dll", "10.0",
                                "Microsoft Corporation", "NT Layer DLL", 0x5E8D_1234)]),
    ]


def capture(events, pointer_size=8, **kw):
    for i, ev in enumerate(events):
        ev.timestamp = ev.timestamp or T0 + i * 10_000_000
        ev.process_index = ev.process_index or 2
        ev.tid = ev.tid or 1000 + i
    return Capture(is_64bit=pointer_size == 8, processes=processes(pointer_size), events=events,
                   hostnames={ipv4_key("93.184.216.34"): "example.com", ipv6_key("::1"): "localhost"},
                   ports={(443, True): "https", (53, False): "domain"}, **kw)


def fs(op, path=FILE, p=8, extra=None, **kw):
    stack = [0x7FFC_5D6B_1000, 0x7FFC_5D6B_2000] if p == 8 else [0x7D6B_1000]
    return Event(event_class=FILE_SYSTEM, operation=op, details=fs_details(path, pointer_size=p, **kw),
                 extra=extra, stacktrace=stack)


def file_system(p):
    io = lambda kind, **v: fs_io(kind, pointer_size=p, **v)  # noqa: E731
    return [
        fs(20, p=p, io=io("create", disposition=3, options=0x60, attributes=0x80, share=3),
           after=fs_create_after(0x12019F, sid_bytes("S-1-5-21-1-2-3-1001")), extra=struct.pack("<I", 2)),
        fs(20, p=p, io=io("create", disposition=1), after=fs_create_after(0x120089)),
        fs(23, p=p, io=io("read_write", request=0x60000, length=4096, offset=8192), extra=struct.pack("<I", 4096)),
        fs(24, p=p, io=io("read_write", length=512)),
        fs(19, p=p, io=io("mapping", sync_type=1, protection=0x10)),
        fs(6, p=p, extra=fs_block("network_open", creation=T0, end_of_file=10)),
        fs(7, p=p, io=io("check", offset=0, length=4096, operation=1)),
        fs(2, p=p, io=io("mdl", mdl=0x1234)),
        fs(4, p=p, io=io("mdl", mdl=0x5678)),
        fs(37, p=p, sub_op=1, io=io("lock", offset=4096, fail_immediately=1, exclusive=1)),
        fs(33, p=p, io=io("control", write_length=8, read_length=16, code=0x000900A8)),
        fs(34, p=p, io=io("control", code=0x0009C040)),
        fs(17, p=p),
        fs(5, p=p, io=io("read_write", length=64)),
        fs(3, p=p, io=io("read_write", length=64)),
        fs(40, p=p, io=io("security", flags=7)),
        fs(41, p=p, io=io("security", flags=4)),
        fs(32, "C:\\Users\\ana", p=p, sub_op=1, io=io("directory", info_class=37),
           after=fs_search_pattern("*.txt"), extra=dir_listing(37, [".", "..", "notes.txt"])),
        fs(32, "C:\\Users", p=p, sub_op=1, io=io("directory", info_class=3),
           extra=dir_listing(3, ["a", "b"])),
        fs(32, "C:\\Users", p=p, sub_op=1, io=io("directory", info_class=12), extra=dir_listing(12, ["x"])),
        fs(32, "C:\\Users", p=p, sub_op=2, io=io("notify", filter=0x17)),
        fs(25, p=p, sub_op=4, extra=fs_block("basic", creation=T0, last_write=T0, attributes=0x20)),
        fs(25, p=p, sub_op=5, extra=fs_block("standard", allocation=8192, end_of_file=100, links=1)),
        fs(25, p=p, sub_op=6, extra=struct.pack("<Q", 0x1234)),
        fs(25, p=p, sub_op=9, extra=struct.pack("<I", 8) + "\\x\\y".encode("utf-16-le")),
        fs(25, p=p, sub_op=18, extra=fs_block("all", creation=T0, allocation=4096, end_of_file=10)),
        fs(25, p=p, sub_op=34, extra=fs_block("network_open", creation=T0, end_of_file=10)),
        fs(25, p=p, sub_op=35, extra=struct.pack("<II", 0x20, 0)),
        fs(26, p=p, sub_op=4, after=fs_block("basic", creation=T0, attributes=0x80)),
        fs(26, p=p, sub_op=19, after=struct.pack("<Q", 4096)),
        fs(26, p=p, sub_op=20, after=struct.pack("<Q", 100)),
        fs(26, p=p, sub_op=10, after=fs_rename_after("C:\\new.txt", replace=True, pointer_size=p)),
        fs(26, p=p, sub_op=11, after=fs_rename_after("C:\\link.txt", pointer_size=p)),
        fs(26, p=p, sub_op=65, after=fs_rename_after("C:\\ex.txt", pointer_size=p)),
        fs(26, p=p, sub_op=13, after=b"\x01"),
        fs(26, p=p, sub_op=64, after=struct.pack("<I", 3)),
        fs(30, "C:", p=p, sub_op=1, extra=fs_block("volume", creation=T0, serial=0xABCD, label="Disk")),
        fs(30, "C:", p=p, sub_op=3, extra=fs_block("size", total=100, available=50, sectors_per_unit=8,
                                                   bytes_per_sector=512)),
        fs(30, "C:", p=p, sub_op=4, extra=fs_block("device", device_type=7, characteristics=0x20)),
        fs(30, "C:", p=p, sub_op=5, extra=fs_block("fs_attribute", attributes=0x3, max_component_length=255,
                                                   name="NTFS")),
        fs(30, "C:", p=p, sub_op=7, extra=fs_block("full_size", total=100, caller_available=50,
                                                   actual_available=50, sectors_per_unit=8,
                                                   bytes_per_sector=512)),
        fs(47, p=p, sub_op=0),
        fs(47, p=p, sub_op=2),
        fs(20, b"C:\\ascii.txt", p=p, ascii=True),
    ]


def reg(op, key=KEY, extra=None, result=0, **kw):
    return Event(event_class=REGISTRY, operation=op, details=reg_details(op, key, **kw), extra=extra, result=result)


def registry():
    return [
        reg(REG_OPEN_KEY, access=0x2000000, extra=struct.pack("<II", 0x20019, 2)),
        reg(REG_CREATE_KEY, access=0x20019, extra=struct.pack("<II", 0x20019, 1)),
        reg(REG_CLOSE_KEY),
        reg(REG_QUERY_KEY, length=44, info_class=2, extra=key_full_info(3, 4)),
        reg(REG_QUERY_KEY, length=36, info_class=4, extra=key_cached_info(1, 2)),
        reg(REG_QUERY_KEY, length=16, info_class=3, extra=key_name_info("Run")),
        reg(REG_QUERY_KEY, length=8, info_class=5, extra=struct.pack("<I", 1)),
        reg(REG_ENUM_KEY, length=64, index=1, info_class=0, extra=key_basic_info("Sub")),
        reg(REG_ENUM_KEY, length=64, index=2, info_class=1, extra=key_node_info("Node")),
        reg(REG_QUERY_VALUE, KEY + "\\App", length=144, info_class=2,
            extra=value_partial_info(REG_SZ, reg_sz("C:\\app.exe"))),
        reg(REG_QUERY_VALUE, KEY + "\\N", length=144, info_class=2,
            extra=value_partial_info(REG_MULTI_SZ, reg_multi_sz("a", "", "b"))),
        reg(REG_QUERY_VALUE, KEY + "\\B", length=144, info_class=2,
            extra=value_partial_info(REG_BINARY, bytes(range(40)))),
        reg(REG_ENUM_VALUE, "HKU\\.DEFAULT\\Env", length=200, index=0, info_class=1,
            extra=value_full_info(REG_EXPAND_SZ, reg_sz("%SystemRoot%"), "Path")),
        reg(REG_ENUM_VALUE, length=200, index=1, info_class=1,
            extra=value_full_info(REG_QWORD, struct.pack("<Q", 7), "Q")),
        reg(REG_ENUM_VALUE, length=200, index=2, info_class=0, extra=struct.pack("<III", 0, REG_DWORD, 2)),
        reg(REG_SET_VALUE, KEY + "\\Enabled", value_type=REG_DWORD, after=struct.pack("<I", 1)),
        reg(REG_SET_VALUE, KEY + "\\S", value_type=REG_SZ, after=reg_sz("text")),
        reg(REG_SET_VALUE, KEY + "\\M", value_type=REG_MULTI_SZ, extra=reg_multi_sz("x", "y")),
        reg(REG_SET_INFO_KEY, info_class=0, after=struct.pack("<Q", T0)),
        reg(REG_SET_INFO_KEY, info_class=1, after=struct.pack("<I", 1)),
        reg(REG_LOAD_KEY, "HKLM\\Hive", second="C:\\hive.dat"),
        reg(REG_RENAME_KEY, KEY, second="RunNew"),
        reg(REG_OPEN_KEY, b"HKLM\\ascii", result=0xC0000034),
    ]


def process_class(p):
    return [
        Event(event_class=PROCESS, operation=0, details=process_create_details(
            4, "C:\\Windows\\System32\\smss.exe", "smss.exe", item_a=b"\x01" * 12, item_b=sid_bytes("S-1-5-18"))),
        Event(event_class=PROCESS, operation=1, details=process_create_details(
            900, "C:\\Windows\\System32\\conhost.exe", "conhost.exe 0xffffffff")),
        Event(event_class=PROCESS, operation=2, details=process_exit_details(0, 156250, 93750, 1 << 20,
                                                                            2 << 20, 3 << 20, 4 << 20)),
        Event(event_class=PROCESS, operation=3, details=struct.pack("<I", 1004)),
        Event(event_class=PROCESS, operation=4, details=thread_exit_details(1000, 2000)),
        Event(event_class=PROCESS, operation=5, details=load_image_details(
            0x7FFC_0000_0000 if p == 8 else 0x7000_0000, 0x9000, "C:\\Windows\\System32\\user32.dll", pointer_size=p)),
        Event(event_class=PROCESS, operation=6),
        Event(event_class=PROCESS, operation=7, details=process_start_details(
            716, "notepad.exe x.txt", "C:\\Users\\ana", ["PATH=C:\\Windows", "TEMP=C:\\Temp"])),
        Event(event_class=PROCESS, operation=8, details=process_exit_details(0, 1, 2, 3, 4, 5, 6)),
        Event(event_class=PROCESS, operation=9),
    ]


def network_and_profiling():
    return [
        Event(event_class=NETWORK, operation=NET_SEND, details=network_details(
            "192.168.1.20", 49712, "93.184.216.34", 443, length=1460, pairs=[("seqnum", "1"), ("x", "y")])),
        Event(event_class=NETWORK, operation=NET_CONNECT, details=network_details(
            "::1", 5000, "::1", 53, tcp=False, pairs=[("mss", "1460"), ("connid", "0")])),
        Event(event_class=NETWORK, operation=NET_ACCEPT, details=network_details(
            "10.0.0.1", 1, "10.0.0.2", 2, pairs=[("rcvwin", "99999999999999999999999")])),
        Event(event_class=PROFILING, operation=0, details=profiling_details(156250, 93750, 24 << 20, 8 << 20)),
        Event(event_class=PROFILING, operation=1),
    ]


NO_TABLES = {name: 0 for name in ("number_of_events", "events_offsets_array_offset", "process_table_offset",
                                  "strings_table_offset", "icon_table_offset", "hosts_and_ports_tables_offset")}


def damaged():
    """Captures for the recovery and damage paths: not closed cleanly (the tables
    never written), cut short among the events, garbage between records, and
    offsets entries that point past the end or into another record."""
    events = file_system(8)[:3] + registry()[:3] + process_class(8)[:3]
    cap = capture(events, header=dict(NO_TABLES))
    cap.truncate = cap.build() and cap.layout.events_offsets_array_offset
    yield "not-closed", cap
    cut = capture(file_system(8)[:3] + registry()[:3])
    cut.truncate = cut.build() and cut.layout.event_offsets[4] + 20
    yield "cut", cut
    maker = capture([])
    blob, offsets = bytearray(), []
    for i, ev in enumerate(capture(registry()[:4] + network_and_profiling()[:2]).events):
        if i == 3:
            blob += b"\xff" * 21 + bytes(range(64))
        offsets.append(len(blob))
        blob += maker._event_record(ev)
    garbage = capture([], records=(bytes(blob), offsets), header=dict(NO_TABLES))
    garbage.truncate = garbage.build() and garbage.layout.events_offsets_array_offset
    yield "garbage", garbage
    bad = capture(process_class(8)[:4])
    bad.build()
    entries = list(bad.layout.event_offsets)
    entries[1], entries[2] = bad.layout.size + 64, entries[0] + 2
    bad.offset_entries = entries
    yield "bad-offsets", bad


def seeds():
    yield "fs64", capture(file_system(8))
    yield "fs32", capture(file_system(4), pointer_size=4)
    yield "registry", capture(registry())
    yield "process64", capture(process_class(8))
    yield "process32", capture(process_class(4), pointer_size=4)
    yield "network", capture(network_and_profiling())
    yield "mixed", capture(file_system(8)[:4] + registry()[:4] + process_class(8)[:4] + network_and_profiling())
    yield "empty", Capture()
    yield "modules", Capture(processes=[
        Process(i, pid=i * 4, process_name=f"p{i}.exe",
                modules=[Module(0x1000 * j, 0x100, f"m{j}.dll") for j in range(3)]) for i in range(1, 6)])
    yield from damaged()


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("corpus")
    out.mkdir(parents=True, exist_ok=True)
    for name, cap in seeds():
        cap.write(out / f"{name}.pml")
    print(f"wrote {len(list(seeds()))} seeds to {out}")


if __name__ == "__main__":
    main()
