"""lumo_networks.compare_groups, compare_connections and adjust_pvalues: the table's layout, the core's numbers
in it bit for bit and SciPy's to show which number is whose, the adjustments against their definitions as
plain loops, the permutation test against every relabelling of a small case, and the checks at the door."""

import itertools
import math
import re
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo_networks as ln
from _lumo import adjacency, modeling

from bounds import EPS, assert_close, mean_ci_error, means_error, median_error, rank_sum_p_error, sd_rtol, welch_errors

PER_GROUP = ["n", "mean", "median", "sd", "ci_lower", "ci_upper"]
TESTS = ["t", "df", "p_t", "cohens_d", "U", "p_U", "r"]
UNITS = [f"S{k:02d}" for k in range(1, 14)]
# Interleaved in the table: 5 novices, 6 experts and 2 tutors.
GROUP_OF = dict(zip(UNITS, ["novices", "experts", "novices", "tutors", "experts", "experts", "novices", "experts",
                            "tutors", "novices", "experts", "novices", "experts"]))


def points():
    """Thirteen units' points in three dimensions, the third of whole numbers with ties (for the ranks)."""
    rng = np.random.default_rng(11)
    data = pd.DataFrame({"dim 1": rng.normal(0.3, 1.0, 13), "dim 2": rng.normal(-0.2, 0.5, 13),
                         "dim 3": rng.integers(0, 4, 13).astype(float)}, index=pd.Index(UNITS, name="speaker"))
    data.columns.name = "dimension"
    return data


def groups():
    """Each unit's group, in another order than the points' rows, with a unit that has no point."""
    return pd.concat([pd.Series(GROUP_OF).iloc[::-1], pd.Series({"S99": "novices"})]).rename("group")


def rows_of(data, group):
    return data.loc[[u for u in data.index if GROUP_OF[u] == group]].to_numpy()


def expected_columns(a, b):
    return [(s, g) for s in PER_GROUP for g in (a, b)] + [(s, "") for s in TESTS]


# --- compare_groups: layout ---------------------------------------------------------------------------------

def test_the_table_is_labelled_as_planned():
    data = points()
    table = ln.compare_groups(data, groups(), between=("novices", "experts"))
    assert list(table.columns) == expected_columns("novices", "experts")
    assert list(table.columns.names) == ["statistic", "group"]
    pd.testing.assert_index_equal(table.index, data.columns)  # the name "dimension" kept
    assert isinstance(table["t"], pd.Series) and table["t"].index.equals(data.columns)
    assert list(table["mean"].columns) == ["novices", "experts"]
    assert table[("n", "novices")].tolist() == [5, 5, 5] and table[("n", "experts")].tolist() == [6, 6, 6]
    assert table[("n", "novices")].dtype == np.int64
    assert table.attrs == {"between": ("novices", "experts"), "conf_level": 0.95}


@pytest.mark.parametrize("between", [("novices", "experts"), ("experts", "novices"), ("tutors", "novices")])
@pytest.mark.parametrize("conf_level", [0.95, 0.8])
def test_the_cores_statistics_land_in_their_columns_bit_for_bit(between, conf_level):
    data = points()
    table = ln.compare_groups(data, groups(), between=between, conf_level=conf_level)
    a, b = (rows_of(data, g) for g in between)
    core = modeling.group_stats(a, b)
    ci = [modeling.mean_ci(rows, conf_level) for rows in (a, b)]
    for k, group in enumerate(between):
        np.testing.assert_array_equal(table[("n", group)], len((a, b)[k]))
        np.testing.assert_array_equal(table[("mean", group)], core.means[k])
        np.testing.assert_array_equal(table[("median", group)], core.medians[k])
        np.testing.assert_array_equal(table[("sd", group)], core.sds[k])
        np.testing.assert_array_equal(table[("ci_lower", group)], ci[k][:, 1])
        np.testing.assert_array_equal(table[("ci_upper", group)], ci[k][:, 2])
    for column, name in [("t", "t"), ("df", "df"), ("p_t", "pvalue_t"), ("cohens_d", "cohens_d"), ("U", "U"),
                         ("p_U", "pvalue_u"), ("r", "effect_r")]:
        np.testing.assert_array_equal(table[column], getattr(core, name), err_msg=column)
    assert table.attrs == {"between": between, "conf_level": conf_level}


