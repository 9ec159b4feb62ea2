import json
import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest
from scipy.spatial.distance import pdist

import _lumo
from _lumo import trajectory

from bounds import (
    EPS,
    LIBRARY_ULPS,
    assert_close,
    basis_error,
    correlation_error,
    derivative_errors,
    designs,
    distance_integrand,
    gauss_legendre_reference,
    gauss_legendre_rule_error,
    gram_condition,
    lstsq_error,
    nearest_double,
    polynomial_error,
    quadrature_error,
    quoted,
    sum_error,
)
from support import assert_fresh, assert_same_bits, build_native_driver, layouts, raises_exactly, scalar_sum

tr = _lumo.trajectory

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


# ---------------------------------------------------------------------------------------------------
# fit_poly


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_fit_poly_three_point_worked_example(basis):
    points = np.array([[0.0, 0.0], [1.0, 2.0], [2.0, 0.0]])
    fit = tr.fit_poly(points, basis=basis)

    assert list(fit) == FIT_KEYS
    assert type(fit["degree"]) is int and fit["degree"] == 1
    # Against the exact fit, only the module's rounding counts: its fitted values within lstsq_error, and
    # the coefficients within that divided by V's smallest singular value (V dc is the change it makes).
    t = np.array([0.0, 0.5, 1.0])
    V, B = designs(t, 1, basis)
    fitted = lstsq_error(B, points)
    coeffs = fitted / np.linalg.svd(V, compute_uv=False)[-1]
    np.testing.assert_allclose(fit["coeffs_x"], [0.0, 2.0], rtol=0, atol=coeffs[0])
    np.testing.assert_allclose(fit["coeffs_y"], [2 / 3, 0.0], rtol=0, atol=coeffs[1])
    assert fit["basis"] == basis
    if basis == "orthogonal":
        tol = basis_tolerances(t, 1)
        np.testing.assert_allclose(fit["basis_alpha"], [0.5], rtol=0, atol=tol["alpha"])
        np.testing.assert_allclose(fit["basis_norm2"], [1.0, 3.0, 0.5], rtol=tol["norm2"])
    else:
        assert fit["basis_alpha"].shape == (0,) and fit["basis_norm2"].shape == (0,)
    # leverages (5/6, 1/3, 5/6): y residuals -2/3, 4/3, -2/3 inflate to -4, 2, -4
    cv_tolerance, _ = loo_bound(t, points, 1, gram_condition(B))
    assert fit["cv_error"] == pytest.approx(36.0, rel=0, abs=cv_tolerance)
    # the residual sum 8/3 moves by 2 |r| |dr| with the fitted values' bound, and its 6 terms' rounding
    rss_error = 2 * np.sum(np.sqrt([0.0, 8 / 3]) * fitted) + sum_error(np.full(6, 8 / 18))
    assert fit["aic"] == pytest.approx(3 * math.log(4 / 9) + 8, rel=0, abs=aic_error(3, 8 / 3, rss_error, 1))
    np.testing.assert_array_equal(fit["t"], [0.0, 0.5, 1.0])
    np.testing.assert_allclose(fit["fitted_points"], [[0, 2 / 3], [1, 2 / 3], [2, 2 / 3]], rtol=0,
                               atol=np.max(fitted))
    for key in ["coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"]:
        assert_fresh(fit[key], points, ndim=1)
    assert_fresh(fit["fitted_points"], points, ndim=2)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("degree", [1, 2, 3, 5])
def test_fit_poly_matches_numpy_least_squares_and_refitted_leave_one_out(basis, degree):
    rng = np.random.default_rng(100 + degree)
    n = 12
    t = rng.uniform(-0.5, 2.0, n)  # unsorted on purpose: t is used as given
    points = rng.normal(size=(n, 2)) * [3.0, 0.5] + [1.0, -2.0]
    fit = tr.fit_poly(points, t, fixed_degree=degree, basis=basis)

    assert fit["degree"] == degree
    np.testing.assert_array_equal(fit["t"], t)
    # The module solves through the inverse of B^T B; NumPy's polyfit (SVD least squares in the monomial
    # basis) with polyval is within the same form for V, and the orthogonal basis's own rounding adds
    # its relative error times the data. A coefficient change dc moves the fitted values by V dc, so
    # |dc| <= |V dc| / sigma_min(V).
    V, B = designs(t, degree, basis)
    fitted = lstsq_error(B, points) + lstsq_error(V, points)
    if basis == "orthogonal":
        fitted += basis_error(t, degree) * np.linalg.norm(points, axis=0)
    coeffs = fitted / np.linalg.svd(V, compute_uv=False)[-1]
    for col, key in enumerate(["coeffs_x", "coeffs_y"]):
        expected = npoly.polyfit(t, points[:, col], degree)
        np.testing.assert_allclose(fit[key], expected, rtol=0, atol=coeffs[col])
        np.testing.assert_allclose(fit["fitted_points"][:, col], npoly.polyval(t, expected), rtol=0,
                                   atol=fitted[col])

    # The leave-one-out sum equals the squared errors of n refits that each leave one point out. The
    # bound covers the module's side (through B's Gram matrix) and the refits' (polyfit, within the same
    # form through V's); its smallest term shows that it cannot hide a missing point or a wrong leverage.
    loo = 0.0
    for k in range(n):
        keep = np.arange(n) != k
        for col in range(2):
            c = npoly.polyfit(t[keep], points[keep, col], degree)
            loo += (points[k, col] - npoly.polyval(t[k], c)) ** 2
    tolerance, terms = loo_bound(t, points, degree, gram_condition(B) + gram_condition(V))
    assert tolerance < terms.min()
    assert fit["cv_error"] == pytest.approx(loo, rel=0, abs=tolerance)

    # Both sides square the same residuals; only the order of adding them differs.
    residuals = points - fit["fitted_points"]
    rss = np.sum(residuals**2)
    assert fit["aic"] == pytest.approx(n * math.log(rss / (2 * n)) + 4 * (degree + 1), rel=0,
                                       abs=aic_error(n, rss, sum_error(residuals**2), degree))


@pytest.mark.parametrize("case", R_POLY, ids=lambda c: f"n{len(c['t'])}-d{c['degree']}")
def test_fit_poly_orthogonal_basis_coefficients_match_r_poly(case):
    t = np.array(case["t"])
    points = np.column_stack([np.sin(3 * t), t**2])
    fit = tr.fit_poly(points, t, fixed_degree=case["degree"])
    tol = basis_tolerances(t, case["degree"])
    np.testing.assert_allclose(fit["basis_alpha"], case["alpha"], rtol=0, atol=tol["alpha"])
    np.testing.assert_allclose(fit["basis_norm2"], case["norm2"], rtol=tol["norm2"])


def test_fit_poly_orthogonal_basis_does_not_depend_on_parameter_order():
    t = np.array(max(R_POLY, key=lambda c: len(c["t"]))["t"])  # unsorted, spread over [-1.6, 4.8]
    points = np.column_stack([np.cos(t), t])
    order = np.random.default_rng(5).permutation(len(t))
    a = tr.fit_poly(points, t, fixed_degree=3)
    b = tr.fit_poly(points[order], t[order], fixed_degree=3)
    # Two fits of the same data that round differently: the basis within its bounds, the coefficients
    # within twice the module's own (as in the comparison with NumPy above).
    tol = basis_tolerances(t, 3)
    np.testing.assert_allclose(b["basis_alpha"], a["basis_alpha"], rtol=0, atol=tol["alpha"])
    np.testing.assert_allclose(b["basis_norm2"], a["basis_norm2"], rtol=tol["norm2"])
    V, B = designs(t, 3, "orthogonal")
    fitted = 2 * (lstsq_error(B, points) + basis_error(t, 3) * np.linalg.norm(points, axis=0))
    coeffs = fitted / np.linalg.svd(V, compute_uv=False)[-1]
    for col, key in enumerate(["coeffs_x", "coeffs_y"]):
        np.testing.assert_allclose(b[key], a[key], rtol=0, atol=coeffs[col])


def test_fit_poly_floors_the_criterion_of_exact_fits_and_prefers_the_lowest_degree():
    t = grid(5)
    points = np.column_stack([2 + 3 * t, 1 - t])
    fit = tr.fit_poly(points, criterion="aic")
    assert fit["degree"] == 1
    # The residuals are rounding alone, far below the floor, so the criterion is the floor's: the same
    # operations on the same numbers as here, in the same process (and so the same logarithm).
    assert fit["aic"] == 5 * math.log(1e-12) + 8
    # The documented value, from another machine's logarithm: n LIBRARY_ULPS ulps of it, and two roundings.
    assert fit["aic"] == pytest.approx(-130.15510557964274, rel=0,
                                       abs=EPS * (5 * LIBRARY_ULPS * abs(math.log(1e-12)) + 2 * 131))
    V, B = designs(t, 1, "orthogonal")
    coeffs = lstsq_error(B, points) / np.linalg.svd(V, compute_uv=False)[-1]
    np.testing.assert_allclose(fit["coeffs_x"], [2.0, 3.0], rtol=0, atol=coeffs[0])
    np.testing.assert_allclose(fit["coeffs_y"], [1.0, -1.0], rtol=0, atol=coeffs[1])


