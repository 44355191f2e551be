"""Captures in object storage: what a URI names, and the spool that holds
local copies of remote captures.

A capture is read from a mapped local file, so a remote one is copied once
into the spool and read natively from there. The spool is a directory
(``VARNELL_SPOOL``, else ``$XDG_CACHE_HOME/varnell/spool``, else
``~/.cache/varnell/spool``) bounded by ``VARNELL_SPOOL_SIZE`` (bytes, or
with K, M, G, T; 10G by default): after each copy the least recently used
copies go until the rest fit. A copy is written under a temporary name,
checked against the object's size, hashed (SHA-256) on the way, and only
then given its name, so a partial copy is never used; two processes asking
for the same object copy it once (the second waits for the first). An
object is known by its URI, size and modification time: a changed object is
copied again. Removing the directory is always safe (``varnell spool
--clear`` does it).
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import time
import uuid
from typing import Any, Callable, ContextManager, Dict, Iterator, List, NamedTuple, Optional

from .. import stores
from ..errors import VarnellError

__all__ = ["spool_dir", "spool_limit", "fetch", "Spooled", "entries", "clear", "resolve",
           "open_capture", "progress_hook", "notice_hook", "DEFAULT_LIMIT"]

DEFAULT_LIMIT = 10 << 30
_CHUNK = 8 << 20
_UNITS = {"": 1, "B": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}

#: Set by the command line: (label, total bytes) -> a context manager giving
#: a callback (done, total) or None; and a function for one line to the user.
progress_hook: Optional[Callable[[str, int], ContextManager[Any]]] = None
notice_hook: Optional[Callable[[str], None]] = None


def spool_dir() -> str:
    """Where remote captures are copied."""
    given = os.environ.get("VARNELL_SPOOL")
    if given:
        return os.path.abspath(os.path.expanduser(given))
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(os.path.abspath(cache), "varnell", "spool")


def spool_limit() -> int:
    """The spool's size limit in bytes (``VARNELL_SPOOL_SIZE``)."""
    text = os.environ.get("VARNELL_SPOOL_SIZE", "").strip().upper().removesuffix("IB")
    if not text:
        return DEFAULT_LIMIT
    number, unit = text.rstrip("KMGTB"), text[len(text.rstrip("KMGTB")):].removesuffix("B") or ""
    try:
        value = float(number) * _UNITS[unit]
    except (ValueError, KeyError):
        raise VarnellError(f"VARNELL_SPOOL_SIZE={os.environ['VARNELL_SPOOL_SIZE']}: not a size "
                           "(bytes, or a number with K, M, G or T)") from None
    return int(value)


class Spooled(NamedTuple):
    """A remote capture's local copy: its ``path``, the ``uri`` it was copied
    from, its ``size`` and ``sha256``."""

    path: str
    uri: str
    size: int
    sha256: str


def _key(uri: str, size: int, mtime: Any) -> str:
    stamp = "" if mtime is None else str(getattr(mtime, "timestamp", lambda: mtime)())
    return hashlib.sha256(f"{uri}\n{size}\n{stamp}".encode()).hexdigest()[:40]


@contextlib.contextmanager
def _flock(path: str, blocking: bool = True) -> Iterator[bool]:
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
        except BlockingIOError:
            yield False
            return
        try:
            yield True
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _read_meta(path: str) -> Optional[Dict[str, Any]]:
    try:
        with open(path, encoding="utf-8") as f:
            meta = json.load(f)
        return meta if isinstance(meta, dict) else None
    except (OSError, ValueError):
        return None


def _valid(meta: Optional[Dict[str, Any]], data: str) -> bool:
    """A copy is used only when it is the size it was checked to be, and
    unchanged since (its modification time is the one recorded)."""
    if meta is None:
        return False
    try:
        st = os.stat(data)
    except OSError:
        return False
    return st.st_size == meta.get("size") and st.st_mtime_ns == meta.get("mtime_ns")


