"""Build PML v9 capture files: for tests, examples and benchmarks.

Describe a capture with plain dataclasses and call :meth:`Capture.build` (bytes)
or :meth:`Capture.write` (a file)::

    from varnell.testing import Capture, Process, Event, filetime

    cap = Capture(
        processes=[Process(1, pid=4, process_name="System")],
        events=[Event(process_index=1, event_class=3, operation=20,
                      timestamp=filetime(2024, 1, 15, 10, 30))],
    )
    cap.write("tiny.pml")

Besides well-formed captures, the writer makes broken ones on purpose, so that
readers can be tested against them: override any header field, replace the
event offsets entries, lie about table counts, replace whole table regions,
cut the file short. After :meth:`Capture.build`, ``capture.layout`` tells where
each part landed in the file.

Text fields of processes and modules take a ``str`` (stored in the strings
table) or an ``int`` (a raw string number, which may point anywhere). Strings
are written as UTF-16LE with ``surrogatepass``, so lone surrogates can be stored.

The container lives in :mod:`.container`; the detail records of each family
of events in :mod:`.filesystem`, :mod:`.registry`, :mod:`.process` (with
profiling) and :mod:`.network`, with the described strings they share in
:mod:`.common`. Every name is importable from here.
"""

from __future__ import annotations

from .container import (EVENT_HEADER_SIZE, FILETIME_UNIX_EPOCH, HEADER_SIZE, TICKS_PER_SECOND,
                        Capture, Event, filetime, ipv4_key, ipv6_key, Layout, Module, Process,
                        Text, to_filetime, utf16)
from .common import (described, DescribedText, path_descriptor)
from .filesystem import (dir_listing, fs_block, fs_create_after, fs_details, fs_io,
                         fs_rename_after, fs_search_pattern, sid_bytes)
from .registry import (REG_BINARY, REG_CLOSE_KEY, REG_CREATE_KEY, REG_DWORD, REG_DWORD_BIG_ENDIAN,
                       REG_ENUM_KEY, REG_ENUM_VALUE, REG_EXPAND_SZ, REG_FULL_RESOURCE_DESCRIPTOR,
                       REG_LINK, REG_LOAD_KEY, REG_MULTI_SZ, REG_NONE, REG_OPEN_KEY, REG_QUERY_KEY,
                       REG_QUERY_VALUE, REG_QWORD, REG_RENAME_KEY, REG_RESOURCE_LIST,
                       REG_RESOURCE_REQUIREMENTS_LIST, REG_SET_INFO_KEY, REG_SET_VALUE, REG_SZ,
                       key_basic_info, key_cached_info, key_full_info, key_name_info,
                       key_node_info, reg_details, reg_multi_sz, reg_sz, value_full_info,
                       value_partial_info)
from .network import (NET_ACCEPT, NET_CONNECT, NET_SEND, network_details)
from .process import (LOAD_IMAGE, PROCESS_CREATE, PROCESS_DEFINED, PROCESS_EXIT, PROCESS_START,
                      PROCESS_STATISTICS, SYSTEM_STATISTICS, THREAD_CREATE, THREAD_EXIT,
                      THREAD_PROFILE, load_image_details, process_create_details,
                      process_exit_details, process_start_details, profiling_details,
                      thread_exit_details)

__all__ = [
    "EVENT_HEADER_SIZE", "FILETIME_UNIX_EPOCH", "HEADER_SIZE", "TICKS_PER_SECOND", "Capture",
    "Event", "filetime", "ipv4_key", "ipv6_key", "Layout", "Module", "Process", "Text",
    "to_filetime", "utf16", "described", "DescribedText", "path_descriptor", "dir_listing",
    "fs_block", "fs_create_after", "fs_details", "fs_io", "fs_rename_after",
    "fs_search_pattern", "sid_bytes", "REG_BINARY", "REG_CLOSE_KEY", "REG_CREATE_KEY",
    "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_ENUM_KEY", "REG_ENUM_VALUE", "REG_EXPAND_SZ",
    "REG_FULL_RESOURCE_DESCRIPTOR", "REG_LINK", "REG_LOAD_KEY", "REG_MULTI_SZ", "REG_NONE",
    "REG_OPEN_KEY", "REG_QUERY_KEY", "REG_QUERY_VALUE", "REG_QWORD", "REG_RENAME_KEY",
    "REG_RESOURCE_LIST", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_SET_INFO_KEY", "REG_SET_VALUE",
    "REG_SZ", "key_basic_info", "key_cached_info", "key_full_info", "key_name_info",
    "key_node_info", "reg_details", "reg_multi_sz", "reg_sz", "value_full_info",
    "value_partial_info", "NET_ACCEPT", "NET_CONNECT", "NET_SEND", "network_details",
    "LOAD_IMAGE", "PROCESS_CREATE", "PROCESS_DEFINED", "PROCESS_EXIT", "PROCESS_START",
    "PROCESS_STATISTICS", "SYSTEM_STATISTICS", "THREAD_CREATE", "THREAD_EXIT",
    "THREAD_PROFILE", "load_image_details", "process_create_details", "process_exit_details",
    "process_start_details", "profiling_details", "thread_exit_details",
]