@pytest.mark.parametrize("between", [("novices", "experts"), ("experts", "novices")])
def test_each_number_is_the_named_groups_by_scipy(between):
    """Which group's mean, whose U and which sign of t: SciPy's two-sample tests of a then b, within the
    rounding bounds of both computations (bench/bounds.py)."""
    data = points()
    table = ln.compare_groups(data, groups(), between=between, conf_level=0.9)
    a, b = (rows_of(data, g) for g in between)
    for j, dim in enumerate(data.columns):
        x, y = a[:, j], b[:, j]
        row = table.loc[dim]
        for group, values in zip(between, (x, y)):
            assert_close(row[("mean", group)], values.mean(), means_error(values), dim)
            assert_close(row[("median", group)], np.median(values), median_error(values), dim)
            assert_close(row[("sd", group)], values.std(ddof=1), sd_rtol(len(values)) * values.std(ddof=1), dim)
            half = stats.t.ppf(0.95, len(values) - 1) * values.std(ddof=1) / np.sqrt(len(values))
            expected = np.array([[values.mean(), values.mean() - half, values.mean() + half]])
            bound = mean_ci_error(values[:, None], 0.9, expected)[0]
            assert_close(row[("ci_lower", group)], expected[0, 1], bound[1], dim)
            assert_close(row[("ci_upper", group)], expected[0, 2], bound[2], dim)
        welch = stats.ttest_ind(x, y, equal_var=False)
        errors = welch_errors(x, y)
        assert_close(row[("t", "")], welch.statistic, errors["t"], dim)
        assert_close(row[("df", "")], welch.df, errors["df"], dim)
        assert_close(row[("p_t", "")], welch.pvalue, errors["pvalue_t"], dim)
        pooled = ((len(x) - 1) * x.var(ddof=1) + (len(y) - 1) * y.var(ddof=1)) / (len(x) + len(y) - 2)
        assert_close(row[("cohens_d", "")], (x.mean() - y.mean()) / np.sqrt(pooled), errors["cohens_d"], dim)
        ranks = stats.mannwhitneyu(x, y, use_continuity=True, method="asymptotic")
        assert row[("U", "")] == ranks.statistic  # a sum of half-integer ranks: exact
        assert_close(row[("p_U", "")], ranks.pvalue, rank_sum_p_error(x, y), dim)
        # 2U / (n_a n_b) rounds once and 1 - that once more, on either side
        assert_close(row[("r", "")], 1 - 2 * ranks.statistic / (len(x) * len(y)), 2 * EPS, dim)


def test_swapping_the_groups_mirrors_the_tests():
    data = points()
    ab = ln.compare_groups(data, groups(), between=("novices", "experts"))
    ba = ln.compare_groups(data, groups(), between=("experts", "novices"))
    for name in ["t", "cohens_d"]:  # the difference of the means changes sign exactly; the rest is symmetric
        np.testing.assert_array_equal(ba[name], -ab[name])
    # 1 - 2U/(n_a n_b) of the other U: each side rounds twice at values at most 1
    assert_close(ba["r"], -ab["r"], 2 * EPS)
    np.testing.assert_array_equal(ba["U"], 5 * 6 - ab["U"])
    np.testing.assert_array_equal(ba["p_U"], ab["p_U"])
    pd.testing.assert_frame_equal(ba["mean"][["novices", "experts"]], ab["mean"])


