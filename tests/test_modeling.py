"""modeling: the t and incomplete beta functions, centering, intervals and two-group statistics."""

import gc
import json
from pathlib import Path

import numpy as np
import pytest
from scipy import special, stats

from _lumo import modeling

from bounds import (
    EPS,
    assert_close,
    beta_rtol,
    half_width_error,
    mean_ci_error,
    means_error,
    median_error,
    quantile_tolerance,
    quartile_spread_error,
    quoted,
    rank_sum_p_error,
    sd_rtol,
    tail_error,
    welch_errors,
)
from registry import HELP, PROPERTIES
from support import assert_fresh, build_native_driver, layouts

ROOT = Path(__file__).resolve().parents[1]
R_STATS = json.loads((Path(__file__).parent / "data" / "r_stats.json").read_text())

nan, inf = np.nan, np.inf


def column(*values):
    return np.array(values, dtype=float)[:, None]


# --- Student t quantile and incomplete beta -------------------------------------------------------------
#
# They have no Python surface, and no Python function passes them a fractional df, so the tests compile
# them alone with a small driver and compare with R and SciPy.


class Distributions:
    def __init__(self, run):
        self.run = run

    def _run(self, lines):
        return np.array([float(v) for v in self.run("".join(lines)).split()])

    def t_quantile(self, p, df):
        p, df = np.broadcast_arrays(np.asarray(p, dtype=float), np.asarray(df, dtype=float))
        lines = (f"q {float(a)!r} {float(b)!r}\n" for a, b in zip(p.ravel(), df.ravel()))
        return self._run(lines).reshape(p.shape)

    def incomplete_beta(self, a, b, x):
        a, b, x = np.broadcast_arrays(*(np.asarray(v, dtype=float) for v in (a, b, x)))
        triples = zip(a.ravel(), b.ravel(), x.ravel())
        lines = (f"i {float(u)!r} {float(v)!r} {float(w)!r}\n" for u, v, w in triples)
        return self._run(lines).reshape(a.shape)


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    run = build_native_driver(tmp_path_factory.mktemp("distributions"), "distributions_driver",
                              ["tests/native/distributions_driver.cpp", "src/modeling/distributions.cpp",
                               "src/numerics/elementary.cpp"])
    return Distributions(run)


@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_t_quantile_matches_r_qt(native):
    rows = R_STATS["qt"]["rows"]
    p = np.array([r["p"] for r in rows])
    df = np.array([r["df"] for r in rows])
    expected = np.array([r["qt"] for r in rows])
    got = native.t_quantile(p, df)
    relative = np.abs(got - expected) / np.abs(expected)
    # R's qt refines its result to at least the accuracy of its own tail: the same bound again
    assert np.all(relative <= 2 * quantile_tolerance(expected, df, p)), list(zip(p, df, relative))


@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_t_quantile_matches_scipy_at_random_fractional_df(native):
    rng = np.random.default_rng(20240611)
    p = rng.uniform(0.0005, 0.9995, 400)
    df = np.exp(rng.uniform(np.log(0.5), np.log(1e4), 400))
    expected = stats.t.ppf(p, df)
    got = native.t_quantile(p, df)
    # SciPy inverts the same tail by its own method, within the same form
    assert np.all(np.abs(got - expected) <= 2 * quantile_tolerance(expected, df, p) * np.abs(expected))


@pytest.mark.parametrize(
    "p, df, expected",
    [
        (0.975, 10, "2.22813885199"),
        (0.975, 1, "12.7062047362"),
        (0.975, 2, "4.30265272975"),
        (0.95, 1, "6.31375151468"),
        (0.025, 10, "-2.22813885199"),
        (0.975, 1e6, "1.95996636"),
        (0.975, 0.5, "164.557673480"),
    ],
)
@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_t_quantile_worked_values(native, p, df, expected):
    got = native.t_quantile(p, df)
    tolerance = quantile_tolerance(float(expected), df, p)
    assert got == quoted(expected, float(tolerance * abs(got)))
    assert got == pytest.approx(stats.t.ppf(p, df), rel=float(2 * tolerance))


@pytest.mark.parametrize(
    "p, df, expected",
    [
        (0.0, 5, -inf), (-1.0, 5, -inf), (0.0, 0, -inf),
        (1.0, 5, inf), (2.0, 5, inf), (1.0, -2, inf),
        (0.5, 5, 0.0), (0.5, 0, 0.0), (0.5, -3, 0.0),
        # df <= 0 gives +inf without a sign, also below the median
        (0.2, 0, inf), (0.8, 0, inf), (0.2, -1, inf), (0.975, -0.5, inf),
    ],
)
@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_t_quantile_special_values(native, p, df, expected):
    assert native.t_quantile(p, df) == expected


