"""Group comparisons as labelled tables: two groups of units compared column by column (a Welch t-test and a
rank-sum test beside each group's size, mean, median, SD and interval), the connections of an accumulation
with p-values adjusted over the connections and a permutation test, and the adjustments themselves."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np
import pandas as pd

from _lumo import modeling

from . import _checks
from ._accumulate import Accumulation

PER_GROUP = ("n", "mean", "median", "sd", "ci_lower", "ci_upper")
TESTS = ("t", "df", "p_t", "cohens_d", "U", "p_U", "r")
METHODS = ("holm", "bh")
# Shuffled labellings per matrix product: bounds the memory of a large number of permutations. The draws do
# not depend on it (a Generator shuffles the rows of one block after the other, as it would in one call).
PERMUTATION_BLOCK = 4096
UNIT_ROUNDOFF = np.finfo(np.float64).eps / 2


@dataclass(frozen=True)
class _Comparison:
    """The checked arguments of a comparison: the two groups in order and each one's rows of data."""
    between: tuple[Hashable, Hashable]
    values_a: np.ndarray
    values_b: np.ndarray
    columns: pd.Index
    conf_level: float


def compare_groups(data: pd.DataFrame, groups: pd.Series, *, between: Sequence[Hashable] | None = None,
                   conf_level: float = 0.95) -> pd.DataFrame:
    """Compares two groups of units column by column: Welch's t-test, the rank-sum test and each group's
    size, mean, median, SD and confidence interval of the mean.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per unit (its index names the units), one numeric column per dimension or connection, no
        missing or infinite value in the rows compared.
    groups : pandas.Series
        Each unit's group, aligned on ``data``'s index: every row of ``data`` needs one. Units of ``groups``
        that are not rows of ``data`` are left out.
    between : pair of groups, optional
        The two groups to compare, in order: group ``a`` first, then ``b``. Without it ``groups`` must hold
        exactly two groups, taken in sorted order.
    conf_level : float, default 0.95
        The confidence level of each group's t-interval for its mean, strictly between 0 and 1.

    Returns
    -------
    pandas.DataFrame
        One row per column of ``data`` (the index is ``data.columns``, its name kept). The columns are a
        two-level MultiIndex (statistic, group): ``("n", a), ("n", b)``, then likewise ``"mean"``,
        ``"median"``, ``"sd"`` (the sample SD), ``"ci_lower"`` and ``"ci_upper"``, each for group ``a`` then
        ``b``; then ``("t", ""), ("df", ""), ("p_t", "")`` (Welch's t of a minus b, its degrees of freedom and
        two-sided p-value), ``("cohens_d", "")`` (a minus b over the pooled SD), ``("U", "")`` (the rank-sum
        statistic of group a), ``("p_U", "")`` (its two-sided p-value by the normal approximation with tie
        and continuity correction) and ``("r", "")``, the rank-biserial correlation 1 - 2U/(n_a n_b), positive
        when a's values tend to be the lower ones. So ``table["t"]`` is a Series and ``table["mean"]`` a
        DataFrame with a column per group. ``table.attrs`` holds ``"between"`` and ``"conf_level"``.

        The tests follow ``modeling.group_stats``: where both groups are constant, or a group's SD is not
        finite, the t-test's entries are NaN.

    Raises
    ------
    TypeError
        ``data`` is not a DataFrame, ``groups`` not a Series, ``between`` not a pair or ``conf_level`` not a
        number.
    ValueError
        A column that is not numeric; a unit without a group or twice in ``data``; a missing or infinite
        value in a compared row; other than two groups without ``between``, or a group of ``between`` that
        is not there; a group with fewer than two units; ``conf_level`` outside (0, 1).

    See Also
    --------
    compare_connections : the connections of an accumulation, with adjusted and permutation p-values.
    adjust_pvalues : Holm's and Benjamini-Hochberg's adjustments.

    Examples
    --------
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> points = pd.DataFrame({"dim 1": [-1.0, -0.6, -0.8, 0.9, 1.2, 0.6],
    ...                        "dim 2": [0.2, -0.1, 0.0, 0.3, -0.2, 0.1]},
    ...                       index=pd.Index(["S1", "S2", "S3", "S4", "S5", "S6"], name="speaker"))
    >>> points.columns.name = "dimension"
    >>> groups = pd.Series(["novices"] * 3 + ["experts"] * 3, index=points.index)
    >>> table = ln.compare_groups(points, groups, between=("novices", "experts"))
    >>> table[["mean", "t", "p_t"]].round(3)
    statistic    mean              t    p_t
    group     novices experts
    dimension
    dim 1      -0.800   0.900 -8.167  0.002
    dim 2       0.033   0.067 -0.196  0.856
    """
    comparison = _prepare(data, groups, between, conf_level)
    return _table(_statistics(comparison), comparison)


