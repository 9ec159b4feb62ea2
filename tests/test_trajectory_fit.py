"""fit_poly: least-squares polynomial trajectories in the orthogonal or raw basis, their degree chosen
by leave-one-out error or AIC, against NumPy least squares, R's poly() and refitted leave-one-out fits."""

import math

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

import _lumo

from bounds import (
    EPS,
    LIBRARY_ULPS,
    basis_error,
    designs,
    gram_condition,
    lstsq_error,
    sum_error,
)
from support import assert_fresh, raises_exactly
from trajectory_support import (
    FIT_KEYS,
    R_POLY,
    TOO_FEW_UNIQUE,
    aic_error,
    assert_same_fit,
    basis_tolerances,
    exp_points,
    grid,
    loo_bound,
    vec,
)

tr = _lumo.trajectory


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