@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_t_quantile_is_exactly_antisymmetric(native):
    p = np.random.default_rng(4).uniform(0.001, 0.999, 200)
    df = np.random.default_rng(5).uniform(0.5, 200, 200)
    np.testing.assert_array_equal(native.t_quantile(p, df), -native.t_quantile(1 - p, df))


@pytest.mark.parametrize("a, b", [(0.5, 0.5), (3.0, 0.5), (2.5, 7.0), (40.0, 0.2)])
@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_incomplete_beta_is_0_and_1_outside_the_unit_interval(native, a, b):
    got = native.incomplete_beta(a, b, [-1.0, -1e-300, 0.0, 1.0, 1.5, inf])
    np.testing.assert_array_equal(got, [0, 0, 0, 1, 1, 1])


@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_incomplete_beta_symmetry(native):
    rng = np.random.default_rng(6)
    a, b = rng.uniform(0.1, 50, (2, 300))
    x = rng.uniform(0, 1, 300)
    first, second = native.incomplete_beta(a, b, x), native.incomplete_beta(b, a, 1 - x)
    # each within its bound; 1 - x rounds here, which moves the second by its density times u (1 - x)
    tolerance = (tail_error(a, b, x, first) + tail_error(b, a, 1 - x, second)
                 + stats.beta.pdf(x, a, b) * EPS / 2 * (1 - x) + EPS)
    assert_close(first + second, 1.0, tolerance)


@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_incomplete_beta_gives_r_two_sided_t_tail(native):
    rows = R_STATS["pt_two_sided"]["rows"]
    t = np.array([r["t"] for r in rows])
    df = np.array([r["df"] for r in rows])
    expected = np.array([r["p_two_sided"] for r in rows])
    x = df / (t * t + df)
    got = native.incomplete_beta(df / 2, 0.5, x)
    # the module's tail and R's (within the same form), and x, which rounds 3 times here while R starts
    # from t and df
    tolerance = 2 * tail_error(df / 2, 0.5, x, expected) + stats.beta.pdf(x, df / 2, 0.5) * 3 * EPS / 2 * x
    assert_close(got, expected, np.where(np.isfinite(tolerance), tolerance, 0.0))


@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_incomplete_beta_matches_scipy_betainc(native):
    rng = np.random.default_rng(7)
    a, b = np.exp(rng.uniform(np.log(0.1), np.log(100), (2, 1000)))
    x = rng.uniform(0, 1, 1000)
    expected = special.betainc(a, b, x)
    got = native.incomplete_beta(a, b, x)
    # the module's bound, and SciPy's incomplete beta (Boost), within the same relative bound of I
    tolerance = tail_error(a, b, x, expected) + beta_rtol(a, b, x) * expected
    assert_close(got, expected, tolerance)


@pytest.mark.parametrize("a", [500.0, 5e3, 5e4])
@pytest.mark.native  # native: calls the distributions' driver, compiled with g++
def test_incomplete_beta_far_tail_at_large_df(native, a):
    # I_x(a, b) down to 1e-300 where a, half the degrees of freedom, is large: the front factor is formed
    # from log B(a, b) without the large lgamma terms, whose rounding (about a ln(a) u) once swamped it.
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 50
    cases = [(b, float(mpmath.mpf(p) ** (1 / mpmath.mpf(a)))) for b in (0.5, 3.0) for p in (1e-30, 1e-100, 1e-300)]
    b, x = np.array(cases).T
    got = native.incomplete_beta(a, b, x)
    exact = np.array([float(mpmath.betainc(a, bi, 0, xi, regularized=True)) for bi, xi in cases])
    # the reference rounds once to a double
    assert_close(got, exact, beta_rtol(a, b, x) * exact + EPS / 2 * exact)


# --- center_points ----------------------------------------------------------------------------------------


def test_center_points_subtracts_column_means():
    x = np.array([[1.0, 2.0], [3.0, 6.0], [5.0, 1.0]])
    np.testing.assert_array_equal(modeling.center_points(x), [[-2, -1], [0, 3], [2, -2]])


def test_center_points_matches_numpy():
    x = np.random.default_rng(8).normal(5, 3, size=(50, 7))
    result = modeling.center_points(x)
    # both means within means_error of each other, and each subtraction rounds once
    assert_close(result, x - x.mean(axis=0), means_error(x, axis=0) + EPS * np.abs(result))
    # The centred columns' mean is the module's mean's error (at most u sum|x|), plus the rounding of the
    # subtractions and of NumPy's mean of them (u sum|result| each).
    assert_close(result.mean(axis=0), 0.0, EPS / 2 * np.abs(x).sum(axis=0) + EPS * np.abs(result).sum(axis=0))


