"""Regenerate examples/demo.pml, the small demo capture, with our writer.

    python examples/make_demo.py [OUT]

A few processes with modules and some 600 events of every class, with the
detail records a real capture carries (creates, reads and writes, directory
listings, registry keys and values, process and thread life, images, network
traffic, profiling samples).
"""
import random
import struct
import sys
from pathlib import Path

from varnell.testing import (
    REG_CLOSE_KEY, REG_DWORD, REG_OPEN_KEY, REG_QUERY_VALUE, REG_SET_VALUE, REG_SZ, Capture, Event,
    Module, Process, dir_listing, filetime, fs_block, fs_create_after, fs_details, fs_io,
    fs_search_pattern, ipv4_key, load_image_details, network_details, process_create_details,
    process_exit_details, profiling_details, reg_details, reg_sz, thread_exit_details,
    value_partial_info,
)

SYSTEM32 = "C:\\Windows\\System32\\"
PROCESS, REGISTRY, FILE_SYSTEM, PROFILING, NETWORK = 1, 2, 3, 4, 5
SUCCESS, NAME_NOT_FOUND, ACCESS_DENIED, NO_MORE_FILES = 0, 0xC0000034, 0xC0000022, 0x80000006

FILES = [SYSTEM32 + "kernel32.dll", "C:\\Users\\ana\\notes.txt", "C:\\Windows\\win.ini",
         "C:\\ProgramData\\cache.bin", SYSTEM32 + "drivers\\etc\\hosts"]
KEYS = ["HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
        "HKCU\\Software\\Classes\\.txt", "HKLM\\System\\CurrentControlSet\\Services\\Tcpip"]


def processes(start):
    ntdll = Module(0x7FFC_5D6B_0000, 0x1F8000, SYSTEM32 + "ntdll.dll", "10.0.19041.3636",
                   "Microsoft Corporation", "NT Layer DLL")
    return [
        Process(1, pid=4, process_name="System", image_path="System", integrity="System",
                user="NT AUTHORITY\\SYSTEM", authentication_id=0x3E7, start_time=start),
        Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe",
                image_path=SYSTEM32 + "svchost.exe", command_line="svchost.exe -k netsvcs -p",
                integrity="System", user="NT AUTHORITY\\SYSTEM", company="Microsoft Corporation",
                version="10.0.19041.1", description="Host Process for Windows Services",
                authentication_id=0x3E7, start_time=start,
                modules=[Module(0x7FF7_1A20_0000, 0x14000, SYSTEM32 + "svchost.exe"), ntdll]),
        Process(3, pid=5128, parent_pid=3120, parent_process_index=2, process_name="notepad.exe",
                image_path=SYSTEM32 + "notepad.exe", command_line="notepad.exe C:\\Users\\ana\\notes.txt",
                integrity="Medium", user="DESKTOP\\ana", session=1, company="Microsoft Corporation",
                authentication_id=0x1_2345, start_time=start + 5_000_000,
                modules=[Module(0x7FF6_0000_0000, 0x38000, SYSTEM32 + "notepad.exe"), ntdll]),
        Process(4, pid=6240, parent_pid=5128, parent_process_index=3, process_name="curl.exe",
                image_path=SYSTEM32 + "curl.exe", command_line="curl https://example.com/",
                integrity="Medium", user="DESKTOP\\ana", session=1, start_time=start + 90_000_000,
                end_time=start + 95_000_000,
                modules=[Module(0x7FF6_1000_0000, 0x9000, SYSTEM32 + "curl.exe")]),
    ]


def file_event(rng, op):
    """(operation, details, extra, result) of a file-system event."""
    path = rng.choice(FILES)
    if op == "create":
        created = rng.random() < 0.2
        return (20, fs_details(path, io=fs_io("create", disposition=3 if created else 1, options=0x60,
                                              attributes=0x80, share=3),
                               after=fs_create_after(0x120089 if not created else 0x12019F)),
                struct.pack("<I", 2 if created else 1), SUCCESS if rng.random() < 0.8 else NAME_NOT_FOUND)
    if op in ("read", "write"):
        length = rng.choice([512, 4096, 65536])
        return (23 if op == "read" else 24,
                fs_details(path, io=fs_io("read_write", request=0x60000, length=length,
                                          offset=4096 * rng.randrange(64))),
                struct.pack("<I", length), SUCCESS)
    if op == "query":
        return (25, fs_details(path, sub_op=5), fs_block("standard", allocation=8192,
                                                         end_of_file=rng.randrange(8192), links=1), SUCCESS)
    if op == "directory":
        names = [".", "..", "desktop.ini", "notes.txt", "report.docx"]
        return (32, fs_details("C:\\Users\\ana", sub_op=1, io=fs_io("directory", info_class=37),
                               after=fs_search_pattern("*")), dir_listing(37, names), SUCCESS)
    return (38, fs_details(path), None, SUCCESS)


