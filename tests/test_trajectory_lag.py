"""signed_turn_lag and sweep_signed_turn_lags: the mean distance of matched points at a lag in turns,
against the plain scan."""

import math
import re

import numpy as np
import pytest

from _lumo import trajectory

from support import assert_fresh, layouts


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


