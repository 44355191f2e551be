"""Write the README's schema tables from the schema the code defines
(varnell/core/schema.py): the text between each `<!-- schema:NAME -->` and
`<!-- /schema:NAME -->`. With --check, only say whether they are up to date."""

from __future__ import annotations

import importlib.util
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The tree's package only when none is installed: an installed one (or the one
# a caller put on the path) stays first, so importing this tool never changes
# where a process and the workers it spawns find the package.
if importlib.util.find_spec("varnell") is None:
    sys.path.insert(0, str(ROOT / "python"))

from varnell.core.schema import TABLES, markdown_table  # noqa: E402

README = ROOT / "README.md"


def rendered(text: str) -> str:
    for name, columns in TABLES.items():
        text = re.sub(rf"(<!-- schema:{name} -->\n).*?(<!-- /schema:{name} -->)",
                      lambda m: m.group(1) + markdown_table(columns) + "\n" + m.group(2),
                      text, flags=re.S)
    return text


def main(argv=None) -> int:
    check = "--check" in (argv if argv is not None else sys.argv[1:])
    text = README.read_text(encoding="utf-8")
    new = rendered(text)
    if check:
        return 0 if new == text else 1
    README.write_text(new, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