def test_center_points_on_one_row_gives_zeros_and_on_no_columns_keeps_the_rows():
    np.testing.assert_array_equal(modeling.center_points(np.array([[4.0, -2.0, 7.5]])), [[0, 0, 0]])
    assert modeling.center_points(np.zeros((3, 0))).shape == (3, 0)


@pytest.mark.parametrize("n_dims", [3, 1, 0])
def test_center_points_refuses_zero_rows(n_dims):
    message = f"each_row(): incompatible size; expected 1x{n_dims}, got 0x{n_dims}"
    with pytest.raises(RuntimeError) as raised:
        modeling.center_points(np.zeros((0, n_dims)))
    assert str(raised.value) == message


def test_center_points_propagates_nan_and_infinity_in_their_own_column():
    result = modeling.center_points(np.array([[1.0, nan, inf], [3.0, 2.0, 1.0]]))
    np.testing.assert_array_equal(result[:, 0], [-1, 1])
    assert np.isnan(result[:, 1]).all()
    assert not np.isfinite(result[:, 2]).any()


# --- mean_ci ----------------------------------------------------------------------------------------------


def scipy_mean_ci(x, conf_level):
    n = x.shape[0]
    mean = x.mean(axis=0)
    half = stats.t.ppf(1 - (1 - conf_level) / 2, n - 1) * x.std(axis=0, ddof=1) / np.sqrt(n)
    return np.column_stack([mean, mean - half, mean + half])


def test_mean_ci_worked_example():
    (mean, lower, upper), = modeling.mean_ci(column(1, 2, 3))
    assert mean == 2  # 6 / 3, exact
    error = half_width_error(3, 0.95, upper - mean)
    assert lower == quoted("-0.48413771175", error) and upper == quoted("4.48413771175", error)


@pytest.mark.parametrize("n_units", [2, 3, 12, 200])
@pytest.mark.parametrize("conf_level", [0.8, 0.95, 0.99])
def test_mean_ci_matches_scipy(n_units, conf_level):
    x = np.random.default_rng(n_units).normal(1, 2, size=(n_units, 5))
    expected = scipy_mean_ci(x, conf_level)
    assert_close(modeling.mean_ci(x, conf_level), expected, mean_ci_error(x, conf_level, expected))


def test_mean_ci_defaults_and_keywords():
    x = np.random.default_rng(9).normal(size=(8, 3))
    expected = modeling.mean_ci(x, 0.95)
    np.testing.assert_array_equal(modeling.mean_ci(x), expected)
    np.testing.assert_array_equal(modeling.mean_ci(points=x, conf_level=0.95), expected)


def test_mean_ci_of_one_row_has_infinite_bounds():
    result = modeling.mean_ci(np.array([[1.5, -2.0]]))
    np.testing.assert_array_equal(result, [[1.5, -inf, inf], [-2.0, -inf, inf]])


@pytest.mark.parametrize("shape, expected_shape", [((0, 4), (4, 3)), ((0, 0), (0, 3)), ((5, 0), (0, 3))])
def test_mean_ci_of_empty_input(shape, expected_shape):
    result = modeling.mean_ci(np.zeros(shape))
    assert result.shape == expected_shape
    assert np.isnan(result).all()


def test_mean_ci_conf_level_zero_and_one():
    x = np.array([[1.0, 4.0], [2.0, 4.0], [4.0, 4.0]])
    zero = modeling.mean_ci(x, 0.0)
    np.testing.assert_array_equal(zero[:, 1], zero[:, 0])
    np.testing.assert_array_equal(zero[:, 2], zero[:, 0])
    # conf_level 1: infinite bounds where the SD is positive, NaN (inf * 0) where it is 0
    np.testing.assert_array_equal(modeling.mean_ci(x, 1.0), [[7 / 3, -inf, inf], [4, nan, nan]])
    np.testing.assert_array_equal(modeling.mean_ci(x, 1), modeling.mean_ci(x, 1.0))


def test_mean_ci_outside_the_unit_interval():
    x = column(1, 2, 4, 8)
    np.testing.assert_array_equal(modeling.mean_ci(x, 1.5)[0, 1:], [-inf, inf])
    mean, lower, upper = modeling.mean_ci(x, -0.5)[0]  # p = 0.25: a negative factor
    assert lower > mean > upper
    expected = stats.t.ppf(0.25, 3) * np.std([1, 2, 4, 8], ddof=1) / 2
    # the half-width's bound, and the rounding of the module's difference and of this one
    tolerance = half_width_error(4, -0.5, expected) + EPS * (abs(mean) + abs(lower))
    assert (mean - lower) == pytest.approx(expected, rel=0, abs=tolerance)


def test_mean_ci_of_a_constant_dimension_has_both_bounds_at_the_mean():
    np.testing.assert_array_equal(modeling.mean_ci(column(3, 3, 3, 3)), [[3, 3, 3]])


