# The package's native kernels (src/accumulation/bind_kernels.cpp); private.
import numpy
from numpy.typing import NDArray

def accumulate(columns: list[NDArray[numpy.generic]], order: NDArray[numpy.int64],
               conversation_starts: NDArray[numpy.int64], keys: list[NDArray[numpy.int64]],
               key_counts: list[int], window: int, model: str,
               linear: bool) -> list[tuple[NDArray[numpy.float64], NDArray[numpy.int64]]]: ...
def find_code_faults(columns: list[NDArray[numpy.generic]]) -> list[tuple[int, int, int]]: ...
