"""Cases in an object store: the manifest readers honour, the lock ingests
take, and publishing a capture.

A store has no rename, so a case there is the same Hive-partitioned dataset
with one more rule: the marker ``CASE/varnell-case.json`` lists the captures
that are published, each with the sizes of its files, and readers read those
and nothing else. An ingest writes a capture's files under
``CASE/.staging/ID/``, copies them into ``CASE/computer=C/capture=N/`` (a copy
inside the store) and then publishes the capture by writing the marker again
with it listed. Writing an object is atomic on the stores read here, so a
reader sees the marker before or after, and a capture whole or not at all;
what a failed ingest left (staging, copies never published) is removed by the
next one.

Two ingests of one case are kept apart by ``CASE/.lock``, an object created
only if absent (S3's conditional write, ``If-None-Match: *``), holding a
lease the ingest renews while it runs; a lock whose lease ran out (its ingest
died) is taken over by a conditional write on its ETag. Where the store or
the client cannot write conditionally, the lock is written and read back
after a pause: two ingests that start at the same moment are then told apart
only as well as that pause allows.
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import json
import os
import socket
import threading
import time
import uuid
from typing import Any, Dict, Iterator, List, Optional

from .. import stores
from ..errors import VarnellError

__all__ = ["read_manifest", "write_manifest", "StoreLock", "locked", "STAGING", "LOCK",
           "capture_prefix", "publish", "unpublish", "clean"]

MARKER = "varnell-case.json"
STAGING = ".staging"
LOCK = ".lock"
#: How long a lock holds without being renewed, and how often it is renewed.
LEASE_SECONDS = 120.0
_RENEW_SECONDS = 30.0
_READ_BACK_SECONDS = 1.0


def read_manifest(uri: str) -> Optional[Dict[str, Any]]:
    """The case's marker with its list of published captures; None when
    there is no case there."""
    import pyarrow.fs as pafs

    fs, path = stores.filesystem(uri)
    try:
        with fs.open_input_stream(f"{path}/{MARKER}") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        if fs.get_file_info(f"{path}/{MARKER}").type == pafs.FileType.NotFound:
            return None
        raise stores.failure(uri, exc) from None
    try:
        manifest = json.loads(data)
    except ValueError:
        raise stores.StoreError(uri, f"{MARKER} is not a case's marker") from None
    if not isinstance(manifest, dict):
        raise stores.StoreError(uri, f"{MARKER} is not a case's marker")
    manifest.setdefault("captures", [])
    return manifest


def write_object(uri: str, data: bytes) -> None:
    """One object written whole: a single PUT, seen before or after."""
    fs, path = stores.filesystem(uri)
    try:
        with fs.open_output_stream(path) as out:
            out.write(data)
    except (OSError, ValueError) as exc:
        raise stores.failure(uri, exc) from None


def write_manifest(uri: str, manifest: Dict[str, Any]) -> None:
    manifest = dict(manifest)
    manifest["captures"] = sorted(manifest.get("captures", []),
                                  key=lambda e: (e["computer"], e["capture"]))
    write_object(stores.join(uri, MARKER), (json.dumps(manifest, indent=1) + "\n").encode())


def new_manifest(layout: int) -> Dict[str, Any]:
    from .._version import __version__

    return {"layout": layout, "varnell": __version__, "captures": []}


def capture_prefix(computer: str, capture: str) -> str:
    return f"computer={computer}/capture={capture}"


def publish(uri: str, manifest: Dict[str, Any], entry: Dict[str, Any]) -> None:
    """List one capture in the marker: readers see it from now on."""
    manifest["captures"] = [e for e in manifest["captures"]
                            if (e["computer"], e["capture"]) != (entry["computer"], entry["capture"])]
    manifest["captures"].append(entry)
    write_manifest(uri, manifest)


def unpublish(uri: str, manifest: Dict[str, Any], computer: str, capture: str) -> None:
    """Take one capture out of the marker (before its files are replaced)."""
    manifest["captures"] = [e for e in manifest["captures"]
                            if (e["computer"], e["capture"]) != (computer, capture)]
    write_manifest(uri, manifest)


def clean(uri: str, manifest: Dict[str, Any]) -> None:
    """Remove what no published capture owns: staging and files copied by an
    ingest that failed before publishing them."""
    import pyarrow.fs as pafs

    fs, path = stores.filesystem(uri)
    owned = {capture_prefix(e["computer"], e["capture"]) for e in manifest["captures"]}
    try:
        listed = fs.get_file_info(pafs.FileSelector(path, recursive=True, allow_not_found=True))
    except (OSError, ValueError) as exc:
        raise stores.failure(uri, exc) from None
    for info in listed:
        if info.type != pafs.FileType.File:
            continue
        relative = info.path[len(path):].lstrip("/")
        parts = relative.split("/")
        stray = parts[0] == STAGING or (
            len(parts) >= 3 and parts[0].startswith("computer=")
            and parts[1].startswith("capture=") and "/".join(parts[:2]) not in owned)
        if stray:
            with contextlib.suppress(OSError):
                fs.delete_file(info.path)


# ---- the lock -------------------------------------------------------------------

class _Conditional:
    """Conditional writes of one S3 object through botocore, configured as
    pyarrow is (the same environment and profiles)."""

    def __init__(self, uri: str):
        import boto3
        from botocore.config import Config

        root, key = stores.split(uri)
        self.bucket = root[len("s3://"):]
        self.key = key
        self.client = boto3.client("s3", config=Config(retries={"max_attempts": 3}))

    def create(self, body: bytes) -> Optional[str]:
        """The new object's ETag, or None when it exists already."""
        from botocore.exceptions import ClientError

        try:
            return self.client.put_object(Bucket=self.bucket, Key=self.key, Body=body,
                                          IfNoneMatch="*")["ETag"]
        except ClientError as exc:
            if _code(exc) in ("PreconditionFailed", "ConditionalRequestConflict", "412", "409"):
                return None
            raise

    def replace(self, body: bytes, etag: str) -> Optional[str]:
        """Write over the object only if it is still ``etag``; the new ETag or None."""
        from botocore.exceptions import ClientError

        try:
            return self.client.put_object(Bucket=self.bucket, Key=self.key, Body=body,
                                          IfMatch=etag)["ETag"]
        except ClientError as exc:
            if _code(exc) in ("PreconditionFailed", "ConditionalRequestConflict", "412", "409",
                              "NoSuchKey", "404"):
                return None
            raise

    def read(self) -> Optional[tuple]:
        from botocore.exceptions import ClientError

        try:
            got = self.client.get_object(Bucket=self.bucket, Key=self.key)
            return got["Body"].read(), got["ETag"]
        except ClientError as exc:
            if _code(exc) in ("NoSuchKey", "404"):
                return None
            raise

    def delete(self, etag: str) -> None:
        from botocore.exceptions import ClientError

        try:
            self.client.delete_object(Bucket=self.bucket, Key=self.key, IfMatch=etag)
        except ClientError as exc:
            if _code(exc) not in ("PreconditionFailed", "NoSuchKey", "404", "412"):
                raise