def test_without_between_the_two_groups_are_taken_in_sorted_order():
    data = points().loc[[u for u in UNITS if GROUP_OF[u] != "tutors"]]
    table = ln.compare_groups(data, groups())
    assert table.attrs["between"] == ("experts", "novices")
    pd.testing.assert_frame_equal(table, ln.compare_groups(data, groups(), between=("experts", "novices")))


def test_the_arguments_are_left_as_they_were():
    data, labels = points(), groups()
    data_before, labels_before = data.copy(), labels.copy()
    ln.compare_groups(data, labels, between=("novices", "experts"))
    pd.testing.assert_frame_equal(data, data_before)
    pd.testing.assert_series_equal(labels, labels_before)


def test_a_value_in_a_group_not_compared_is_not_looked_at():
    data = points()
    data.loc["S04", "dim 2"] = np.nan  # a tutor
    table = ln.compare_groups(data, groups(), between=("novices", "experts"))
    pd.testing.assert_frame_equal(table, ln.compare_groups(points(), groups(), between=("novices", "experts")))


def test_constant_groups_give_the_cores_nan_not_an_error():
    data = pd.DataFrame({"flat": [1.0, 1.0, 2.0, 2.0, 2.0], "moving": [1.0, 2.0, 3.0, 4.0, 6.0]},
                        index=["u1", "u2", "u3", "u4", "u5"])
    table = ln.compare_groups(data, pd.Series(["a", "a", "b", "b", "b"], index=data.index))
    assert table.loc["flat", ["t", "df", "p_t"]].isna().all()
    assert table.loc["flat", ("cohens_d", "")] == 0 and table.loc["flat", ("U", "")] == 0
    assert table.loc["moving", ["t", "df", "p_t"]].notna().all()


def test_units_named_by_several_columns_and_groups_that_are_tuples():
    data = points().iloc[:6]
    data.index = pd.MultiIndex.from_tuples([("red", u) for u in data.index], names=["team", "speaker"])
    labels = pd.Series([("x", 1), ("y", 2)] * 3, index=data.index)
    table = ln.compare_groups(data, labels)
    assert list(table.columns[:2]) == [("n", ("x", 1)), ("n", ("y", 2))]
    assert table[("n", ("x", 1))].tolist() == [3, 3, 3]
    data.iloc[4, 1] = np.nan
    with pytest.raises(ValueError, match=re.escape("data column 'dim 2' has a missing value for unit "
                                                   "('red', 'S05')")):
        ln.compare_groups(data, labels)


# --- compare_groups: the checks at the door -----------------------------------------------------------------

def with_value(column, unit, value):
    def change(data, labels):
        data.loc[unit, column] = value
        return data, labels
    return change


def drop_group(unit):
    return lambda data, labels: (data, labels.drop(unit))


def set_group(unit, group):
    def change(data, labels):
        labels = labels.astype(object)
        labels[unit] = group
        return data, labels
    return change


def only(*kept):
    return lambda data, labels: (data.loc[[u for u in UNITS if GROUP_OF[u] in kept]], labels)


def keep(data, labels):
    return data, labels


