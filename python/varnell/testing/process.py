"""Process and profiling detail records: process creation and start, thread
exit, image loads, process exit and statistics, profiling samples."""

from __future__ import annotations

import struct
from typing import Optional, Sequence, Union

from .common import DescribedText, _described_any
from .container import utf16


PROCESS_DEFINED, PROCESS_CREATE, PROCESS_EXIT, THREAD_CREATE, THREAD_EXIT = 0, 1, 2, 3, 4
LOAD_IMAGE, THREAD_PROFILE, PROCESS_START, PROCESS_STATISTICS, SYSTEM_STATISTICS = 5, 6, 7, 8, 9


def process_create_details(pid: int, image_path: DescribedText = "", command_line: DescribedText = "",
                           *, item_a: bytes = b"", item_b: bytes = b"") -> bytes:
    """Process Defined / Process Create: PID at 4, the lengths of two
    variable-length items at 44 and 45, the descriptors of image path and
    command line at 46 and 48, the two items from 52, then the two strings."""
    path_desc, path_data = _described_any(image_path)
    cmd_desc, cmd_data = _described_any(command_line)
    return (struct.pack("<4xI36xBBHH2x", pid, len(item_a), len(item_b), path_desc, cmd_desc)
            + item_a + item_b + path_data + cmd_data)


def process_start_details(parent_pid: int, command_line: DescribedText = "",
                          current_directory: DescribedText = "",
                          environment: Union[Sequence[str], bytes] = (), *,
                          environment_length: Optional[int] = None) -> bytes:
    """Process Start: parent PID, the two descriptors, the environment length
    in UTF-16 units, the command line, the directory, then the environment:
    entries each NUL-ended and closed by an empty one, or raw UTF-16 bytes."""
    cmd_desc, cmd_data = _described_any(command_line)
    dir_desc, dir_data = _described_any(current_directory)
    if isinstance(environment, bytes):
        env = environment
    else:
        env = b"".join(utf16(entry) + b"\0\0" for entry in environment) + (b"\0\0" if environment else b"")
    units = len(env) // 2 if environment_length is None else environment_length
    return struct.pack("<IHHI", parent_pid, cmd_desc, dir_desc, units) + cmd_data + dir_data + env


def thread_exit_details(kernel_time: int, user_time: int) -> bytes:
    """Thread Exit: 4 unread bytes, then kernel and user time in 100 ns ticks."""
    return struct.pack("<4xQQ", kernel_time, user_time)


def load_image_details(image_base: int, image_size: int, path: DescribedText = "",
                       pointer_size: int = 8) -> bytes:
    """Load Image: the pointer-sized image base, the image size, the path's
    descriptor (2 bytes, then 2 unread) and the path."""
    desc, data = _described_any(path)
    return struct.pack("<QIH2x" if pointer_size == 8 else "<IIH2x", image_base, image_size, desc) + data


def process_exit_details(exit_status: int = 0, kernel_time: int = 0, user_time: int = 0,
                         working_set: int = 0, peak_working_set: int = 0, private_bytes: int = 0,
                         peak_private_bytes: int = 0) -> bytes:
    """Process Exit and Process Statistics (52 bytes): exit status, kernel and
    user time (ticks), working set, its peak, private bytes, their peak."""
    return struct.pack("<IQQQQQQ", exit_status, kernel_time, user_time, working_set,
                       peak_working_set, private_bytes, peak_private_bytes)


def profiling_details(user_time: int = 0, kernel_time: int = 0, working_set: int = 0,
                      private_bytes: int = 0) -> bytes:
    """A profiling record (32 bytes): user and kernel time (ticks), working
    set, private bytes."""
    return struct.pack("<QQQQ", user_time, kernel_time, working_set, private_bytes)
