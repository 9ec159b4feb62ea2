# The package's native kernels (src/accumulation/bind_kernels.cpp); private. The types are what the
# kernels accept: code columns of bools, integers or floats of 32 or 64 bits (another dtype is refused, a
# float16 or complex one with ValueError), and index arrays of any integer dtype, which are converted to
# int64 (float arrays would be truncated on the way, so the types leave them out).
from collections.abc import Sequence
from typing import Any, SupportsIndex

import numpy
from numpy.typing import NDArray

type _CodeColumn = NDArray[numpy.bool_ | numpy.integer[Any] | numpy.float32 | numpy.float64]
type _Indices = NDArray[numpy.integer[Any]]

def accumulate(columns: Sequence[_CodeColumn], order: _Indices, conversation_starts: _Indices,
               keys: Sequence[_Indices], key_counts: Sequence[SupportsIndex], window: SupportsIndex, model: str,
               linear: bool) -> list[tuple[NDArray[numpy.float64], NDArray[numpy.int64]]]: ...
def find_code_faults(columns: Sequence[_CodeColumn]) -> list[tuple[int, int, int]]: ...