NOVICES_EXPERTS = dict(between=("novices", "experts"))
REFUSED = [
    (keep, dict(between=("novices", "expert")), ValueError,
     "between: there is no group 'expert'; did you mean 'experts'? (the groups: 'experts', 'novices', 'tutors')"),
    (keep, {}, ValueError, "the data holds 3 groups ('experts', 'novices', 'tutors'): compare_groups compares two; "
                           "pass between=(a, b) to pick them"),
    (only("novices"), {}, ValueError, "the data holds 1 group ('novices'): compare_groups compares two; pass "
                                      "between=(a, b) to pick them"),
    (keep, dict(between="novices"), TypeError, "between must be a pair of groups (a, b), not str 'novices'"),
    (keep, dict(between=("novices", "experts", "tutors")), ValueError, "between must name two groups (a, b), not 3"),
    (keep, dict(between=("novices", "novices")), ValueError,
     "between names group 'novices' twice: give two different groups"),
    (keep, dict(between=("tutors", "novices"), conf_level=0.95), None, None),  # tutors: two units, enough
    (set_group("S09", "novices"), dict(between=("tutors", "novices")), ValueError,
     "group 'tutors' has 1 unit ('S04'); a comparison needs at least two units in each group"),
    (keep, dict(NOVICES_EXPERTS, conf_level=95), ValueError,
     "conf_level must lie strictly between 0 and 1 (such as 0.95), not 95: for a 95% interval pass 0.95"),
    (keep, dict(NOVICES_EXPERTS, conf_level=1), ValueError,
     "conf_level must lie strictly between 0 and 1 (such as 0.95), not 1"),
    (keep, dict(NOVICES_EXPERTS, conf_level=0.0), ValueError,
     "conf_level must lie strictly between 0 and 1 (such as 0.95), not 0.0"),
    (keep, dict(NOVICES_EXPERTS, conf_level=float("nan")), ValueError,
     "conf_level must lie strictly between 0 and 1 (such as 0.95), not nan"),
    (keep, dict(NOVICES_EXPERTS, conf_level="0.95"), TypeError,
     "conf_level must be a number between 0 and 1, such as 0.95, not str '0.95'"),
    (keep, dict(NOVICES_EXPERTS, conf_level=True), TypeError,
     "conf_level must be a number between 0 and 1, such as 0.95, not bool True"),
    (with_value("dim 2", "S05", np.nan), NOVICES_EXPERTS, ValueError,
     "data column 'dim 2' has a missing value for unit 'S05'"),
    (with_value("dim 3", "S10", -np.inf), NOVICES_EXPERTS, ValueError,
     "data column 'dim 3' has an infinite value for unit 'S10'"),
    (drop_group("S07"), NOVICES_EXPERTS, ValueError,
     "groups has no group for unit 'S07' of data: every unit needs one (groups is aligned on the units)"),
    (set_group("S02", None), NOVICES_EXPERTS, ValueError,
     "groups has no group for unit 'S02' of data: every unit needs one (groups is aligned on the units)"),
    (lambda data, labels: (data.assign(note="x"), labels), NOVICES_EXPERTS, ValueError,
     "data column 'note' is not numeric (dtype str): compare_groups compares numbers, one column per dimension "
     "or connection"),
    (lambda data, labels: (data.iloc[:, :0], labels), NOVICES_EXPERTS, ValueError,
     "data has no columns: give one column per dimension or connection"),
    (lambda data, labels: (data.iloc[:0], labels), NOVICES_EXPERTS, ValueError, "data has no rows: give one row "
                                                                                "per unit"),
    (lambda data, labels: (pd.concat([data, data.iloc[[2]]]), labels), NOVICES_EXPERTS, ValueError,
     "data has unit 'S03' in more than one row: give one row per unit"),
    (lambda data, labels: (data, pd.concat([labels, labels.iloc[[0]]])), NOVICES_EXPERTS, ValueError,
     "groups has unit 'S13' more than once: give each unit one group"),
    (lambda data, labels: (data, labels.replace("tutors", 3)), {}, ValueError,
     "the groups 'novices', 'experts', 3 cannot be sorted: pass between=(a, b) to order them"),
    (lambda data, labels: (data.to_numpy(), labels), NOVICES_EXPERTS, TypeError,
     "data must be a pandas DataFrame (one row per unit), not ndarray"),
    (lambda data, labels: (data, labels.to_dict()), NOVICES_EXPERTS, TypeError,
     "groups must be a pandas Series (unit -> group), not dict"),
]


@pytest.mark.parametrize("change, kwargs, error, message", REFUSED)
def test_mistakes_are_named(change, kwargs, error, message):
    data, labels = change(points(), groups())
    if error is None:
        ln.compare_groups(data, labels, **kwargs)
        return
    with pytest.raises(error, match=re.escape(message) + "$"):
        ln.compare_groups(data, labels, **kwargs)


