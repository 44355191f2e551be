"""Write a realistic synthetic capture for the benchmarks.

    python bench/make_capture.py [--events N] [--out PATH] [--seed S]

64-bit, about 200 processes with modules, non-decreasing timestamps, and a
mix of roughly 60 % file system (create, read, write, query and set
information, directory queries, close), 25 % registry, 10 % process, thread
and image, 5 % network, with realistic paths and stack traces of 0 to 16
frames. Detail records come from a pool of pre-encoded variants, so five
million events take well under two minutes.
"""
from __future__ import annotations

import argparse
import struct
import sys
import time
from pathlib import Path

import numpy as np

from varnell.testing import (
    REG_CLOSE_KEY, REG_DWORD, REG_OPEN_KEY, REG_QUERY_KEY, REG_QUERY_VALUE, REG_SET_VALUE, REG_SZ,
    Capture, Module, Process, dir_listing, filetime, fs_block, fs_create_after, fs_details, fs_io,
    fs_search_pattern, ipv4_key, key_full_info, load_image_details, network_details,
    process_create_details, reg_details, reg_sz, thread_exit_details, value_partial_info,
)

DEFAULT_OUT = Path(__file__).with_name("data") / "bench.pml"
EVENT_HEADER = struct.Struct("<IIIH6xQQIH2xII")
VARIANTS = 512  # pre-encoded detail records per operation kind

DIRS = ["C:\\Windows\\System32\\", "C:\\Windows\\SysWOW64\\", "C:\\Program Files\\Contoso\\App\\",
        "C:\\Users\\ana\\AppData\\Local\\Temp\\", "C:\\Users\\ana\\Documents\\Reports\\",
        "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\", "C:\\Windows\\WinSxS\\amd64_x\\",
        "\\Device\\HarddiskVolume3\\Windows\\System32\\drivers\\"]
NAMES = ["kernel32.dll", "ntdll.dll", "user32.dll", "advapi32.dll", "combase.dll", "app.exe",
         "settings.json", "report-2024.docx", "cache.bin", "index.dat", "log.txt", "msvcrt.dll",
         "wintrust.dll", "crypt32.dll", "mpengine.dll", "tcpip.sys"]
KEYS = ["HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced",
        "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender",
        "HKCR\\CLSID\\{00021401-0000-0000-C000-000000000046}\\InprocServer32"]


def _path(rng):
    return DIRS[rng.integers(len(DIRS))] + NAMES[rng.integers(len(NAMES))]


def _kinds(rng):
    """(weight, event class, operation, variant builder) of each operation kind."""
    def create():
        disposition = int(rng.choice([1, 1, 1, 3, 5]))
        return (fs_details(_path(rng), io=fs_io("create", disposition=disposition, options=0x60,
                                                attributes=0x80, share=int(rng.choice([1, 3, 7]))),
                           after=fs_create_after(int(rng.choice([0x120089, 0x12019F, 0x100080, 0x40000000])))),
                struct.pack("<I", int(rng.choice([1, 1, 2]))))

    def read_write():
        length = int(rng.choice([512, 4096, 65536]))
        return (fs_details(_path(rng), io=fs_io("read_write", request=0x60000, length=length,
                                                offset=4096 * int(rng.integers(1024)))),
                struct.pack("<I", length))

    def query_info():
        return fs_details(_path(rng), sub_op=5), fs_block("standard", allocation=8192, end_of_file=1234, links=1)

    def set_info():
        return fs_details(_path(rng), sub_op=4, after=fs_block("basic", last_write=filetime(2024, 3, 5))), None

    def directory():
        folder = DIRS[rng.integers(len(DIRS))].rstrip("\\")
        return (fs_details(folder, sub_op=1, io=fs_io("directory", info_class=37),
                           after=fs_search_pattern(str(rng.choice(["*", "*.dll", "*.tmp"])))),
                dir_listing(37, [".", ".."] + [NAMES[i] for i in rng.integers(len(NAMES), size=4)]))

    def close():
        return fs_details(_path(rng)), None

    def reg_open():
        return reg_details(REG_OPEN_KEY, KEYS[rng.integers(len(KEYS))], access=0x20019), struct.pack("<II", 0x20019, 2)

    def reg_query_value():
        return (reg_details(REG_QUERY_VALUE, KEYS[rng.integers(len(KEYS))] + "\\Value", length=144, info_class=2),
                value_partial_info(REG_SZ, reg_sz("C:\\Program Files\\Contoso\\App\\app.exe")))

    def reg_query_key():
        return reg_details(REG_QUERY_KEY, KEYS[rng.integers(len(KEYS))], length=64, info_class=2), key_full_info(4, 9)

    def reg_set_value():
        return reg_details(REG_SET_VALUE, KEYS[rng.integers(len(KEYS))] + "\\Enabled", value_type=REG_DWORD,
                           after=struct.pack("<I", 1)), None

    def reg_close():
        return reg_details(REG_CLOSE_KEY, KEYS[rng.integers(len(KEYS))]), None

    def thread_create():
        return struct.pack("<I", 1000 + int(rng.integers(5000))), None

    def thread_exit():
        return thread_exit_details(int(rng.integers(10**6)), int(rng.integers(10**6))), None

    def load_image():
        return load_image_details(0x7FFC_0000_0000 + 0x10000 * int(rng.integers(4096)), 0x9000, _path(rng)), None

    def process_create():
        return process_create_details(int(rng.integers(10000)), _path(rng), "app.exe --run"), None

    def net():
        return network_details("192.168.1.20", 49152 + int(rng.integers(1000)), "93.184.216.34", 443,
                               length=int(rng.choice([517, 1460, 32768])),
                               pairs=[("seqnum", "0"), ("connid", "0")]), None

    return [
        (15, 3, 20, create), (10, 3, 23, read_write), (8, 3, 24, read_write), (8, 3, 25, query_info),
        (4, 3, 26, set_info), (5, 3, 32, directory), (10, 3, 38, close),
        (8, 2, REG_OPEN_KEY, reg_open), (7, 2, REG_QUERY_VALUE, reg_query_value), (3, 2, REG_QUERY_KEY, reg_query_key),
        (2, 2, REG_SET_VALUE, reg_set_value), (5, 2, REG_CLOSE_KEY, reg_close),
        (3, 1, 3, thread_create), (3, 1, 4, thread_exit), (3.5, 1, 5, load_image), (0.5, 1, 1, process_create),
        (3, 5, 2, net), (2, 5, 3, net),
    ]