def _code(exc: Any) -> str:
    return str(getattr(exc, "response", {}).get("Error", {}).get("Code", ""))


class _ReadBack:
    """Where no conditional write is to be had: write, wait, read back."""

    def __init__(self, uri: str):
        self.uri = uri

    def read(self) -> Optional[tuple]:
        fs, path = stores.filesystem(self.uri)
        try:
            with fs.open_input_stream(path) as f:
                data = f.read()
        except FileNotFoundError:
            return None
        except OSError:
            import pyarrow.fs as pafs

            if fs.get_file_info(path).type == pafs.FileType.NotFound:
                return None
            raise
        return data, data

    def _write_checked(self, body: bytes) -> Optional[bytes]:
        write_object(self.uri, body)
        time.sleep(_READ_BACK_SECONDS)
        got = self.read()
        return body if got is not None and got[0] == body else None

    def create(self, body: bytes) -> Optional[bytes]:
        if self.read() is not None:
            return None
        return self._write_checked(body)

    def replace(self, body: bytes, etag: Any) -> Optional[bytes]:
        got = self.read()
        if got is None or got[1] != etag:
            return None
        return self._write_checked(body)

    def delete(self, etag: Any) -> None:
        got = self.read()
        if got is not None and got[1] == etag:
            fs, path = stores.filesystem(self.uri)
            with contextlib.suppress(OSError):
                fs.delete_file(path)


