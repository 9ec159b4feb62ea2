"""What the trajectory tests share: inputs, the fit's result keys and the rounding bounds of the fit
(bounds.py has the general ones)."""

import json
import math
from pathlib import Path

import numpy as np

from bounds import (
    EPS,
    LIBRARY_ULPS,
    basis_error,
    gauss_legendre_rule_error,
)

ROOT = Path(__file__).resolve().parents[1]
R_POLY = json.loads((Path(__file__).parent / "data" / "r_poly.json").read_text())["cases"]

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2", "cv_error", "aic",
            "t", "fitted_points"]
DERIVATIVE_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]
TOO_FEW_UNIQUE = "orthogonal polynomial degree must be less than number of unique time points."


def vec(*values):
    return np.array(values, dtype=np.float64)


def grid(n):
    return np.linspace(0.0, 1.0, n)


def exp_points(n):
    """Points on smooth non-polynomial curves: every extra degree improves both criteria by far more
    than its penalty, so the chosen degree is the highest one the range allows."""
    t = grid(n)
    return np.column_stack([100 * np.exp(3 * t), 50 * np.exp(-2 * t)])


def assert_same_fit(a, b):
    assert list(a) == list(b)
    for key in FIT_KEYS:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def gauss_legendre_integral(f, a, b):
    """The 32-point rule with the reference nodes and weights (bounds.gauss_legendre_reference)."""
    x, w, *_ = gauss_legendre_rule_error()
    h, m = (b - a) / 2, (a + b) / 2
    return h * np.sum(w * f(h * x + m))


# ---------------------------------------------------------------------------------------------------
# Rounding bounds of the fit (bounds.py has the general ones)


def basis_tolerances(t, degree):
    """Tolerances for one computed orthogonal basis against another: norm2 relative; alpha absolute
    (alpha_k is mean(t) plus a weighted mean of t - mean(t), each at most 2 max|t|); the basis columns
    absolute (orthonormal, so every entry is at most 1)."""
    err = 2 * basis_error(t, degree)  # two computations
    return dict(norm2=err, alpha=2 * err * np.max(np.abs(t)), P=err)


def aic_error(n, rss, rss_error, degree):
    """Bound on the difference of two values of n ln(rss / 2n) + 4 (d + 1) whose rss differ by at most
    rss_error: that moves the logarithm by rss_error / rss, times n. On each side the quotient and the
    logarithm (LIBRARY_ULPS) move the logarithm by u (1 + LIBRARY_ULPS |ln|), times n; the product
    rounds by u n |ln| and the sum by u of the result, at most n |ln| + 4 (d + 1)."""
    log = abs(math.log(rss / (2 * n)))
    return n * rss_error / rss + EPS * (n * (1 + LIBRARY_ULPS * log) + 2 * n * log + 4 * (degree + 1))


def loo_bound(t, points, degree, condition):
    """(tolerance, terms): a bound on how far the module's leave-one-out sum can be from a reference for
    it, and the sum's terms, one per point.

    Each term is e^2 summed over x and y, e = r / (1 - h) from the residual r and leverage h of the
    point's fit, here computed from a QR factorisation of the monomial design (exact to first order).
    A computation through the inverse of a Gram matrix of condition number kappa (the module's, or the
    refits', bounded by the same form: lstsq_error) gets r within gamma u kappa |y| and h = b M b^T
    within gamma u kappa (|b M b^T| <= p kappa, and M is within gamma u kappa of exact), so
    |de| <= gamma u kappa (|y| + |e|) / (1 - h), and the sum moves by at most 2 sum |e| |de|.
    `condition` is the sum of the kappas of the two computations compared."""
    V = np.vander(t, degree + 1, increasing=True)
    n, p = V.shape
    Q = np.linalg.qr(V)[0]
    h = np.sum(Q**2, axis=1)
    e = (points - Q @ (Q.T @ points)) / (1 - h)[:, None]
    de = (n + p) * p * condition * EPS / 2 * (np.linalg.norm(points, axis=0) + np.abs(e)) / (1 - h)[:, None]
    return np.sum(2 * np.abs(e) * de), np.sum(e**2, axis=1)