def test_fit_poly_two_points_clamp_leverages():
    points = np.array([[0.0, 1.0], [2.0, 3.0]])
    fit = tr.fit_poly(points)
    assert fit["degree"] == 1
    V, B = designs(np.array([0.0, 1.0]), 1, "orthogonal")
    fitted = lstsq_error(B, points)
    coeffs = fitted / np.linalg.svd(V, compute_uv=False)[-1]
    np.testing.assert_allclose(fit["coeffs_x"], [0.0, 2.0], rtol=0, atol=coeffs[0])
    np.testing.assert_allclose(fit["coeffs_y"], [1.0, 2.0], rtol=0, atol=coeffs[1])
    # Both leverages are 1 and capped, so the zero residuals stay finite instead of 0/0: each residual is
    # rounding alone, at most the fitted values' bound, and is divided by 1 - 0.9999.
    assert fit["cv_error"] == pytest.approx(0.0, abs=2 * np.sum((fitted / (1 - 0.9999)) ** 2))
    assert fit["aic"] == 2 * math.log(1e-12) + 8  # the floor, as above
    assert fit["aic"] == pytest.approx(-47.262042231857095, rel=0,
                                       abs=EPS * (2 * LIBRARY_ULPS * abs(math.log(1e-12)) + 2 * 48))


@pytest.mark.parametrize(
    "n, max_degree, fixed_degree, expected",
    [
        (5, 3, 2, 2),  # a fixed degree is fitted alone, though degree 3 would score better
        (4, 3, 9, 3),  # a fixed degree is capped at n - 1
        (5, 3, 1, 1),
        (6, 10, 0, 4),  # the searched range stops at n - 2
        (8, 10, 0, 6),
        (4, 3, 0, 2),
        (3, 3, 0, 1),  # 2 or 3 points search degree 1 only
        (2, 3, 0, 1),
        (6, 2, 0, 2),
        (7, 3, -4, 3),  # a negative fixed degree means none
    ],
)
@pytest.mark.parametrize("criterion", ["aic", "loocv"])
def test_fit_poly_degree_range(n, max_degree, fixed_degree, expected, criterion):
    fit = tr.fit_poly(exp_points(n), max_degree=max_degree, fixed_degree=fixed_degree,
                      criterion=criterion)
    assert fit["degree"] == expected
    assert fit["coeffs_x"].shape == fit["coeffs_y"].shape == (expected + 1,)


@pytest.mark.parametrize("max_degree", [0, -3])
@pytest.mark.parametrize("basis", ["orthogonal", "raw", "not a basis"])
def test_fit_poly_with_empty_degree_range_returns_initial_result(max_degree, basis):
    fit = tr.fit_poly(exp_points(5), max_degree=max_degree, basis=basis)
    assert list(fit) == FIT_KEYS
    assert fit["degree"] == 1 and fit["basis"] == "orthogonal"
    assert fit["cv_error"] == 0.0 and fit["aic"] == 0.0
    for key in ["coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"]:
        assert fit[key].shape == (0,)
    assert fit["fitted_points"].shape == (0, 0)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_fit_poly_fits_a_degree_of_a_range_exactly_as_that_degree_alone(basis):
    # A search builds the design of its highest degree once and fits each lower degree on its leading
    # columns; the degree it picks must come out bit for bit as when that degree is fitted alone.
    t = grid(30)
    noise = np.random.default_rng(2).normal(0.0, 0.05, (30, 2))
    points = np.column_stack([1 + 2 * t - 3 * t**2, t**2]) + noise  # quadratic curves: degree 2 wins
    searched = tr.fit_poly(points, max_degree=6, basis=basis)
    assert searched["degree"] == 2
    assert_same_fit(searched, tr.fit_poly(points, fixed_degree=2, basis=basis))


def test_fit_poly_criterion_other_than_exact_aic_selects_by_leave_one_out():
    points = np.random.default_rng(8).normal(size=(8, 2))
    by_loocv = tr.fit_poly(points)
    assert tr.fit_poly(points, criterion="aic")["degree"] != by_loocv["degree"]  # the data tell them apart
    for criterion in ["AIC", "Aic", "aic ", "", "bic"]:
        fit = tr.fit_poly(points, criterion=criterion)
        assert fit["degree"] == by_loocv["degree"]
        assert fit["cv_error"] == by_loocv["cv_error"]


@pytest.mark.parametrize("t", [None, vec(), vec(0.0, 0.3, 0.9), np.arange(8.0)],
                         ids=["none", "empty", "short", "long"])
def test_fit_poly_replaces_missing_or_mismatched_t_by_uniform_grid(t):
    n = 7
    fit = tr.fit_poly(exp_points(n), t)
    # i times one rounded step, the last exactly 1: the same operations here give the same numbers
    np.testing.assert_array_equal(fit["t"], [i * (1.0 / (n - 1)) for i in range(n - 1)] + [1.0])
    assert fit["t"][0] == 0.0 and fit["t"][-1] == 1.0
    assert_same_fit(fit, tr.fit_poly(exp_points(n)))


def test_fit_poly_ignores_columns_beyond_the_second():
    points = exp_points(6)
    wide = np.column_stack([points, np.full(6, np.nan), np.arange(6.0)])
    assert_same_fit(tr.fit_poly(wide), tr.fit_poly(points))


def test_fit_poly_nan_coordinate_propagates_and_floors_the_criterion():
    points = np.array([[0.0, 0.0], [1.0, 2.0], [np.nan, 0.0], [3.0, 1.0], [4.0, 4.0]])
    fit = tr.fit_poly(points)
    assert fit["degree"] == 1  # a NaN score never replaces the first degree
    assert np.all(np.isnan(fit["coeffs_x"])) and math.isnan(fit["cv_error"])
    assert np.all(np.isfinite(fit["coeffs_y"]))
    assert fit["aic"] == 5 * math.log(1e-12) + 8  # the floor: the same operations as here, so exact


def test_fit_poly_singular_normal_equations_use_pseudo_inverse_silently(capfd):
    # With t in {0, 1} the raw columns t and t^2 coincide; the pseudo-inverse gives the minimum-norm
    # least-squares solution, which is what lstsq computes.
    t = vec(0.0, 0.0, 1.0, 1.0)
    points = np.array([[1.0, 2.0], [3.0, 1.0], [4.0, 0.0], [6.0, 5.0]])
    fit = tr.fit_poly(points, t, fixed_degree=2, basis="raw")
    V = np.vander(t, 3, increasing=True)
    expected = np.linalg.lstsq(V, points, rcond=None)[0]
    # B^T B holds whole numbers and is exactly singular. A backward stable SVD that keeps its two nonzero
    # singular values gives a pseudo-inverse within 3 times (Wedin's bound) the usual perturbation, with
    # the condition number of the nonzero part; lstsq, on the other side, is within the same form. The
    # minimum-norm coefficients lie in the row space, where V shrinks them by at most sigma_2(V).
    fitted = 2 * 3 * lstsq_error(V, points, rank=2)
    coeffs = fitted / np.linalg.svd(V, compute_uv=False)[1]
    np.testing.assert_allclose(fit["coeffs_x"], expected[:, 0], rtol=0, atol=coeffs[0])
    np.testing.assert_allclose(fit["coeffs_y"], expected[:, 1], rtol=0, atol=coeffs[1])
    np.testing.assert_allclose(fit["fitted_points"], [[2, 1.5], [2, 1.5], [5, 2.5], [5, 2.5]], rtol=0,
                               atol=np.max(fitted))
    captured = capfd.readouterr()
    assert captured.err == "" and captured.out == ""


def least_squares_reference(t, values, degree):
    """The minimum-norm least-squares monomial coefficients of values over t, by an SVD of the Vandermonde
    matrix at 60 digits (the doubles given are exact there): singular values below 1e-40 of the largest
    are exact zeros of repeated parameter values, far below those of any distinct ones here."""
    import mpmath

    with mpmath.workdps(60):
        V = mpmath.matrix([[mpmath.mpf(float(x)) ** j for j in range(degree + 1)] for x in t])
        U, S, W = mpmath.svd_r(V)
        c = [mpmath.mpf(0)] * (degree + 1)
        for k in range(len(S)):
            if S[k] > max(S) * mpmath.mpf(10) ** -40:
                weight = sum(U[i, k] * mpmath.mpf(float(values[i])) for i in range(len(t))) / S[k]
                c = [c[j] + W[k, j] * weight for j in range(degree + 1)]
        return np.array([float(x) for x in c]), float(mpmath.sqrt(sum(x * x for x in c)))


