"""Two recordings of one workstation for the behaviour tests, made with our
writer: the same background activity in both (service hosts reading and
setting registry values, DNS, temporary and cache files, an injected DLL,
prefetch, a console host), each run with its own PIDs, process order, user,
SID, GUIDs and temporary names; and, in the target run only, a dropper
(invoice.exe) that starts an updater, writes it into the user's AppData,
sets a Run value to it, connects out, renames and deletes its own file.

The dropper's tree also does what every program does, run-specific names
and all: what a baseline of the other run explains away, and what the noise
list drops. PLANTED names every effect that is the dropper's own."""
import random
import struct
from dataclasses import dataclass

from varnell.testing import (REG_CREATE_KEY, REG_MULTI_SZ, REG_OPEN_KEY, REG_QUERY_VALUE, REG_BINARY,
                             REG_DWORD, REG_SET_VALUE, REG_SZ, Capture, Event, Process, filetime,
                             fs_create_after, fs_details, fs_io, fs_rename_after, ipv4_key,
                             load_image_details, network_details, process_create_details, reg_details,
                             reg_multi_sz, reg_sz, value_partial_info)

PROCESS, REGISTRY, FILE_SYSTEM, NETWORK = 1, 2, 3, 5
CREATE_FILE, READ_FILE, WRITE_FILE, SET_INFO = 20, 23, 24, 26
SUCCESS, ACCESS_DENIED, NAME_NOT_FOUND = 0, 0xC0000022, 0xC0000034
SECOND = 10_000_000
SYSTEM32 = "C:\\Windows\\System32\\"
HOOK = "C:\\Program Files\\Contoso Endpoint\\hook64.dll"     # injected into every process
DNS = "10.0.0.1"
C2 = "203.0.113.7"


@dataclass
class Run:
    """What differs between two recordings of the same machine."""
    name: str
    user: str
    sid: str
    guid: str           # a GUID made at run time (a cache file's name)
    temp: str           # a temporary file's random part
    pid: int            # PIDs start here
    local: str          # the machine's address
    shuffle: int        # seed of the order of the process table


TARGET = Run("target", "ana", "S-1-5-21-1111111111-2222222222-3333333333-1001",
             "{6F1D3C2A-9B8E-4C7D-A1F0-2E3D4C5B6A79}", "3A7B", 4000, "10.0.0.23", 1)
BASELINE = Run("baseline", "bob", "S-1-5-21-4444444444-5555555555-6666666666-1002",
               "{0B9A8C7D-6E5F-4A3B-9C2D-1E0F9A8B7C6D}", "C41E", 7000, "10.0.0.57", 2)


# ---- events -------------------------------------------------------------------

def create(path, *, created=True, delete_on_close=False, access=0x12019F, result=SUCCESS):
    options = 0x60 | (0x1000 if delete_on_close else 0)
    return Event(event_class=FILE_SYSTEM, operation=CREATE_FILE, result=result,
                 details=fs_details(path, io=fs_io("create", disposition=2 if created else 1,
                                                   options=options, attributes=0x80, share=3),
                                    after=fs_create_after(access)),
                 extra=None if result else struct.pack("<I", 2 if created else 1))


def io(op, path, length):
    return Event(event_class=FILE_SYSTEM, operation=op, extra=struct.pack("<I", length),
                 details=fs_details(path, io=fs_io("read_write", length=length, request=0x60000)))


def rename(path, new):
    return Event(event_class=FILE_SYSTEM, operation=SET_INFO,
                 details=fs_details(path, sub_op=10, after=fs_rename_after("\\??\\" + new)))


def delete(path):
    return Event(event_class=FILE_SYSTEM, operation=SET_INFO,
                 details=fs_details(path, sub_op=13, after=b"\x01"))


def set_value(path, value_type, data):
    return Event(event_class=REGISTRY, operation=REG_SET_VALUE,
                 details=reg_details(REG_SET_VALUE, path, value_type=value_type, after=data))


def create_key(path):
    return Event(event_class=REGISTRY, operation=REG_CREATE_KEY, extra=struct.pack("<II", 0xF003F, 1),
                 details=reg_details(REG_CREATE_KEY, path, access=0xF003F))