def compare_connections(acc: Accumulation, *, between: Sequence[Hashable] | None = None, conf_level: float = 0.95,
                        permutations: int = 0, seed: int | np.random.Generator | None = None) -> pd.DataFrame:
    """Compares two groups' networks connection by connection, with p-values adjusted over the connections
    and, if asked, a permutation test.

    The units' normalised networks (``acc.networks()``) are compared with :func:`compare_groups` by the
    units' groups (``acc.groups``). The p-values of the t-test and of the rank-sum test (and of the
    permutation test) get Holm's and Benjamini-Hochberg's adjustments over the connections (a NaN p-value,
    such as that of a connection constant in both groups, is left out of their number).

    Parameters
    ----------
    acc : Accumulation
        The result of :func:`accumulate` called with ``groups=``.
    between : pair of groups, optional
        The two groups to compare, in order; without it there must be exactly two, taken in sorted order.
    conf_level : float, default 0.95
        The confidence level of each group's interval for its mean, strictly between 0 and 1.
    permutations : int, default 0
        With B > 0, a two-sided permutation test of the difference of the group means on each connection:
        the group labels of the two groups' units are shuffled B times, and p = (1 + k) / (1 + B) where k
        counts the shufflings whose absolute difference is at least the observed one (so p is never 0).
        As p is at least 1 / (1 + B), its Holm adjustment over m connections is at least m / (1 + B): take
        B well above m / 0.05 for the adjusted p-values to be able to fall below 0.05.
    seed : int, numpy.random.Generator or None
        The seed of ``numpy.random.default_rng`` that draws the shufflings: the same seed gives the same
        p-values on every machine (with the same NumPy). None draws fresh ones.

    Returns
    -------
    pandas.DataFrame
        The table of :func:`compare_groups`, indexed by connection, with the columns ``("p_t_holm", "")``,
        ``("p_t_bh", "")``, ``("p_U_holm", "")`` and ``("p_U_bh", "")`` after it, and with ``permutations >
        0`` also ``("p_perm", "")``, ``("p_perm_holm", "")`` and ``("p_perm_bh", "")``. ``table.attrs``
        holds ``"between"``, ``"conf_level"``, ``"permutations"`` and ``"seed"``.

    Raises
    ------
    TypeError
        ``acc`` is not an Accumulation, ``permutations`` not an int or ``seed`` of another kind.
    ValueError
        ``acc`` has no groups; ``permutations`` or ``seed`` is negative; and the mistakes of
        :func:`compare_groups`.

    See Also
    --------
    compare_groups : the same table for any numbers per unit, such as points in a space.
    adjust_pvalues : the adjustments on their own.

    Examples
    --------
    >>> import lumo_networks as ln
    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group")
    >>> table = ln.compare_connections(acc, between=("novices", "experts"), permutations=4999, seed=1)
    >>> table.sort_values(("p_t", "")).head(3)[["mean", "p_t_holm", "p_perm", "p_perm_holm"]].round(4)
    statistic                          mean         p_t_holm  p_perm p_perm_holm
    group                           novices experts
    connection
    Data & Client.Requests           0.1681  0.0573      0.0  0.0002      0.0132
    Client.Requests & Collaboration  0.1651  0.0491      0.0  0.0002      0.0132
    Design.Reasoning & Cost          0.0858  0.1774      0.0  0.0002      0.0132
    """
    if not isinstance(acc, Accumulation):
        raise TypeError(f"acc must be an Accumulation (the result of accumulate), not {type(acc).__name__}")
    if acc.groups is None:
        raise ValueError("compare_connections compares groups of units: accumulate with groups=<column>")
    permutations = _check_permutations(permutations)
    _check_seed(seed)
    comparison = _prepare(acc.networks(), acc.groups, between, conf_level)
    columns = _statistics(comparison)
    pvalues = {name: values for name, _, values in columns if name in ("p_t", "p_U")}
    if permutations:
        pvalues["p_perm"] = _permutation_pvalues(comparison.values_a, comparison.values_b, permutations, seed)
    for name, values in pvalues.items():
        if name == "p_perm":
            columns.append((name, "", values))
        columns += [(f"{name}_{method}", "", adjust_pvalues(values, method)) for method in METHODS]
    table = _table(columns, comparison)
    table.attrs = {"between": comparison.between, "conf_level": comparison.conf_level,
                   "permutations": permutations, "seed": seed}
    return table


