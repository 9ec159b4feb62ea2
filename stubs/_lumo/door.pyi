"""Door temporal pooling and EMA smoothing"""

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

def lookback_block(block: _RealMatrix, lookback_size: SupportsIndex = 20, aggregate_mean: bool = False, weighting_linear: bool = False, segment_ids: _SegmentIds = []) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """Apply sliding lookback window pool over a block of connection counts."""

def ema_block(block: _RealMatrix, alpha: _FloatLike = 0.1, segment_ids: _SegmentIds = []) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """
    Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.
    """
