"""Adjacency utilities: upper-triangle conversions, index helpers"""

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

def choose_two(n: SupportsIndex) -> int:
    """Return n*(n-1)/2 (number of unique pairs in a set of n elements)."""

def n_connections(n: SupportsIndex, diagonal: bool = False) -> int:
    """
    Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.
    """

def connection_indices(len: SupportsIndex, row: SupportsIndex = -1, diagonal: bool = False) -> Annotated[NDArray[numpy.int64], dict(shape=(None, None))]:
    """
    Upper-triangle index pairs for an len×len matrix.
    row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only
    diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...
    """

def code_connections(v: _RealVector) -> Annotated[NDArray[numpy.float64], dict(shape=(None,))]:
    """
    Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).
    """

def fold_directed_network(v: _RealVector, diagonal: bool = False) -> Annotated[NDArray[numpy.float64], dict(shape=(None,))]:
    """
    Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.
    diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ...
    """

def network_to_vector(x: _RealMatrix, full: bool = True, diagonal: bool = False) -> Annotated[NDArray[numpy.float64], dict(shape=(None,))]:
    """
    Flatten an adjacency matrix to a vector.
    full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); diagonal=True includes A & A
    """

def connection_names(v: _Names, diagonal: bool = False) -> list[str]:
    """
    Return 'A & B' pair names for every upper-triangle position.
    Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True
    ['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']
    """
