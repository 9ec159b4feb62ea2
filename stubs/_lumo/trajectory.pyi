"""Parametric curve fitting, derivatives, distance, and following"""

from typing import Annotated, TypedDict

import numpy
from numpy.typing import NDArray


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

def fit_poly(points: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], t: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')] | None = None, max_degree: int = 3, fixed_degree: int = 0, criterion: str = 'loocv', basis: str = 'orthogonal') -> _FitPolyResult:
    """
    Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.
    """

def eval_curve(coeffs_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], t_eval: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')]) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]: ...

def eval_derivatives(coeffs_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], t_eval: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')]) -> _Derivatives: ...

def integrated_distance(coeffs_ax: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_ay: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_bx: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_by: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], t_start: float = 0.0, t_end: float = 1.0) -> float: ...

def lagged_distance(coeffs_fol_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_fol_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_ldr_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_ldr_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], lag: float = 0.0) -> float: ...

def signed_turn_lag(pts_a: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], pts_b: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], times_a: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], times_b: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], delta: int) -> _SignedTurnLag: ...

def sweep_signed_turn_lags(pts_a: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], pts_b: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], times_a: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], times_b: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], max_lag: int = 15) -> _SignedTurnLagSweep: ...

def dist_dist_correlation(X: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], Y: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')]) -> float: ...
