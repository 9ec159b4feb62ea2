"""Tests of trajectories: each group's points against their definition (its units' counts at each time summed,
then placed by the space), the curve parameter of numbers, dates, strings and categories, the curves and
distances against hand-checkable cases, the lags against a plain loop with the edge flag and the minimum
overlap, the degree criteria against a fit of our own, the example table, and every mistake's message."""

import dataclasses
import math
import re

import numpy as np
import pandas as pd
import pytest

import lumo_networks as ln
from _lumo import trajectory

CODES = ["A", "B", "C"]
DIMS = ["dim 1", "dim 2"]


def coded_lines(visits):
    """One line per unit and time, each marking A and B (the connection "A & B"); `visits` holds
    (unit, group, times)."""
    rows = [{"unit": unit, "group": group, "chat": unit, "time": time, "A": 1, "B": 1, "C": 0}
            for unit, group, times in visits for time in times]
    return pd.DataFrame(rows)


def accumulated(table, **options):
    options = {"units": "unit", "conversations": "chat", "groups": "group", "time": "time", "window": 1} | options
    return ln.accumulate(table, codes=CODES, **options)


class PlacedAt:
    """A stand-in space that puts each group's network at each time where the test says, so that the curves,
    distances and lags can be checked on points chosen by hand."""

    def __init__(self, where):
        self.where = where

    def transform(self, counts):
        points = [self.where[key] for key in counts.index]
        return pd.DataFrame(points, index=counts.index, columns=pd.Index(DIMS, name="dimension"))


def placed(a, b, times_a=None, times_b=None, **options):
    """The trajectories of group "a" through points `a` and group "b" through points `b` (one point per time,
    times 0, 1, ... unless given)."""
    times_a = list(range(len(a))) if times_a is None else list(times_a)
    times_b = list(range(len(b))) if times_b is None else list(times_b)
    acc = accumulated(coded_lines([("u1", "a", times_a), ("u2", "b", times_b)]))
    where = {("a", t): p for t, p in zip(times_a, a)} | {("b", t): p for t, p in zip(times_b, b)}
    return ln.trajectories(acc, PlacedAt(where), **options)


@pytest.fixture(scope="module")
def example():
    acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                        groups="group", time="turn")
    return acc, ln.Space().fit(acc)


# Points

def summed_by_loop(acc, pair):
    """Each group's counts at each time: the units' rows of time_counts added one by one."""
    sums = {}
    for (unit, time), row in acc.time_counts.iterrows():
        group = acc.groups[unit]
        if group in pair:
            sums[(group, time)] = sums.get((group, time), 0) + row.to_numpy()
    keys = sorted(sums, key=lambda k: (pair.index(k[0]), k[1]))
    index = pd.MultiIndex.from_tuples(keys, names=["group", "time"])
    return pd.DataFrame([sums[k] for k in keys], index=index, columns=acc.time_counts.columns)


def test_points_are_each_groups_counts_at_each_time_summed_and_placed_by_the_space(example):
    acc, space = example
    traj = ln.trajectories(acc, space)
    expected = space.transform(summed_by_loop(acc, ["experts", "novices"]))
    # Whole-number counts add exactly in any order, so the space is given the same input and gives the same bits.
    pd.testing.assert_frame_equal(traj.points, expected, check_exact=True)
    assert traj.points.index.names == ["group", "time"]
    assert traj.points.columns.tolist() == DIMS and traj.points.columns.name == "dimension"


def test_a_group_without_lines_at_a_time_has_no_point_there(example):
    acc, space = example
    table = ln.example_table()
    table = table[~((table["group"] == "novices") & (table["turn"] == 3))]
    acc = ln.accumulate(table, codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                        groups="group", time="turn")
    traj = ln.trajectories(acc, space)
    assert traj.points.loc["novices"].index.tolist() == [1, 2, 4, 5, 6, 7, 8]
    assert traj.points.loc["experts"].index.tolist() == list(range(1, 9))
    # The experts still have turn 3, so both groups keep one scale: turn 1 at 0, turn 8 at 1.
    np.testing.assert_array_equal(traj.t["t"], (np.arange(1, 9) - 1) / 7)
    assert traj.fits["points"].tolist() == [8, 7]
    pd.testing.assert_frame_equal(traj.points, space.transform(summed_by_loop(acc, ["experts", "novices"])),
                                  check_exact=True)