def test_mean_ci_propagates_nan_in_its_own_dimension():
    result = modeling.mean_ci(np.array([[1.0, nan], [2.0, 1.0], [3.0, 2.0]]))
    mean, lower, upper = result[0]
    error = half_width_error(3, 0.95, upper - mean)
    assert mean == 2 and lower == quoted("-0.48413771175", error) and upper == quoted("4.48413771175", error)
    assert np.isnan(result[1]).all()


# --- outlier_ci -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [((1, 2, 3, 4), [[-2.25, 2.25]]), ((1, 2, 3, 4, 100), [[-3, 3]]), ((4, 3, 2, 1), [[-2.25, 2.25]])],
)
def test_outlier_ci_worked_examples(values, expected):
    np.testing.assert_array_equal(modeling.outlier_ci(column(*values)), expected)


def test_outlier_ci_uses_r_type7_quartiles():
    for case in R_STATS["quantile_type7"]["cases"]:
        iqr = case["q75"] - case["q25"]
        result = modeling.outlier_ci(column(*case["x"]), 1.0)
        assert_close(result, [[-iqr, iqr]], quartile_spread_error(case["x"]), err_msg=str(case["x"]))


@pytest.mark.parametrize("n_units", [1, 2, 3, 4, 5, 8, 13, 100])
def test_outlier_ci_matches_numpy_linear_percentiles(n_units):
    x = np.random.default_rng(n_units).normal(size=(n_units, 4))
    q25, q75 = np.percentile(x, [25, 75], axis=0, method="linear")
    half = 1.5 * (q75 - q25)
    error = quartile_spread_error(x, 1.5)
    assert_close(modeling.outlier_ci(x), np.column_stack([-half, half]), np.column_stack([error, error]))


def test_outlier_ci_of_one_row_and_zero_factor_are_signed_zeros():
    for result in (modeling.outlier_ci(np.array([[1.0, -7.0]])), modeling.outlier_ci(column(1, 5, 9), 0.0)):
        assert not result.any()
        assert np.signbit(result[:, 0]).all()
        assert not np.signbit(result[:, 1]).any()


def test_outlier_ci_negative_factor_puts_the_positive_bound_first():
    np.testing.assert_array_equal(modeling.outlier_ci(column(1, 2, 3, 4), -2.0), [[3, -3]])


def test_outlier_ci_defaults_and_keywords():
    x = np.random.default_rng(10).normal(size=(9, 2))
    np.testing.assert_array_equal(modeling.outlier_ci(x), modeling.outlier_ci(points=x, iqr_factor=1.5))


@pytest.mark.parametrize("shape, expected_shape", [((0, 3), (3, 2)), ((0, 0), (0, 2)), ((4, 0), (0, 2))])
def test_outlier_ci_of_empty_input(shape, expected_shape):
    result = modeling.outlier_ci(np.zeros(shape))
    assert result.shape == expected_shape
    assert np.isnan(result).all()


def test_outlier_ci_gives_nan_bounds_for_a_column_with_nan():
    points = np.array([[1.0, 1.0], [nan, 2.0], [3.0, 3.0], [4.0, nan], [5.0, 5.0]])
    result = modeling.outlier_ci(points)
    assert np.isnan(result).all()
    np.testing.assert_array_equal(modeling.outlier_ci(np.array([[nan], [1.0]]))[0], [nan, nan])
    np.testing.assert_array_equal(modeling.outlier_ci(np.array([[1.0, nan], [3.0, 1.0]]))[0], [-1.5, 1.5])


# --- group_stats ------------------------------------------------------------------------------------------

VECTORS = ["t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"]
MATRICES = ["means", "sds", "medians"]


def single(result):
    """The statistics of a one-dimensional comparison as plain floats (matrices as their two rows)."""
    values = {name: float(getattr(result, name)[0]) for name in VECTORS}
    values.update({name: tuple(getattr(result, name)[:, 0]) for name in MATRICES})
    return values


def test_group_stats_worked_example():
    x, y = [1, 2, 3], [4, 5, 6, 7]
    r = single(modeling.group_stats(column(*x), column(*y)))
    assert r["means"] == (2, 5.5)
    assert r["medians"] == (2, 5.5)
    # The quoted values' own rounding dominates; the computations add their bounds.
    errors = welch_errors(x, y)
    assert r["sds"][0] == 1  # deviations -1, 0, 1: every step exact
    assert r["sds"][1] == quoted("1.29099444874", sd_rtol(4) * 1.291)
    assert r["t"] == quoted("-4.04145188433", errors["t"])
    assert r["df"] == quoted("4.95918367347", errors["df"])
    assert r["pvalue_t"] == quoted("0.0100769433", errors["pvalue_t"])
    assert r["cohens_d"] == quoted("-2.95803989155", errors["cohens_d"])
    assert r["U"] == 0
    assert r["pvalue_u"] == quoted("0.0518299272", rank_sum_p_error(x, y))
    assert r["effect_r"] == 1


