"""
Nested-code candidates: which codes are coded on lines that also carry another
"""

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

class NestingCandidatesResult:
    """
    Nested-code candidates returned by nesting_candidates().

    Attributes
    ----------
    cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,
                   (i, j) = lines with both
    pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent
    containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]
    duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested
    """

    @property
    def cooccurrence(self) -> NDArray[numpy.int64]: ...

    @property
    def pairs(self) -> NDArray[numpy.int64]: ...

    @property
    def containment(self) -> NDArray[numpy.float64]: ...

    @property
    def duplicates(self) -> NDArray[numpy.int64]: ...

    def __repr__(self) -> str: ...

    def __getstate__(self) -> tuple:
        """The state that __setstate__ restores, for pickle and copy."""

    def __setstate__(self, state: object | None) -> None:
        """Restores a state of __getstate__ into an instance made by __new__."""

def nesting_candidates(codes: _RealMatrix, threshold: _FloatLike = 0.95, min_rows: SupportsIndex = 5) -> NestingCandidatesResult:
    """
    Pairs of codes where one is (nearly) always coded with another.

    A value is present when it is finite and > 0 (NaN is absent). A pair
    (sub, parent) is reported when the sub occurs on at least min_rows lines,
    at least `threshold` of them also carry the parent, and the parent occurs
    on more lines than the two share. Codes with identical presence are
    duplicates, never pairs. Nesting is applied before accumulation, so this
    signal is shared by every model; codebook and name signals are the caller's.

    Parameters
    ----------
    codes     : ndarray (lines × codes)  — 0/1 or counts
    threshold : float in (0, 1], default 0.95
    min_rows  : int, default 5

    Returns NestingCandidatesResult.
    """