# --- compare_connections --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def example():
    return ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                         groups="group")


ADJUSTED = [("p_t_holm", ""), ("p_t_bh", ""), ("p_U_holm", ""), ("p_U_bh", "")]
PERMUTED = [("p_perm", ""), ("p_perm_holm", ""), ("p_perm_bh", "")]


def test_connections_are_compared_on_the_normalised_networks(example):
    table = ln.compare_connections(example)
    base = ln.compare_groups(example.networks(), example.groups)
    assert list(table.columns) == expected_columns("experts", "novices") + ADJUSTED
    pd.testing.assert_frame_equal(table[base.columns], base)
    assert list(table.index) == example.connections and table.index.name == "connection"
    assert table[("n", "experts")].eq(12).all() and table[("n", "novices")].eq(12).all()
    for p in ["p_t", "p_U"]:
        for method in ["holm", "bh"]:
            np.testing.assert_array_equal(table[f"{p}_{method}"], ln.adjust_pvalues(table[p].to_numpy(), method))
    assert table.attrs == {"between": ("experts", "novices"), "conf_level": 0.95, "permutations": 0, "seed": None}


def test_the_example_tables_groups_differ_where_they_were_planted(example):
    table = ln.compare_connections(example, between=("novices", "experts"))
    # Novices use Data and Client.Requests at about twice the experts' rate (ln._example.BASE).
    row = table.loc["Data & Client.Requests"]
    assert row[("mean", "novices")] > row[("mean", "experts")] and row[("t", "")] > 0 and row[("p_t_holm", "")] < 0.01
    assert (table["p_t_holm"] >= table["p_t"]).all() and (table["p_t_bh"] <= table["p_t_holm"]).all()


def test_permutation_columns_come_last_and_are_adjusted(example):
    table = ln.compare_connections(example, between=("novices", "experts"), permutations=300, seed=5)
    assert list(table.columns) == expected_columns("novices", "experts") + ADJUSTED + PERMUTED
    p = table["p_perm"].to_numpy()
    counts = p * 301  # p = (1 + k) / 301: k whole, and no p below 1/301
    np.testing.assert_allclose(counts, np.round(counts), rtol=0, atol=301 * EPS)
    assert p.min() >= 1 / 301 and p.max() <= 1
    np.testing.assert_array_equal(table["p_perm_holm"], ln.adjust_pvalues(p, "holm"))
    np.testing.assert_array_equal(table["p_perm_bh"], ln.adjust_pvalues(p, "bh"))
    assert table.attrs["permutations"] == 300 and table.attrs["seed"] == 5


def test_the_same_seed_gives_the_same_pvalues(example):
    first = ln.compare_connections(example, permutations=5000, seed=123)["p_perm"]
    again = ln.compare_connections(example, permutations=5000, seed=123)["p_perm"]
    generator = ln.compare_connections(example, permutations=5000, seed=np.random.default_rng(123))["p_perm"]
    other = ln.compare_connections(example, permutations=5000, seed=124)["p_perm"]
    pd.testing.assert_series_equal(first, again)
    pd.testing.assert_series_equal(first, generator)
    assert not first.equals(other)


# Of 2000 shufflings of seed 2026, how many reach each connection's observed difference on the example table
# (novices against experts). The connections of Prototyping and Testing, planted duplicates, tie in pairs.
SEED_2026_COUNTS = [1169, 1120, 0, 0, 0, 0, 33, 0, 0, 52, 0, 0, 48, 0, 1442, 17, 1053, 28, 0, 0, 0, 17, 1053, 28, 0,
                    0, 0, 1813, 41, 384, 212, 0, 0, 0, 1566, 1566, 28, 149, 5, 0, 0, 1, 1246, 1246, 1251, 1830, 1, 0,
                    2, 0, 59, 219, 219, 508, 160, 911, 32, 0, 6, 0, 18, 417, 417, 263, 123, 1062]


