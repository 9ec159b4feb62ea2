"""Parametric curve fitting, derivatives, distance, and following"""

from collections.abc import Sequence
from typing import (
    Annotated,
    Any,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict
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

def fit_poly(points: _RealMatrix, t: _RealVector | None = None, max_degree: SupportsIndex = 3, fixed_degree: SupportsIndex = 0, criterion: str = 'loocv', basis: str = 'orthogonal') -> _FitPolyResult:
    """
    Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.
    """

def eval_curve(coeffs_x: _RealVector, coeffs_y: _RealVector, t_eval: _RealVector) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]: ...

def eval_derivatives(coeffs_x: _RealVector, coeffs_y: _RealVector, t_eval: _RealVector) -> _Derivatives: ...

def integrated_distance(coeffs_ax: _RealVector, coeffs_ay: _RealVector, coeffs_bx: _RealVector, coeffs_by: _RealVector, t_start: _FloatLike = 0.0, t_end: _FloatLike = 1.0) -> float: ...

def lagged_distance(coeffs_fol_x: _RealVector, coeffs_fol_y: _RealVector, coeffs_ldr_x: _RealVector, coeffs_ldr_y: _RealVector, lag: _FloatLike = 0.0) -> float: ...

def signed_turn_lag(pts_a: _RealMatrix, pts_b: _RealMatrix, times_a: _RealVector, times_b: _RealVector, delta: SupportsIndex) -> _SignedTurnLag: ...

def sweep_signed_turn_lags(pts_a: _RealMatrix, pts_b: _RealMatrix, times_a: _RealVector, times_b: _RealVector, max_lag: SupportsIndex = 15) -> _SignedTurnLagSweep: ...

def dist_dist_correlation(X: _RealMatrix, Y: _RealMatrix) -> float: ...

class _FitPolyResult(TypedDict):
    degree: int
    coeffs_x: NDArray[numpy.float64]
    coeffs_y: NDArray[numpy.float64]
    basis: str
    basis_alpha: NDArray[numpy.float64]
    basis_norm2: NDArray[numpy.float64]
    cv_error: float
    aic: float
    t: NDArray[numpy.float64]
    fitted_points: NDArray[numpy.float64]

class _Derivatives(TypedDict):
    t: NDArray[numpy.float64]
    vx: NDArray[numpy.float64]
    vy: NDArray[numpy.float64]
    speed: NDArray[numpy.float64]
    ax: NDArray[numpy.float64]
    ay: NDArray[numpy.float64]
    heading_rate: NDArray[numpy.float64]
    curvature: NDArray[numpy.float64]

class _SignedTurnLag(TypedDict):
    mean_distance: float
    valid_count: int

class _SignedTurnLagSweep(TypedDict):
    best_lag: int
    min_mean_distance: float
    lags: NDArray[numpy.float64]
    mean_distances: NDArray[numpy.float64]
    valid_counts: NDArray[numpy.float64]