def test_group_stats_with_ties():
    x, y = [1, 2, 2, 3], [2, 3, 3, 4, 5]
    r = single(modeling.group_stats(column(*x), column(*y)))
    errors = welch_errors(x, y)
    assert r["U"] == 3
    assert r["pvalue_u"] == quoted("0.0993422479", rank_sum_p_error(x, y))
    assert r["effect_r"] == 1 - 2 * 3 / 20  # the module's operations on exact numbers: the same rounding
    assert r["t"] == quoted("-2.14330352494", errors["t"])
    assert r["df"] == quoted("6.95908254283", errors["df"])
    assert r["pvalue_t"] == quoted("0.0695243695", errors["pvalue_t"])
    assert r["cohens_d"] == quoted("-1.38041861606", errors["cohens_d"])


def test_group_stats_with_a_single_unit_has_no_parametric_statistics():
    r = single(modeling.group_stats(column(5), column(1, 2)))
    assert r["means"] == (5, 1.5)
    assert r["medians"] == (5, 1.5)
    # deviations +-0.5, squares 0.25, their sum 0.5 over 1: all exact, then one correctly rounded root
    assert np.isnan(r["sds"][0]) and r["sds"][1] == np.sqrt(0.5)
    assert all(np.isnan(r[name]) for name in ["t", "df", "pvalue_t", "cohens_d"])
    assert r["U"] == 2
    assert r["effect_r"] == -1
    assert r["pvalue_u"] == quoted("0.540291375", rank_sum_p_error([5], [1, 2]))


def test_group_stats_of_two_equal_constant_groups():
    r = single(modeling.group_stats(column(2, 2), column(2, 2, 2)))
    assert r["sds"] == (0, 0)
    assert all(np.isnan(r[name]) for name in ["t", "df", "pvalue_t"])
    assert r["cohens_d"] == 0
    assert r["U"] == 3 and r["pvalue_u"] == 1 and r["effect_r"] == 0


def test_group_stats_of_two_different_constant_groups():
    r = single(modeling.group_stats(column(1, 1), column(2, 2, 2)))
    assert all(np.isnan(r[name]) for name in ["t", "df", "pvalue_t"])
    assert r["cohens_d"] == 0  # no spread to measure the difference in
    assert r["U"] == 0
    assert r["pvalue_u"] == pytest.approx(stats.mannwhitneyu([1, 1], [2, 2, 2]).pvalue, rel=0,
                                          abs=rank_sum_p_error([1, 1], [2, 2, 2]))


def test_group_stats_of_identical_groups():
    r = single(modeling.group_stats(column(1, 2, 3), column(1, 2, 3)))
    assert (r["t"], r["df"], r["pvalue_t"], r["cohens_d"]) == (0, 4, 1, 0)
    assert (r["U"], r["pvalue_u"], r["effect_r"]) == (4.5, 1, 0)


def test_group_stats_ties_negative_and_positive_zero():
    r = single(modeling.group_stats(column(-0.0, 1), column(0.0, 2)))
    assert r["U"] == 1.5  # the two zeros share rank 1.5


@pytest.mark.parametrize(
    "g1_shape, g2_shape", [((0, 3), (4, 3)), ((4, 3), (0, 3)), ((4, 3), (0, 0)), ((0, 3), (2, 1))]
)
def test_group_stats_without_units_is_all_nan_and_skips_the_column_check(g1_shape, g2_shape):
    result = modeling.group_stats(np.ones(g1_shape), np.ones(g2_shape))
    assert (result.n1, result.n2) == (g1_shape[0], g2_shape[0])
    for name in VECTORS:
        assert getattr(result, name).shape == (3,) and np.isnan(getattr(result, name)).all()
    for name in MATRICES:
        assert getattr(result, name).shape == (2, 3) and np.isnan(getattr(result, name)).all()


def test_group_stats_without_columns_gives_empty_statistics():
    result = modeling.group_stats(np.ones((3, 0)), np.ones((4, 2)))
    assert all(getattr(result, name).shape == (0,) for name in VECTORS)
    assert all(getattr(result, name).shape == (2, 0) for name in MATRICES)


def test_group_stats_ignores_extra_columns_of_g2():
    rng = np.random.default_rng(13)
    g1, g2 = rng.normal(size=(6, 2)), rng.normal(size=(7, 4))
    g2[:, 3] = nan  # not compared, so not refused
    wide, narrow = modeling.group_stats(g1, g2), modeling.group_stats(g1, g2[:, :2])
    for name in VECTORS + MATRICES:
        np.testing.assert_array_equal(getattr(wide, name), getattr(narrow, name))


