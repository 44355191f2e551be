"""The ``varnell`` command: look into capture files and cases from a shell.

``main`` parses the command line, runs one command (each lives in a module of
:mod:`varnell.cli.commands`, over the options of :mod:`varnell.cli.options`)
and turns every failure into one line on stderr and an exit status: 0 done
(damaged events skipped included), 1 damage met with --strict or found by
check, 2 an error, 130 interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from typing import List, Optional, Sequence

from .._version import __version__
from ..errors import CaptureError, DamagedEventWarning, RecoveryWarning, VarnellError
from ..outputs.destinations import OutputExistsError
from . import commands
from .help import MAIN_EXAMPLES
from .options import Parser
from .output import PROG, error

__all__ = ["main"]


def build_parser() -> argparse.ArgumentParser:
    fmt = argparse.RawDescriptionHelpFormatter
    parser = Parser(prog=PROG, formatter_class=fmt, epilog=MAIN_EXAMPLES,
                    description="Read and query PML v9 capture logs.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for module in commands.ALL:
        p = sub.add_parser(module.NAME, help=module.HELP, description=module.DESCRIPTION,
                           epilog=module.EPILOG, formatter_class=fmt)
        module.add(p)
        p.set_defaults(run=module.run)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(_glue_tz(sys.argv[1:] if argv is None else argv))
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    _hear_copies(args)
    with warnings.catch_warnings():
        # Skipped events are summed up once the results are out, not warned about one call at a time.
        warnings.simplefilter("ignore", DamagedEventWarning)
        warnings.simplefilter("ignore", RecoveryWarning)
        try:
            return args.run(args) or 0
        except BrokenPipeError:
            # The reader went away (`varnell events ... | head`): stop quietly.
            _drop_stdout()
            return 0
        except KeyboardInterrupt:
            return 130
        except CaptureError as exc:
            error(_message(exc))
            return 1 if exc.damaged else 2
        except (VarnellError, OSError, IndexError, MemoryError) as exc:
            error(_message(exc))
            return 2
        except Exception as exc:  # whatever the file, no traceback
            error(f"{type(exc).__name__}: {' '.join(str(exc).split())}")
            return 2


def _hear_copies(args: argparse.Namespace) -> None:
    """Copies of remote captures into the spool: progress, and where they went."""
    from ..sources import remote
    from .output import progress, say

    quiet = getattr(args, "quiet", False)
    remote.progress_hook = lambda label, total: progress(label, total, not quiet)
    remote.notice_hook = None if quiet else (lambda line: say(f"{PROG}: {line}"))


def _glue_tz(argv: Sequence[str]) -> List[str]:
    """"--tz -05:00" would read as an unknown option: make it "--tz=-05:00"."""
    out: List[str] = []
    args = iter(argv)
    for arg in args:
        value = next(args, None) if arg == "--tz" else None
        out.append(arg if value is None else f"--tz={value}")
    return out


def _message(exc: BaseException) -> str:
    if isinstance(exc, OutputExistsError):
        return f"{exc.filename}: already exists (--force replaces it)"
    if isinstance(exc, OSError) and exc.strerror and exc.filename:
        return f"{exc.filename}: {exc.strerror}"
    if isinstance(exc, CaptureError) and exc.recoverable:
        return f"{exc.path}: {exc.reason} (run with --recover to read the events it holds)"
    return " ".join(str(exc).split()) if "\n" in str(exc) else str(exc)


def _drop_stdout() -> None:
    # Python flushes stdout again at exit, which would fail once more and print
    # a warning; point the descriptor at /dev/null instead.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
