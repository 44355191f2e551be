"""The viewer's web server: the page, its scripts, and a JSON API over one
:class:`~varnell.viewer.session.ViewSession`.

Every request must carry the session's random token (in the address, or the
``X-Varnell-Token`` header) and name an allowed host (against DNS
rebinding); anything else gets 403. Every answer carries a
Content-Security-Policy that allows this origin's own scripts only, and the
page puts every text from a capture into the document as text.
"""

from __future__ import annotations

import hmac
import ipaddress
import os
import secrets
import socket
import time
from typing import Any, Awaitable, Callable, Dict, Iterable, List, Optional

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Route

from ..errors import VarnellError
from .session import ViewError, ViewSession

__all__ = ["make_app", "Guard", "is_loopback", "allowed_hosts", "new_token", "bind", "STATIC", "CSP"]

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
_STATIC_FILES = ("app.js", "app.css")
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'")
_HEADERS = [(b"content-security-policy", CSP.encode()),
            (b"x-content-type-options", b"nosniff"),
            (b"referrer-policy", b"no-referrer"),
            (b"x-frame-options", b"DENY"),
            (b"cache-control", b"no-store")]


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


class Guard:
    """ASGI middleware: the token and the Host header checked on every
    request, the security headers put on every answer."""

    def __init__(self, app: Any, token: str, hosts: Iterable[str], any_host: bool = False,
                 direct: Optional[Dict[str, Callable[[bytes], bytes]]] = None):
        self.app = app
        self.token = token.encode()
        self.hosts = {h.lower() for h in hosts}
        self.any_host = any_host
        # GET routes answered here, without the framework's request and
        # response objects: the grid's pages, asked for at every scroll.
        self.direct = dict(direct or {})

    async def __call__(self, scope: Dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            if scope["type"] == "lifespan":
                await self.app(scope, receive, send)
            return

        async def secured(message: Dict[str, Any]) -> None:
            if message["type"] == "http.response.start":
                headers = [(k, v) for k, v in message.get("headers", [])
                           if k.lower() not in {h for h, _ in _HEADERS}]
                message = dict(message, headers=headers + _HEADERS)
            await send(message)

        if not self._allowed(scope):
            await secured({"type": "http.response.start", "status": 403,
                           "headers": [(b"content-type", b"text/plain; charset=utf-8")]})
            await secured({"type": "http.response.body", "body": b"forbidden\n"})
            return
        direct = self.direct.get(scope.get("path", ""))
        if direct is not None and scope.get("method") == "GET":
            began = time.perf_counter()
            try:
                status, body = 200, direct(scope.get("query_string", b""))
            except (ViewError, VarnellError, ValueError, KeyError, OSError) as exc:
                status, body = 400, _failure(exc).body
            took = (time.perf_counter() - began) * 1000
            await secured({"type": "http.response.start", "status": status,
                           "headers": [(b"content-type", b"application/json"),
                                       (b"content-length", str(len(body)).encode()),
                                       (b"server-timing", b"answer;dur=%.3f" % took)]})
            await secured({"type": "http.response.body", "body": body})
            return
        await self.app(scope, receive, secured)

    def _allowed(self, scope: Dict[str, Any]) -> bool:
        headers = dict(scope.get("headers") or [])
        host = headers.get(b"host", b"").decode("latin-1").lower()
        if not self.any_host and host not in self.hosts:
            return False
        given = headers.get(b"x-varnell-token")
        if given is None:
            for pair in scope.get("query_string", b"").split(b"&"):
                if pair.startswith(b"token="):
                    given = pair[6:]
                    break
        return given is not None and hmac.compare_digest(given, self.token)


def allowed_hosts(host: str, port: int) -> List[str]:
    names = {host, "127.0.0.1", "localhost", "[::1]"}
    if ":" in host and not host.startswith("["):
        names.add(f"[{host}]")
    return [f"{n}:{port}" for n in names]


def _failure(exc: Exception) -> JSONResponse:
    if isinstance(exc, ViewError):
        return JSONResponse(exc.to_dict(), status_code=400)
    return JSONResponse({"error": " ".join(str(exc).split()), "position": None, "part": None},
                        status_code=400)


def _api(handler: Callable[[Request], Awaitable[Response]]) -> Callable[[Request], Awaitable[Response]]:
    async def wrapped(request: Request) -> Response:
        try:
            return await handler(request)
        except (ViewError, VarnellError, ValueError, KeyError, OSError) as exc:
            return _failure(exc)
    return wrapped


def make_app(session: ViewSession, token: str, hosts: Iterable[str], *,
             any_host: bool = False, rules: Optional[str] = None) -> Any:
    """The ASGI application of a session."""
    from . import api

    with open(os.path.join(STATIC, "index.html"), encoding="utf-8") as f:
        page = f.read().replace("{{token}}", token)

    async def index(request: Request) -> Response:
        return Response(page, media_type="text/html; charset=utf-8")

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        if name not in _STATIC_FILES:
            return Response("not found\n", status_code=404, media_type="text/plain")
        kind = "text/javascript" if name.endswith(".js") else "text/css"
        return FileResponse(os.path.join(STATIC, name), media_type=f"{kind}; charset=utf-8")

    handlers = api.Handlers(session, rules=rules)
    routes = [Route("/", index), Route("/static/{name}", static)]
    for path, method, handler in handlers.routes():
        routes.append(Route(path, _api(handler), methods=[method]))
    app = Starlette(routes=routes)
    return Guard(app, token, hosts, any_host=any_host, direct={"/api/rows": handlers.rows})


def new_token() -> str:
    return secrets.token_urlsafe(24)


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on host:port (port 0: any free one)."""
    family = socket.AF_INET6 if ":" in host.strip("[]") else socket.AF_INET
    # Named TCP, so that the event loop turns Nagle's delay off on each
    # connection (with protocol 0 it does not, and every answer waits 40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host.strip("[]"), port))
    except OSError:
        sock.close()
        raise
    sock.listen(128)
    sock.setblocking(False)
    return sock