def test_group_stats_refuses_g2_with_fewer_columns():
    with pytest.raises(IndexError) as raised:
        modeling.group_stats(np.ones((3, 3)), np.ones((3, 2)))
    assert str(raised.value) == "Mat::col(): index out of bounds"


@pytest.mark.parametrize("group, dim", [(0, 0), (1, 0), (0, 2), (1, 2)])
def test_group_stats_refuses_nan_in_a_compared_column(group, dim):
    groups = [np.ones((3, 3)), np.arange(12.0).reshape(4, 3)]
    groups[group][1, dim] = nan
    with pytest.raises(RuntimeError) as raised:
        modeling.group_stats(*groups)
    assert str(raised.value) == "median(): detected NaN"


def test_group_stats_with_infinite_values():
    r = single(modeling.group_stats(column(inf, 1, 2), column(inf, 0, 3, 4)))
    assert not np.isfinite(r["means"]).any()
    assert np.isnan(r["sds"]).all()
    assert all(np.isnan(r[name]) for name in ["t", "df", "pvalue_t", "cohens_d"])
    assert r["medians"] == (2, 3.5)
    reference = stats.mannwhitneyu([inf, 1, 2], [inf, 0, 3, 4], use_continuity=True, method="asymptotic")
    assert r["U"] == reference.statistic == 5.5  # the two infinities tie
    assert r["pvalue_u"] == pytest.approx(reference.pvalue, rel=0,
                                          abs=rank_sum_p_error([inf, 1, 2], [inf, 0, 3, 4]))


def type7_quartiles(values):
    """Type-7 quartiles as R forms them: the interpolation runs only between two different order
    statistics, so equal infinities (or g = 0 next to one) give the order statistic itself, where
    NumPy's percentile forms inf - inf and gives NaN."""
    s = np.sort(values)
    quartiles = []
    for p in (0.25, 0.75):
        h = (len(s) - 1) * p
        j = int(np.floor(h))
        g = h - j
        lower, upper = s[j], s[min(j + 1, len(s) - 1)]
        with np.errstate(invalid="ignore"):
            quartiles.append(lower if g == 0 or lower == upper else lower * (1 - g) + g * upper)
    return quartiles


def without_overflow(statistic, values):
    """A statistic of finite values near the largest double, computed on the values divided by their
    largest magnitude and scaled back (NumPy's plain sums overflow there)."""
    scale = np.abs(values).max()
    return scale * statistic(values / scale)


# Columns with infinities of one sign, of both signs, and finite values near the largest double. Means are
# what ordinary arithmetic gives (the sum of the infinities); a standard deviation needs finite values;
# medians and ranks treat equal infinities as ties.
EXTREME_COLUMNS = {
    "+inf once": [1.0, inf, 2.0],
    "+inf in the middle pair": [1.0, inf, inf, 2.0],
    "+inf only": [inf, inf],
    "-inf next to the median": [-inf, 1.0, 2.0, -inf],
    "+inf just above the upper quartile": [5.0, 3.0, 1.0, 2.0, inf],
    "both infinities": [-inf, inf, 1.0, 2.0],
    "largest doubles": [1e308, 1e308, 1e308],
    "largest doubles of both signs": [-1e308, 1e308, 5e307, -1e308, 1e308],
}


@pytest.mark.parametrize("values", EXTREME_COLUMNS.values(), ids=EXTREME_COLUMNS.keys())
def test_statistics_of_columns_with_infinities_and_extremes(values):
    x = np.array(values)
    other = np.array([0.0, 1.5, 2.5, 4.0])
    finite = np.isfinite(x).all()
    with np.errstate(all="ignore"):
        mean = without_overflow(np.mean, x) if finite else x.mean()
        sd = without_overflow(lambda v: v.std(ddof=1), x) if finite else nan
    # Scaling by a power of two would be exact; the largest magnitude is not one, so the scaled values
    # carry one rounding each: a few units in the last place, bounded by n eps relative.
    rel = 4 * len(x) * np.finfo(float).eps

    r = single(modeling.group_stats(x[:, None], other[:, None]))
    np.testing.assert_allclose(r["means"][0], mean, rtol=rel)
    np.testing.assert_allclose(r["sds"][0], sd, rtol=rel)
    assert r["medians"][0] == np.median(x) or (np.isnan(r["medians"][0]) and np.isnan(np.median(x)))
    if not finite:
        assert all(np.isnan(r[name]) for name in ["t", "df", "pvalue_t", "cohens_d"])
    rank_sum = stats.mannwhitneyu(x, other, use_continuity=True, method="asymptotic")
    assert r["U"] == rank_sum.statistic
    assert r["pvalue_u"] == pytest.approx(rank_sum.pvalue, rel=1e-14)

    # mean_ci and outlier_ci carry the same mean, standard deviation and quartiles into their bounds.
    df = len(x) - 1
    with np.errstate(all="ignore"):
        q = stats.t.ppf(0.975, df)
        half = q * (sd / np.sqrt(len(x)))  # in this order, as the bounds are formed: q * sd overflows
        q25, q75 = type7_quartiles(x)
        width = 1.5 * (q75 - q25)
        # the module's t quantile and SciPy's are each within their bound of the true one
        quantile_error = np.abs(half) * (2 * quantile_tolerance(q, df, 0.975)) if np.isfinite(half) else 0.0
    np.testing.assert_allclose(modeling.mean_ci(x[:, None])[0], [mean, mean - half, mean + half], rtol=rel,
                               atol=quantile_error)
    np.testing.assert_array_equal(modeling.outlier_ci(x[:, None])[0], [-width, width])