def raw_fit_case(kind, degree):
    """(t, points) of the raw-basis fits below, the same on every run."""
    rng = np.random.default_rng(degree)
    if kind == "grid [0, 1]":
        t = np.linspace(0.0, 1.0, 30)
        return t, np.column_stack([np.exp(t), 1 / (1 + t * t)]) + rng.normal(0.0, 1e-3, (30, 2))
    if kind == "grid [-1, 1]":
        t = np.linspace(-1.0, 1.0, 40)
        return t, np.column_stack([np.sin(2 * t), np.abs(t)])
    if kind == "clustered":
        t = 1 + 1e-4 * np.arange(8.0)
        return t, rng.normal(size=(8, 2))
    if kind == "large t":
        t = 1e3 * np.linspace(1.0, 2.0, 12)
        return t, rng.normal(size=(12, 2))
    t = np.tile([0.0, 0.3, 0.7, 1.0], 5)  # "repeated": four distinct values, five times each
    return t, rng.normal(size=(20, 2))


# Raw-basis fits whose normal equations are ill conditioned or singular, with the relative error of the
# coefficients (the larger of x and y) that the previous solver had against the same reference, the
# smaller of those under two OpenBLAS kernels (the default one of an AMD EPYC and Prescott): G inverted by
# LAPACK's LU or Cholesky and applied once, which leaves an error of about cond(G) eps and, for repeated
# values, inverted a G that rounding had made nonsingular. The module must be at least as accurate on each.
ILL_POSED_RAW_FITS = [
    ("grid [0, 1]", 6, 6.5e-9),
    ("grid [0, 1]", 8, 2.0e-7),
    ("grid [0, 1]", 10, 2.1e-3),
    ("grid [-1, 1]", 12, 1.4e-9),
    ("grid [-1, 1]", 16, 2.6e-6),
    ("grid [-1, 1]", 20, 5.0e-3),
    ("clustered", 1, 6.6e-9),
    ("large t", 3, 3.1e-11),
    ("repeated", 4, 1.9),
    ("repeated", 5, 4.8e-1),
    ("repeated", 6, 4.9e-1),
]


@pytest.mark.parametrize("kind, degree, previous_error", ILL_POSED_RAW_FITS,
                         ids=[f"{k}-d{d}" for k, d, _ in ILL_POSED_RAW_FITS])
def test_fit_poly_raw_coefficients_are_as_accurate_as_before_on_ill_posed_fits(kind, degree, previous_error):
    t, points = raw_fit_case(kind, degree)
    fit = tr.fit_poly(points, t, fixed_degree=degree, basis="raw")
    errors = []
    for col, key in enumerate(["coeffs_x", "coeffs_y"]):
        expected, size = least_squares_reference(t, points[:, col], degree)
        errors.append(np.linalg.norm(fit[key] - expected) / size)
    assert max(errors) <= previous_error


def test_fit_poly_orthogonal_basis_accepts_tiny_but_resolvable_parameter_steps():
    t = vec(0.0, 1e-5, 2e-5)
    points = np.column_stack([t, t**2])
    fit = tr.fit_poly(points, t, fixed_degree=2)
    assert fit["degree"] == 2
    # Degree 2 through three points interpolates: the fitted values are the data, up to the fit's
    # rounding and that of the basis built from the tiny steps (relative to the data).
    _, B = designs(t, 2, "orthogonal")
    tolerance = lstsq_error(B, points) + basis_error(t, 2) * np.linalg.norm(points, axis=0)
    np.testing.assert_allclose(fit["fitted_points"][:, 0], t, rtol=0, atol=tolerance[0])


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((np.zeros((1, 2)),), {}, ValueError, "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        ((np.zeros((5, 1)),), {}, ValueError, "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        ((np.zeros((0, 0)),), {}, ValueError, "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        ((np.zeros((1, 2)),), {"basis": "bad", "t": vec(np.nan)}, ValueError,
         "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        ((exp_points(5),), {"basis": "Orthogonal"}, ValueError, "basis must be 'orthogonal' or 'raw'."),
        ((exp_points(5),), {"basis": "RAW"}, ValueError, "basis must be 'orthogonal' or 'raw'."),
        ((exp_points(5),), {"basis": ""}, ValueError, "basis must be 'orthogonal' or 'raw'."),
        ((exp_points(4), vec(0, 0, 1, 1)), {}, ValueError, TOO_FEW_UNIQUE),  # degree 1 fits, then 2 fails
        ((exp_points(4), vec(0, 0, 1, 1)), {"fixed_degree": 2}, ValueError, TOO_FEW_UNIQUE),
        ((exp_points(3), vec(0, 1e-6, 2e-6)), {"fixed_degree": 2}, ValueError, TOO_FEW_UNIQUE),
        # degrees 1 and 2 are fitted first; the cubic column of such close values vanishes
        ((exp_points(5), vec(0, 1e-6, 2e-6, 3e-6, 4e-6)), {}, ValueError, TOO_FEW_UNIQUE),
        # -0 and +0 are one value, in order or not
        ((exp_points(3), vec(-0.0, 0.0, 1.0)), {"fixed_degree": 2}, ValueError, TOO_FEW_UNIQUE),
        ((exp_points(3), vec(1.0, 0.0, -0.0)), {"fixed_degree": 2}, ValueError, TOO_FEW_UNIQUE),
        ((exp_points(4), vec(0, np.nan, 0.5, 1)), {}, RuntimeError, "unique(): detected NaN"),
    ],
)
def test_fit_poly_failures(args, kwargs, exc, message):
    with raises_exactly(exc, message):
        tr.fit_poly(*args, **kwargs)


# Longer parameter vectors, whose order, NaN and distinct values are scanned four neighbours at a time:
# runs and descents across and inside those blocks, and the values left over at the end.
_RUNS = np.repeat([0.0, 1.0, 2.0, 3.0, 4.0], [3, 2, 4, 1, 3])


@pytest.mark.parametrize("t", [_RUNS, _RUNS[::-1].copy(), np.roll(_RUNS, 5), np.where(_RUNS == 0, -0.0, _RUNS),
                               np.concatenate([_RUNS[:7], [-0.0, 0.0], _RUNS[7:]])],
                         ids=["in order", "descending", "rotated", "negative zeros", "signed zeros inside"])
def test_fit_poly_counts_the_distinct_times_of_longer_vectors(t):
    distinct = len(np.unique(t))  # -0 and +0 are one value here too
    points = exp_points(len(t))
    assert tr.fit_poly(points, t, fixed_degree=distinct - 1)["degree"] == distinct - 1
    with raises_exactly(ValueError, TOO_FEW_UNIQUE):
        tr.fit_poly(points, t, fixed_degree=distinct)


@pytest.mark.parametrize("where", [0, 1, 6, 11, 12])
def test_fit_poly_finds_nan_anywhere_in_longer_vectors(where):
    t = np.linspace(0.0, 1.0, 13)
    t[where] = np.nan
    with raises_exactly(RuntimeError, "unique(): detected NaN"):
        tr.fit_poly(exp_points(13), t)


def test_fit_poly_raw_basis_accepts_what_the_orthogonal_basis_refuses():
    fit = tr.fit_poly(exp_points(4), vec(0, 0, 1, 1), fixed_degree=2, basis="raw")
    assert fit["degree"] == 2 and np.all(np.isfinite(fit["coeffs_x"]))
    # NaN parameters are not screened by the raw basis; they surface as NaN coefficients.
    fit = tr.fit_poly(exp_points(4), vec(0, np.nan, 0.5, 1), fixed_degree=1, basis="raw")
    assert np.all(np.isnan(fit["coeffs_x"]))


@pytest.mark.parametrize("name", ["points", "max_degree", "fixed_degree", "criterion", "basis"])
def test_fit_poly_accepts_none_only_for_t(name):
    kwargs = {"points": exp_points(4), "t": None}
    kwargs[name] = None
    with pytest.raises(TypeError):
        tr.fit_poly(**kwargs)


# ---------------------------------------------------------------------------------------------------
# eval_curve and eval_derivatives


@pytest.mark.parametrize("coeffs_y, expected", [(vec(), [17.0, 0.0]), (vec(5.0), [17.0, 5.0])])
def test_eval_curve_worked_example(coeffs_y, expected):
    np.testing.assert_array_equal(tr.eval_curve(vec(1, 2, 3), coeffs_y, vec(2.0)), [expected])


@pytest.mark.parametrize("lx, ly", [(0, 0), (1, 4), (2, 2), (3, 7), (6, 1)])
def test_eval_curve_and_derivatives_match_numpy_polynomials(lx, ly):
    rng = np.random.default_rng(10 * lx + ly)
    cx, cy = rng.normal(size=lx), rng.normal(size=ly)
    t = np.concatenate([rng.uniform(-2, 2, 9), [0.0, 1.0]])

    def value(c, k=0):
        return npoly.polyval(t, npoly.polyder(c, k)) if len(c) else np.zeros_like(t)

    pos = tr.eval_curve(cx, cy, t)
    assert_fresh(pos, cx, cy, t, ndim=2)
    # running powers against Horner's rule, each within polynomial_error
    assert_close(pos[:, 0], value(cx), 2 * polynomial_error(cx, t))
    assert_close(pos[:, 1], value(cy), 2 * polynomial_error(cy, t))

    d = tr.eval_derivatives(cx, cy, t)
    assert list(d) == DERIVATIVE_KEYS
    vx, vy, ax, ay = value(cx, 1), value(cy, 1), value(cx, 2), value(cy, 2)
    speed = np.hypot(vx, vy)
    heading = vx * ay - ax * vy
    curvature = np.where(speed**3 > 1e-12, heading / np.where(speed > 0, speed, 1) ** 3, 0.0)
    expected = dict(t=t, vx=vx, vy=vy, speed=speed, ax=ax, ay=ay, heading_rate=heading, curvature=curvature)
    errors = derivative_errors(cx, cy, t)
    # no speed near the curvature's cut-off, where rounding could decide the branch
    assert np.all(np.abs(speed**3 - 1e-12) > 3 * speed**2 * errors["speed"])
    errors["curvature"][speed**3 <= 1e-12] = 0.0  # both sides give exactly 0 there
    for key in DERIVATIVE_KEYS:
        assert_fresh(d[key], cx, cy, t, ndim=1)
        assert_close(d[key], expected[key], errors[key], err_msg=key)


