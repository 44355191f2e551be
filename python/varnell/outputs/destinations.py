"""Where an output goes, the same way for every command: standard output, a
device or a pipe written straight into, a file that is replaced only when
asked and never left half-written, or an object in a store (``s3://...``),
written locally first and uploaded whole: the store shows the object only
once its upload is complete.

A :class:`Destination` is checked before any work starts (an existing file
without ``force``, a read-only one, a missing folder), so a long command
never fails at its end for a reason it could have told at once.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import signal
import stat
import sys
import threading
from typing import IO, Any, Iterator, Optional, Tuple

from .. import stores
from ..errors import VarnellError

__all__ = ["Destination", "OutputExistsError", "replacing", "whole_file", "STDOUT"]

#: The name of standard output.
STDOUT = "-"


class OutputExistsError(VarnellError, FileExistsError):
    """The output file exists and may not be replaced (``force``/``--force``
    replaces it). ``filename`` is the path the user gave."""

    def __init__(self, path: str):
        FileExistsError.__init__(self, errno.EEXIST, "File exists", path)

    def __str__(self) -> str:
        return f"{self.filename}: already exists (overwrite=True replaces it)"


# Paths that stand for a descriptor this process already holds.
_DESCRIPTOR = re.compile(r"/dev/(?:fd/(\d+)|(stdin|stdout|stderr))|/proc/(?:self|(\d+))/fd/(\d+)")
_STANDARD = {"stdin": 0, "stdout": 1, "stderr": 2}
# Partial files: ".NAME.PID.N.part" beside NAME.
_PART = re.compile(r"\.(?P<name>.+)\.(?P<pid>\d+)\.\d+\.part")


def _descriptor_of(path: str) -> Optional[int]:
    match = _DESCRIPTOR.fullmatch(os.path.normpath(os.path.abspath(path)))
    if not match:
        return None
    fd, std, pid, proc_fd = match.groups()
    if pid is not None and int(pid) != os.getpid():
        return None
    return int(fd or proc_fd) if (fd or proc_fd) else _STANDARD[std]


def _user_error(exc: OSError, path: str) -> OSError:
    """The same error, naming the path the user gave rather than ours."""
    return type(exc)(exc.errno, exc.strerror or os.strerror(exc.errno or 0), path)


class Destination:
    """An output place: ``None`` or ``"-"`` for standard output, a path (a
    device, a pipe, ``/dev/stdout``, or a file). ``force`` lets an existing
    file be replaced (never a read-only one)."""

    def __init__(self, path: Any = None, *, force: bool = False):
        self.path = STDOUT if path is None else os.fsdecode(os.fspath(path))
        self.force = force
        self.remote = stores.is_uri(self.path)

    def __repr__(self) -> str:
        return f"<Destination {self.path!r}>"

    @property
    def is_stdout(self) -> bool:
        return self.path == STDOUT

    @property
    def name(self) -> str:
        """How messages name it."""
        return "standard output" if self.is_stdout else self.path

    @property
    def is_terminal(self) -> bool:
        """Whether what is written lands on a terminal."""
        if self.remote:
            return False
        if self.is_stdout:
            return sys.stdout.isatty()
        fd = _descriptor_of(self.path)
        if fd is not None:
            return os.isatty(fd)
        try:
            return stat.S_ISCHR(os.stat(self.path).st_mode) and self._tty()
        except OSError:
            return False

    def _tty(self) -> bool:
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            return os.isatty(fd)
        finally:
            os.close(fd)

    @property
    def is_file(self) -> bool:
        """Whether the output is a regular file (to be written whole)."""
        if self.remote:
            return True
        if self.is_stdout or _descriptor_of(self.path) is not None:
            return False
        try:
            return stat.S_ISREG(os.stat(self.path).st_mode)
        except FileNotFoundError:
            return True
        except OSError:
            return False

    def check(self) -> None:
        """Refuse now what writing would refuse at the end: an existing file
        without ``force``, a read-only one, a directory, a missing folder
        (for an object: one that exists, a missing bucket, a store refusing)."""
        if self.remote:
            _check_object(self.path, self.force)
            return
        if self.is_stdout or _descriptor_of(self.path) is not None:
            return
        target, st = _destination(self.path)
        if st is None:
            folder = os.path.dirname(os.path.abspath(target)) or "."
            if not os.path.isdir(folder):
                raise FileNotFoundError(errno.ENOENT, "No such file or directory", self.path)
            if not os.access(folder, os.W_OK | os.X_OK):
                raise PermissionError(errno.EACCES, "Permission denied", self.path)
            return
        if stat.S_ISREG(st.st_mode):
            _may_replace(self.path, st, self.force)

    @contextlib.contextmanager
    def open(self) -> Iterator[IO[bytes]]:
        """A binary stream to write; a regular file is written beside its place
        and moved there when the block ends, removed if the block fails or is
        interrupted (Ctrl-C, SIGTERM)."""
        if self.is_stdout:
            sys.stdout.flush()
            buffer = getattr(sys.stdout, "buffer", None)
            if buffer is None:
                raise VarnellError("cannot write binary output to this standard output")
            yield buffer
            buffer.flush()
            return
        if self.remote:
            with _uploaded(self.path, self.force) as part, open(part, "wb") as raw:
                yield raw
                raw.flush()
            return
        with whole_file(self.path, overwrite=self.force) as fd:
            with os.fdopen(fd, "wb") as raw:
                try:
                    yield raw
                    raw.flush()
                except OSError as exc:
                    if isinstance(exc, BrokenPipeError) or exc.errno is None:
                        raise
                    raise _user_error(exc, self.path) from None

    @contextlib.contextmanager
    def open_path(self) -> Iterator[str]:
        """A path to write by name (for writers that take one): a new hidden
        file beside a regular file, moved into place at the end; a device,
        pipe or standard output is written through its own name."""
        if self.is_stdout:
            sys.stdout.flush()
            yield "/dev/stdout"
            return
        if self.remote:
            with _uploaded(self.path, self.force) as part:
                yield part
            return
        fd = _descriptor_of(self.path)
        target, st = (self.path, None) if fd is not None else _destination(self.path)
        if fd is not None or (st is not None and not stat.S_ISREG(st.st_mode)):
            yield target
            return
        with replacing(self.path, overwrite=self.force) as part:
            yield part


class _Terminated(BaseException):
    """SIGTERM, raised where the output is written so that its cleanup runs."""


@contextlib.contextmanager
def _sigterm_raises() -> Iterator[None]:
    """While writing, SIGTERM raises :class:`_Terminated`, so that the partial
    file is removed before the process ends by the signal. Only where Python
    lets us (the main thread) and nobody else handles the signal."""
    if threading.current_thread() is not threading.main_thread() \
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        yield
        return

    def raise_terminated(signum: int, frame: Any) -> None:
        raise _Terminated()

    signal.signal(signal.SIGTERM, raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_stale_parts(folder: str, name: str) -> None:
    """Partial files beside ``name`` left by processes that no longer run (a
    kill that no cleanup could follow)."""
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        match = _PART.fullmatch(entry)
        if match and match.group("name") == name and int(match.group("pid")) != os.getpid() \
                and not _alive(int(match.group("pid"))):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(folder, entry))


def _new_part(folder: str, name: str, path: str, mode: int) -> Tuple[int, str]:
    """A new hidden file beside the destination (never an existing one)."""
    _remove_stale_parts(folder, name)
    for attempt in range(100):
        part = os.path.join(folder, f".{name}.{os.getpid()}.{attempt}.part")
        try:
            return os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), part
        except FileExistsError:
            continue
        except OSError as exc:
            if exc.errno == errno.ENOENT:
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path) from None
            raise _user_error(exc, path) from None
    raise FileExistsError(errno.EEXIST, "cannot make a temporary file beside it", path)


def _destination(path: str) -> Tuple[str, Optional[os.stat_result]]:
    """The file ``path`` names (a link followed: that file is what the user
    means) and its status, None when it does not exist yet."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        st: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise _user_error(exc, path) from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
    return target, st