def registry_event(rng, op):
    key = rng.choice(KEYS)
    if op == "open":
        return REG_OPEN_KEY, reg_details(REG_OPEN_KEY, key, access=0x20019), None, SUCCESS
    if op == "query":
        extra = value_partial_info(REG_SZ, reg_sz("C:\\Program Files\\App\\app.exe"))
        return (REG_QUERY_VALUE, reg_details(REG_QUERY_VALUE, key + "\\App", length=144, info_class=2),
                extra, rng.choice([SUCCESS, NAME_NOT_FOUND]))
    if op == "set":
        return (REG_SET_VALUE, reg_details(REG_SET_VALUE, key + "\\Enabled", value_type=REG_DWORD,
                                           after=struct.pack("<I", rng.randrange(2))), None, SUCCESS)
    return REG_CLOSE_KEY, reg_details(REG_CLOSE_KEY, key), None, SUCCESS


def process_event(rng, op, pid):
    if op == "create":
        return 1, process_create_details(pid + 8, SYSTEM32 + "conhost.exe",
                                         "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1"), SUCCESS
    if op == "thread":
        return 3, struct.pack("<I", 1000 + rng.randrange(8)), SUCCESS
    if op == "thread_exit":
        return 4, thread_exit_details(rng.randrange(200_000), rng.randrange(400_000)), SUCCESS
    if op == "image":
        path = SYSTEM32 + rng.choice(["user32.dll", "advapi32.dll", "ws2_32.dll"])
        return 5, load_image_details(0x7FFC_0000_0000 + 0x10000 * rng.randrange(64), 0x9000, path), SUCCESS
    return 2, process_exit_details(0, 156250, 93750, 24 << 20, 30 << 20, 8 << 20, 9 << 20), SUCCESS


def network_event(rng, op):
    port = 49152 + rng.randrange(100)
    length = rng.choice([0, 517, 1460, 32768])
    pairs = [("mss", "1460"), ("rcvwin", "65535")] if op == 5 else [("seqnum", "0"), ("connid", "0")]
    return op, network_details("192.168.1.20", port, "93.184.216.34", 443, length=length, pairs=pairs)


def build() -> Capture:
    rng = random.Random(9)
    start = filetime(2024, 3, 5, 14, 0, 0)
    procs = processes(start)
    events = []
    t = start
    for i in range(600):
        cls = (PROCESS, REGISTRY, FILE_SYSTEM, FILE_SYSTEM, FILE_SYSTEM, PROFILING, NETWORK)[i % 7]
        proc = procs[1 + rng.randrange(3)]
        t += rng.randrange(1, 40_000)
        extra = None
        result = SUCCESS
        if cls == FILE_SYSTEM:
            op, details, extra, result = file_event(
                rng, rng.choice(["create", "read", "read", "write", "query", "directory", "close"]))
        elif cls == REGISTRY:
            op, details, extra, result = registry_event(rng, rng.choice(["open", "query", "set", "close"]))
        elif cls == PROCESS:
            op, details, result = process_event(
                rng, rng.choice(["create", "thread", "thread_exit", "image", "image", "exit"]), proc.pid)
        elif cls == PROFILING:
            op, details = 0, profiling_details(156250, 93750, 24 << 20, 8 << 20)
        else:
            op, details = network_event(rng, rng.choice([2, 3, 5]))
        events.append(Event(
            process_index=proc.process_index, tid=1000 + rng.randrange(8), event_class=cls, operation=op,
            duration=rng.randrange(0, 2_000_000), timestamp=t, result=result, details=details, extra=extra,
            stacktrace=[0x7FFC_5D6B_0000 + rng.randrange(0x1000) for _ in range(rng.randrange(4))]))
    return Capture(
        computer_name="DESKTOP-DEMO", number_of_logical_processors=4, ram_memory_size=8 << 30,
        processes=procs, events=events,
        hostnames={ipv4_key("93.184.216.34"): "example.com"}, ports={(443, True): "https"})


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("demo.pml")
    build().write(out)
    print(f"wrote {out}")