def test_a_time_whose_lines_make_no_connection_has_no_point():
    table = coded_lines([("u1", "a", [0, 1, 2]), ("u2", "b", [0, 1, 2])])
    table.loc[(table["unit"] == "u2") & (table["time"] == 1), "B"] = 0  # a line of A alone: no connection
    acc = accumulated(table)
    where = {(g, t): (float(t), 0.0) for g in "ab" for t in (0, 2)} | {("a", 1): (1.0, 0.0)}
    traj = ln.trajectories(acc, PlacedAt(where))  # PlacedAt has no place for ("b", 1): it is never asked
    assert traj.points.index.tolist() == [("a", 0), ("a", 1), ("a", 2), ("b", 0), ("b", 2)]


def test_the_points_of_units_named_by_several_columns():
    table = coded_lines([("u1", "a", [0, 1, 2]), ("u2", "a", [1, 2]), ("u1", "b", [0, 1, 2])])
    table["site"] = table["group"]
    acc = accumulated(table, units=["site", "unit"])
    where = {(g, t): (float(t), 0.0) for g in "ab" for t in range(3)}
    seen = []

    class Recording(PlacedAt):
        def transform(self, counts):
            seen.append(counts)
            return super().transform(counts)

    ln.trajectories(acc, Recording(where))
    assert seen[0].loc[("a", 1), "A & B"] == 2.0 and seen[0].loc[("b", 1), "A & B"] == 1.0


def test_trajectories_change_neither_the_accumulation_nor_its_tables(example):
    acc, space = example
    before = acc.time_counts.copy(), acc.groups.copy()
    ln.trajectories(acc, space)
    pd.testing.assert_frame_equal(acc.time_counts, before[0])
    pd.testing.assert_series_equal(acc.groups, before[1])


# The curve parameter

@pytest.mark.parametrize("times_a, times_b, t", [
    ([0, 1], [1, 10], [0.0, 0.1, 1.0]),                 # numbers: linear, one scale for both groups
    ([2.5, 3.0], [3.0, 4.5], [0.0, 0.25, 1.0]),
    (pd.to_datetime(["2024-01-01", "2024-01-02"]), pd.to_datetime(["2024-01-02", "2024-01-11"]), [0.0, 0.1, 1.0]),
    (["late", "early"], ["mid", "early"], [0.0, 0.5, 1.0]),  # strings: sorted position (early, late, mid)
    ([10, 20], [20, 30, 40], [0.0, 1 / 3, 2 / 3, 1.0]),
])
def test_the_curve_parameter_of_each_time(times_a, times_b, t):
    traj = placed([(0.0, 0.0), (1.0, 0.0)], [(0.0, 1.0), (1.0, 1.0), (2.0, 1.0)][:len(times_b)],
                  times_a=times_a, times_b=times_b)
    assert traj.t.index.name == "time"
    assert traj.t["position"].tolist() == list(range(len(t)))
    np.testing.assert_allclose(traj.t["t"], t, rtol=0, atol=1e-15)  # one division each: at most an ulp off
    assert traj.t["t"].iloc[0] == 0.0 and traj.t["t"].iloc[-1] == 1.0


def test_categories_are_in_the_order_of_their_categories_and_passed_to_the_fit():
    table = coded_lines([("u1", "a", ["z", "y", "x"]), ("u2", "b", ["z", "x"])])
    table["time"] = pd.Categorical(table["time"], categories=["z", "y", "x"])
    acc = accumulated(table)
    where = {("a", "z"): (0.0, 0.0), ("a", "y"): (1.0, 0.0), ("a", "x"): (2.0, 0.0),
             ("b", "z"): (0.0, 1.0), ("b", "x"): (4.0, 1.0)}
    traj = ln.trajectories(acc, PlacedAt(where))
    assert traj.t.index.tolist() == ["z", "y", "x"]
    np.testing.assert_array_equal(traj.t["t"], [0.0, 0.5, 1.0])
    assert traj.points.loc["b"].index.tolist() == ["z", "x"]
    # b's two points at t = 0 and t = 1: its curve is the line through them, x(t) = 4t.
    np.testing.assert_allclose(traj.coefficients.loc[("b", "dim 1")].to_numpy(), [0.0, 4.0], rtol=0, atol=1e-14)
    assert traj.fits.loc["b", ["t_first", "t_last"]].tolist() == [0.0, 1.0]