@pytest.mark.parametrize("case", range(len(R_STATS["two_group"]["cases"])))
def test_group_stats_matches_r(case):
    c = R_STATS["two_group"]["cases"][case]
    r = single(modeling.group_stats(column(*c["x"]), column(*c["y"])))
    errors = welch_errors(c["x"], c["y"])
    assert r["t"] == pytest.approx(c["welch_t"], rel=0, abs=errors["t"])
    assert r["df"] == pytest.approx(c["welch_df"], rel=0, abs=errors["df"])
    assert r["pvalue_t"] == pytest.approx(c["welch_p"], rel=0, abs=errors["pvalue_t"])
    assert r["U"] == c["wilcox_W"]
    assert r["pvalue_u"] == pytest.approx(c["wilcox_p"], rel=0, abs=rank_sum_p_error(c["x"], c["y"]))
    assert r["medians"][0] == pytest.approx(c["median_x"], rel=0, abs=median_error(c["x"]))
    assert r["medians"][1] == pytest.approx(c["median_y"], rel=0, abs=median_error(c["y"]))
    assert r["sds"][0] == pytest.approx(c["sd_x"], rel=sd_rtol(len(c["x"])), abs=0)
    assert r["sds"][1] == pytest.approx(c["sd_y"], rel=sd_rtol(len(c["y"])), abs=0)


@pytest.mark.parametrize("kind", ["continuous", "tied"])
def test_group_stats_matches_scipy_dimension_by_dimension(kind):
    rng = np.random.default_rng(14 if kind == "continuous" else 15)
    if kind == "continuous":
        g1, g2 = rng.normal(size=(25, 6)), rng.normal(0.4, 1.5, size=(31, 6))
    else:
        g1 = rng.integers(0, 5, size=(25, 6)).astype(float)
        g2 = rng.integers(1, 7, size=(31, 6)).astype(float)
    result = modeling.group_stats(g1, g2)
    welch = stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    rank_sum = stats.mannwhitneyu(g1, g2, use_continuity=True, method="asymptotic", axis=0)
    errors = [welch_errors(g1[:, i], g2[:, i]) for i in range(6)]
    assert_close(result.t, welch.statistic, [e["t"] for e in errors])
    assert_close(result.df, welch.df, [e["df"] for e in errors])
    assert_close(result.pvalue_t, welch.pvalue, [e["pvalue_t"] for e in errors])
    np.testing.assert_array_equal(result.U, rank_sum.statistic)  # both give U of the first group
    assert_close(result.pvalue_u, rank_sum.pvalue, [rank_sum_p_error(g1[:, i], g2[:, i]) for i in range(6)])
    # the same operations on the same U (exact) and exact sizes: the same rounding
    np.testing.assert_array_equal(result.effect_r, 1 - 2 * rank_sum.statistic / (25 * 31))
    assert_close(result.means, [g1.mean(axis=0), g2.mean(axis=0)],
                 [means_error(g1, axis=0), means_error(g2, axis=0)])
    assert_close(result.medians, [np.median(g1, axis=0), np.median(g2, axis=0)],
                 [[median_error(g[:, i]) for i in range(6)] for g in (g1, g2)])
    sds = np.array([g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)])
    assert_close(result.sds, sds, [sd_rtol(25) * sds[0], sd_rtol(31) * sds[1]])
    pooled = np.sqrt((24 * sds[0] ** 2 + 30 * sds[1] ** 2) / 54)
    assert_close(result.cohens_d, (g1.mean(axis=0) - g2.mean(axis=0)) / pooled, [e["cohens_d"] for e in errors])


