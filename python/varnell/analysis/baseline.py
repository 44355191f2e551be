"""What differs from run to run, taken out of paths, keys and command lines,
so that an effect of one capture can be recognised in another (a baseline).

Every function here is pure and works on one text. The rules, in order:

* letters are folded to lower case (Windows names ignore case);
* GUIDs become ``{guid}``, security identifiers of accounts ``<sid>``;
* the folder of a user profile (``\\Users\\ana\\``) becomes ``\\users\\<user>\\``;
* a run of digits standing alone between separators (``\\2\\``, ``log.1.txt``,
  ``file (3).txt``, ``mojo.4120.17``: PIDs, process indices, counters,
  dates) becomes ``#``;
* a run of eight or more hexadecimal digits with a digit among them (a hash,
  an address) becomes ``#``;
* below a ``Temp`` or ``Tmp`` folder, a name part that looks random (all
  hexadecimal with a digit, or letters and digits mixed back and forth, as
  ``~DF3A7B.tmp`` or ``tmpa8k2x9c``) becomes ``#``; ``setup64.exe`` does not.
"""

from __future__ import annotations

import re

__all__ = ["normal_path", "normal_text", "random_looking"]

_GUID = re.compile(r"\{?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}?", re.I)
_SID = re.compile(r"s-1-5-21(?:-\d+){1,5}", re.I)
_PROFILE = re.compile(r"(\\(?:users|documents and settings)\\)[^\\]+", re.I)
# Digits with no letter or digit on either side.
_NUMBER = re.compile(r"(?<![0-9a-z])\d+(?![0-9a-z])", re.I)
_HEX = re.compile(r"(?<![0-9a-z])(?=[a-f]*\d)[0-9a-f]{8,}(?![0-9a-z])", re.I)
_TOKEN = re.compile(r"[0-9a-z]+", re.I)
_TEMP = re.compile(r"\\te?mp\\", re.I)
_HEX_ONLY = re.compile(r"[0-9a-f]+", re.I)


def random_looking(token: str) -> bool:
    """Whether a run of letters and digits looks made up by a program: four
    or more characters with a digit, all hexadecimal or switching between
    letters and digits at least twice."""
    if len(token) < 4 or not any(c.isdigit() for c in token):
        return False
    if _HEX_ONLY.fullmatch(token):
        return True
    switches = sum(1 for a, b in zip(token, token[1:]) if a.isdigit() != b.isdigit())
    return switches >= 2


def _untemp(text: str) -> str:
    """Random-looking name parts below a temporary folder made ``#``."""
    found = _TEMP.search(text)
    if found is None:
        return text
    head, tail = text[:found.end()], text[found.end():]
    return head + _TOKEN.sub(lambda m: "#" if random_looking(m.group()) else m.group(), tail)


def normal_text(text: str) -> str:
    """A command line or any text with paths in it, normalised (see the module)."""
    if not text:
        return ""
    out = _GUID.sub("{guid}", text)
    out = _SID.sub("<sid>", out)
    out = _PROFILE.sub(r"\1<user>", out)
    out = _untemp(out)
    out = _HEX.sub("#", out)
    out = _NUMBER.sub("#", out)
    return out.lower()


def normal_path(path: str) -> str:
    """A file path or registry key normalised; ``\\??\\`` prefixes dropped."""
    if path.startswith("\\??\\"):
        path = path[4:]
    return normal_text(path)