def test_time_bins_make_the_times_too(example):
    acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                        groups="group", time_bins=4)
    traj = ln.trajectories(acc, example[1])
    assert traj.t.index.tolist() == [0, 1, 2, 3]
    np.testing.assert_allclose(traj.t["t"], [0, 1 / 3, 2 / 3, 1], rtol=0, atol=1e-15)
    assert traj.settings["time"] == "time"


# Curves and distances

def test_curves_are_the_fitted_polynomials_on_101_even_values_of_t():
    traj = placed([(t, 0.0) for t in np.linspace(0, 1, 5)], [(t, 1.0 + t) for t in np.linspace(0, 1, 5)],
                  max_degree=1)
    assert traj.curves.index.names == ["group", "t"]
    grid = traj.curves.loc["a"].index.to_numpy()
    np.testing.assert_array_equal(grid, np.linspace(0, 1, 101))
    # Points on a line are fitted exactly up to a few ulps (the orthogonal design is well conditioned).
    np.testing.assert_allclose(traj.curves.loc["a"].to_numpy(), np.column_stack([grid, 0 * grid]), rtol=0, atol=1e-14)
    np.testing.assert_allclose(traj.curves.loc["b"].to_numpy(), np.column_stack([grid, 1 + grid]), rtol=0, atol=1e-14)
    np.testing.assert_allclose(traj.coefficients.loc["b"].to_numpy(), [[0, 1], [1, 1]], rtol=0, atol=1e-14)
    assert traj.coefficients.columns.name == "power"


def line(n, slope_x, y):
    return [(slope_x * t, y) for t in np.linspace(0, 1, n)]


# Each distance is an integral whose integrand is a polynomial in t here (a constant or (t + lag) / 2), which
# the 32-point rule integrates exactly up to the rounding of its 32 terms; the lines are fitted to a few ulps.
@pytest.mark.parametrize("a, b, integrated, lagged, lagged_reverse", [
    # b one unit above a: |A(t) - B(t - lag)| = sqrt(lag^2 + 1) either way round
    (line(5, 1.0, 0.0), line(5, 1.0, 1.0), 1.0, math.sqrt(1 + 0.25 ** 2), math.sqrt(1 + 0.25 ** 2)),
    (line(8, 1.0, 0.0), line(8, 1.0, 1.0), 1.0, math.sqrt(1 + (1 / 7) ** 2), math.sqrt(1 + (1 / 7) ** 2)),
    # b at half a's pace: |A(t) - B(t - lag)| = (t + lag) / 2, whose mean over [lag, 1] is (1 + 3 lag) / 4
    (line(5, 1.0, 0.0), line(5, 0.5, 0.0), 0.25, (1 + 3 * 0.25) / 4, None),
])
def test_distances_between_the_curves(a, b, integrated, lagged, lagged_reverse):
    traj = placed(a, b, max_degree=1)
    d = traj.distances
    assert d.index.tolist() == ["integrated", "lag", "lagged", "lagged_reverse"] and d.index.name == "measure"
    assert d["lag"] == 1 / (len(a) - 1)
    assert d["integrated"] == pytest.approx(integrated, rel=1e-12)
    assert d["lagged"] == pytest.approx(lagged, rel=1e-12)
    if lagged_reverse is not None:
        assert d["lagged_reverse"] == pytest.approx(lagged_reverse, rel=1e-12)


def test_with_two_times_the_lagged_distance_is_the_distance_from_one_end_to_the_other():
    # A(t) = (t, 0), B(t) = (t, 1 + t): a step behind is |A(1) - B(0)| = |(1, -1)|, and |B(1) - A(0)| = |(1, 2)|.
    traj = placed([(0.0, 0.0), (1.0, 0.0)], [(0.0, 1.0), (1.0, 2.0)])
    assert traj.distances["lag"] == 1.0
    assert traj.distances["lagged"] == pytest.approx(math.sqrt(2), rel=1e-14)
    assert traj.distances["lagged_reverse"] == pytest.approx(math.sqrt(5), rel=1e-14)


