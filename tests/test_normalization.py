"""normalization: row-wise L2 normalisation and scaling by the longest row."""

import gc

import numpy as np
import pytest

from _lumo import normalization

from bounds import EPS, norm_rtol
from support import assert_fresh, layouts

normalize_networks = normalization.normalize_networks
scale_networks = normalization.scale_networks

nan, inf = np.nan, np.inf
BOTH = [normalize_networks, scale_networks]


def reference_normalized(x):
    """NumPy's row norms; a row whose norm is zero or not finite becomes zeros."""
    norms = np.linalg.norm(x, axis=1)
    ok = (norms > 0) & np.isfinite(norms)
    out = np.zeros_like(x)
    out[ok] = x[ok] / norms[ok, None]
    return out


@pytest.mark.parametrize(
    "function, x, expected",
    [
        (normalize_networks, [[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]]),
        (normalize_networks, [[1, nan], [2, 0]], [[0, 0], [1, 0]]),
        (normalize_networks, [[inf, 1]], [[0, 0]]),
        (normalize_networks, [[-inf, 1], [0, -5]], [[0, 0], [0, -1]]),
        (scale_networks, [[3, 4], [0, 1]], [[0.6, 0.8], [0, 0.2]]),
        (scale_networks, [[0, 0], [0, 0]], [[0, 0], [0, 0]]),
        (scale_networks, [[nan, 1], [3, 4]], [[nan, 0.2], [0.6, 0.8]]),
        (scale_networks, [[inf, 1], [3, 4]], [[inf, 0.2], [0.6, 0.8]]),
        (scale_networks, [[nan, 1], [inf, 0]], [[nan, 1], [inf, 0]]),
    ],
)
def test_worked_examples(function, x, expected):
    # Whole numbers: the sums of squares are exact, the norms whole numbers, and each result one
    # correctly rounded quotient, the double nearest the decimal written here.
    np.testing.assert_array_equal(function(np.array(x, dtype=float)), expected)


@pytest.mark.parametrize("value", [1e-200, 1e200, 1e-300, 1e300])
def test_normalize_finds_the_true_length_when_squares_underflow_or_overflow(value):
    result = normalize_networks(np.full((1, 2), value))
    # value / (value * sqrt 2): the root, the product and the quotient round once each, the reference once
    np.testing.assert_allclose(result, [[2**-0.5, 2**-0.5]], rtol=2 * EPS, atol=0)


@pytest.mark.parametrize("function", BOTH)
@pytest.mark.parametrize("exponent", [-700, 700])
def test_scaling_by_a_power_of_two_does_not_change_the_result(function, exponent):
    # 2**-700 makes every square underflow to 0, 2**700 makes it overflow; the result must not notice.
    x = np.random.default_rng(3).normal(size=(6, 9))
    # the scaling is exact, but the lengths take the rescaled path instead of the plain one
    np.testing.assert_allclose(function(x * 2.0**exponent), function(x), rtol=norm_rtol(9), atol=0)


def test_scale_uses_the_true_length_of_a_row_of_huge_values():
    # as for normalize_networks above: 1e200 / (1e200 sqrt 2) within 2 EPS, and exact zeros
    np.testing.assert_allclose(scale_networks(np.array([[1e200, 1e200], [0, 1e200]])),
                               [[2**-0.5, 2**-0.5], [0, 2**-0.5]], rtol=2 * EPS, atol=0)


def test_a_row_whose_length_overflows_has_no_finite_norm():
    # sqrt(2) * 1.5e308 exceeds the largest double: the row's norm is +inf
    x = np.array([[1.5e308, 1.5e308], [3.0, 4.0]])
    np.testing.assert_array_equal(normalize_networks(x), [[0, 0], [0.6, 0.8]])
    np.testing.assert_array_equal(scale_networks(x), x / 5)


