"""``varnell view``: a capture, several, or a case, looked at in the browser.

A local web server (:mod:`.server`) answers a page (:mod:`.static`) from one
:class:`~varnell.viewer.session.ViewSession`; bookmarks and notes are kept in
sidecar files (:mod:`.sidecar`).
"""

from .app import Viewer, serve

__all__ = ["Viewer", "serve"]
