"""Regenerate examples/demo.pml, the small demo capture, with our writer.

    python examples/make_demo.py [OUT]
"""
import random
import sys
from pathlib import Path

import struct

from varnell.testing import (Capture, Event, Module, Process, described, filetime, fs_details,
                             ipv4_key, network_details)

SYSTEM32 = "C:\\Windows\\System32\\"


def build() -> Capture:
    rng = random.Random(9)
    start = filetime(2024, 3, 5, 14, 0, 0)
    procs = [
        Process(1, pid=4, process_name="System", image_path="System", integrity="System",
                user="NT AUTHORITY\\SYSTEM", authentication_id=0x3E7, start_time=start),
        Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe",
                image_path=SYSTEM32 + "svchost.exe", command_line="svchost.exe -k netsvcs -p",
                integrity="System", user="NT AUTHORITY\\SYSTEM", company="Microsoft Corporation",
                version="10.0.19041.1", description="Host Process for Windows Services",
                authentication_id=0x3E7, start_time=start,
                modules=[Module(0x7FF7_1A20_0000, 0x14000, SYSTEM32 + "svchost.exe"),
                         Module(0x7FFC_5D6B_0000, 0x1F8000, SYSTEM32 + "ntdll.dll",
                                "10.0.19041.3636", "Microsoft Corporation", "NT Layer DLL")]),
        Process(3, pid=5128, parent_pid=3120, parent_process_index=2, process_name="notepad.exe",
                image_path=SYSTEM32 + "notepad.exe", command_line="notepad.exe C:\\Users\\ana\\notes.txt",
                integrity="Medium", user="DESKTOP\\ana", session=1, company="Microsoft Corporation",
                authentication_id=0x1_2345, start_time=start + 5_000_000,
                modules=[Module(0x7FF6_0000_0000, 0x38000, SYSTEM32 + "notepad.exe"),
                         Module(0x7FFC_5D6B_0000, 0x1F8000, SYSTEM32 + "ntdll.dll")]),
        Process(4, pid=6240, parent_pid=5128, parent_process_index=3, process_name="curl.exe",
                image_path=SYSTEM32 + "curl.exe", command_line="curl https://example.com/",
                integrity="Medium", user="DESKTOP\\ana", session=1, start_time=start + 90_000_000,
                end_time=start + 95_000_000, modules=[Module(0x7FF6_1000_0000, 0x9000, SYSTEM32 + "curl.exe")]),
    ]
    files = [SYSTEM32 + "kernel32.dll", "C:\\Users\\ana\\notes.txt", "C:\\Windows\\win.ini",
             "C:\\ProgramData\\cache.bin", SYSTEM32 + "drivers\\etc\\hosts"]
    keys = ["HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
            "HKCU\\Software\\Classes\\.txt", "HKLM\\System\\CurrentControlSet\\Services\\Tcpip"]
    skip = {0: 6, 2: 0, 3: 10, 4: 14, 5: 10}

    def details(cls, op):
        if cls == 3:
            sub = {25: 5, 26: 4, 32: 1}.get(op, 0)
            return fs_details(rng.choice(files), sub_op=sub)
        if cls == 2:
            desc, data = described(rng.choice(keys))
            return struct.pack("<H", desc) + bytes(skip[op]) + data
        if cls == 5:
            return network_details("192.168.1.20", 49152 + rng.randrange(100), "93.184.216.34", 443)
        if cls == 1 and op == 5:
            desc, data = described(SYSTEM32 + rng.choice(["user32.dll", "advapi32.dll"]))
            return struct.pack("<QIHH", 0x7FFC_0000_0000, 0x9000, desc, 0) + data
        if cls == 4:
            return struct.pack("<4Q", 156250, 93750, 24 << 20, 8 << 20)
        return struct.pack("<I", 1000 + rng.randrange(8))

    ops = {1: [3, 4, 5], 2: [0, 2, 3, 5, 4], 3: [20, 23, 24, 25, 26, 32, 38], 4: [0, 1], 5: [2, 3, 5]}
    events = []
    t = start
    for i in range(600):
        cls = (1, 2, 3, 3, 3, 4, 5)[i % 7]
        proc = procs[1 + rng.randrange(3)]
        t += rng.randrange(1, 40_000)
        op = rng.choice(ops[cls])
        events.append(Event(
            process_index=proc.process_index, tid=1000 + rng.randrange(8), event_class=cls,
            operation=op, duration=rng.randrange(0, 2_000_000), timestamp=t,
            result=rng.choice([0, 0, 0, 0xC0000034, 0xC0000022, 0x80000006]), details=details(cls, op),
            stacktrace=[0x7FFC_5D6B_0000 + rng.randrange(0x1000) for _ in range(rng.randrange(4))]))
    return Capture(
        computer_name="DESKTOP-DEMO", number_of_logical_processors=4, ram_memory_size=8 << 30,
        processes=procs, events=events,
        hostnames={ipv4_key("93.184.216.34"): "example.com"}, ports={(443, True): "https"})


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("demo.pml")
    build().write(out)
    print(f"wrote {out}")