def _processes(rng, start):
    procs = []
    for i in range(200):
        name = NAMES[i % len(NAMES)].rsplit(".", 1)[0] + (".exe" if i % 3 else "svc.exe")
        mods = [Module(0x7FFC_0000_0000 + 0x100000 * m, 0x80000, DIRS[0] + NAMES[m % len(NAMES)],
                       "10.0.19041.1", "Contoso", "module") for m in range(int(rng.integers(5, 40)))]
        procs.append(Process(i + 1, pid=4 + 4 * i, parent_pid=4, parent_process_index=1, session=i % 3,
                             process_name=name, image_path=DIRS[i % len(DIRS)] + name,
                             command_line=f"{name} --instance {i}", user="DESKTOP\\ana",
                             integrity="Medium", start_time=start, modules=mods))
    return procs


def build(events: int, seed: int = 1, computer: str = "BENCH-HOST") -> Capture:
    rng = np.random.default_rng(seed)
    start = filetime(2024, 3, 5, 14, 0, 0)
    kinds = _kinds(rng)
    weights = np.array([k[0] for k in kinds], dtype=float)
    pools = [[k[3]() for _ in range(VARIANTS)] for k in kinds]

    kind = rng.choice(len(kinds), size=events, p=weights / weights.sum())
    variant = rng.integers(VARIANTS, size=events)
    proc = rng.integers(1, 201, size=events)
    tid = 1000 + rng.integers(5000, size=events)
    depth = rng.integers(0, 17, size=events)
    duration = rng.integers(0, 2_000_000, size=events)
    stamps = start + np.cumsum(rng.integers(0, 2_000, size=events))
    result = rng.choice(np.array([0, 0, 0, 0, 0, 0, 0xC0000034, 0xC0000022, 0x80000006, 0xC0000035], dtype=np.uint32),
                        size=events)
    frames = rng.integers(0x7FFC_0000_0000, 0x7FFC_4000_0000, size=16 * 64, dtype=np.uint64).tobytes()

    out = bytearray()
    offsets = np.empty(events, dtype=np.int64)
    pack = EVENT_HEADER.pack
    classes = [k[1] for k in kinds]
    operations = [k[2] for k in kinds]
    for i in range(events):
        k = kind[i]
        details, extra = pools[k][variant[i]]
        d = int(depth[i])
        stack = frames[(i % 64) * 128:(i % 64) * 128 + 8 * d]
        offsets[i] = len(out)
        extra_offset = 52 + 8 * d + len(details) if extra is not None else 0
        out += pack(int(proc[i]), int(tid[i]), classes[k], operations[k], int(duration[i]), int(stamps[i]),
                    int(result[i]), d, len(details), extra_offset)
        out += stack
        out += details
        if extra is not None:
            out += struct.pack("<H", len(extra)) + extra
    return Capture(computer_name=computer, processes=_processes(rng, start), records=(bytes(out), offsets),
                   hostnames={ipv4_key("93.184.216.34"): "example.com"}, ports={(443, True): "https"})


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=5_000_000)
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--computer", default="BENCH-HOST", help="the computer name the capture records")
    args = ap.parse_args(argv)
    t = time.perf_counter()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    build(args.events, args.seed, args.computer).write(args.out)
    print(f"wrote {args.out}: {args.events:,} events, {args.out.stat().st_size / 2**20:,.0f} MiB "
          f"in {time.perf_counter() - t:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