@pytest.mark.parametrize(
    "cx, cy, t, expected",
    [
        # x = t, y = t^2 turns left; the signed curvature is positive either side of the vertex
        ([0, 1], [0, 0, 1], 1.0, dict(vx=1, vy=2, ax=0, ay=2, speed=math.sqrt(5), heading_rate=2,
                                      curvature=0.17888543819998315)),
        ([0, 1], [0, 0, 1], -1.0, dict(vx=1, vy=-2, curvature=0.17888543819998315)),
        # x = -t, y = t^2 turns right
        ([0, -1], [0, 0, 1], 0.0, dict(speed=1, heading_rate=-2, curvature=-2)),
        ([0, 1], [3, 2], 0.7, dict(ax=0, ay=0, heading_rate=0, curvature=0)),
        ([4], [-1], 2.5, dict(vx=0, vy=0, ax=0, ay=0, speed=0, heading_rate=0, curvature=0)),
        # speed^3 = 1e-15 is below the cut-off, so no curvature despite a nonzero heading rate
        ([0, 1e-5], [0, 0, 1], 0.0, dict(speed=1e-5, heading_rate=2e-5, curvature=0)),
    ],
    ids=["parabola", "parabola-left-branch", "clockwise", "line", "constant", "slow"],
)
def test_eval_derivatives_worked_examples(cx, cy, t, expected):
    d = tr.eval_derivatives(vec(*cx), vec(*cy), vec(t))
    # Every derivative here is a small whole number or an exact product; speed is one square root of an
    # exact sum; the curvature adds two products and a quotient: at most 4 u from the rounded truth,
    # which each expected value is.
    for key, value in expected.items():
        assert d[key][0] == pytest.approx(value, rel=2 * EPS, abs=0), key


def test_eval_with_empty_t_eval_gives_empty_results():
    assert tr.eval_curve(vec(1, 2), vec(3), vec()).shape == (0, 2)
    d = tr.eval_derivatives(vec(1, 2), vec(3), vec())
    assert list(d) == DERIVATIVE_KEYS
    assert all(d[key].shape == (0,) for key in DERIVATIVE_KEYS)


def test_eval_nan_parameter_spares_constant_terms_and_zeroes_curvature():
    pos = tr.eval_curve(vec(7.0), vec(1, 2), vec(np.nan))
    assert pos[0, 0] == 7.0 and math.isnan(pos[0, 1])
    d = tr.eval_derivatives(vec(0, 1, 1), vec(0, 0, 1), vec(np.nan))
    for key in ["vx", "vy", "speed", "heading_rate"]:
        assert math.isnan(d[key][0]), key
    assert d["ax"][0] == 2.0 and d["ay"][0] == 2.0  # no power of t reached
    assert d["curvature"][0] == 0.0


def scalar_kinematics(cx, cy, t):
    vx, vy, ax, ay = scalar_sum(cx, t, 1), scalar_sum(cy, t, 1), scalar_sum(cx, t, 2), scalar_sum(cy, t, 2)
    speed = math.sqrt(vx * vx + vy * vy)
    heading_rate = vx * ay - ax * vy
    s3 = speed * (speed * speed)
    return dict(t=t, vx=vx, vy=vy, speed=speed, ax=ax, ay=ay, heading_rate=heading_rate,
                curvature=heading_rate / s3 if s3 > 1e-12 else 0.0)


AWKWARD_VALUES = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, -1e-300, 1e-170, 3.0])


# Lengths around the evaluation's groups of 8 values and blocks of 256; coefficient vectors of different
# lengths, with NaN, infinities and signed zeros among both the parameters and the coefficients.
@pytest.mark.parametrize("m", [1, 7, 8, 9, 23, 255, 256, 257, 1000])
@pytest.mark.parametrize("lx, ly", [(0, 5), (1, 1), (2, 0), (3, 7), (4, 4), (6, 2)])
def test_evaluation_is_the_scalar_definition_bit_for_bit(lx, ly, m):
    rng = np.random.default_rng(1000 * lx + 100 * ly + m)
    t = rng.uniform(-3.0, 3.0, m)
    odd = rng.random(m) < 0.15
    t[odd] = rng.choice(AWKWARD_VALUES, odd.sum())
    cx, cy = rng.normal(size=lx), rng.normal(size=ly)
    if lx > 2:
        cx[-1], cx[1] = -0.0, rng.choice(AWKWARD_VALUES)
    if ly:
        cy[0] = -0.0  # 0 + (-0) is +0: the sums start at 0, not at the first term

    pos = tr.eval_curve(cx, cy, t)
    assert_same_bits(pos, [[scalar_sum(cx, s), scalar_sum(cy, s)] for s in t.tolist()])

    d = tr.eval_derivatives(cx, cy, t)
    expected = [scalar_kinematics(cx, cy, s) for s in t.tolist()]
    for key in DERIVATIVE_KEYS:
        assert_same_bits(d[key], [e[key] for e in expected], err_msg=key)


# ---------------------------------------------------------------------------------------------------
# integrated_distance and lagged_distance


@pytest.mark.parametrize("t_start, t_end, expected", [(0, 1, 5.0), (0, 2, 10.0), (1, 1, 0.0), (1, 0, 0.0)])
def test_integrated_distance_between_constant_curves(t_start, t_end, expected):
    d = tr.integrated_distance(vec(0), vec(0), vec(3), vec(4), t_start, t_end)
    assert type(d) is float
    if t_end <= t_start:
        assert d == 0.0
        return
    # the constant distance 5 times the rule's weights, which sum to 2 up to their rounding
    tolerance = quadrature_error(t_start, t_end, lambda t: np.full_like(t, 5.0))
    assert d == pytest.approx(expected, rel=0, abs=tolerance)


def test_integrated_distance_defaults_to_the_unit_interval():
    # |t| integrated over [0, 1]: the rule is exact for it; its value rounds once in the square root
    tolerance = quadrature_error(0.0, 1.0, np.abs, lambda t: np.ones_like(t), lambda t: EPS * np.abs(t))
    assert tr.integrated_distance(vec(0, 1), vec(), vec(), vec()) == pytest.approx(0.5, rel=0, abs=tolerance)


@pytest.mark.parametrize("degree", [1, 10, 31])
def test_integrated_distance_is_exact_for_polynomial_distances_up_to_degree_63(degree):
    # A = (q, 0) and B = 0 with q = p^2 + 1 > 0, so |A - B| = q, of degree 2 * degree <= 62.
    rng = np.random.default_rng(degree)
    p = rng.normal(size=degree + 1) / (degree + 1)
    q = npoly.polyadd(npoly.polymul(p, p), [1.0])
    a, b = -0.8, 1.3
    antiderivative = npoly.polyint(q)
    exact = np.diff(npoly.polyval([a, b], antiderivative))[0]
    got = tr.integrated_distance(q, vec(), vec(), vec(), a, b)
    # the rule's rounding (the rule itself is exact for this degree), and the exact value's own: the
    # antiderivative's coefficients (one quotient each), its two values and their difference
    f, slope, value_error = distance_integrand((q, vec()), (vec(), vec()))
    reference = EPS * (np.sum(np.abs(antiderivative) * np.maximum(abs(a), abs(b)) ** np.arange(len(q) + 1))
                       + abs(exact)) + np.sum(polynomial_error(antiderivative, np.array([a, b])))
    assert got == pytest.approx(exact, rel=0, abs=quadrature_error(a, b, f, slope, value_error) + reference)


@pytest.mark.parametrize("shift", [0.0, 2.5])
def test_integrated_distance_uses_the_32_point_gauss_legendre_rule(shift):
    # |t| has a kink inside [-1, 1], so the result shows the rule itself rather than the integral 1.
    a, b = -1.0 + shift, 1.0 + shift
    got = tr.integrated_distance(vec(-shift, 1), vec(), vec(), vec(), a, b)
    tolerance = quadrature_error(a, b, *distance_integrand((vec(-shift, 1), vec()), (vec(), vec())))
    assert got == pytest.approx(gauss_legendre_integral(lambda t: np.abs(t - shift), a, b), rel=0, abs=tolerance)
    if shift == 0.0:
        assert got == quoted("1.00078")


