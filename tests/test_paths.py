"""The Path column of every event class, and the host and port names that the
batch reader puts into network paths."""
import struct

import pytest

from varnell.testing import (Capture, Event, described, fs_details, ipv4_key, ipv6_key,
                             network_details, utf16)


def _process_create(image, a=b"", b=b""):
    """Process Create details: lengths A and B of two items before the image path."""
    desc, data = described(image)
    head = bytearray(52)
    head[44], head[45] = len(a), len(b)
    struct.pack_into("<H", head, 46, desc)
    return bytes(head) + a + b + data


def _load_image(path, p):
    desc, data = described(path)
    return struct.pack("<Q" if p == 8 else "<I", 0x10000) + struct.pack("<IHH", 0x2000, desc, 0) + data


def _registry(path, operation, skip):
    desc, data = described(path)
    return struct.pack("<H", desc) + bytes(skip) + data


def _query_directory(path, pattern, sub_op=1, p=8):
    desc, data = described(pattern)
    return fs_details(path, sub_op=sub_op, pointer_size=p, after=struct.pack("<H", desc) + data)


CASES = [
    # (id, pointer size, event class, operation, details, path)
    ("process create", 8, 1, 1, _process_create("C:\\a.exe", b"xyz", b"qq"), "C:\\a.exe"),
    ("process defined", 4, 1, 0, _process_create("C:\\b.exe"), "C:\\b.exe"),
    ("process short", 8, 1, 1, _process_create("C:\\a.exe")[:51], ""),
    ("thread create", 8, 1, 3, _process_create("C:\\a.exe"), ""),
    ("load image 64", 8, 1, 5, _load_image("C:\\x.dll", 8), "C:\\x.dll"),
    ("load image 32", 4, 1, 5, _load_image("C:\\x.dll", 4), "C:\\x.dll"),
    ("reg open", 8, 2, 0, _registry("HKLM\\Software", 0, 6), "HKLM\\Software"),
    ("reg set value", 8, 2, 4, _registry("HKCU\\Run\\x", 4, 14), "HKCU\\Run\\x"),
    ("reg close", 8, 2, 2, _registry("HKCR\\.txt", 2, 0), "HKCR\\.txt"),
    ("reg unknown op", 8, 2, 77, _registry("HKU\\S", 77, 0), "HKU\\S"),
    ("reg empty", 8, 2, 0, struct.pack("<H", 0) + bytes(20), ""),
    ("reg overrun", 8, 2, 0, struct.pack("<H", 50) + bytes(20), ""),
    ("fs 64", 8, 3, 20, fs_details("C:\\Windows\\win.ini"), "C:\\Windows\\win.ini"),
    ("fs 32", 4, 3, 20, fs_details("C:\\Windows\\win.ini", pointer_size=4), "C:\\Windows\\win.ini"),
    ("fs single-byte", 8, 3, 20, fs_details(b"C:\\a.txt\0\0"), "C:\\a.txt"),
    ("fs only NULs", 8, 3, 20, fs_details("\0\0\0"), ""),
    ("fs short", 8, 3, 20, fs_details("C:\\x")[:67], ""),
    ("dir pattern", 8, 3, 32, _query_directory("C:\\Windows", "*.dll"), "C:\\Windows\\*.dll"),
    ("dir pattern 32", 4, 3, 32, _query_directory("C:\\Windows", "*.dll", p=4), "C:\\Windows\\*.dll"),
    ("dir trailing slash", 8, 3, 32, _query_directory("C:\\", "*"), "C:\\*"),
    ("dir empty pattern", 8, 3, 32, _query_directory("C:\\Windows", ""), "C:\\Windows"),
    ("dir notify", 8, 3, 32, _query_directory("C:\\Windows", "*.dll", sub_op=2), "C:\\Windows"),
    ("dir pattern cut", 8, 3, 32, _query_directory("C:\\W", "*.dll")[:-2], "C:\\W"),
    ("net v4", 8, 5, 2, network_details("10.0.0.5", 49712, "93.184.216.34", 443),
     "10.0.0.5:49712 -> 93.184.216.34:443"),
    ("net v6", 8, 5, 2, network_details("::1", 1, "fe80::1:2", 65535),
     "0000:0000:0000:0000:0000:0000:0000:0001:1 -> fe80:0000:0000:0000:0000:0000:0001:0002:65535"),
    ("net 43 bytes", 8, 5, 2, network_details("10.0.0.5", 1, "10.0.0.6", 2)[:43], ""),
    ("profiling", 8, 4, 0, fs_details("C:\\x"), ""),
    ("unknown class", 8, 7, 0, fs_details("C:\\x"), ""),
]


