"""Door temporal pooling and EMA smoothing"""

from collections.abc import Sequence
from typing import Annotated

import numpy
from numpy.typing import NDArray


def lookback_block(block: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], lookback_size: int = 20, aggregate_mean: bool = False, weighting_linear: bool = False, segment_ids: Sequence[int] = []) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """Apply sliding lookback window pool over a block of connection counts."""

def ema_block(block: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], alpha: float = 0.1, segment_ids: Sequence[int] = []) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """
    Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.
    """