def _conditional(uri: str) -> Any:
    if uri.startswith("s3://"):
        try:
            return _Conditional(uri)
        except ImportError:
            pass
    return _ReadBack(uri)


class StoreLock:
    """The lock of one case in a store, held with a lease renewed by a
    thread while the ingest runs. ``check()`` raises when the lease was lost
    (the ingest stalled longer than the lease and another took the case)."""

    def __init__(self, case_uri: str, lease: float = LEASE_SECONDS):
        self.uri = stores.join(case_uri, LOCK)
        self.case_uri = case_uri
        self.lease = lease
        self.token = uuid.uuid4().hex
        self.etag: Any = None
        self.lost = False
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._object = _conditional(self.uri)
        self._mutex = threading.Lock()

    def _body(self) -> bytes:
        now = time.time()
        return json.dumps({"token": self.token, "host": socket.gethostname(), "pid": os.getpid(),
                           "since": _dt.datetime.now(_dt.timezone.utc).isoformat(),
                           "expires": now + self.lease}).encode()

    def acquire(self) -> None:
        try:
            etag = self._object.create(self._body())
            if etag is None:
                etag = self._take_over()
        except VarnellError:
            raise
        except Exception as exc:
            raise stores.failure(self.case_uri, exc) from None
        if etag is None:
            raise VarnellError(f"{self.case_uri}: another ingest is writing this case")
        self.etag = etag
        self._thread = threading.Thread(target=self._renew, name="varnell-lease", daemon=True)
        self._thread.start()

    def _take_over(self) -> Any:
        """The lock of an ingest whose lease ran out, taken; None if it lives."""
        got = self._object.read()
        if got is None:
            return self._object.create(self._body())
        body, etag = got
        try:
            expires = float(json.loads(body).get("expires", 0))
        except (ValueError, AttributeError, TypeError):
            expires = 0.0
        if expires > time.time():
            return None
        return self._object.replace(self._body(), etag)

    def _renew(self) -> None:
        while not self._stop.wait(min(_RENEW_SECONDS, self.lease / 3)) and self.renew():
            pass

    def renew(self) -> bool:
        """Extend the lease; False once the lock is found to be another's."""
        with self._mutex:
            try:
                etag = self._object.replace(self._body(), self.etag)
            except Exception:
                return True  # the next try may get through; the lease is long
            if etag is None:
                self.lost = True
                return False
            self.etag = etag
            return True

    def check(self) -> None:
        if self.lost:
            raise VarnellError(f"{self.case_uri}: the ingest lost its lock (it stalled past its "
                               "lease and another ingest took the case): nothing more published")

    def release(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with self._mutex:
            if not self.lost and self.etag is not None:
                with contextlib.suppress(Exception):
                    self._object.delete(self.etag)


@contextlib.contextmanager
def locked(case_uri: str) -> Iterator[StoreLock]:
    lock = StoreLock(case_uri)
    lock.acquire()
    try:
        yield lock
    finally:
        lock.release()


def staged_files(stage_uri: str) -> List[str]:
    import pyarrow.fs as pafs

    fs, path = stores.filesystem(stage_uri)
    listed = fs.get_file_info(pafs.FileSelector(path, recursive=True, allow_not_found=True))
    return [i.path for i in listed if i.type == pafs.FileType.File]