def test_integrated_distance_matches_reference_rule_on_random_curves():
    rng = np.random.default_rng(21)
    ax, ay, bx, by = (rng.normal(size=k) for k in (4, 2, 5, 0))
    a, b = -0.3, 1.7

    def dist(t):
        return np.hypot(npoly.polyval(t, ax) - npoly.polyval(t, bx), npoly.polyval(t, ay) - 0.0)

    got = tr.integrated_distance(ax, ay, bx, by, t_start=a, t_end=b)
    tolerance = quadrature_error(a, b, *distance_integrand((ax, ay), (bx, by)))
    assert got == pytest.approx(gauss_legendre_integral(dist, a, b), rel=0, abs=tolerance)


def test_identical_curves_are_zero_apart():
    cx, cy = vec(0.3, -1, 2), vec(1, 0.5)
    assert tr.integrated_distance(cx, cy, cx, cy, -3.0, 4.0) == 0.0
    assert tr.lagged_distance(cx, cy, cx, cy, 0.0) == 0.0
    assert tr.lagged_distance(cx, cy, cx, cy, 0.3) > 0.0
    assert tr.lagged_distance(vec(2), vec(1), vec(2), vec(1), 0.3) == 0.0


@pytest.mark.parametrize("lag, expected", [(0.25, 0.25), (0.0, 0.0), (0.998, 0.998), (0.999, 0.0),
                                           (-0.1, 0.0), (math.nan, 0.0)])
def test_lagged_distance_of_a_line_following_itself(lag, expected):
    line = vec(0, 1)
    got = tr.lagged_distance(line, vec(), line, vec(), lag)
    if expected == 0.0:  # no lag compares each point with itself; the others are outside the rule
        assert got == 0.0
        return
    # the constant distance `lag`, averaged over [lag, 1]; the mean's product and quotient round twice
    tolerance = quadrature_error(lag, 1.0, *distance_integrand((line, vec()), (line, vec()), lag)) / (1 - lag)
    assert got == pytest.approx(expected, rel=0, abs=tolerance + EPS * lag)


def test_lagged_distance_defaults_to_no_lag():
    tolerance = quadrature_error(0.0, 1.0, *distance_integrand((vec(0, 1), vec()), (vec(0, 2), vec())))
    assert tr.lagged_distance(vec(0, 1), vec(), vec(0, 2), vec()) == pytest.approx(0.5, rel=0, abs=tolerance)


def test_lagged_distance_matches_reference_rule_on_random_curves():
    rng = np.random.default_rng(33)
    fx, fy, lx, ly = (rng.normal(size=k) for k in (3, 4, 1, 5))
    lag = 0.35

    def dist(t):
        return np.hypot(npoly.polyval(t, fx) - npoly.polyval(t - lag, lx),
                        npoly.polyval(t, fy) - npoly.polyval(t - lag, ly))

    expected = gauss_legendre_integral(dist, lag, 1.0) / (1.0 - lag)
    tolerance = quadrature_error(lag, 1.0, *distance_integrand((fx, fy), (lx, ly), lag)) / (1.0 - lag)
    assert tr.lagged_distance(fx, fy, lx, ly, lag) == pytest.approx(expected, rel=0,
                                                                    abs=tolerance + 2 * EPS * expected)


def test_distances_propagate_nan():
    assert math.isnan(tr.integrated_distance(vec(0), vec(0), vec(3), vec(4), math.nan, 1.0))
    assert math.isnan(tr.integrated_distance(vec(np.nan), vec(0), vec(3), vec(4)))
    assert math.isnan(tr.lagged_distance(vec(0, np.nan), vec(), vec(0, 1), vec(), 0.5))


# ---------------------------------------------------------------------------------------------------
# Native-only pieces (basis columns, Gram-Schmidt QR, the quadrature rule), through a small driver
# compiled against the sources.


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    run = build_native_driver(
        tmp_path_factory.mktemp("native"), "curves_driver",
        ["tests/native/curves_driver.cpp"]
        + [f"src/trajectory/{name}" for name in ("poly_basis.cpp", "curve_eval.cpp", "curve_distance.cpp")]
        + ["src/numerics/small_dense.cpp"])

    def ask(*requests):
        return [json.loads(line) for line in run("".join(r + "\n" for r in requests)).splitlines()]

    return ask


def numbers(values):
    return " ".join(repr(float(v)) for v in values)


def basis_request(t, degree):
    return f"basis {degree} {numbers(t)}"


@pytest.mark.parametrize("case", R_POLY, ids=lambda c: f"n{len(c['t'])}-d{c['degree']}")
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_orthopoly_basis_columns_match_r_poly(native, case):
    (got,) = native(basis_request(case["t"], case["degree"]))
    tol = basis_tolerances(case["t"], case["degree"])
    np.testing.assert_allclose(got["P"], case["basis_rows"], rtol=0, atol=tol["P"])
    np.testing.assert_allclose(got["alpha"], case["alpha"], rtol=0, atol=tol["alpha"])
    np.testing.assert_allclose(got["norm2"], case["norm2"], rtol=tol["norm2"])


@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_orthopoly_worked_example_on_three_points(native):
    d1, d2, d3 = native(basis_request([0, 0.5, 1], 1), basis_request([0, 0.5, 1], 2),
                        basis_request([0, 0.5, 1], 3))
    s = math.sqrt(0.5)
    t = np.array([0, 0.5, 1])
    tol1, tol2 = basis_tolerances(t, 1), basis_tolerances(t, 2)
    np.testing.assert_allclose(d1["P"], [[-s], [0], [s]], rtol=0, atol=tol1["P"])
    # T's entries are alpha times, and 1 over, square roots of norm2: within the bounds of both
    np.testing.assert_allclose(d1["T"], [[1, -s], [0, 2 * s]], rtol=2 * tol1["norm2"])
    np.testing.assert_allclose(d2["alpha"], [0.5, 0.5], rtol=0, atol=tol2["alpha"])
    np.testing.assert_allclose(d2["norm2"], [1, 3, 0.5, 1 / 24], rtol=tol2["norm2"])
    # sqrt(24) * (t^2 - t + 1/12)
    np.testing.assert_allclose(np.array(d2["T"])[:, 2], math.sqrt(24) * np.array([1 / 12, -1, 1]),
                               rtol=4 * tol2["norm2"])
    assert d3 == {"error": TOO_FEW_UNIQUE}


@pytest.mark.parametrize("degree", [1, 2, 4, 6])
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_orthopoly_monomial_transform_reproduces_the_basis(native, degree):
    t = np.random.default_rng(degree).uniform(-1.0, 3.0, 15)
    (got,) = native(basis_request(t, degree))
    design = np.column_stack([np.ones_like(t), got["P"]])
    V, T = np.array(got["V"]), np.array(got["T"])
    # V T and the recurrence evaluate the same polynomials (those of the computed alpha and norm2), each
    # with at most about 3 roundings per degree on terms no larger than those of the monomial sum |V| |T|.
    assert_close(V @ T, design, 4 * (degree + 1) * EPS * (np.abs(V) @ np.abs(T)))
    # column j is t^j, made by j - 1 products on either side
    np.testing.assert_allclose(V, np.vander(t, degree + 1, increasing=True), rtol=degree * EPS)
    # orthonormal columns, orthogonal to the constant: each column within the basis's bound of exact, and
    # the products here round each entry by at most n u
    atol = 2 * math.sqrt(len(t)) * basis_error(t, degree) + len(t) * EPS
    np.testing.assert_allclose(design[:, 1:].T @ design, np.eye(degree + 1)[1:], atol=atol)


def qr_request(X):
    X = np.asarray(X, dtype=float)
    return f"qr {X.shape[0]} {X.shape[1]} {numbers(X.ravel())}"


@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_gram_schmidt_qr_factors_a_full_rank_matrix(native):
    X = np.random.default_rng(4).normal(size=(9, 5))
    (got,) = native(qr_request(X))
    Q, R = np.array(got["Q"]), np.array(got["R"])
    assert got["ok"]
    # Modified Gram-Schmidt (Bjorck): Q R is within a small multiple of m n u |X| of X, and Q's loss of
    # orthogonality within that times cond(X); the checks' own products add m u.
    m, n = X.shape
    np.testing.assert_allclose(Q.T @ Q, np.eye(5), rtol=0, atol=m * n * np.linalg.cond(X) * EPS)
    np.testing.assert_allclose(Q @ R, X, rtol=0, atol=m * n * EPS * np.linalg.norm(X, 2))
    np.testing.assert_array_equal(R, np.triu(R))
    assert np.all(np.diag(R) > 0)


@pytest.mark.parametrize(
    "X",
    [
        [[1, 2, 0], [3, 6, 1], [-1, -2, 5], [2, 4, 2]],  # second column is twice the first
        [[1, 1e-13], [1, -1e-13], [1, 2e-13]],  # independent, but the residual is below the absolute 1e-12
    ],
    ids=["dependent", "tiny-scale"],
)
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_gram_schmidt_qr_reports_rank_deficiency(native, X):
    (got,) = native(qr_request(X))
    assert got["ok"] is False


