"""dist_dist_correlation: the distance correlation of two configurations of points, against SciPy."""

import math

import numpy as np
import pytest
from scipy.spatial.distance import pdist

from _lumo import trajectory

from bounds import (
    correlation_error,
)
from support import layouts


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
