"""Object stores: the URIs varnell takes (``s3://``, ``gs://``, ``az://``,
``abfs://``, ``hdfs://``), their pyarrow file systems, and failures said in
one line naming the URI.

Configuration is each store's standard one, read by pyarrow: for S3
``AWS_ENDPOINT_URL``, ``AWS_ACCESS_KEY_ID``, ``AWS_SECRET_ACCESS_KEY``,
``AWS_REGION``, ``AWS_PROFILE`` and the shared config files. Nothing here is
imported on the path of local files: pyarrow's file systems load on first use.
"""

from __future__ import annotations

import os
import re
import threading
from typing import TYPE_CHECKING, Any, Dict, Tuple

from .errors import VarnellError

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow.fs as pafs

__all__ = ["StoreError", "is_uri", "split", "join", "basename", "filesystem", "failure", "SCHEMES"]

#: The schemes taken, and the one pyarrow knows each by.
SCHEMES = {"s3": "s3", "gs": "gs", "gcs": "gs", "az": "abfs", "abfs": "abfs", "abfss": "abfss",
           "hdfs": "hdfs"}
_URI = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*)://")


class StoreError(VarnellError, OSError):
    """A store refused or could not be reached: ``uri`` is what was asked,
    the message one line that names it. An ``OSError``, as a local file's
    failure is."""

    def __init__(self, uri: str, reason: str):
        OSError.__init__(self, f"{uri}: {reason}")
        self.uri = uri
        self.reason = reason

    def __str__(self) -> str:
        return f"{self.uri}: {self.reason}"


def is_uri(text: Any) -> bool:
    """Whether ``text`` is a URI (of any scheme: unknown ones are refused
    when used, not read as local paths)."""
    return isinstance(text, str) and _URI.match(text) is not None and not text.startswith("file://")


def _scheme(uri: str) -> str:
    match = _URI.match(uri)
    scheme = match.group(1).lower() if match else ""
    if scheme not in SCHEMES:
        raise StoreError(uri, f"'{scheme}://' is not a store varnell reads: "
                              "use s3://, gs://, az://, abfs:// or hdfs://")
    return scheme


def split(uri: str) -> Tuple[str, str]:
    """(the store's root, ``scheme://authority``; the path in it, no slash
    at either end)."""
    scheme = _scheme(uri)
    rest = uri[len(scheme) + 3:]
    authority, _, path = rest.partition("/")
    return f"{scheme}://{authority}", path.strip("/")


def join(uri: str, *names: str) -> str:
    """``uri`` with names below it."""
    base = uri.rstrip("/")
    return "/".join([base] + [n.strip("/") for n in names if n])


def basename(uri: str) -> str:
    return uri.rstrip("/").rpartition("/")[2]


_cache: Dict[str, "pafs.FileSystem"] = {}
_cache_lock = threading.Lock()


def filesystem(uri: str) -> Tuple["pafs.FileSystem", str]:
    """The pyarrow file system of ``uri`` and the path it knows the object by
    (one file system per store and process: making one resolves the
    configuration)."""
    import pyarrow.fs as pafs

    scheme = _scheme(uri)
    root, _ = split(uri)
    known = SCHEMES[scheme]
    pyarrow_uri = known + uri[len(scheme):]
    if known == "s3" and "?" not in pyarrow_uri:
        # Objects smaller than a part go up in one PUT, not a multipart upload.
        pyarrow_uri += "?allow_delayed_open=true"
    with _cache_lock:
        fs = _cache.get(root)
        if fs is None:
            try:
                fs, _ = pafs.FileSystem.from_uri(pyarrow_uri)
            except (OSError, ValueError, ImportError) as exc:
                raise failure(uri, exc) from None
            _cache[root] = fs
    _, path = split(uri)
    authority = root[len(scheme) + 3:]
    if known == "hdfs":
        return fs, "/" + path
    # Bucket and container stores: the path starts with the bucket.
    return fs, "/".join(p for p in (authority.partition("@")[0], path) if p)


def forget() -> None:
    """Drop the file systems made (a test changing the configuration)."""
    with _cache_lock:
        _cache.clear()


def _endpoint() -> str:
    return os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL") or ""


def failure(uri: str, exc: BaseException) -> StoreError:
    """What a store's failure means, in one line naming ``uri``."""
    text = " ".join(str(exc).split())
    upper = text.upper()
    if isinstance(exc, StoreError):
        return exc
    if "ACCESS_DENIED" in upper or "ACCESSDENIED" in upper or "INVALIDACCESSKEYID" in upper \
            or "SIGNATUREDOESNOTMATCH" in upper or "FORBIDDEN" in upper or "HTTP 403" in upper:
        if uri.startswith("s3://"):
            return StoreError(uri, "access denied: check the credentials (AWS_ACCESS_KEY_ID and "
                                   "AWS_SECRET_ACCESS_KEY, or AWS_PROFILE)")
        return StoreError(uri, "access denied: check the store's credentials")
    if "NETWORK_CONNECTION" in upper or "COULD NOT CONNECT" in upper or "COULDN'T CONNECT" in upper \
            or "COULD NOT RESOLVE" in upper or "CONNECTION REFUSED" in upper:
        where = _endpoint() if uri.startswith("s3://") else ""
        hint = f" at {where} (AWS_ENDPOINT_URL)" if where else ""
        return StoreError(uri, f"cannot reach the store{hint}")
    if "NO_SUCH_BUCKET" in upper or "NOSUCHBUCKET" in upper:
        return StoreError(uri, "no such bucket")
    # pyarrow says "When reading information for key 'k' in bucket 'b': AWS Error ..."
    text = re.sub(r"^When [^:]*: ", "", text)
    text = re.sub(r"^AWS Error (\S+) during \S+ operation: ", r"\1: ", text)
    if isinstance(exc, FileNotFoundError) or "NOT FOUND" in upper or "NOTFOUND" in upper:
        return StoreError(uri, "no such object")
    return StoreError(uri, text or type(exc).__name__)