@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_gauss_legendre_rule_is_correctly_rounded(native):
    (got,) = native("rule")
    nodes, weights = np.array(got["nodes"]), np.array(got["weights"])
    exact_nodes, exact_weights = gauss_legendre_reference()
    # Each constant the double nearest to its 50-digit value: within half an ulp of the truth.
    np.testing.assert_array_equal(nodes, [nearest_double(v) for v in exact_nodes])
    np.testing.assert_array_equal(weights, [nearest_double(v) for v in exact_weights])
    # Exactly symmetric: a negative node is the negative of a positive one and shares its weight.
    np.testing.assert_array_equal(nodes, -nodes[::-1])
    np.testing.assert_array_equal(weights, weights[::-1])
    assert np.all(np.diff(nodes) > 0) and np.all(weights > 0)
    # The weights integrate 1 over [-1, 1]: each within u w of exact (EPS together), and adding them
    # rounds within sum_error.
    assert weights.sum() == pytest.approx(2.0, rel=0, abs=EPS + sum_error(weights))
    assert got["shared"]


def test_gauss_legendre_table_is_what_its_script_derives():
    script = ROOT / "tools" / "numerics" / "gauss_legendre.py"
    derived = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, check=True).stdout
    assert derived == (ROOT / "src" / "trajectory" / "gauss_legendre_rule.hpp").read_text()


def square_request(kind, A):
    A = np.asarray(A, dtype=float)
    return f"{kind} {A.shape[0]} {numbers(A.ravel())}"


def exact_inverse(A):
    """The inverse of a matrix of doubles, exactly (fractions), rounded to doubles at the end."""
    from fractions import Fraction

    q = len(A)
    rows = [[Fraction(float(x)) for x in row] + [Fraction(int(i == j)) for j in range(q)] for i, row in enumerate(A)]
    for k in range(q):
        pivot = next(i for i in range(k, q) if rows[i][k] != 0)
        rows[k], rows[pivot] = rows[pivot], rows[k]
        rows[k] = [x / rows[k][k] for x in rows[k]]
        for i in range(q):
            if i != k and rows[i][k] != 0:
                rows[i] = [a - rows[i][k] * b for a, b in zip(rows[i], rows[k])]
    return np.array([[float(x) for x in row[q:]] for row in rows])


def hilbert(q):
    return 1.0 / (np.arange(q)[:, None] + np.arange(q)[None, :] + 1.0)


def near_pair(delta):
    """[[1, 1 - delta], [1 - delta, 1]]: unit diagonal, eigenvalues 2 - delta and delta, so its 1-norm
    condition number is (2 - delta) / delta."""
    return np.array([[1.0, 1.0 - delta], [1.0 - delta, 1.0]])


# The rule: an inverse by Cholesky when every pivot is positive and the matrix scaled to a unit diagonal
# has a 1-norm condition number below 1 / eps = 2^52; the cases sit well inside either side of it.
@pytest.mark.parametrize(
    "A, inverted",
    [
        (hilbert(3), True),
        (hilbert(9), True),  # condition number 5e11
        (near_pair(2.0**-47), True),  # 2^48
        (np.diag([1e-300, 1.0, 1e300]), True),  # well conditioned once scaled
        (1e-200 * hilbert(4) * np.outer(10.0 ** np.arange(4), 10.0 ** np.arange(4)), True),
        (near_pair(2.0**-53), False),  # 2^54
        (hilbert(14), False),  # 1e19
        (np.array([[4.0, 2, 2], [2, 2, 2], [2, 2, 2]]), False),  # exactly singular: raw t in {0, 1}, degree 2
        (np.diag([2.0, 0.0]), False),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), False),  # indefinite
    ],
    ids=["hilbert3", "hilbert9", "cond-2^48", "scaled-diagonal", "scaled-hilbert4", "cond-2^54", "hilbert14",
         "singular", "zero-diagonal", "indefinite"],
)
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_cholesky_inverse_follows_its_conditioning_rule(native, A, inverted):
    (got,) = native(square_request("inverse", A))
    assert got["ok"] is inverted
    if not inverted:
        return
    M = np.array(got["M"])
    np.testing.assert_array_equal(M, M.T)
    # Cholesky inversion of a symmetric positive definite matrix is accurate to q^2 cond eps relative to
    # the inverse (normwise), cond that of the matrix scaled to a unit diagonal (the scaling by powers of
    # two is exact and leaves the rounding unchanged).
    d = 1 / np.sqrt(np.diag(A))
    expected = exact_inverse(A)
    scaled, scaled_inverse = A * np.outer(d, d), expected / np.outer(d, d)
    q = len(A)
    condition = np.linalg.norm(scaled, 1) * np.linalg.norm(scaled_inverse, 1)
    error = np.linalg.norm(M / np.outer(d, d) - scaled_inverse, 1) / np.linalg.norm(scaled_inverse, 1)
    assert error <= q * q * condition * EPS


def pseudo_inverse_reference(A):
    """The pseudo-inverse of a symmetric matrix of doubles, by an SVD at 50 digits: exact zeros of a
    singular matrix come out below 1e-40 of its largest singular value."""
    import mpmath

    with mpmath.workdps(50):
        U, S, W = mpmath.svd_r(mpmath.matrix(np.asarray(A, dtype=float).tolist()))
        q = len(A)
        P = mpmath.zeros(q)
        for k in range(q):
            if S[k] > max(S) * mpmath.mpf(10) ** -40:
                for i in range(q):
                    for j in range(q):
                        P[i, j] += W[k, i] * U[j, k] / S[k]
        return np.array([[float(P[i, j]) for j in range(q)] for i in range(q)])


@pytest.mark.parametrize(
    "t, degree",
    [([0, 0, 1, 1], 2), ([0, 0, 1, 1, 2, 2], 3), ([0, 0, 1, 1, 2, 2], 5), ([-1, 0, 2, -1, 0, 2, 3], 4),
     ([0.5, 1.5, 2.5, 3.5], 2)],
)
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_pseudo_inverse_of_normal_equations(native, t, degree):
    V = np.vander(np.array(t, dtype=float), degree + 1, increasing=True)
    G = V.T @ V  # whole numbers (or multiples of 1/16) here, so exact
    got, eigen = native(square_request("pinv", G), square_request("eigen", G))
    assert got["ok"]
    M = np.array(got["M"])
    np.testing.assert_array_equal(M, M.T)
    # The eigen-decomposition behind it (the same rotations: the pseudo-inverse only scales G by a power
    # of two first) is that of G + E with ||E|| within the bound of the Jacobi test below; no eigenvalue
    # near the cut-off changes sides, so the pseudo-inverse moves by at most 3 ||G^+||^2 ||E|| (Wedin; 3
    # covers any rank), and forming V diag(1 / lambda) V' adds q u ||G^+||.
    expected = pseudo_inverse_reference(G)
    q = len(G)
    drift = 3 * EPS / 2 * (q - 1) * eigen["sweeps"] * q
    zeroed = EPS * (np.sqrt(q) + q) * eigen["sweeps"]
    pinv_norm = np.linalg.norm(expected, 2)
    bound = 3 * pinv_norm**2 * (2 * drift + zeroed) * np.linalg.norm(G, 2) + q * EPS * pinv_norm
    assert np.linalg.norm(M - expected, 2) <= bound


@pytest.mark.parametrize("q", [2, 5, 16, 40])
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_jacobi_eigen_decomposition_of_symmetric_matrices(native, q):
    rng = np.random.default_rng(q)
    X = rng.normal(size=(q, q))
    A = X + X.T
    A[0, 0] = 0.0  # a zero diagonal entry is rotated like any other
    (got,) = native(square_request("eigen", A))
    assert got["ok"]
    lam, V = np.array(got["lambda"]), np.array(got["V"])
    norm = np.linalg.norm(A, 2)
    # Every rotation turns two columns of V (and two rows and columns of A) with entries c v - s w, each
    # within 3u of exact, and a sweep turns every column q - 1 times: V stays orthogonal within drift.
    # A sweep also sets to zero the entries it finds negligible, together at most eps ||A||_F (the
    # absolute criterion) and eps sum |a_ii| (the relative one), below eps (sqrt(q) + q) ||A||.
    drift = 3 * EPS / 2 * (q - 1) * got["sweeps"] * q
    zeroed = EPS * (np.sqrt(q) + q) * got["sweeps"]
    assert np.linalg.norm(V.T @ V - np.eye(q), 2) <= drift
    # The decomposition is exact for a matrix within (drift + zeroed) ||A|| of A, on either side of V:
    assert np.linalg.norm(A @ V - V * lam, 2) <= (2 * drift + zeroed) * norm
    # and by Weyl's theorem its eigenvalues within that of exact, NumPy's within q eps ||A||.
    np.testing.assert_allclose(np.sort(lam), np.linalg.eigvalsh(A), rtol=0,
                               atol=(2 * drift + zeroed + q * EPS) * norm)


# --- signed turn lag --------------------------------------------------------------------------------------