# The degree

POINTS = [(0.96, 0.21), (0.83, 0.15), (0.51, 0.14), (0.69, 0.84), (0.43, 0.96), (0.83, 0.34)]


def chosen_degree(points, t, criterion, max_degree=3):
    """The degree of the smallest leave-one-out error sum or information criterion, by NumPy's polyfit."""
    points, n = np.asarray(points), len(points)

    def residuals(d, keep, at):
        return [np.polyval(np.polyfit(t[keep], points[keep, c], d), t[at]) - points[at, c] for c in range(2)]

    def loocv(d):
        return sum(np.sum(np.square(residuals(d, np.arange(n) != i, [i]))) for i in range(n))

    def aic(d):
        rss = np.sum(np.square(residuals(d, np.arange(n), np.arange(n))))
        return n * math.log(max(rss / (2 * n), 1e-12)) + 4 * (d + 1)

    score = loocv if criterion == "loocv" else aic
    degrees = range(1, min(max_degree, n - 2) + 1)
    return min(degrees, key=score), {d: score(d) for d in degrees}


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_the_degree_is_the_one_the_criterion_prefers(criterion):
    traj = placed(POINTS, list(reversed(POINTS)), criterion=criterion)
    t = traj.t["t"].to_numpy()
    degree, scores = chosen_degree(POINTS, t, criterion)
    assert traj.fits.loc["a", "degree"] == degree
    # polyfit's Vandermonde system on six points of [0, 1] has a condition number of about 1e2 at degree 3.
    column = "cv_error" if criterion == "loocv" else "aic"
    assert traj.fits.loc["a", column] == pytest.approx(scores[degree], rel=1e-10)
    assert traj.settings["criterion"] == criterion


def test_the_two_criteria_choose_differently_here():
    t = np.linspace(0, 1, 6)
    assert chosen_degree(POINTS, t, "loocv")[0] != chosen_degree(POINTS, t, "aic")[0]
    assert placed(POINTS, POINTS, criterion="loocv").fits["degree"].tolist() != \
        placed(POINTS, POINTS, criterion="aic").fits["degree"].tolist()


def test_max_degree_bounds_the_degree():
    traj = placed(POINTS, POINTS, criterion="aic", max_degree=2)
    assert traj.fits["degree"].tolist() == [chosen_degree(POINTS, np.linspace(0, 1, 6), "aic", 2)[0]] * 2


# Lags

def lags_by_loop(a, b, lag):
    """Mean distance from each point of a to the last point of b at or before its position minus the lag;
    the points of a matched and the distinct points of b they met."""
    distances, met = [], set()
    for position, point in zip(a.index, a.to_numpy()):
        before = [j for j in range(len(b)) if b.index[j] <= position - lag]
        if before:
            met.add(before[-1])
            distances.append(math.dist(point, b.to_numpy()[before[-1]]))
    return (sum(distances) / len(distances) if distances else math.nan), len(distances), len(met)


def test_the_lags_against_a_plain_loop(example):
    acc, space = example
    traj = ln.trajectories(acc, space)
    position = traj.t["position"]
    a, b = (traj.points.loc[g].set_axis(position[traj.points.loc[g].index].to_numpy()) for g in traj.between)
    assert traj.lags.index.tolist() == list(range(-7, 8)) and traj.lags.index.name == "lag"
    for lag, row in traj.lags.iterrows():
        mean, valid, overlap = lags_by_loop(a, b, lag)
        # A mean of at most 8 distances, each a square root of a sum of two squares: a few ulps apart at most.
        assert row["mean_distance"] == pytest.approx(mean, rel=1e-13)
        assert (row["valid_count"], row["overlap"]) == (valid, overlap)
        assert row["eligible"] == (overlap >= traj.settings["min_overlap"])


# a stands where b stood three steps before: the distance falls to 0 at lag 3 and rises beyond it.
BEHIND = [(t - 3.0, 0.0) for t in range(10)], [(float(t), 0.0) for t in range(10)]


