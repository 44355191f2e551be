"""varnell view: look at captures in the browser."""

from __future__ import annotations

import argparse

from .. import options
from ..help import WHERE
from ..output import say

NAME = "view"
HELP = ("Look at captures in the browser: the events in one scrolling grid, filters, the "
        "process tree, an event's detail and stack, time, summaries, hunts and bookmarks.")
DESCRIPTION = HELP + """

Starts a local web server and opens the browser on it. The address carries a
random token that every request must give; the server answers on loopback
only unless --host says otherwise. Bookmarks and notes are kept in a file
beside each capture (NAME.pml.varnell.json) or case, or in the user's data
directory when that place cannot be written. Ctrl-C stops the server."""
EPILOG = """\
examples:
  varnell view capture.pml
  varnell view day1.pml day2.pml --tz local
  varnell view case42/ -w 'computer == WS01' --no-browser --port 8800
  varnell view capture.pml --rules rules/

""" + WHERE


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)
    p.add_argument("--port", type=options.whole_number, default=0, metavar="PORT",
                   help="the port to serve on (default: a free one)")
    p.add_argument("--host", default="127.0.0.1", metavar="HOST",
                   help="the address to serve on (default: 127.0.0.1, this machine only)")
    p.add_argument("--no-browser", action="store_true",
                   help="print the address instead of opening the browser")
    p.add_argument("--rules", metavar="RULES", help="Sigma rules the hunt tab offers to run")


def run(args: argparse.Namespace) -> int:
    from ...errors import VarnellError
    from ...viewer.app import Viewer
    from ...viewer.server import is_loopback

    if args.port > 65535:
        raise VarnellError(f"--port {args.port}: a port is at most 65535")
    with options.source_of(args) as source:
        try:
            viewer = Viewer(source, host=args.host, port=args.port, rules=args.rules)
        except OSError as exc:
            raise VarnellError(f"cannot serve on {args.host}:{args.port}: {exc.strerror or exc}") from None
        if not is_loopback(args.host):
            say(f"varnell view: warning: serving on {args.host}, not this machine alone: anyone "
                "who can reach it and learns the address can read these captures")

        def started() -> None:
            print(viewer.url, flush=True)
            say(f"varnell view: serving {len(source.members)} capture"
                f"{'' if len(source.members) == 1 else 's'}; Ctrl-C stops")
            if not args.no_browser:
                import webbrowser

                if not webbrowser.open(viewer.url):
                    say("varnell view: no browser to open: open the address above")

        try:
            viewer.run(started)
        except KeyboardInterrupt:   # the server has stopped: Ctrl-C is how a view ends
            pass
        say("varnell view: stopped")
    return 0