def test_normalize_matches_numpy_on_random_rows_with_zero_and_non_finite_rows():
    x = np.random.default_rng(11).normal(size=(40, 17))
    x[3] = 0
    x[7, 2] = nan
    x[9, 0] = inf
    x[12, 16] = -inf
    result = normalize_networks(x)
    # zero and non-finite rows are exact zeros on both sides; every other entry is a quotient by a length
    np.testing.assert_allclose(result, reference_normalized(x), rtol=norm_rtol(17), atol=0)
    ok = np.isfinite(x).all(axis=1) & (x != 0).any(axis=1)
    # the entries within norm_rtol of their exact values, and NumPy's length of them as well
    np.testing.assert_allclose(np.linalg.norm(result[ok], axis=1), 1, rtol=norm_rtol(17), atol=0)
    assert not result[~ok].any()


@pytest.mark.parametrize("width", [1, 7, 8, 9, 300, 301])
def test_normalize_treats_every_row_as_if_it_were_alone(width):
    # A row is divided in the same pass that squares the next one: the result of the whole matrix must be,
    # bit for bit, that of each row on its own, whatever rows come before and after it.
    rng = np.random.default_rng(width)
    x = rng.normal(size=(24, width)) * 10.0 ** rng.integers(-200, 200, (24, 1))
    x[[1, 2, 12]] = 0.0  # zero rows, one after another
    x[5, -1] = nan
    x[6, 0] = inf
    x[9] = 1e-310  # squares underflow: the rescaled length
    x[15] = 1e300  # squares overflow
    x[23] = -0.0  # the last row
    by_rows = np.vstack([normalize_networks(row[None, :]) for row in x])
    assert normalize_networks(x).tobytes() == by_rows.tobytes()


def test_scale_matches_numpy_and_keeps_relative_row_lengths():
    x = np.random.default_rng(12).normal(size=(30, 8)) * np.arange(1, 31)[:, None]
    x[5, 1] = nan  # takes no part in the largest norm but is divided like every other row
    norms = np.linalg.norm(x, axis=1)
    largest = norms[np.isfinite(norms)].max()
    result = scale_networks(x)
    np.testing.assert_allclose(result, x / largest, rtol=norm_rtol(8), atol=0, equal_nan=True)
    assert np.nanmax(np.linalg.norm(result, axis=1)) == pytest.approx(1, rel=norm_rtol(8), abs=0)


def test_single_row_gives_the_same_result_from_both_functions():
    x = np.array([[1.5, -2.0, 0.25, 7.0]])
    np.testing.assert_array_equal(normalize_networks(x), scale_networks(x))


@pytest.mark.parametrize("function", BOTH)
@pytest.mark.parametrize("shape", [(0, 3), (2, 0), (0, 0)])
def test_empty_input_keeps_its_shape(function, shape):
    result = function(np.zeros(shape))
    assert result.shape == shape
    assert_fresh(result, ndim=2)


@pytest.mark.parametrize("function", BOTH)
def test_every_argument_layout_gives_the_same_result(function):
    x = np.array([[3, 4, 0], [0, 0, 0], [1, 2, 2], [-6, 8, 0]])
    expected = function(np.ascontiguousarray(x, dtype=float))
    for name, variant in layouts(x).items():
        np.testing.assert_array_equal(function(variant), expected, err_msg=name)
    np.testing.assert_array_equal(function(np.asfortranarray(x.T, dtype=float).T), expected)


@pytest.mark.parametrize("function", BOTH)
def test_result_is_a_fresh_array_and_the_argument_is_unchanged(function):
    x = np.array([[3.0, 4.0], [1.0, 1.0]])
    before = x.copy()
    result = function(x)
    assert_fresh(result, x, ndim=2)
    np.testing.assert_array_equal(x, before)
    expected = result.copy()
    del x
    gc.collect()
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("function", BOTH)
@pytest.mark.parametrize("bad", [np.ones(3), np.ones((2, 2, 2)), [[1.0, 2.0]], None])
def test_anything_but_a_matrix_is_refused(function, bad):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        function(bad)
