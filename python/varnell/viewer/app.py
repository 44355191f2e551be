"""A viewer of a source: its session, its server, its address."""

from __future__ import annotations

import threading
from typing import Any, Callable, Optional

from .server import allowed_hosts, bind, is_loopback, make_app, new_token
from .session import ViewSession
from .sidecar import Notes

__all__ = ["Viewer", "serve"]


class Viewer:
    """A source served on ``host:port`` (port 0: a free one). :meth:`run`
    serves until Ctrl-C (or :meth:`stop`), then stops the scans under way."""

    def __init__(self, source: Any, *, host: str = "127.0.0.1", port: int = 0,
                 rules: Optional[str] = None, notes: bool = True):
        import uvicorn

        self.source = source
        self.host = host
        self.notes = Notes(source) if notes else None
        self.session = ViewSession(source, self.notes)
        self.token = new_token()
        self.socket = bind(host, port)
        self.port = self.socket.getsockname()[1]
        wildcard = host.strip("[]") in ("0.0.0.0", "::", "")
        app = make_app(self.session, self.token, allowed_hosts(host, self.port),
                       any_host=wildcard, rules=rules)
        config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="off",
                                timeout_graceful_shutdown=2)
        self.server = uvicorn.Server(config)
        self._thread: Optional[threading.Thread] = None
        self.session.set_filter([])
        if self.notes is not None and self.notes.highlights():
            try:
                self.session.set_highlights(self.notes.highlights())
            except Exception:   # a sidecar's old rule that no longer parses: left off
                pass

    @property
    def loopback(self) -> bool:
        return is_loopback(self.host)

    @property
    def url(self) -> str:
        host = self.host
        if host.strip("[]") in ("0.0.0.0", "::", ""):
            host = "127.0.0.1"
        elif ":" in host and not host.startswith("["):
            host = f"[{host}]"
        return f"http://{host}:{self.port}/?token={self.token}"

    def run(self, started: Optional[Callable[[], None]] = None) -> None:
        if started is not None:
            threading.Thread(target=self._when_started, args=(started,), daemon=True).start()
        try:
            self.server.run(sockets=[self.socket])
        finally:
            self.session.close()
            self.socket.close()

    def _when_started(self, started: Callable[[], None]) -> None:
        import time

        while not self.server.started and not self.server.should_exit:
            time.sleep(0.02)
        if self.server.started:
            started()

    def start(self) -> threading.Thread:
        """Serves from a thread (tests, benchmarks); :meth:`stop` ends it."""
        thread = threading.Thread(target=self.run, daemon=True, name="varnell-view")
        self._thread = thread
        thread.start()
        import time

        while not self.server.started:
            if not thread.is_alive():
                raise RuntimeError("the viewer's server did not start")
            time.sleep(0.01)
        return thread

    def stop(self, wait: float = 60.0) -> None:
        """Stops serving; from :meth:`start`, waits until the scans under way
        have stopped too, so that the captures may be closed."""
        self.server.should_exit = True
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(wait)


def serve(source: Any, **options: Any) -> Viewer:
    """A :class:`Viewer` of ``source`` serving from a thread."""
    viewer = Viewer(source, **options)
    viewer.start()
    return viewer