def reference_turn_lag(pts_a, pts_b, times_a, times_b, delta):
    """The matching rule as a plain scan: the last B time passed while B's times are <= the target."""
    if len(pts_a) < 1 or len(pts_b) == 0:
        return 0.0, 0
    total, count = 0.0, 0
    for j in range(len(pts_a)):
        target = float(times_a[j]) - float(delta)
        k = -1
        for p in range(len(pts_b)):
            if not times_b[p] <= target:
                break
            k = p
        if k < 0:
            continue
        dx = float(pts_a[j, 0]) - float(pts_b[k, 0])
        dy = float(pts_a[j, 1]) - float(pts_b[k, 1])
        total += math.sqrt(dx * dx + dy * dy)
        count += 1
    return (total / count, count) if count else (0.0, 0)


def lag_result(*args):
    r = trajectory.signed_turn_lag(*args)
    return r["mean_distance"], r["valid_count"]


def sweep_args(n_a=6, n_b=5, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2)), np.arange(float(n_a)), np.arange(float(n_b))


@pytest.mark.parametrize(
    "times_b, time_a, delta, match",
    [
        ([0, 1, 2, 3], 2, 1, 1),
        ([0, 1, 2, 3], 2, -1, 3),
        ([0, 1, 2, 3], 2, 5, None),  # target -3 precedes every B time
        ([0, 10], 9.5, 0, 0),  # between two times: the earlier one
        ([0, 10], 10, 0, 1),
        ([0, 10], 50, 0, 1),  # after every B time: B's last point
        ([0, 3, 3, 3, 7], 3, 0, 3),  # equal times: the last of them
        ([0, 5, 1, 2], 3, 0, 0),  # unsorted: the scan stops at the first later time
        ([0, 1, np.nan, 2], 3, 0, 1),  # a NaN time stops the scan
        ([np.nan, 1, 2], 3, 0, None),
        ([0, 1, 2], np.nan, 0, None),
        ([0, 1, 2], np.inf, 0, 2),
    ],
)
def test_each_point_matches_the_last_b_time_at_or_before_its_target(times_b, time_a, delta, match):
    pts_b = np.column_stack([np.arange(len(times_b)) * 10.0, np.zeros(len(times_b))])
    pts_a = np.array([[0.0, 0.0]])
    times_a = np.array([time_a], dtype=float)
    r = trajectory.signed_turn_lag(pts_a, pts_b, times_a, np.array(times_b, dtype=float), delta)
    if match is None:
        assert r == {"mean_distance": 0.0, "valid_count": 0}
    else:
        assert r == {"mean_distance": 10.0 * match, "valid_count": 1}


def test_result_dict_has_its_keys_in_order():
    pts_a = np.array([[0.0, 0.0], [3.0, 4.0]])
    r = trajectory.signed_turn_lag(pts_a, np.zeros((1, 2)), np.arange(2.0), np.zeros(1), 0)
    assert list(r) == ["mean_distance", "valid_count"]
    assert type(r["mean_distance"]) is float and type(r["valid_count"]) is int
    assert r == {"mean_distance": 2.5, "valid_count": 2}


@pytest.mark.parametrize("n_a, n_b", [(0, 4), (4, 0), (0, 0)])
def test_empty_point_sets_give_no_match(n_a, n_b):
    # The time arrays are left empty too: nothing is read when there is nothing to compare.
    r = trajectory.signed_turn_lag(np.zeros((n_a, 2)), np.zeros((n_b, 2)), np.zeros(0), np.zeros(0), 0)
    assert r == {"mean_distance": 0.0, "valid_count": 0}


def test_identical_trajectories_at_lag_zero_are_distance_zero():
    pts, times = sweep_args(7)[0], np.arange(7.0)
    assert lag_result(pts, pts, times, times, 0) == (0.0, 7)


def test_extra_columns_are_ignored():
    pts_a, pts_b, times_a, times_b = sweep_args(seed=3)
    wide_a = np.column_stack([pts_a, np.full(len(pts_a), 1e9)])
    wide_b = np.column_stack([pts_b, np.full(len(pts_b), -1e9), np.ones(len(pts_b))])
    assert lag_result(wide_a, wide_b, times_a, times_b, 1) == lag_result(pts_a, pts_b, times_a, times_b, 1)


def test_nan_coordinate_makes_the_mean_nan_but_still_counts():
    pts_a = np.array([[0.0, 0.0], [np.nan, 1.0]])
    mean, count = lag_result(pts_a, np.zeros((2, 2)), np.arange(2.0), np.arange(2.0), 0)
    assert math.isnan(mean) and count == 2


@pytest.mark.parametrize("narrow", ["a", "b"])
def test_single_column_fails_only_when_a_point_matches(narrow):
    pts_a, pts_b = np.zeros((2, 2)), np.zeros((3, 2))
    if narrow == "a":
        pts_a = pts_a[:, :1]
    else:
        pts_b = pts_b[:, :1]
    times = np.array([0.0, 1.0, 2.0])
    with pytest.raises(IndexError, match=re.escape("Mat::operator(): index out of bounds") + "$"):
        trajectory.signed_turn_lag(pts_a, pts_b, times[:2], times, 0)
    assert lag_result(pts_a, pts_b, times[:2], times, 10) == (0.0, 0)


@pytest.mark.parametrize(
    "kind, seed",
    [("sorted", s) for s in range(4)] + [("unsorted", s) for s in range(3)] + [("nan", s) for s in range(3)],
)
def test_turn_lag_matches_the_plain_scan(kind, seed):
    rng = np.random.default_rng(seed)
    n_a, n_b = 40, 30
    pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
    # Whole-number times with repeats, so targets land on ties as well as between times.
    times_a = rng.integers(0, 25, size=n_a).astype(float)
    times_b = np.sort(rng.integers(0, 25, size=n_b)).astype(float)
    if kind == "unsorted":
        times_b = rng.permutation(times_b)
    elif kind == "nan":
        times_b[rng.integers(0, n_b)] = np.nan
        times_a[rng.integers(0, n_a)] = np.nan
    for delta in (-30, -4, -1, 0, 1, 3, 30):
        assert lag_result(pts_a, pts_b, times_a, times_b, delta) == reference_turn_lag(
            pts_a, pts_b, times_a, times_b, delta)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("times_b_kind", ["sorted", "unsorted", "nan"])
def test_turn_lag_walk_along_ordered_times_matches_the_plain_scan(times_b_kind, seed):
    # When A's times never decrease (NaN apart), one walk along B's times serves all of A's rows: it must
    # stop exactly where a scan from the start stops, whatever the order of B's times.
    rng = np.random.default_rng(100 + seed)
    n_a, n_b = 40, 30
    pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
    times_a = np.sort(rng.integers(0, 25, size=n_a)).astype(float)  # repeats: ties with B's times
    times_a[[0, -1]] = -np.inf, np.inf
    times_a[rng.choice(np.arange(1, n_a - 1), 3, replace=False)] = np.nan
    times_b = np.sort(rng.integers(0, 25, size=n_b)).astype(float)
    if times_b_kind == "unsorted":
        times_b = rng.permutation(times_b)
    elif times_b_kind == "nan":
        times_b[n_b // 2] = np.nan
    for delta in (-30, -4, -1, 0, 1, 3, 30):
        assert lag_result(pts_a, pts_b, times_a, times_b, delta) == reference_turn_lag(
            pts_a, pts_b, times_a, times_b, delta)


def test_sweep_matches_the_plain_scan_for_every_lag():
    rng = np.random.default_rng(11)
    pts_a, pts_b = rng.normal(size=(25, 3)), rng.normal(size=(20, 2))
    times_a = np.sort(rng.random(25) * 20)
    times_b = np.sort(rng.random(20) * 20)
    r = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, 6)
    expected = [reference_turn_lag(pts_a, pts_b, times_a, times_b, lag) for lag in range(-6, 7)]
    np.testing.assert_array_equal(r["mean_distances"], [m for m, _ in expected])
    np.testing.assert_array_equal(r["valid_counts"], [c for _, c in expected])
    valid = [(m, lag) for (m, c), lag in zip(expected, range(-6, 7)) if c > 0]
    best_mean, best_lag = min(valid)
    assert (r["best_lag"], r["min_mean_distance"]) == (best_lag, best_mean)


def test_sweep_result_dict_and_arrays():
    args = sweep_args()
    r = trajectory.sweep_signed_turn_lags(*args, 2)
    assert list(r) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    assert type(r["best_lag"]) is int and type(r["min_mean_distance"]) is float
    np.testing.assert_array_equal(r["lags"], [-2.0, -1.0, 0.0, 1.0, 2.0])
    for key in ("lags", "mean_distances", "valid_counts"):
        assert_fresh(r[key], *args, ndim=1)
        assert r[key].shape == (5,)


@pytest.mark.parametrize("max_lag, lags", [(0, [-1, 0, 1]), (-3, [-1, 0, 1]), (1, [-1, 0, 1])])
def test_sweep_covers_at_least_one_lag_each_way(max_lag, lags):
    r = trajectory.sweep_signed_turn_lags(*sweep_args(), max_lag)
    np.testing.assert_array_equal(r["lags"], lags)


