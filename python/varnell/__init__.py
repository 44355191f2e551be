"""varnell: fast, safe reading and querying of PML v9 capture logs."""

from ._pml_core import VarnellReaderCore

__version__ = "0.1.0"

__all__ = ["VarnellReaderCore", "__version__"]