@overload
def adjust_pvalues(pvalues: pd.Series, method: str = ...) -> pd.Series: ...


@overload
def adjust_pvalues(pvalues: np.ndarray | Sequence[float], method: str = ...) -> np.ndarray: ...


def adjust_pvalues(pvalues: pd.Series | np.ndarray | Sequence[float], method: str = "holm") -> pd.Series | np.ndarray:
    """Adjusts p-values for the number of tests: Holm's step-down or Benjamini-Hochberg's step-up.

    With the m p-values sorted, p(1) <= ... <= p(m), Holm's adjusted p(i) is the running maximum of
    (m - j + 1) p(j) over j <= i, and Benjamini-Hochberg's the running minimum of m p(j) / j over j >= i,
    both capped at 1. Holm's controls the family-wise error rate, Benjamini-Hochberg's the false discovery
    rate (for independent or positively dependent tests). A NaN stays NaN and is not counted in m.

    Parameters
    ----------
    pvalues : pandas.Series, one-dimensional array or sequence of floats
        The p-values, each in [0, 1] or NaN.
    method : {"holm", "bh"}, default "holm"

    Returns
    -------
    pandas.Series or numpy.ndarray
        The adjusted p-values in the order given: a Series with the index and name of ``pvalues``, else a
        float64 array.

    Raises
    ------
    TypeError
        ``pvalues`` is not a Series, an array or a sequence of numbers (or holds bools).
    ValueError
        ``pvalues`` is not one-dimensional or holds a value outside [0, 1]; ``method`` is not one of the two.

    See Also
    --------
    compare_connections : adjusts its p-values over the connections with both methods.

    Examples
    --------
    >>> import lumo_networks as ln
    >>> ln.adjust_pvalues([0.01, 0.04, 0.03, 0.2])
    array([0.04, 0.09, 0.09, 0.2 ])
    >>> ln.adjust_pvalues([0.01, 0.04, 0.03, float("nan")], method="bh")
    array([0.03, 0.04, 0.04,  nan])
    """
    method = _checks.one_of(method, METHODS, "method")
    values = _pvalue_array(pvalues)
    adjusted = np.full(values.shape, np.nan)
    present = np.flatnonzero(~np.isnan(values))
    adjusted[present] = _holm(values[present]) if method == "holm" else _benjamini_hochberg(values[present])
    if isinstance(pvalues, pd.Series):
        return pd.Series(adjusted, index=pvalues.index.copy(), name=pvalues.name)
    return adjusted


def _holm(p: np.ndarray) -> np.ndarray:
    m = len(p)
    order = np.argsort(p, kind="stable")
    stepped = np.minimum(1.0, np.maximum.accumulate((m - np.arange(m)) * p[order]))
    adjusted = np.empty(m)
    adjusted[order] = stepped
    return adjusted


def _benjamini_hochberg(p: np.ndarray) -> np.ndarray:
    m = len(p)
    order = np.argsort(p, kind="stable")[::-1]
    rank = m - np.arange(m)  # of the largest first
    stepped = np.minimum(1.0, np.minimum.accumulate(m / rank * p[order]))
    adjusted = np.empty(m)
    adjusted[order] = stepped
    return adjusted


def _pvalue_array(pvalues: Any) -> np.ndarray:
    """The p-values as a float64 array (NaN for a missing one), after checking their kind and range."""
    if isinstance(pvalues, pd.Series):
        dtype = pvalues.dtype
    elif isinstance(pvalues, np.ndarray) or isinstance(pvalues, Sequence) and not isinstance(pvalues, (str, bytes)):
        pvalues = np.asarray(pvalues)
        dtype = pvalues.dtype
    else:
        raise TypeError(f"pvalues must be a Series, a one-dimensional array or a list of numbers, not "
                        f"{type(pvalues).__name__}")
    if not _is_real(dtype):
        raise TypeError(f"pvalues must hold numbers, not values of dtype {dtype}")
    values = (pvalues.to_numpy(dtype=np.float64, na_value=np.nan) if isinstance(pvalues, pd.Series)
              else pvalues.astype(np.float64))
    if values.ndim != 1:
        raise ValueError(f"pvalues must be one-dimensional, not of shape {values.shape}")
    outside = np.flatnonzero(~np.isnan(values) & ~((values >= 0) & (values <= 1)))
    if outside.size:
        i = int(outside[0])
        where = f"for {_unit_name(pvalues.index, i)}" if isinstance(pvalues, pd.Series) else f"at position {i}"
        raise ValueError(f"pvalues holds {values[i]:g} {where}: a p-value lies in [0, 1]")
    return values