def test_the_pvalues_of_a_seed_are_those_of_every_machine(example):
    """PCG64's shuffles are the same everywhere, and a tie counts whatever the last bits of the mean
    differences (which the matrix product's kernel decides): the counts of a seed are these on every build."""
    table = ln.compare_connections(example, between=("novices", "experts"), permutations=2000, seed=2026)
    counts = table["p_perm"].to_numpy() * 2001 - 1
    np.testing.assert_allclose(counts, np.round(counts), rtol=0, atol=2001 * EPS)  # (1 + k) / 2001 rounds once
    assert np.round(counts).astype(int).tolist() == SEED_2026_COUNTS


def small_accumulation(counts, group_names):
    """An Accumulation of hand-made counts over the codes A, B, C, D (units u1, u2, ...)."""
    codes = ["A", "B", "C", "D"]
    units = pd.Index([f"u{k + 1}" for k in range(len(counts))], name="unit")
    columns = pd.Index(adjacency.connection_names(codes), name="connection")
    frame = pd.DataFrame(np.asarray(counts, dtype=float), index=units, columns=columns)
    ones = pd.DataFrame(np.ones((len(units), 4), dtype=np.int64), index=units, columns=pd.Index(codes, name="code"))
    return ln.Accumulation(counts=frame, code_counts=ones, lines=pd.Series(1, index=units, name="lines"),
                           groups=pd.Series(group_names, index=units, name="group"), time_counts=None,
                           time_code_counts=None)


def exact_permutation_p(values, n_a):
    """The share of all relabellings (n_a of the units into group a) whose mean difference is, in absolute
    value, at least the observed one (the first n_a units in a), in exact rational arithmetic on the
    doubles given."""
    x = [Fraction(float(v)) for v in values]
    n = len(x)

    def difference(chosen):
        a = sum(x[i] for i in chosen)
        return a / n_a - (sum(x) - a) / (n - n_a)

    observed = abs(difference(range(n_a)))
    labellings = list(itertools.combinations(range(n), n_a))
    return Fraction(sum(abs(difference(c)) >= observed for c in labellings), len(labellings))


def test_permutation_pvalues_converge_to_the_exact_ones():
    # Units u1, u2 in group a and u3, u4, u5 in group b; each network is normalised to unit length. On
    # "A & B" group a holds 1, 1 and group b 0, 0, c with c = 1/sqrt(3). Of the 10 relabellings, two differ
    # by at least the observed 1 - c/3 = 0.808: the observed one and a = {0, 0}, 0 - (2 + c)/3 = -0.859
    # ({1, 0}: -0.026, four ways; {1, c}: 0.455, two ways; {0, c}: -0.378, two ways): p = 2/10.
    # A sixth unit, of a third group, is not shuffled with them.
    acc = small_accumulation([[1, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0],
                              [1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]], ["a", "a", "b", "b", "b", "c"])
    networks = acc.networks().iloc[:5]
    exact = np.array([exact_permutation_p(networks[c], 2) for c in networks.columns], dtype=float)
    assert exact[0] == 0.2
    assert exact[3:].tolist() == [1, 1, 1]  # connections with D: zero for every unit
    B = 50_000
    p = ln.compare_connections(acc, between=("a", "b"), permutations=B, seed=9)["p_perm"].to_numpy()
    # (1 + B) p - 1 shufflings counted, binomial(B, exact): within 5 of its standard deviations and the +1
    spread = 5 * np.sqrt(B * exact * (1 - exact)) + 1
    assert_close(p * (1 + B), exact * B, spread)
    np.testing.assert_array_equal(p[3:], 1.0)


