"""lumo-networks: network analysis of coded data.

A table of coded lines in (one row per line, one column per code), networks of connected codes per unit,
a space that places units and codes together, statistics that compare groups, trajectories over time, and
pictures out. The numerical core is the native module ``_lumo``; its six submodules are reachable here
too, as ``lumo_networks.adjacency`` and so on.
"""

import sys
from importlib.metadata import PackageNotFoundError, version

from _lumo import adjacency, door, modeling, nesting, normalization, trajectory

from ._accumulate import Accumulation, accumulate
from ._example import EXAMPLE_CODES, example_table

try:
    __version__ = version("lumo-networks")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

# `import lumo_networks.adjacency` and `from lumo_networks.door import lookback_block` find the core's own
# submodules, the same objects as `lumo_networks.adjacency`.
for _submodule in (adjacency, normalization, modeling, door, trajectory, nesting):
    sys.modules[f"{__name__}.{_submodule.__name__.rpartition('.')[2]}"] = _submodule
del _submodule

__all__ = ["EXAMPLE_CODES", "Accumulation", "accumulate", "example_table", "adjacency", "door", "modeling", "nesting", "normalization",
           "trajectory"]