def test_sweep_default_covers_fifteen_lags_each_way():
    r = trajectory.sweep_signed_turn_lags(*sweep_args())
    np.testing.assert_array_equal(r["lags"], np.arange(-15.0, 16.0))


def test_sweep_ties_go_to_the_most_negative_lag():
    # B repeats its three points every three steps, so lags -1 and 2 fit A equally well (distance 0).
    pts_b = np.array([[0.0, 0.0], [5.0, 0.0], [9.0, 0.0]] * 3)
    pts_a = np.array([[5.0, 0.0], [9.0, 0.0], [0.0, 0.0]])
    times_b = np.arange(9.0)
    times_a = np.array([3.0, 4.0, 5.0])
    r = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, 3)
    zero_lags = r["lags"][(r["mean_distances"] == 0.0) & (r["valid_counts"] > 0)]
    np.testing.assert_array_equal(zero_lags, [-1.0, 2.0])
    assert (r["best_lag"], r["min_mean_distance"]) == (-1, 0.0)


def test_sweep_never_picks_a_lag_without_matches():
    # A's one point at time 0 looks at B's time -lag: positive lags fall before B starts and read 0.0,
    # which is below every real distance, but they never win.
    pts_a, pts_b = np.array([[0.0, 0.0]]), np.array([[3.0, 0.0], [0.0, 1.0], [0.0, 2.0]])
    r = trajectory.sweep_signed_turn_lags(pts_a, pts_b, np.array([0.0]), np.arange(3.0), 2)
    np.testing.assert_array_equal(r["mean_distances"], [2.0, 1.0, 3.0, 0.0, 0.0])
    np.testing.assert_array_equal(r["valid_counts"], [1.0, 1.0, 1.0, 0.0, 0.0])
    assert (r["best_lag"], r["min_mean_distance"]) == (-1, 1.0)


@pytest.mark.parametrize(
    "pts_a, times_b, mean_distances",
    [
        (np.zeros((2, 2)), np.array([100.0, 200.0]), [0.0] * 5),  # every target precedes B
        (np.zeros((0, 2)), np.zeros(0), [0.0] * 5),
        (np.array([[np.nan, 0.0]]), np.array([0.0]), [np.nan, np.nan, np.nan, 0.0, 0.0]),  # NaN never wins
    ],
)
def test_sweep_without_a_winner_reports_lag_zero_and_distance_zero(pts_a, times_b, mean_distances):
    times_a = np.zeros(len(pts_a))
    r = trajectory.sweep_signed_turn_lags(pts_a, np.zeros((len(times_b), 2)), times_a, times_b, 2)
    assert (r["best_lag"], r["min_mean_distance"]) == (0, 0.0)
    np.testing.assert_array_equal(r["lags"], [-2.0, -1.0, 0.0, 1.0, 2.0])
    np.testing.assert_array_equal(r["mean_distances"], mean_distances)


@pytest.mark.parametrize(
    "function, call",
    [
        ("signed_turn_lag", lambda a, b, ta, tb: trajectory.signed_turn_lag(a, b, ta, tb, 0)),
        ("sweep_signed_turn_lags", lambda a, b, ta, tb: trajectory.sweep_signed_turn_lags(a, b, ta, tb, 1)),
    ],
)
def test_time_arrays_shorter_than_their_points_are_refused(function, call):
    a, b = np.zeros((3, 2)), np.zeros((4, 2))
    with pytest.raises(ValueError, match=re.escape(
            f"{function}: times_a must have at least as many entries as pts_a has rows") + "$"):
        call(a, b, np.arange(2.0), np.arange(4.0))
    with pytest.raises(ValueError, match=re.escape(
            f"{function}: times_b must have at least as many entries as pts_b has rows") + "$"):
        call(a, b, np.arange(3.0), np.arange(3.0))
    # Longer time arrays are read only up to the number of rows.
    call(a, b, np.arange(5.0), np.arange(9.0))


def test_turn_lag_reads_any_layout():
    pts_a, pts_b, times_a, times_b = sweep_args(seed=5)
    expected = lag_result(pts_a, pts_b, times_a, times_b, 1)
    for a, b in zip(layouts(pts_a).values(), layouts(pts_b).values()):
        strided_times_a = np.repeat(times_a, 2)[::2]
        assert lag_result(a, b, strided_times_a, times_b, 1) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda a: trajectory.signed_turn_lag(a, a, np.zeros(3), np.zeros(3)),
        lambda a: trajectory.signed_turn_lag(a, a, np.zeros(3), np.zeros(3), 2**31),
        lambda a: trajectory.signed_turn_lag(a, a, np.zeros(3), np.zeros(3), 1.0),
        lambda a: trajectory.signed_turn_lag(a[:, 0], a, np.zeros(3), np.zeros(3), 0),
        lambda a: trajectory.sweep_signed_turn_lags(a, a, a, np.zeros(3)),
        lambda a: trajectory.sweep_signed_turn_lags(a, a, np.zeros(3), np.zeros(3), -(2**31) - 1),
    ],
)
def test_turn_lag_refuses_unconvertible_arguments(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
        call(np.zeros((3, 2)))


# --- distance correlation ---------------------------------------------------------------------------------


def rotation(angle):
    return np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])


# Beyond 60 rows the pairs span several blocks of rows and chunks of distances; very wide points get
# narrower blocks.
@pytest.mark.parametrize("n, p, q", [(3, 2, 2), (12, 2, 5), (40, 3, 1), (60, 7, 4), (131, 3, 2), (40, 4100, 1)])
def test_distance_correlation_matches_scipy(n, p, q):
    rng = np.random.default_rng(n + p + q)
    x = rng.normal(size=(n, p))
    y = rng.normal(size=(n, q))
    y[:, 0] += 2 * x[:, 0]  # some shared structure, so the correlation is not near zero
    expected = np.corrcoef(pdist(x), pdist(y))[0, 1]
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(expected, rel=0, abs=correlation_error(x, y))


@pytest.mark.parametrize(
    "transform",
    [lambda x: x, lambda x: 3.0 * x, lambda x: x @ rotation(0.7).T + [5.0, -2.0]],
)
def test_same_shape_correlates_perfectly(transform):
    x = np.random.default_rng(1).normal(size=(9, 2))
    y = transform(x)
    # the distances of y are those of x, scaled, up to the rounding of the transform (a few u |x|),
    # which changes the correlation only to second order; the computation's own rounding remains
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(1.0, rel=0, abs=correlation_error(x, y))


@pytest.mark.parametrize(
    "x, y",
    [
        (np.zeros((2, 2)), np.zeros((2, 2))),
        (np.zeros((0, 2)), np.zeros((0, 2))),
        (np.ones((1, 3)), np.ones((1, 3))),
        (np.arange(10.0).reshape(5, 2), np.arange(8.0).reshape(4, 2) ** 2),  # row counts differ
        # equilateral triangle: every distance equal
        (np.array([[0.0, 0.0], [1.0, 0.0], [0.5, np.sqrt(3) / 2]]), np.array([[0.0], [1.0], [5.0]])),
        (np.zeros((5, 0)), np.arange(10.0).reshape(5, 2) ** 2),  # no columns: all distances 0
    ],
)
def test_degenerate_configurations_give_zero(x, y):
    assert trajectory.dist_dist_correlation(x, y) == 0.0
    assert trajectory.dist_dist_correlation(y, x) == 0.0


def test_many_equal_distances_fall_under_the_cut_off():
    # 300 points of a regular simplex are sqrt(2) apart pairwise, 44850 equal distances: their centred sum
    # of squares is rounding noise far below 1e-12, which a sum of squares minus a squared sum would not be.
    y = np.random.default_rng(6).normal(size=(300, 2))
    assert trajectory.dist_dist_correlation(np.eye(300), y) == 0.0
    assert trajectory.dist_dist_correlation(y, np.eye(300)) == 0.0


def test_column_counts_need_not_match():
    rng = np.random.default_rng(4)
    x, y = rng.normal(size=(4, 2)), rng.normal(size=(4, 7))
    expected = np.corrcoef(pdist(x), pdist(y))[0, 1]
    assert trajectory.dist_dist_correlation(x, y) == pytest.approx(expected, rel=0, abs=correlation_error(x, y))


def test_nan_coordinate_gives_nan_unless_the_other_side_is_constant():
    x = np.arange(12.0).reshape(6, 2) ** 1.5
    x[2, 1] = np.nan
    varying = np.random.default_rng(2).normal(size=(6, 3))
    assert math.isnan(trajectory.dist_dist_correlation(x, varying))
    assert trajectory.dist_dist_correlation(x, np.zeros((6, 3))) == 0.0


def test_distance_correlation_reads_any_layout():
    x = np.arange(14.0).reshape(7, 2) ** 1.3
    y = np.arange(21.0).reshape(7, 3) % 5
    expected = trajectory.dist_dist_correlation(x, y)
    for xv, yv in zip(layouts(x).values(), layouts(y).values()):
        assert trajectory.dist_dist_correlation(xv, yv) == expected
