"""eval_curve and eval_derivatives: the curve, its velocity, acceleration, heading rate and curvature,
against NumPy polynomials and the scalar definition bit for bit."""

import math

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

import _lumo

from bounds import (
    EPS,
    assert_close,
    derivative_errors,
    polynomial_error,
)
from support import assert_fresh, assert_same_bits, scalar_sum
from trajectory_support import (
    DERIVATIVE_KEYS,
    vec,
)

tr = _lumo.trajectory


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