@pytest.mark.parametrize("options, best, at_edge", [
    ({"max_lag": 2}, 2, True),           # the search stops before the minimum
    ({"max_lag": 3}, 3, True),           # the minimum at the last lag searched: it cannot be told from a slope
    ({"max_lag": 5}, 3, False),
    ({}, 3, False),                      # the default reaches every lag at which the sequences overlap
    ({"min_overlap": 8}, 2, True),       # the overlap runs out before the minimum
])
def test_the_best_lag_and_whether_it_lies_at_the_edge_of_the_search(options, best, at_edge):
    traj = placed(*BEHIND, **options)
    assert (traj.best_lag, traj.best_lag_at_edge) == (best, at_edge)
    max_lag = options.get("max_lag", 9)
    assert traj.lags.index.tolist() == list(range(-max_lag, max_lag + 1))
    assert traj.settings["max_lag"] == max_lag
    if best == 3:
        assert traj.lags.loc[3].tolist() == [0.0, 7, 7, True]


def test_a_lag_matched_on_few_points_does_not_win(example):
    acc, space = example
    anything = ln.trajectories(acc, space, min_overlap=1)
    default = ln.trajectories(acc, space)
    assert default.settings["min_overlap"] == 4  # half of eight points
    eligible = default.lags[default.lags["overlap"] >= 4]
    assert default.best_lag == eligible["mean_distance"].idxmin()
    # Without the minimum the closest lag is one that compares all of the experts' points with a few of the
    # novices' last points (held after the novices' last turn).
    assert anything.lags.loc[anything.best_lag, "overlap"] < 4
    assert anything.best_lag != default.best_lag


def test_the_default_minimum_overlap_is_half_the_shorter_trajectory_and_at_least_two():
    assert placed(*BEHIND).settings["min_overlap"] == 5
    assert placed(BEHIND[0][:3], BEHIND[1]).settings["min_overlap"] == 2
    assert placed(BEHIND[0][:2], BEHIND[1][:2]).settings["min_overlap"] == 2


def test_a_lag_without_a_match_has_no_mean_distance_and_b_is_held_after_its_last_time():
    traj = placed(BEHIND[0][:4], BEHIND[1][:4], max_lag=5)
    lags = traj.lags
    assert lags.loc[4:5, "mean_distance"].isna().all()
    assert lags.loc[4:5, ["valid_count", "overlap"]].to_numpy().tolist() == [[0, 0], [0, 0]]
    assert not lags.loc[4:5, "eligible"].any()
    assert lags.loc[3, ["valid_count", "overlap"]].tolist() == [1, 1]   # a's last point meets b's first
    # Far back, every point of a meets b's last point: four compared, one distinct point of b.
    assert lags.loc[-5, ["valid_count", "overlap"]].tolist() == [4, 1]
    assert lags.loc[-5, "mean_distance"] == (6 + 5 + 4 + 3) / 4  # whole distances: exact


# Shape

def test_shape_correlation_of_a_scaled_copy_is_one():
    a = [(0.0, 0.0), (1.0, 0.0), (0.0, 2.0), (3.0, 3.0), (1.0, 5.0)]
    b = [(2 * x + 1, 2 * y - 1) for x, y in a]
    # Distances of b are twice those of a: the correlation is 1 up to the rounding of a few sums.
    assert placed(a, b).shape_correlation == pytest.approx(1.0, rel=1e-12)


def test_shape_correlation_is_over_the_times_both_groups_have():
    a = [(0.0, 0.0), (1.0, 0.0), (0.0, 2.0), (3.0, 3.0), (1.0, 5.0), (2.0, 2.0)]
    b = [(0.5, 0.0), (2.0, 1.0), (1.0, 1.0), (4.0, 0.0), (0.0, 3.0), (1.0, 2.0)]
    traj = placed(a, b, times_a=range(6), times_b=range(2, 8))
    assert traj.shape_correlation == trajectory.dist_dist_correlation(np.array(a[2:]), np.array(b[:4]))