def open_key(path, result=SUCCESS):
    return Event(event_class=REGISTRY, operation=REG_OPEN_KEY, result=result,
                 details=reg_details(REG_OPEN_KEY, path, access=0x20019))


def query_value(path):
    return Event(event_class=REGISTRY, operation=REG_QUERY_VALUE,
                 details=reg_details(REG_QUERY_VALUE, path, length=144, info_class=2),
                 extra=value_partial_info(REG_DWORD, struct.pack("<I", 1)))


def net(op, src, sport, dst, dport, length, tcp=True):
    return Event(event_class=NETWORK, operation=op,
                 details=network_details(src, sport, dst, dport, tcp=tcp, length=length))


def spawn(pid, image, command_line):
    return Event(event_class=PROCESS, operation=1, details=process_create_details(pid, image, command_line))


def load(path, base=0x7FF6_0000_0000):
    return Event(event_class=PROCESS, operation=5, details=load_image_details(base, 0x9000, path))


# ---- what every program does ------------------------------------------------------

def common(run, who, port):
    """The background every process of this machine shows, as this one does
    it: system and injected images, a temporary file created and deleted on
    close, the component cache read, a broker pipe, Internet settings set
    under the user's SID, a language list cached under a hash, a class
    looked up and not found, a DNS query."""
    temp = f"C:\\Users\\{run.user}\\AppData\\Local\\Temp\\~DF{run.temp}{who:02X}.tmp"
    cache = f"C:\\ProgramData\\Microsoft\\Windows\\Caches\\{run.guid}.2.ver0x0000000000000001.db"
    return [
        load(SYSTEM32 + "ntdll.dll"), load(SYSTEM32 + "kernel32.dll"), load(HOOK),
        create(temp, delete_on_close=True), io(WRITE_FILE, temp, 4096),
        create(cache, created=False, access=0x120089), io(READ_FILE, cache, 8192),
        create(f"\\Device\\NamedPipe\\mojo.{run.pid + who}.{port}.{random.Random(who).getrandbits(40)}"),
        set_value(f"HKU\\{run.sid}\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
                  "\\ZoneMap\\AutoDetect", REG_DWORD, struct.pack("<I", 0)),
        set_value(f"HKU\\{run.sid}_Classes\\Local Settings\\MuiCache\\{0x5A0B1C00 + who * 7 + port:08X}"
                  "\\52C64B7E\\LanguageList", REG_MULTI_SZ, reg_multi_sz("en-US", "en")),
        open_key("HKCR\\CLSID\\{4590F811-1D3A-11D0-891F-00AA004B2E24}\\TreatAs", NAME_NOT_FOUND),
        net(2, run.local, port, DNS, 53, 42, tcp=False), net(3, run.local, port, DNS, 53, 110, tcp=False),
    ]


def noise_list_effects(run, image):
    """What the shipped noise list drops: session bookkeeping, policy
    look-ups, DLL redirection probes."""
    return [
        create_key(f"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\1\\"
                   f"{run.temp}"),
        open_key("HKCU\\Software\\Policies\\Microsoft\\Windows\\Safer\\CodeIdentifiers", NAME_NOT_FOUND),
        create(image + ".Local", created=False, result=NAME_NOT_FOUND),
        io(READ_FILE, SYSTEM32 + "en-US\\KernelBase.dll.mui", 4096),
    ]


# ---- the dropper ------------------------------------------------------------------

DOWNLOADS = "C:\\Users\\ana\\Downloads\\"
UPDATER = "C:\\Users\\ana\\AppData\\Roaming\\Updater\\"
RUN_VALUE = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"

