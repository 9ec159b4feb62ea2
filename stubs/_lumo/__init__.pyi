"""lumo — Python bindings for zadurov numerics"""

from _lumo import (
    adjacency as adjacency,
    door as door,
    modeling as modeling,
    nesting as nesting,
    normalization as normalization,
    trajectory as trajectory
)
