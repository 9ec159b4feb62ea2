"""lumo-networks: network analysis of coded data.

A table of coded lines in (one row per line, one column per code), networks of connected codes per unit,
a space that places units and codes together, statistics that compare groups, trajectories over time, and
pictures out. The numerical core is the native module ``_lumo``; its six submodules are reachable here
too, as ``lumo_networks.adjacency`` and so on.
"""

from __future__ import annotations

import importlib
import sys
from importlib.metadata import PackageNotFoundError, version
from typing import Any

from _lumo import adjacency, door, modeling, nesting, normalization, trajectory

from ._accumulate import Accumulation, accumulate
from ._example import EXAMPLE_CODES, example_table
from ._nesting_report import merge_codes, nesting_report
from ._space import NotFittedError, Space
from ._statistics import adjust_pvalues, compare_connections, compare_groups
from ._trajectories import Trajectories, trajectories

try:
    __version__ = version("lumo-networks")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

# `import lumo_networks.adjacency` and `from lumo_networks.door import lookback_block` find the core's own
# submodules, the same objects as `lumo_networks.adjacency`.
for _submodule in (adjacency, normalization, modeling, door, trajectory, nesting):
    sys.modules[f"{__name__}.{_submodule.__name__.rpartition('.')[2]}"] = _submodule
del _submodule

# The pictures need matplotlib, the optional 'plot' extra, and the files pyarrow, which takes a while to
# import: both are imported on first use.
_PLOTS = ("plot_comparison", "plot_difference", "plot_network", "plot_points", "plot_trajectories")
_FILES = ("FileFormatError", "load", "save")
_LATER = {**dict.fromkeys(_FILES, "._persist"), "combine": "._distributed", "plan_partitions": "._corpus",
          "write_example_corpus": "._corpus"}


def __getattr__(name: str) -> Any:
    if name in _LATER:
        return getattr(importlib.import_module(_LATER[name], __name__), name)
    if name in _PLOTS:
        try:
            plotting = importlib.import_module("._plotting", __name__)
        except ImportError as e:
            raise ImportError(f"lumo_networks.{name} draws with matplotlib, which is not installed: "
                              "pip install 'lumo-networks[plot]'") from e
        return getattr(plotting, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(__all__)


# The starred tuples hold names too, which ruff cannot see (PLE0604).
__all__ = ["EXAMPLE_CODES", "Accumulation", "NotFittedError", "Space", "Trajectories", "accumulate", "adjacency",  # noqa: PLE0604
           "adjust_pvalues", "compare_connections", "compare_groups", "door", "example_table", "merge_codes",
           "modeling", "nesting", "nesting_report", "normalization", "trajectory", "trajectories", "combine",
           "plan_partitions", "write_example_corpus", *_FILES, *_PLOTS]
