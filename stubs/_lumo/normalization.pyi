"""Row-wise L2 normalization"""

from collections.abc import Sequence
from typing import (
    Annotated,
    Any,
    SupportsFloat,
    SupportsIndex,
    TypeAlias
)

import numpy
from numpy.typing import NDArray


# What the parameters accept: the module converts these (to float64 arrays, 32-bit ints, doubles)
# and refuses the rest. The signature texts in the help name the converted types.
_Real: TypeAlias = numpy.float64 | numpy.float32 | numpy.float16 | numpy.integer[Any] | numpy.bool_
_RealVector: TypeAlias = Annotated[NDArray[_Real], dict(shape=(None,))]
_RealMatrix: TypeAlias = Annotated[NDArray[_Real], dict(shape=(None, None))]
_FloatLike: TypeAlias = SupportsFloat | SupportsIndex
_SegmentIds: TypeAlias = Sequence[SupportsIndex] | NDArray[numpy.integer[Any]]
_Names: TypeAlias = Sequence[str] | NDArray[numpy.str_]

def normalize_networks(m: _RealMatrix) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """
    Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged.
    """

def scale_networks(m: _RealMatrix) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """
    Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.
    """