def fetch(uri: str, progress: Optional[Callable[[int, int], None]] = None) -> Spooled:
    """The local copy of the object at ``uri``, copied now unless the spool
    holds it already."""
    import pyarrow.fs as pafs

    fs, path = stores.filesystem(uri)
    info = _listed.pop(uri, None)
    try:
        if info is None:
            info = fs.get_file_info(path)
    except (OSError, ValueError) as exc:
        raise stores.failure(uri, exc) from None
    if info.type == pafs.FileType.NotFound:
        raise stores.StoreError(uri, "no such object")
    if info.type != pafs.FileType.File:
        raise stores.StoreError(uri, "not a capture object (a prefix: name the captures in it, "
                                     "or give it as a directory)")
    size = int(info.size or 0)
    root = spool_dir()
    key = _key(uri, size, info.mtime)
    folder = os.path.join(root, key[:2])
    data, meta_path = os.path.join(folder, key + ".pml"), os.path.join(folder, key + ".json")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise VarnellError(f"{root}: the spool cannot be made: {exc.strerror or exc}") from None
    meta = _read_meta(meta_path)
    if _valid(meta, data):
        _touch(meta_path)
        return Spooled(data, uri, size, meta["sha256"])   # type: ignore[index]
    with _flock(os.path.join(folder, key + ".lock")):
        meta = _read_meta(meta_path)   # copied by another process meanwhile?
        if not _valid(meta, data):
            limit = spool_limit()
            if size > limit:
                raise stores.StoreError(uri, f"{size:,} bytes, more than the spool holds "
                                             f"(VARNELL_SPOOL_SIZE={limit:,})")
            _evict(root, limit - size, keep=key)
            meta = _copy(fs, path, uri, size, data, meta_path)
        else:
            _touch(meta_path)
    return Spooled(data, uri, size, meta["sha256"])   # type: ignore[index]