@pytest.mark.parametrize("p, event_class, operation, details, path",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_paths(open_capture, p, event_class, operation, details, path):
    stack = [1, 2, 3] if event_class == 3 else []  # the details block moves with the stack
    reader = open_capture(Capture(is_64bit=p == 8, events=[Event(
        event_class=event_class, operation=operation, details=details, stacktrace=stack)]))
    assert reader.read_events_batch([0], ["path"], 0)[0]["path"] == path


def test_no_details_or_details_past_the_end(open_capture):
    full = fs_details("C:\\x")
    cap = Capture(events=[Event(event_class=3, operation=20, details=full, details_size=0),
                          Event(event_class=3, operation=20, details=full, details_size=10**6),
                          Event(event_class=5, operation=2, details_size=0,
                                details=network_details("1.2.3.4", 1, "5.6.7.8", 2))])
    reader = open_capture(cap)
    assert [r["path"] for r in reader.read_events_batch([0, 1, 2], ["path"], 0)] == ["", "", ""]


def test_resolved_network_names(open_capture):
    cap = Capture(
        hostnames={ipv4_key("93.184.216.34"): "example.com", ipv6_key("fe80::1"): "router6",
                   ipv4_key("10.0.0.9"): ""},
        ports={(443, True): "https", (53, False): "domain", (8080, True): ""},
        events=[
            Event(event_class=5, operation=2,
                  details=network_details("10.0.0.5", 49712, "93.184.216.34", 443)),
            Event(event_class=5, operation=2,
                  details=network_details("fe80::1", 53, "10.0.0.9", 53, tcp=False)),
            # 443 over UDP is not named; an empty port name prints the number.
            Event(event_class=5, operation=2,
                  details=network_details("93.184.216.34", 443, "10.0.0.9", 8080, tcp=False)),
            Event(event_class=5, operation=2,
                  details=network_details("93.184.216.34", 8080, "10.0.0.9", 443, tcp=True)),
        ])
    reader = open_capture(cap)
    assert [r["path"] for r in reader.read_events_batch([0, 1, 2, 3], ["path"], 0)] == [
        "10.0.0.5:49712 -> example.com:https",
        "router6:domain -> 10.0.0.9:domain",
        "example.com:443 -> 10.0.0.9:8080",
        "example.com:8080 -> 10.0.0.9:https",
    ]


def _net_event():
    return Event(event_class=5, operation=2, details=network_details("1.2.3.4", 443, "5.6.7.8", 80))


def _hosts(*records, count=None):
    out = struct.pack("<I", len(records) if count is None else count)
    for key, name in records:
        data = utf16(name)
        out += key + struct.pack("<I", len(data)) + data
    return out


def _ports(*records, count=None):
    out = struct.pack("<I", len(records) if count is None else count)
    for port, tcp, name in records:
        data = utf16(name)
        out += struct.pack("<HHI", port, tcp, len(data)) + data
    return out


A, B = ipv4_key("1.2.3.4"), ipv4_key("5.6.7.8")


@pytest.mark.parametrize("region, path", [
    (_hosts((A, "alpha"), (B, "beta")) + _ports((443, 1, "https"), (80, 1, "http")),
     "alpha:https -> beta:http"),
    # The key is all 16 bytes; a later record with the same key wins.
    (_hosts((A[:4] + b"\1" * 12, "other"), (A, "first"), (A, "second")) + _ports(count=0),
     "second:443 -> 5.6.7.8:80"),
    # Implausible host count: neither table is read.
    (_hosts((A, "alpha"), count=1000001) + _ports((443, 1, "https")), "1.2.3.4:443 -> 5.6.7.8:80"),
    # Port count 0 leaves the ports empty even if records follow.
    (_hosts() + _ports((443, 1, "https"), count=0) + struct.pack("<HHI", 443, 1, 0),
     "1.2.3.4:443 -> 5.6.7.8:80"),
    # TCP flag 1 and 0 are two keys.
    (_hosts() + _ports((443, 0, "udp-name"), (443, 1, "tcp-name")), "1.2.3.4:tcp-name -> 5.6.7.8:80"),
    # A host name running past the end ends the hosts; the ports table is then
    # read 20 bytes into that record, here where the name's bytes stand.
    (_hosts((A, "alpha"), count=2) + B + struct.pack("<I", 1000) + _ports((80, 1, "http")),
     "alpha:443 -> 5.6.7.8:http"),
    (b"\0\0\0\0", "1.2.3.4:443 -> 5.6.7.8:80"),
    (b"", "1.2.3.4:443 -> 5.6.7.8:80"),
])
def test_hosts_and_ports_tables(open_capture, region, path):
    reader = open_capture(Capture(events=[_net_event()], hosts_and_ports=region))
    assert reader.read_events_batch([0], ["path"], 0)[0]["path"] == path