#: The dropper's own effects, by section, as the listing's rows name them.
PLANTED = {
    "processes": {"invoice.exe", "svcupd.exe"},
    "files": {UPDATER + "svcupd.exe", UPDATER + "config.dat", DOWNLOADS + "invoice.exe",
              DOWNLOADS + "invoice.exe.old"},
    "registry": {RUN_VALUE, "HKCU\\Software\\Updater", "HKCU\\Software\\Updater\\id"},
    "network": {"update-check.example:https"},
    "images": {DOWNLOADS + "invoice.exe", UPDATER + "svcupd.exe"},
    "failures": {("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "ACCESS DENIED")},
}


def dropper(run):
    """invoice.exe, then its updater."""
    updater = UPDATER + "svcupd.exe"
    invoice = [
        load(DOWNLOADS + "invoice.exe"),
        *common(run, 7, 51001), *noise_list_effects(run, DOWNLOADS + "invoice.exe"),
        create(updater), io(WRITE_FILE, updater, 65536), io(WRITE_FILE, updater, 34816),
        create(UPDATER + "config.dat"), io(WRITE_FILE, UPDATER + "config.dat", 312),
        set_value(RUN_VALUE, REG_SZ, reg_sz(updater)),
        spawn(run.pid + 481, updater, f'"{updater}" /install'),
        rename(DOWNLOADS + "invoice.exe", DOWNLOADS + "invoice.exe.old"),
        delete(DOWNLOADS + "invoice.exe.old"),
    ]
    svcupd = [
        load(updater), *common(run, 8, 51002), *noise_list_effects(run, updater),
        spawn(run.pid + 490, SYSTEM32 + "conhost.exe", "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1"),
        create_key("HKCU\\Software\\Updater"),
        set_value("HKCU\\Software\\Updater\\id", REG_BINARY, bytes.fromhex("8f3a11c2d4e5f607")),
        open_key("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", ACCESS_DENIED),
        net(5, run.local, 51710, C2, 443, 0),
        *[net(2, run.local, 51710, C2, 443, n) for n in (517, 420, 263)],
        *[net(3, run.local, 51710, C2, 443, n) for n in (1460, 1460, 1460, 1460, 900)],
    ]
    conhost = [load(SYSTEM32 + "conhost.exe"), io(READ_FILE, SYSTEM32 + "en-US\\conhost.exe.mui", 2048)]
    return invoice, svcupd, conhost


# ---- the machine --------------------------------------------------------------------

def _process(index, pid, parent_index, parent_pid, name, image, command_line, user, start, end=0):
    return Process(index, pid=pid, parent_pid=parent_pid, parent_process_index=parent_index,
                   process_name=name, image_path=image, command_line=command_line, user=user,
                   integrity="System" if user.startswith("NT AUTHORITY") else "Medium",
                   start_time=start, end_time=end, authentication_id=0x3E7 if "AUTHORITY" in user else 0x1_2345)


def capture(run, *, planted=None):
    """The run's capture; with ``planted`` (the target run by default) the
    dropper's tree too."""
    planted = run is TARGET if planted is None else planted
    rng = random.Random(run.shuffle)
    t0 = filetime(2024, 3, 5, 14, 0, 0)
    system, user = "NT AUTHORITY\\SYSTEM", f"DESKTOP-7\\{run.user}"
    pid = run.pid
    # name, image, command line, user, parent name
    rows = [
        ("System", "System", "", system, None),
        ("services.exe", SYSTEM32 + "services.exe", SYSTEM32 + "services.exe", system, "System"),
        ("svchost.exe", SYSTEM32 + "svchost.exe", "svchost.exe -k netsvcs -p -s Schedule", system,
         "services.exe"),
        ("svchost.exe#dns", SYSTEM32 + "svchost.exe", "svchost.exe -k NetworkService -p -s Dnscache",
         "NT AUTHORITY\\NETWORK SERVICE", "services.exe"),
        ("explorer.exe", "C:\\Windows\\explorer.exe", "C:\\Windows\\Explorer.EXE", user, None),
        ("backgroundTaskHost.exe", SYSTEM32 + "backgroundTaskHost.exe",
         "\"backgroundTaskHost.exe\" -ServerName:App.AppXmtcan0h2tfbfy7k9kn8hbxb6dmzz1zh0.mca", user,
         "svchost.exe"),
        ("conhost.exe", SYSTEM32 + "conhost.exe", "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1",
         user, "backgroundTaskHost.exe"),
    ]
    order = list(range(len(rows)))
    rng.shuffle(order)
    procs, index_of, pid_of = [], {}, {}
    for k, i in enumerate(order):
        index_of[rows[i][0]] = k + 1
        pid_of[rows[i][0]] = 4 if rows[i][0] == "System" else pid + 12 * (i + 1) + 4 * run.shuffle
    for name, image, cmd, who, parent in rows:
        procs.append(_process(index_of[name], pid_of[name], index_of.get(parent, 0), pid_of.get(parent, 1020),
                              name.split("#")[0], image, cmd, who, t0))
    events = []

    def add(name, evs):
        for ev in evs:
            ev.process_index = index_of[name]
            ev.tid = pid_of[name] + 1
            events.append(ev)

    # The background, busy: the service hosts read settings over and over.
    prefetch = "C:\\Windows\\Prefetch\\BACKGROUNDTASKHOST.EXE-{:08X}.pf".format(0x1A2B3C4D ^ run.shuffle)
    for i in range(40):
        add("svchost.exe", [open_key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Schedule\\Parameters"),
                            query_value("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Schedule\\Parameters\\Start")])
        add("svchost.exe#dns", [net(2, run.local, 50000 + i, DNS, 53, 40, tcp=False),
                                net(3, run.local, 50000 + i, DNS, 53, 96, tcp=False)])
    add("svchost.exe", [create(prefetch, created=False), io(WRITE_FILE, prefetch, 16384),
                        create("C:\\Windows\\Temp\\MpCmdRun.log", created=False), io(WRITE_FILE, "C:\\Windows\\Temp\\MpCmdRun.log", 512)])
    for k, name in enumerate(("svchost.exe", "explorer.exe", "backgroundTaskHost.exe", "conhost.exe")):
        add(name, common(run, k, 52000 + k))
    add("svchost.exe", [spawn(pid_of["backgroundTaskHost.exe"], SYSTEM32 + "backgroundTaskHost.exe", rows[5][2])])
    add("backgroundTaskHost.exe", [spawn(pid_of["conhost.exe"], SYSTEM32 + "conhost.exe", rows[6][2])])
    hosts = {ipv4_key(C2): "update-check.example"}
    if planted:
        n = len(procs)
        image = DOWNLOADS + "invoice.exe"
        updater = UPDATER + "svcupd.exe"
        explorer = index_of["explorer.exe"]
        tree = [("invoice.exe", n + 1, run.pid + 120, explorer, pid_of["explorer.exe"], image, f'"{image}"'),
                ("svcupd.exe", n + 2, run.pid + 481, n + 1, run.pid + 120, updater, f'"{updater}" /install'),
                ("conhost.exe#2", n + 3, run.pid + 490, n + 2, run.pid + 481, SYSTEM32 + "conhost.exe",
                 "\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1")]
        for name, index, p, parent_index, parent_pid, img, cmd in tree:
            index_of[name], pid_of[name] = index, p
            procs.append(_process(index, p, parent_index, parent_pid, name.split("#")[0], img, cmd, user,
                                  t0 + 5 * SECOND, t0 + 9 * SECOND))
        add("explorer.exe", [spawn(run.pid + 120, image, f'"{image}"')])
        invoice, svcupd, conhost = dropper(run)
        spawned = [ev for ev in invoice + svcupd if ev.event_class == PROCESS and ev.operation == 1]
        starts = {"invoice.exe": events[-1], "svcupd.exe": spawned[0], "conhost.exe#2": spawned[1]}
        add("invoice.exe", invoice)
        add("svcupd.exe", svcupd)
        add("conhost.exe#2", conhost)
    # Events in time order: one every millisecond, the planted tree interleaved as it happened.
    for i, ev in enumerate(events):
        ev.timestamp = t0 + i * 10_000
    if planted:
        for name, ev in starts.items():
            next(p for p in procs if p.process_index == index_of[name]).start_time = ev.timestamp
    return Capture(computer_name="DESKTOP-7", processes=sorted(procs, key=lambda p: p.process_index),
                   events=events, hostnames=hosts, ports={(443, True): "https", (53, False): "domain"})