def test_a_tie_counts_however_the_sum_rounds():
    # Every unit's network is 1/sqrt(3) on three connections: every relabelling ties with the observed
    # difference (0 exactly). Added up in another order, 1/sqrt(3)/2 and -1/sqrt(3)/3 leave a different
    # trace of rounding (5.6e-17 for the observed one, 0 or 2e-17 for others): compared without a margin,
    # most would count as smaller.
    acc = small_accumulation([[1, 1, 1, 0, 0, 0]] * 5, ["a", "a", "b", "b", "b"])
    p = ln.compare_connections(acc, between=("a", "b"), permutations=2000, seed=1)["p_perm"]
    assert p.tolist() == [1.0] * 6


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(permutations=-1), ValueError, "permutations must be 0 (no permutation test) or a positive int, not -1"),
    (dict(permutations=10.0), TypeError, "permutations must be an int (0 for none), not float 10.0"),
    (dict(permutations=True), TypeError, "permutations must be an int (0 for none), not bool True"),
    (dict(permutations=10, seed=-3), ValueError, "seed must be a non-negative int, not -3"),
    (dict(permutations=10, seed="7"), TypeError, "seed must be an int, a numpy Generator or None, not str '7'"),
    (dict(between=("novices", "expert")), ValueError,
     "between: there is no group 'expert'; did you mean 'experts'? (the groups: 'experts', 'novices')"),
    (dict(conf_level=95), ValueError,
     "conf_level must lie strictly between 0 and 1 (such as 0.95), not 95: for a 95% interval pass 0.95"),
])
def test_connection_mistakes_are_named(example, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        ln.compare_connections(example, **kwargs)


def test_an_accumulation_without_groups_is_refused():
    acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation")
    with pytest.raises(ValueError, match=re.escape("compare_connections compares groups of units: accumulate with "
                                                   "groups=<column>")):
        ln.compare_connections(acc)
    with pytest.raises(TypeError, match=re.escape("acc must be an Accumulation (the result of accumulate), not "
                                                  "DataFrame")):
        ln.compare_connections(acc.counts)


# --- adjust_pvalues -------------------------------------------------------------------------------------------

def holm_by_loop(p):
    """Holm's step-down: the i-th smallest p times (m - i + 1), never below the one before, at most 1."""
    order = sorted(range(len(p)), key=lambda i: p[i])
    m, adjusted, running = len(p), [0.0] * len(p), 0.0
    for rank, i in enumerate(order, start=1):
        running = max(running, (m - rank + 1) * p[i])
        adjusted[i] = min(1.0, running)
    return adjusted


def bh_by_loop(p):
    """Benjamini-Hochberg's step-up: from the largest down, m p / rank, never above the one after, at most 1."""
    order = sorted(range(len(p)), key=lambda i: p[i], reverse=True)
    m, adjusted, running = len(p), [0.0] * len(p), math.inf
    for k, i in enumerate(order):
        running = min(running, p[i] * m / (m - k))
        adjusted[i] = min(1.0, running)
    return adjusted


def drawn_pvalues(seed, m=40):
    """p-values with ties, exact 0 and 1, and a few very small."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(size=m) ** 3
    p[:6] = [0.0, 1.0, p[7], p[7], 1e-12, 0.5]
    return rng.permutation(p)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_holm_is_its_definition(seed):
    p = drawn_pvalues(seed)
    # (m - i + 1) p rounds once, as in the loop; max, min and the order add nothing
    np.testing.assert_array_equal(ln.adjust_pvalues(p, "holm"), holm_by_loop(p.tolist()))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_benjamini_hochberg_is_its_definition_and_scipys(seed):
    p = drawn_pvalues(seed)
    adjusted = ln.adjust_pvalues(p, "bh")
    # m / rank * p and p * m / rank: two roundings each, so within 2 EPS relatively; running minima and the
    # cap at 1 keep that
    assert_close(adjusted, bh_by_loop(p.tolist()), 2 * EPS * np.abs(adjusted))
    assert_close(adjusted, stats.false_discovery_control(p, method="bh"), 2 * EPS * np.abs(adjusted))


@pytest.mark.parametrize("method, expected", [
    # sorted 1/16, 1/8, 1/4, 1/2 times 4, 3, 2, 1: 1/4, 3/8, 1/2, 1/2 (all exact in binary)
    ("holm", [0.25, 0.5, 0.375, 0.5]),
    # 4/1 * 1/16, 4/2 * 1/8, 4/3 * 1/4, 4/4 * 1/2, then running minima from the largest
    ("bh", [0.25, 1 / 3, 0.25, 0.5]),
])
def test_worked_examples(method, expected):
    assert ln.adjust_pvalues([0.0625, 0.25, 0.125, 0.5], method).tolist() == expected


def test_holm_is_capped_at_one():
    assert ln.adjust_pvalues([0.5, 0.75], "holm").tolist() == [1.0, 1.0]
    assert ln.adjust_pvalues([0.75, 0.75, 0.75], "bh").tolist() == [0.75, 0.75, 0.75]


@pytest.mark.parametrize("method", ["holm", "bh"])
def test_nan_stays_and_is_not_counted(method):
    p = np.array([0.01, np.nan, 0.04, 0.03, np.nan])
    adjusted = ln.adjust_pvalues(p, method)
    assert np.isnan(adjusted[[1, 4]]).all()
    np.testing.assert_array_equal(adjusted[[0, 2, 3]], ln.adjust_pvalues(p[[0, 2, 3]], method))
    assert ln.adjust_pvalues([np.nan, np.nan], method).tolist() == [pytest.approx(np.nan, nan_ok=True)] * 2


def test_the_kind_given_is_the_kind_returned():
    p = pd.Series([0.04, 0.01, np.nan], index=pd.Index(["x", "y", "z"], name="connection"), name="p_t")
    before = p.copy()
    adjusted = ln.adjust_pvalues(p)
    assert isinstance(adjusted, pd.Series) and adjusted.name == "p_t"
    pd.testing.assert_index_equal(adjusted.index, p.index)
    assert adjusted.iloc[:2].tolist() == [0.04, 0.02]
    pd.testing.assert_series_equal(p, before)
    array = np.array([0.04, 0.01])
    assert isinstance(ln.adjust_pvalues(array), np.ndarray) and array.tolist() == [0.04, 0.01]
    assert isinstance(ln.adjust_pvalues([0.04, 0.01]), np.ndarray)
    assert ln.adjust_pvalues(pd.Series([0.5, None], dtype="Float64")).tolist()[0] == 0.5
    assert ln.adjust_pvalues(np.array([])).shape == (0,)
    assert ln.adjust_pvalues([0, 1]).tolist() == [0.0, 1.0]


@pytest.mark.parametrize("pvalues, kwargs, error, message", [
    ([0.1, 1.5], {}, ValueError, "pvalues holds 1.5 at position 1: a p-value lies in [0, 1]"),
    (pd.Series([0.2, -0.1], index=["x", "y"]), {}, ValueError, "pvalues holds -0.1 for 'y': a p-value lies in [0, 1]"),
    ([0.2, np.inf], {}, ValueError, "pvalues holds inf at position 1: a p-value lies in [0, 1]"),
    (np.full((2, 2), 0.5), {}, ValueError, "pvalues must be one-dimensional, not of shape (2, 2)"),
    ([True, False], {}, TypeError, "pvalues must hold numbers, not values of dtype bool"),
    (pd.Series(["0.1"]), {}, TypeError, "pvalues must hold numbers, not values of dtype str"),
    ("0.1", {}, TypeError, "pvalues must be a Series, a one-dimensional array or a list of numbers, not str"),
    (pd.DataFrame({"p": [0.1]}), {}, TypeError,
     "pvalues must be a Series, a one-dimensional array or a list of numbers, not DataFrame"),
    ([0.1], dict(method="BH"), ValueError, "method must be one of 'holm', 'bh', not 'BH'"),
])
def test_pvalue_mistakes_are_named(pvalues, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        ln.adjust_pvalues(pvalues, **kwargs)