def _prepare(data: Any, groups: Any, between: Any, conf_level: Any) -> _Comparison:
    """Checks every argument, in the order of the signature, and picks out the two groups' rows."""
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame (one row per unit), not {type(data).__name__}")
    if not isinstance(groups, pd.Series):
        raise TypeError(f"groups must be a pandas Series (unit -> group), not {type(groups).__name__}")
    level = _checks.conf_level(conf_level)
    _check_data_columns(data)
    labels = _checks.groups_of_units(groups, data.index, "data")
    codes, present = pd.factorize(labels)
    present_groups = present.tolist()
    pair = _checks.pick_two_groups(present_groups, between, "compare_groups compares two")
    masks = [codes == present_groups.index(group) for group in pair]
    for group, mask in zip(pair, masks):
        _require_two_units(data, group, mask)
    values_a, values_b = (_finite_rows(data, mask) for mask in masks)
    return _Comparison(pair, values_a, values_b, data.columns.copy(), level)


def _check_data_columns(data: pd.DataFrame) -> None:
    if data.shape[1] == 0:
        raise ValueError("data has no columns: give one column per dimension or connection")
    if len(data) == 0:
        raise ValueError("data has no rows: give one row per unit")
    for name, dtype in data.dtypes.items():
        if not (_is_real(dtype) or pd.api.types.is_bool_dtype(dtype)):
            raise ValueError(f"data column {name!r} is not numeric (dtype {dtype}): compare_groups compares "
                             "numbers, one column per dimension or connection")
    repeated = data.index.duplicated()
    if repeated.any():
        unit = _unit_name(data.index, int(np.argmax(repeated)))
        raise ValueError(f"data has unit {unit} in more than one row: give one row per unit")


def _require_two_units(data: pd.DataFrame, group: Hashable, mask: np.ndarray) -> None:
    rows = np.flatnonzero(mask)
    if len(rows) < 2:
        unit = _unit_name(data.index, int(rows[0]))
        raise ValueError(f"group {_checks.describe_key(group)} has 1 unit ({unit}); a comparison needs at "
                         "least two units in each group")


def _finite_rows(data: pd.DataFrame, mask: np.ndarray) -> np.ndarray:
    """The group's rows as a C-ordered float64 array, refusing a missing or infinite value (the core would
    carry it silently into the means and tests)."""
    rows = data.iloc[np.flatnonzero(mask)]
    missing = rows.isna().to_numpy()
    values = np.ascontiguousarray(rows.to_numpy(dtype=np.float64, na_value=np.nan))
    bad = missing | np.isinf(values)
    if bad.any():
        i, j = np.unravel_index(int(np.argmax(bad)), bad.shape)
        what = "a missing value" if missing[i, j] else "an infinite value"
        column = data.columns[int(j)]
        raise ValueError(f"data column {column!r} has {what} for unit {_unit_name(rows.index, int(i))}")
    return values


def _statistics(comparison: _Comparison) -> list[tuple[str, Hashable, np.ndarray]]:
    """The core's statistics of the two groups as the columns of compare_groups: (statistic, group, values),
    the group "" for a test's."""
    a, b = comparison.between
    stats = modeling.group_stats(comparison.values_a, comparison.values_b)
    interval_a = modeling.mean_ci(comparison.values_a, comparison.conf_level)
    interval_b = modeling.mean_ci(comparison.values_b, comparison.conf_level)
    n_columns = len(comparison.columns)
    per_group = {"n": (np.full(n_columns, stats.n1, dtype=np.int64), np.full(n_columns, stats.n2, dtype=np.int64)),
                 "mean": (stats.means[0], stats.means[1]), "median": (stats.medians[0], stats.medians[1]),
                 "sd": (stats.sds[0], stats.sds[1]), "ci_lower": (interval_a[:, 1], interval_b[:, 1]),
                 "ci_upper": (interval_a[:, 2], interval_b[:, 2])}
    tests = {"t": stats.t, "df": stats.df, "p_t": stats.pvalue_t, "cohens_d": stats.cohens_d, "U": stats.U,
             "p_U": stats.pvalue_u, "r": stats.effect_r}
    columns = [(name, group, np.array(values)) for name in PER_GROUP for group, values in zip((a, b), per_group[name])]
    return columns + [(name, "", np.array(tests[name])) for name in TESTS]