def _copy(fs: Any, path: str, uri: str, size: int, data: str, meta_path: str) -> Dict[str, Any]:
    """Copy the object into a temporary name; checked, it takes its name."""
    part = f"{data}.{os.getpid()}.{uuid.uuid4().hex[:8]}.part"
    digest = hashlib.sha256()
    done = 0
    hook = progress_hook
    shown = hook(f"copying {stores.basename(uri)}", size) if hook is not None \
        else contextlib.nullcontext(None)
    try:
        with shown as report, open(part, "wb") as out:
            try:
                stream = fs.open_input_stream(path)
            except (OSError, ValueError) as exc:
                raise stores.failure(uri, exc) from None
            with stream:
                while True:
                    try:
                        chunk = stream.read(_CHUNK)
                    except (OSError, ValueError) as exc:
                        raise stores.failure(uri, exc) from None
                    if not chunk:
                        break
                    digest.update(chunk)
                    out.write(chunk)
                    done += len(chunk)
                    if report is not None:
                        report(done, size)
        if done != size:
            raise stores.StoreError(uri, f"the copy has {done:,} bytes where the store said "
                                         f"{size:,}: not used")
        st = os.stat(part)
        meta = {"uri": uri, "size": size, "sha256": digest.hexdigest(),
                "mtime_ns": st.st_mtime_ns, "copied_at": time.time()}
        with open(meta_path + ".part", "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.replace(part, data)
        os.replace(meta_path + ".part", meta_path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(part)
        with contextlib.suppress(OSError):
            os.unlink(meta_path + ".part")
        raise
    if notice_hook is not None:
        notice_hook(f"{uri}: copied {size / 1e6:,.1f} MB into the spool {spool_dir()} "
                    "('varnell spool --clear' empties it)")
    return meta


def _touch(path: str) -> None:
    with contextlib.suppress(OSError):
        os.utime(path)


def entries(root: Optional[str] = None) -> List[Dict[str, Any]]:
    """The copies in the spool, least recently used first: their record
    with ``path`` and ``used`` (the time of the last use)."""
    root = root or spool_dir()
    found = []
    if not os.path.isdir(root):
        return found
    for folder in sorted(os.listdir(root)):
        inside = os.path.join(root, folder)
        if not os.path.isdir(inside):
            continue
        for name in os.listdir(inside):
            if not name.endswith(".json"):
                continue
            meta_path = os.path.join(inside, name)
            meta = _read_meta(meta_path)
            data = meta_path[:-5] + ".pml"
            if meta is None or not os.path.exists(data):
                continue
            try:
                used = os.stat(meta_path).st_mtime
            except OSError:
                continue
            found.append(dict(meta, path=data, used=used, key=name[:-5]))
    found.sort(key=lambda e: e["used"])
    return found


def _evict(root: str, room: int, keep: str) -> None:
    """Remove the least recently used copies until the others take at most
    ``room`` bytes; a copy being made is left alone."""
    with _flock(os.path.join(root, ".evict.lock")):
        listed = [e for e in entries(root) if e["key"] != keep]
        total = sum(e["size"] for e in listed)
        for entry in listed:
            if total <= room:
                break
            base = entry["path"][:-4]
            with _flock(base + ".lock", blocking=False) as free:
                if not free:
                    continue
                for suffix in (".json", ".pml"):
                    with contextlib.suppress(OSError):
                        os.unlink(base + suffix)
            total -= entry["size"]


def clear() -> int:
    """Empty the spool; returns the bytes freed."""
    import shutil

    root = spool_dir()
    freed = sum(e["size"] for e in entries(root))
    if os.path.isdir(root):
        shutil.rmtree(root, ignore_errors=True)
    return freed


# ---- what a URI names -----------------------------------------------------------

# What resolving targets just learnt of each capture object (size, time), so
# that fetching it right after asks the store once, not twice.
_listed: Dict[str, Any] = {}

def resolve(uri: str, recursive: bool, marker: str, extension: str) -> List[Any]:
    """(kind, uri) of what ``uri`` names: a capture object, a case (a prefix
    holding ``marker``), or the captures under a prefix."""
    import pyarrow.fs as pafs

    fs, path = stores.filesystem(uri)
    try:
        info = fs.get_file_info(path)
        if info.type == pafs.FileType.File:
            _listed[uri] = info
            return [("capture", uri)]
        if fs.get_file_info(f"{path}/{marker}").type == pafs.FileType.File:
            return [("case", uri.rstrip("/"))]
        listed = fs.get_file_info(pafs.FileSelector(path, recursive=recursive,
                                                    allow_not_found=True))
    except (OSError, ValueError) as exc:
        raise stores.failure(uri, exc) from None
    if info.type == pafs.FileType.NotFound and not listed:
        raise stores.StoreError(uri, "no such object or prefix")
    base = uri.rstrip("/")
    found = sorted((f for f in listed if f.type == pafs.FileType.File
                    and f.path.lower().endswith(extension)), key=lambda f: f.path)
    if not found:
        hint = "" if recursive else " (--recursive looks below it)"
        raise stores.StoreError(uri, f"no {extension} captures under this prefix{hint}")
    out = []
    for f in found:
        child = base + "/" + f.path[len(path):].lstrip("/")
        _listed[child] = f
        out.append(("capture", child))
    return out


def open_capture(uri: str, cls: Any = None, **options: Any) -> Any:
    """A capture opened from its spooled copy, named by its URI."""
    from ..core.capture import Capture
    from ..errors import CaptureError

    cls = cls or Capture
    local = fetch(uri).path
    try:
        cap = cls(local, **options)
    except CaptureError as exc:
        reason = exc.reason
        message = str(exc).replace(local, uri)
        raise CaptureError(message, uri, recoverable=exc.recoverable, reason=reason) from None
    cap.path = uri
    return cap
