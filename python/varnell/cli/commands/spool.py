"""varnell spool: where copies of remote captures are kept, and emptying it."""

from __future__ import annotations

import argparse

from ...sources import remote
from ..output import say

NAME = "spool"
HELP = "Show or empty the spool of copies of captures read from object storage."
DESCRIPTION = ("A capture read from object storage (s3://, gs://, az://, abfs://, hdfs://) is "
               "copied once into the spool and read from there. This shows where the spool is, "
               "its limit and what it holds; --clear empties it.")
EPILOG = """\
examples:
  varnell spool
  varnell spool --clear
  VARNELL_SPOOL_SIZE=50G varnell count s3://evidence/case42/ws01.pml

The spool is $VARNELL_SPOOL, else $XDG_CACHE_HOME/varnell/spool, else
~/.cache/varnell/spool. VARNELL_SPOOL_SIZE bounds it (bytes, or a number with
K, M, G or T; 10G by default): after each copy the least recently used copies
go. Removing the directory (rm -rf PATH) is always safe: a capture is copied
again when next read."""


def add(p: argparse.ArgumentParser) -> None:
    p.add_argument("--clear", action="store_true", help="remove every copy in the spool")


def run(args: argparse.Namespace) -> int:
    path = remote.spool_dir()
    if args.clear:
        freed = remote.clear()
        say(f"emptied {path} ({freed / 1e6:,.1f} MB freed)")
        return 0
    held = remote.entries()
    size = sum(e["size"] for e in held)
    limit = remote.spool_limit()
    print(f"spool  {path}")
    print(f"limit  {limit / 2**30:,.1f} GiB (VARNELL_SPOOL_SIZE)")
    print(f"holds  {len(held):,} cop{'y' if len(held) == 1 else 'ies'}, {size / 1e6:,.1f} MB")
    for entry in reversed(held):
        print(f"  {entry['size'] / 1e6:10,.1f} MB  {entry['uri']}")
    return 0