def _may_replace(path: str, st: os.stat_result, overwrite: bool) -> None:
    if not st.st_mode & 0o222:
        raise PermissionError(errno.EACCES, "Permission denied (the file is read-only)", path)
    if not overwrite:
        raise OutputExistsError(path)


@contextlib.contextmanager
def whole_file(path: Any, *, overwrite: bool = False) -> Iterator[int]:
    """A descriptor to write ``path`` through: a device or a pipe is written
    straight into; a regular file is written beside its place and moved there
    at the end, so a write that fails or is interrupted leaves nothing
    half-written. The caller closes the descriptor within the block."""
    path = os.fsdecode(os.fspath(path))
    if stores.is_uri(path):
        with _uploaded(path, overwrite) as part:
            yield os.open(part, os.O_WRONLY | os.O_TRUNC)
        return
    fd = _descriptor_of(path)
    if fd is not None:
        yield os.dup(fd)
        return
    target, st = _destination(path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        try:
            fd = os.open(target, os.O_WRONLY)
        except OSError as exc:
            raise _user_error(exc, path) from None
        yield fd
        return
    with _replacing(path, target, st, overwrite) as part:
        yield os.open(part, os.O_WRONLY | os.O_TRUNC)


@contextlib.contextmanager
def replacing(path: Any, *, overwrite: bool = False) -> Iterator[str]:
    """The path of a new hidden file beside ``path`` for the caller to write;
    it takes ``path``'s place when the block ends, and is removed if the block
    fails or is interrupted (Ctrl-C, SIGTERM), so nothing is left half-written.
    Links are followed, an existing file is replaced only with ``overwrite``
    and never a read-only one; a device or a pipe is refused, since the caller
    writes by name."""
    path = os.fsdecode(os.fspath(path))
    if stores.is_uri(path):
        with _uploaded(path, overwrite) as part:
            yield part
        return
    target, st = _destination(path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise VarnellError(f"{path}: not a regular file: write this output to a file")
    with _replacing(path, target, st, overwrite) as part:
        yield part


@contextlib.contextmanager
def _replacing(path: str, target: str, st: Optional[os.stat_result],
               overwrite: bool) -> Iterator[str]:
    if st is not None:
        _may_replace(path, st, overwrite)
    folder, name = os.path.split(os.path.abspath(target))
    fd, part = _new_part(folder, name, path, 0o666)
    os.close(fd)
    try:
        with _sigterm_raises():
            if st is not None:
                os.chmod(part, stat.S_IMODE(st.st_mode))
            yield part
            os.replace(part, target)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(part)
        if isinstance(exc, _Terminated):  # cleaned up: now end as the signal would have
            os.kill(os.getpid(), signal.SIGTERM)
        # Whatever went wrong with the file (a full disk, a rename refused), say
        # it of the user's path, not of ours.
        if isinstance(exc, OSError) and exc.errno is not None and not isinstance(exc, BrokenPipeError):
            raise _user_error(exc, path) from None
        raise


# ---- objects in a store ------------------------------------------------------------

def _check_object(uri: str, overwrite: bool) -> None:
    """Refuse now what the upload would refuse at the end."""
    import pyarrow.fs as pafs

    fs, path = stores.filesystem(uri)
    bucket = path.partition("/")[0] if not uri.startswith("hdfs://") else ""
    if not path.strip("/") or path.rstrip("/") == bucket:
        raise stores.StoreError(uri, "name an object in the bucket, not the bucket")
    try:
        info = fs.get_file_info(path)
        if info.type == pafs.FileType.File:
            if not overwrite:
                raise OutputExistsError(uri)
            return
        if info.type == pafs.FileType.Directory:
            raise stores.StoreError(uri, "a prefix holding objects: name an object")
        if bucket and fs.get_file_info(bucket).type == pafs.FileType.NotFound:
            raise stores.StoreError(uri, "no such bucket")
    except (OutputExistsError, stores.StoreError):
        raise
    except (OSError, ValueError) as exc:
        raise stores.failure(uri, exc) from None


@contextlib.contextmanager
def _uploaded(uri: str, overwrite: bool) -> Iterator[str]:
    """A local file for the caller to write; uploaded to ``uri`` when the block
    ends, in one call that leaves the object whole or absent (a single PUT,
    or a multipart upload the store shows only once completed). The local
    file goes in any case."""
    import tempfile

    import pyarrow.fs as pafs

    _check_object(uri, overwrite)
    fd, part = tempfile.mkstemp(prefix=".varnell-", suffix=".part")
    os.close(fd)
    try:
        with _sigterm_raises():
            yield part
            fs, path = stores.filesystem(uri)
            try:
                pafs.copy_files(part, path, destination_filesystem=fs)
            except (OSError, ValueError) as exc:
                raise stores.failure(uri, exc) from None
    except _Terminated:
        with contextlib.suppress(OSError):
            os.unlink(part)
        os.kill(os.getpid(), signal.SIGTERM)
        raise
    finally:
        with contextlib.suppress(OSError):
            os.unlink(part)