@pytest.mark.parametrize("b, times_b", [
    ([(0.0, 1.0), (1.0, 1.0), (2.0, 0.0)], [3, 4, 5]),   # two common times
    ([(1.0, 1.0)] * 5, range(5)),                        # b stays put: all its distances are 0
])
def test_shape_correlation_without_a_shape_to_compare_is_nan(b, times_b):
    a = [(0.0, 0.0), (1.0, 0.0), (0.0, 2.0), (3.0, 3.0), (1.0, 5.0)]
    assert math.isnan(placed(a, b, times_b=times_b).shape_correlation)


# The example table

def test_the_example_table(example):
    acc, space = example
    traj = ln.trajectories(acc, space)
    assert traj.between == ("experts", "novices")
    assert traj.points.shape == (16, 2) and traj.curves.shape == (202, 2)
    assert traj.fits.index.tolist() == ["experts", "novices"] and traj.fits.index.name == "group"
    assert traj.fits.columns.tolist() == ["degree", "cv_error", "aic", "points", "t_first", "t_last"]
    assert traj.settings == {"max_degree": 3, "criterion": "loocv", "max_lag": 7, "min_overlap": 4,
                             "time": "turn", "groups": "group"}
    assert traj.lags.loc[traj.best_lag, "eligible"]
    text = repr(traj)
    assert text.startswith("<Trajectories of 'experts' and 'novices' over 8 times (turn 1 ... 8)\n")
    assert f"closest at lag {traj.best_lag:+d} steps" in text and text.endswith(">")


def test_the_novices_move_towards_the_experts(example):
    acc, space = example
    traj = ln.trajectories(acc, space, between=("novices", "experts"))
    assert traj.between == ("novices", "experts")
    gap = (traj.points.loc["novices"] - traj.points.loc["experts"]).pow(2).sum(axis=1).pow(0.5)
    assert gap.loc[8] < gap.loc[1]
    curves = traj.curves.loc["novices"] - traj.curves.loc["experts"]
    assert np.hypot(*curves.iloc[-1]) < np.hypot(*curves.iloc[0])


def test_the_result_is_frozen(example):
    traj = ln.trajectories(*example)
    with pytest.raises(dataclasses.FrozenInstanceError):
        traj.best_lag = 0


# Mistakes

def three_groups():
    return accumulated(coded_lines([("u1", "a", [0, 1]), ("u2", "b", [0, 1]), ("u3", "c", [0, 1])]))


def two_groups(**options):
    return accumulated(coded_lines([("u1", "a", [0, 1, 2, 3]), ("u2", "b", [0, 1, 2, 3])]), **options)


def anywhere():
    return PlacedAt({(g, t): (float(t), float(g == "b")) for g in "abc" for t in range(4)})


