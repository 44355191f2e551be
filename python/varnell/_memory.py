"""How the package's bulk memory is handed back: set before Arrow loads.

Arrow's allocator gives freed memory back to the system at once, and takes
fresh pages the next time; on the virtual machines analysts often work in,
each fresh page costs more than the work done in it (a hunt's matches took
from 0.1 s to 1.2 s between runs of the same code). Freed pages are instead
left for the kernel to take back when it needs them, and reused until then.
A value the user has set wins, and nothing changes once Arrow is loaded.
"""

import os

os.environ.setdefault("MIMALLOC_PURGE_DECOMMITS", "0")