def test_group_stats_gives_the_same_result_for_every_argument_layout():
    rng = np.random.default_rng(16)
    g1, g2 = rng.integers(0, 9, size=(7, 3)), rng.integers(0, 9, size=(5, 3))
    expected = modeling.group_stats(g1.astype(float), g2.astype(float))
    for name, (a, b) in {k: (layouts(g1)[k], layouts(g2)[k]) for k in layouts(g1)}.items():
        result = modeling.group_stats(a, b)
        for field in VECTORS + MATRICES:
            np.testing.assert_array_equal(getattr(result, field), getattr(expected, field), err_msg=name)


# --- GroupStatsResult -------------------------------------------------------------------------------------


@pytest.fixture
def result():
    return modeling.group_stats(np.arange(24.0).reshape(8, 3) % 5, np.arange(30.0).reshape(10, 3) % 7)


def test_result_sizes_and_repr(result):
    assert (result.n1, result.n2) == (8, 10)
    assert type(result.n1) is int and type(result.n2) is int
    assert repr(result) == "<GroupStatsResult n1=8 n2=10>"
    assert repr(modeling.group_stats(column(1, 2, 3), column(4, 5, 6, 7))) == "<GroupStatsResult n1=3 n2=4>"


def test_result_arrays_are_fresh_and_of_the_right_shape():
    g1, g2 = np.arange(24.0).reshape(8, 3), np.arange(30.0).reshape(10, 3)
    result = modeling.group_stats(g1, g2)
    for name in VECTORS:
        assert_fresh(getattr(result, name), g1, g2, ndim=1)
        assert getattr(result, name).shape == (3,)
    for name in MATRICES:
        assert_fresh(getattr(result, name), g1, g2, ndim=2)
        assert getattr(result, name).shape == (2, 3)
    expected = result.means.copy()
    del g1, g2
    gc.collect()
    np.testing.assert_array_equal(result.means, expected)


def test_result_properties_return_the_stored_array_itself(result):
    for name in VECTORS + MATRICES:
        assert getattr(result, name) is getattr(result, name)
    result.t[0] = 123.0
    assert result.t[0] == 123.0
    means = result.means
    del result
    gc.collect()
    assert means.shape == (2, 3)


@pytest.mark.parametrize("name", ["n1", "n2"] + VECTORS + MATRICES)
def test_result_properties_are_read_only(result, name):
    with pytest.raises(AttributeError):
        setattr(result, name, 1)
    with pytest.raises(AttributeError):
        delattr(result, name)


def test_result_class_has_no_constructor():
    with pytest.raises(TypeError) as raised:
        modeling.GroupStatsResult()
    # the binding layer names the class by its full name
    assert str(raised.value) == "_lumo.modeling.GroupStatsResult: no constructor defined!"


def test_result_class_members_in_registration_order():
    members = [name for name in vars(modeling.GroupStatsResult)
               if not name.startswith("__") or name == "__repr__"]
    assert members == [*PROPERTIES["GroupStatsResult"], "__repr__"]
    getter = modeling.GroupStatsResult.__dict__
    assert getter["n1"].fget.__nb_signature__[0][0] == "def (self) -> int"
    assert getter["medians"].fget.__nb_signature__[0][0] == "def (self) -> object"
    assert getter["__repr__"].__nb_signature__[0][0] == "def __repr__(self) -> str"


# --- arguments and help texts ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: modeling.center_points(np.ones(3)),
        lambda: modeling.mean_ci([[1.0, 2.0]]),
        lambda: modeling.mean_ci(np.ones((2, 2)), "0.9"),
        lambda: modeling.outlier_ci(np.ones((2, 2, 2))),
        lambda: modeling.outlier_ci(None),
        lambda: modeling.group_stats(np.ones((2, 2))),
        lambda: modeling.group_stats(np.ones(2), np.ones((2, 2))),
        lambda: modeling.group_stats(np.ones((2, 2)), np.ones((2, 2)), np.ones((2, 2))),
    ],
)
def test_wrong_arguments_are_refused(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
        call()


@pytest.mark.parametrize("function", [modeling.center_points, modeling.mean_ci, modeling.outlier_ci])
def test_interval_results_are_fresh_and_arguments_unchanged(function):
    x = np.random.default_rng(17).normal(size=(6, 3))
    before = x.copy()
    result = function(x)
    assert_fresh(result, x, ndim=2)
    np.testing.assert_array_equal(x, before)
    for name, variant in layouts(np.round(x * 8)).items():
        np.testing.assert_array_equal(function(variant), function(np.round(x * 8)), err_msg=name)


def test_help_texts_use_the_intended_characters():
    text = HELP["modeling.mean_ci"] + HELP["modeling.outlier_ci"] + HELP["modeling.GroupStatsResult"]
    # plus-minus, alpha, multiplication sign, em dash, minus sign, en dash, middle dot
    expected = {"\u00b1", "\u03b1", "\u00d7", "\u2014", "\u2212", "\u2013", "\u00b7"}
    assert {c for c in text if ord(c) > 127} == expected