@pytest.mark.parametrize("call, error, message", [
    (lambda: ln.trajectories(two_groups().counts, anywhere()), TypeError,
     "acc must be an Accumulation (made by accumulate), not DataFrame"),
    (lambda: ln.trajectories(two_groups(time=None), anywhere()), ValueError,
     "trajectories need counts per time: accumulate with time=<column> (turns, stages, dates) or "
     "time_bins=<number of bins>"),
    (lambda: ln.trajectories(two_groups(groups=None), anywhere()), ValueError,
     "trajectories need each unit's group: accumulate with groups=<column>"),
    (lambda: ln.trajectories(two_groups(), 2), TypeError,
     "space must be a fitted Space (with a transform method), not int"),
    (lambda: ln.trajectories(three_groups(), anywhere()), ValueError,
     "the data holds 3 groups ('a', 'b', 'c'): trajectories compare two; pass between=(a, b) to pick them"),
    (lambda: ln.trajectories(accumulated(coded_lines([("u1", "a", [0, 1])])), anywhere()), ValueError,
     "the data holds 1 group ('a'): trajectories compare two; pass between=(a, b) to pick them"),
    (lambda: ln.trajectories(three_groups(), anywhere(), between=("a", "z")), ValueError,
     "between: there is no group 'z' (the groups: 'a', 'b', 'c')"),
    (lambda: ln.trajectories(three_groups(), anywhere(), between=("a", "a")), ValueError,
     "between names group 'a' twice: give two different groups"),
    (lambda: ln.trajectories(three_groups(), anywhere(), between="ab"), TypeError,
     "between must be a pair of groups (a, b), not str 'ab'"),
    (lambda: ln.trajectories(three_groups(), anywhere(), between=("a", "b", "c")), ValueError,
     "between must name two groups (a, b), not 3"),
    (lambda: ln.trajectories(two_groups(), anywhere(), max_degree=0), ValueError,
     "max_degree must be a positive int, not 0"),
    (lambda: ln.trajectories(two_groups(), anywhere(), max_degree=2.0), TypeError,
     "max_degree must be a positive int, not float 2.0"),
    (lambda: ln.trajectories(two_groups(), anywhere(), criterion="AIC"), ValueError,
     "criterion must be one of 'loocv', 'aic', not 'AIC'"),
    (lambda: ln.trajectories(two_groups(), anywhere(), max_lag=0), ValueError,
     "max_lag must be a positive int or None, not 0"),
    (lambda: ln.trajectories(two_groups(), anywhere(), min_overlap=True), TypeError,
     "min_overlap must be a positive int or None, not bool True"),
    (lambda: ln.trajectories(two_groups(), anywhere(), min_overlap=5), ValueError,
     "min_overlap=5 is more than the 4 points of group 'a': no lag can be matched on that many"),
    (lambda: ln.trajectories(accumulated(coded_lines([("u1", "a", [0, 1]), ("u2", "b", [3])])), anywhere()),
     ValueError, "group 'b' has a network with connections at one time only (time 3): a trajectory needs at "
                 "least two times"),
])
def test_mistakes_are_named_before_any_work(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_a_close_group_name_is_suggested(example):
    with pytest.raises(ValueError, match=re.escape("between: there is no group 'novice'; did you mean "
                                                   "'novices'? (the groups: 'experts', 'novices')")):
        ln.trajectories(*example, between=("novice", "experts"))


def test_times_that_cannot_be_put_in_order():
    table = coded_lines([("u1", "a", [0, 1, "end"]), ("u2", "b", [0, 1, "end"])])
    with pytest.raises(ValueError, match=re.escape("the times (column 'time') cannot be put in order: they mix "
                                                   "values of kinds int, str")):
        ln.trajectories(accumulated(table), anywhere())


def test_a_group_whose_lines_never_connect_has_no_trajectory():
    table = coded_lines([("u1", "a", [0, 1]), ("u2", "b", [0, 1])])
    table.loc[table["unit"] == "u2", "B"] = 0
    with pytest.raises(ValueError, match=re.escape("group 'b' has a network with connections at no time: a "
                                                   "trajectory needs at least two times")):
        ln.trajectories(accumulated(table), anywhere())


def test_no_lag_with_enough_overlap():
    # a at positions 0 ... 3, b at 4 ... 7: lags of -1 ... 1 meet b's first point at most
    traj_options = {"times_a": range(4), "times_b": range(4, 8), "max_lag": 1, "min_overlap": 2}
    with pytest.raises(ValueError, match=re.escape("no lag from -1 to 1 compares the points of 'a' with 2 distinct "
                                                   "points of 'b' (min_overlap): widen max_lag or lower "
                                                   "min_overlap")):
        placed(BEHIND[0][:4], BEHIND[1][:4], **traj_options)


def test_a_space_of_one_dimension(example):
    acc, _ = example
    with pytest.raises(ValueError, match=re.escape("the space has 1 dimension(s) (dim 1): trajectories are drawn "
                                                   "in two; fit it with n_dims=2 or more")):
        ln.trajectories(acc, ln.Space(n_dims=1).fit(acc))


def test_a_space_of_other_codes(example):
    acc = accumulated(coded_lines([("u1", "a", [0, 1]), ("u2", "b", [0, 1])]))
    with pytest.raises(ValueError, match=re.escape("space was fitted on 66 connections that are not the 3 of acc: "
                                                   "fit it on an accumulation of the same codes")):
        ln.trajectories(acc, example[1])


def test_an_unfitted_space(example):
    with pytest.raises(ValueError, match=re.escape("this Space is not fitted yet")):
        ln.trajectories(example[0], ln.Space())
