"""integrated_distance and lagged_distance: the mean distance between two curves by the 32-point
Gauss-Legendre rule, against reference rules and exact polynomial integrals."""

import math

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

import _lumo

from bounds import (
    EPS,
    distance_integrand,
    polynomial_error,
    quadrature_error,
    quoted,
)
from trajectory_support import (
    gauss_legendre_integral,
    vec,
)

tr = _lumo.trajectory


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