def _table(columns: list[tuple[str, Hashable, np.ndarray]], comparison: _Comparison) -> pd.DataFrame:
    """The columns as a table indexed by data's columns, under the two-level (statistic, group) labels."""
    statistics = list(dict.fromkeys(name for name, _, _ in columns))
    groups = [*comparison.between, ""]
    # Levels and codes given as they are: pandas would sort the group level, which fails for groups that are
    # tuples beside "".
    levels: list[Any] = [pd.Index(statistics), pd.Index(groups, tupleize_cols=False)]
    labels = pd.MultiIndex(levels=levels,
                           codes=[[statistics.index(name) for name, _, _ in columns],
                                  [groups.index(group) for _, group, _ in columns]],
                           names=["statistic", "group"])
    table = pd.DataFrame(dict(enumerate(values for _, _, values in columns)), index=comparison.columns.copy())
    table.columns = labels
    table.attrs = {"between": comparison.between, "conf_level": comparison.conf_level}
    return table


def _check_permutations(permutations: Any) -> int:
    if isinstance(permutations, (bool, np.bool_)) or not isinstance(permutations, (int, np.integer)):
        raise TypeError(f"permutations must be an int (0 for none), not {type(permutations).__name__} "
                        f"{permutations!r}")
    if permutations < 0:
        raise ValueError(f"permutations must be 0 (no permutation test) or a positive int, not {permutations}")
    return int(permutations)


def _check_seed(seed: Any) -> None:
    if seed is None or isinstance(seed, (np.random.Generator, np.random.SeedSequence)):
        return
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, a numpy Generator or None, not {type(seed).__name__} {seed!r}")
    if seed < 0:
        raise ValueError(f"seed must be a non-negative int, not {seed}")


def _permutation_pvalues(values_a: np.ndarray, values_b: np.ndarray, permutations: int, seed: Any) -> np.ndarray:
    """Per column, the two-sided permutation p-value of the difference of the group means, the group labels
    of the rows shuffled `permutations` times by ``default_rng(seed)``."""
    n_a, n_b = len(values_a), len(values_b)
    values = np.vstack([values_a, values_b])
    # A labelling is a weight per row, 1/n_a in group a and -1/n_b in group b: its mean difference is a dot
    # product with the column.
    weights = np.r_[np.full(n_a, 1.0 / n_a), np.full(n_b, -1.0 / n_b)]
    threshold = np.abs(weights @ values) - _tie_margin(values)
    rng = np.random.default_rng(seed)
    at_least = np.zeros(values.shape[1], dtype=np.int64)
    for start in range(0, permutations, PERMUTATION_BLOCK):
        size = min(PERMUTATION_BLOCK, permutations - start)
        shuffled = rng.permuted(np.broadcast_to(weights, (size, len(weights))), axis=1)
        at_least += np.count_nonzero(np.abs(shuffled @ values) >= threshold, axis=0)
    return np.asarray((1 + at_least) / (1 + permutations), dtype=np.float64)


def _tie_margin(values: np.ndarray) -> np.ndarray:
    """Per column, how far a computed mean difference may lie below an exact tie with the observed one.

    Each mean difference is a dot product of the column with n = n_a + n_b weights, each weight rounded
    (relative error at most u). Whatever the order of the additions, blocking or fused multiply-adds of the
    matrix product, its error is at most gamma(n + 1) * sum |w_i x_i| (Higham, Accuracy and Stability of
    Numerical Algorithms, 2nd ed., section 3.1, gamma(k) = k u / (1 - k u)), and sum |w_i x_i| <= 2 max |x_i|
    for every labelling, as each group's weights add up to 1. So each computed |d| is within
    e = gamma(n + 1) * 2 max |x| of its exact value: a shuffling whose exact |d| ties or exceeds the observed
    one passes |d_perm| >= |d_obs| - 2e on every machine, and a third e covers the rounding of that
    subtraction (at most u |d_obs|). gamma(n + 2) makes up for the rounding of the margin itself. Exact
    differences closer than this to the observed one count as ties: it errs on the conservative side."""
    k = values.shape[0] + 2
    gamma = k * UNIT_ROUNDOFF / (1 - k * UNIT_ROUNDOFF)
    return np.asarray(3 * gamma * 2 * np.abs(values).max(axis=0), dtype=np.float64)


def _is_real(dtype: Any) -> bool:
    """Numbers that compare: ints and floats, not bools or complex numbers."""
    return bool(pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)
                and not pd.api.types.is_complex_dtype(dtype))


def _unit_name(index: pd.Index, position: int) -> str:
    """The unit at `position` as the user wrote it (a Python value, a tuple for several columns)."""
    return _checks.describe_key(index[position:position + 1].tolist()[0])


