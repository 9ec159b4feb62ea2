"""Two groups followed through the space over time: each group's network at each time placed as a point, a
polynomial curve fitted through each group's points, and the two trajectories compared by the distance
between their curves, by a lag in time steps, and by the likeness of their shapes."""

from __future__ import annotations

import math
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd

from _lumo import trajectory

from . import _checks
from ._accumulate import Accumulation

if TYPE_CHECKING:
    from ._space import Space

CRITERIA = ("loocv", "aic")
DIMS = ("dim 1", "dim 2")
CURVE_POINTS = 101
# dist_dist_correlation answers 0.0, as if the shapes were unrelated, when the centred sum of squares of either
# point set's distances is at or below this absolute cut-off; the table says NaN instead.
SHAPE_CUTOFF = 1e-12


@dataclass(frozen=True, eq=False, repr=False)
class Trajectories:
    """Two groups' trajectories through a space, as :func:`trajectories` makes them.

    Below, a is the first group of ``between`` and b the second; r is a time's position among the k times at
    which either group has a point (0 for the first, k - 1 for the last) and t its curve parameter in [0, 1].

    Attributes
    ----------
    between : tuple
        The two groups (a, b), in order.
    points : pandas.DataFrame
        Each group's network at each time placed in the space: index a MultiIndex ("group", "time"), the
        groups in the order of ``between`` and each group's times in order; columns "dim 1" and "dim 2"
        (named "dimension"). Only the times at which the group has a point appear.
    t : pandas.DataFrame
        One row per time at which either group has a point, in order (index "time"): "position" (r, int) and
        "t", the curve parameter.
    fits : pandas.DataFrame
        One row per group (index "group"): "degree" (int), "cv_error" (the leave-one-out error sum of the
        chosen degree), "aic", "points" (int, the number of points fitted), "t_first" and "t_last" (the
        range of the group's own times; the curve outside it is extrapolated).
    coefficients : pandas.DataFrame
        The fitted polynomials: index ("group", "dimension"), columns the powers of t ("power": 0, 1, ...),
        zero above a group's degree, so that x(t) = sum_p c_p t^p.
    curves : pandas.DataFrame
        Each fitted curve at 101 even values of t in [0, 1]: index ("group", "t"), columns "dim 1", "dim 2".
    distances : pandas.Series
        Index "measure": "integrated" (the mean distance between the curves), "lag" (one time step on the
        curve parameter, 1 / (k - 1)), "lagged" (a's curve against b's one step earlier) and
        "lagged_reverse" (b's against a's one step earlier).
    lags : pandas.DataFrame
        One row per lag from -max_lag to +max_lag in time steps (index "lag"): "mean_distance" (NaN where no
        point matches), "valid_count" (the points of a compared), "overlap" (the distinct points of b they
        were compared with) and "eligible" (overlap at least ``min_overlap``).
    best_lag : int
        The eligible lag with the smallest mean distance (the most negative on ties). Positive: a stands
        where b stood that many steps before.
    best_lag_at_edge : bool
        True when no eligible lag lies beyond ``best_lag`` on its side (at -max_lag or +max_lag, or where the
        overlap runs out): the distance may keep falling outside the range searched, so the lag marks the
        end of the search, not a finding.
    shape_correlation : float
        The correlation of the distances between every two times in a's points and in b's, over the times
        at which both groups have a point; NaN for fewer than three such times or distances that are all
        equal.
    settings : dict
        The arguments of the call that made it (with the defaults it chose) and the time and group columns.
    """

    between: tuple[Hashable, Hashable]
    points: pd.DataFrame
    t: pd.DataFrame
    fits: pd.DataFrame
    coefficients: pd.DataFrame
    curves: pd.DataFrame
    distances: pd.Series
    lags: pd.DataFrame
    best_lag: int
    best_lag_at_edge: bool
    shape_correlation: float
    settings: Mapping[str, Any] = field(default_factory=dict)

    def __repr__(self) -> str:
        a, b = (_checks.describe_key(g) for g in self.between)
        time = self.settings.get("time", "time")
        times = self.t.index
        lines = [f"<Trajectories of {a} and {b} over {len(times)} times ({time} {times[0]} ... {times[-1]})"]
        fits = self.fits
        for group, n, degree, error in zip(fits.index, fits["points"], fits["degree"], fits["cv_error"]):
            lines.append(f"  {_checks.describe_key(group)}: {n} points, degree {degree} curve (leave-one-out error "
                         f"{error:.4g})")
        d = self.distances
        lines.append(f"  distance between the curves {d['integrated']:.4g}; {a} a step behind {b} "
                     f"{d['lagged']:.4g}, {b} a step behind {a} {d['lagged_reverse']:.4g}")
        best = self.lags.loc[self.best_lag]
        edge = ", at the edge of the lags searched" if self.best_lag_at_edge else ""
        lines.append(f"  closest at lag {self.best_lag:+d} steps: mean distance {best['mean_distance']:.4g} over "
                     f"{best['overlap']} points{edge}")
        lines.append(f"  shape correlation {self.shape_correlation:.3g}>")
        return "\n".join(lines)


def trajectories(acc: Accumulation, space: Space, *, between: Sequence[Hashable] | None = None, max_degree: int = 3,
                 criterion: str = "loocv", max_lag: int | None = None,
                 min_overlap: int | None = None) -> Trajectories:
    """Follows two groups through a space over time and compares their trajectories.

    **Points.** A group's network at time τ is the sum of its units' counts at τ (``acc.time_counts``); it is
    placed with ``space.transform``, which normalises it. A group without lines at a time, or whose lines
    there make no connection (a network without direction), has no point at that time.

    **Curve parameter.** The k times at which either group has a point are put in order, at positions
    r = 0, ..., k - 1. Times that are numbers (or dates) map linearly, one scale for both groups:
    t = (τ - τ_first) / (τ_last - τ_first); other times (strings, categories) by their position,
    t = r / (k - 1). Strings are ordered as strings and categories in their categories' order.

    **Curves.** For each group, ``trajectory.fit_poly`` fits x(t) and y(t) of one degree d ≤ ``max_degree``
    (at most n - 2 for n ≥ 4 points, else 1) to its n points, choosing d by the leave-one-out error sum
    (``"loocv"``) or by n ln(max(RSS / 2n, 1e-12)) + 4(d + 1) (``"aic"``).

    **Distances.** With A(t) and B(t) the curves of a and b and λ = 1 / (k - 1), one time step,

    - integrated: D = ∫₀¹ ‖A(t) - B(t)‖ dt;
    - lagged: D_λ = 1 / (1 - λ) ∫_λ¹ ‖A(t) - B(t - λ)‖ dt, a following b one step behind; lagged_reverse
      swaps A and B. With two times (λ = 1) the interval shrinks to t = 1 and D_λ = ‖A(1) - B(0)‖.

    **Lags in time steps.** For a lag δ, every point a_i (position r_i) is compared with b_m, the last point of
    b at a position at or before r_i - δ (``trajectory.sweep_signed_turn_lags``):
    d(δ) = mean over the matched i of ‖a_i - b_m(i, δ)‖. A point of b is held after b's last time, so a
    large negative lag compares many points of a with the same last point of b, and a large positive lag
    compares few: a lag counts as matched on its *overlap*, the number of distinct points of b compared, and
    only lags whose overlap is at least ``min_overlap`` compete for the best lag.

    **Shape.** The Pearson correlation between ‖a_i - a_j‖ and ‖b_i - b_j‖ over every two times i < j at
    which both groups have a point (``trajectory.dist_dist_correlation``).

    Parameters
    ----------
    acc : Accumulation
        Accumulated with ``time=`` or ``time_bins=`` (for ``time_counts``) and ``groups=``.
    space : Space
        A fitted space with at least two dimensions; its ``transform`` places the networks, and the first two
        dimensions are used.
    between : pair of groups, optional
        The groups a and b, in this order. Without it the units must be in exactly two groups, taken in
        sorted order.
    max_degree : int, default 3
        The largest degree of a curve.
    criterion : {"loocv", "aic"}, default "loocv"
        How the degree is chosen.
    max_lag : int, optional
        The lags searched, -max_lag ... +max_lag time steps. The default, k - 1, reaches every lag at which
        the two sequences still overlap in time; beyond it no point of b is matched at a positive lag, and at
        a negative lag only b's last point.
    min_overlap : int, optional
        The fewest distinct points of b that a lag must be matched on to compete for the best lag. The
        default is half the points of the shorter trajectory, rounded up, and at least 2: a lag matched on
        one or two points has a mean distance that is small by chance, and would win on it.

    Returns
    -------
    Trajectories
        ``points``, ``t``, ``fits``, ``coefficients``, ``curves``, ``distances``, ``lags``, ``best_lag``,
        ``best_lag_at_edge``, ``shape_correlation`` and ``settings``.

    Raises
    ------
    ValueError
        ``acc`` without counts per time or without groups; other than two groups without ``between``, or a
        group of ``between`` that no unit is in; a group with a point at fewer than two times; times that
        cannot be put in order; ``max_degree``, ``max_lag`` or ``min_overlap`` not positive, a
        ``min_overlap`` above a group's number of points, or no lag up to ``max_lag`` matched on
        ``min_overlap`` points; an unknown ``criterion``; a space with fewer than two dimensions or fitted on
        other connections than ``acc``'s.
    TypeError
        ``acc`` is not an Accumulation, ``space`` has no ``transform``, ``between`` is not a pair, or an
        option is not an int.

    See Also
    --------
    accumulate : ``time=`` and ``groups=`` make what this needs.
    Space : the space the points are placed in.

    Examples
    --------
    >>> import lumo_networks as ln
    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group", time="turn")
    >>> traj = ln.trajectories(acc, ln.Space().fit(acc))
    >>> traj.between
    ('experts', 'novices')
    >>> traj.points.shape, traj.curves.shape
    ((16, 2), (202, 2))
    >>> traj.t["t"].round(3).tolist()
    [0.0, 0.143, 0.286, 0.429, 0.571, 0.714, 0.857, 1.0]
    >>> traj.fits.columns.tolist()
    ['degree', 'cv_error', 'aic', 'points', 't_first', 't_last']
    >>> traj.lags.loc[-2:2, ["valid_count", "overlap", "eligible"]]
         valid_count  overlap  eligible
    lag
    -2             8        6      True
    -1             8        7      True
     0             8        8      True
     1             7        7      True
     2             6        6      True
    """
    time_counts, groups = _require_time_and_groups(acc)
    transform = _require_transform(space, acc)
    pair = _checks.pick_two_groups(list(pd.unique(groups.to_numpy())), between, "trajectories compare two")
    max_degree = _checks.positive_int(max_degree, "max_degree")
    criterion = _checks.one_of(criterion, CRITERIA, "criterion")
    max_lag = _checks.positive_int_or_none(max_lag, "max_lag")
    min_overlap = _checks.positive_int_or_none(min_overlap, "min_overlap")
    time_name = time_counts.index.names[-1]

    sums = _group_time_sums(time_counts, groups, pair, time_name)
    _require_two_times(sums, pair, time_name)
    scale = _time_scale(sums.index.get_level_values("time"))
    min_overlap = _overlap_needed(min_overlap, sums, pair)
    points = _place(transform, sums)
    tracks = _tracks(points, pair)
    max_lag = len(scale) - 1 if max_lag is None else max_lag

    fits = [_fit(track, scale, max_degree, criterion) for track in tracks]
    lags = _lag_table(tracks, scale, max_lag, min_overlap)
    best = _best_lag(lags, pair, max_lag, min_overlap)
    settings = {"max_degree": max_degree, "criterion": criterion, "max_lag": max_lag, "min_overlap": min_overlap,
                "time": time_name, "groups": groups.name}
    return Trajectories(between=pair, points=points, t=scale, fits=_fit_table(fits, pair, tracks, scale),
                        coefficients=_coefficient_table(fits, pair), curves=_curve_table(fits, pair),
                        distances=_distances(fits, 1.0 / (len(scale) - 1)), lags=lags, best_lag=best,
                        best_lag_at_edge=_at_edge(lags, best), shape_correlation=_shape_correlation(tracks),
                        settings=settings)


def _require_time_and_groups(acc: Any) -> tuple[pd.DataFrame, pd.Series]:
    if not isinstance(acc, Accumulation):
        raise TypeError(f"acc must be an Accumulation (made by accumulate), not {type(acc).__name__}")
    if acc.time_counts is None:
        raise ValueError("trajectories need counts per time: accumulate with time=<column> (turns, stages, "
                         "dates) or time_bins=<number of bins>")
    if acc.groups is None:
        raise ValueError("trajectories need each unit's group: accumulate with groups=<column>")
    return acc.time_counts, acc.groups


def _require_transform(space: Any, acc: Accumulation) -> Any:
    transform = getattr(space, "transform", None)
    if not callable(transform):
        raise TypeError(f"space must be a fitted Space (with a transform method), not {type(space).__name__}")
    fitted = getattr(space, "connections_", None)
    if fitted is not None and set(fitted) != set(acc.connections):
        raise ValueError(f"space was fitted on {len(fitted)} connections that are not the {len(acc.connections)} "
                         "of acc: fit it on an accumulation of the same codes")
    return transform


def _group_index(values: Sequence[Hashable]) -> pd.Index:
    """Groups as an Index of their own values (a group of several columns stays one tuple)."""
    return pd.Index(list(values), name="group", tupleize_cols=False)


def _group_time_sums(time_counts: pd.DataFrame, groups: pd.Series, pair: tuple[Hashable, Hashable],
                     time_name: Hashable) -> pd.DataFrame:
    """Each group's counts at each time, its units' rows summed: index ("group", "time"), the groups in the
    order of `pair` and the times in order; the networks without any connection left out."""
    which = {pair[0]: 0, pair[1]: 1}
    unit_pair = pd.Series([which.get(g, -1) for g in groups.to_numpy()], index=groups.index)
    index = cast(pd.MultiIndex, time_counts.index)  # the unit levels, then the time
    row_pair = unit_pair.reindex(index.droplevel(-1)).to_numpy()
    mine = row_pair >= 0
    positions, distinct = _ordered_codes(index.get_level_values(-1)[mine], time_name)
    sums = time_counts[mine].groupby([row_pair[mine], positions], sort=True).sum()
    keys = sums.index.to_frame(index=False).to_numpy(dtype=np.int64)
    labels = pd.MultiIndex.from_arrays([_group_index(pair)[keys[:, 0]], distinct[keys[:, 1]]],
                                       names=["group", "time"])
    sums = sums.set_axis(labels, axis=0)
    return sums[sums.to_numpy().any(axis=1)]


def _ordered_codes(times: pd.Index, time_name: Hashable) -> tuple[np.ndarray, pd.Index]:
    """Each time's position among the distinct times in order, and those times."""
    distinct = pd.Index(times.unique(), name="time")
    try:
        distinct = distinct.sort_values()
    except TypeError:
        kinds = ", ".join(sorted({type(v).__name__ for v in distinct}))
        raise ValueError(f"the times (column {time_name!r}) cannot be put in order: they mix values of kinds "
                         f"{kinds}") from None
    return np.asarray(distinct.get_indexer(times), dtype=np.int64), distinct


def _require_two_times(sums: pd.DataFrame, pair: tuple[Hashable, Hashable], time_name: Hashable) -> None:
    groups = list(sums.index.get_level_values("group"))
    for group in pair:
        times = sums.index.get_level_values("time")[[g == group for g in groups]]
        if len(times) < 2:
            where = f"one time only ({time_name} {_shown(times[0])})" if len(times) else "no time"
            raise ValueError(f"group {_checks.describe_key(group)} has a network with connections at {where}: "
                             "a trajectory needs at least two times")


def _shown(value: Any) -> str:
    """A value as the user wrote it (a NumPy scalar as its Python value)."""
    return repr(value.item() if isinstance(value, np.generic) else value)


def _tracks(points: pd.DataFrame, pair: tuple[Hashable, Hashable]) -> list[pd.DataFrame]:
    """Each group's points, indexed by time alone."""
    groups = list(points.index.get_level_values("group"))
    return [points[[g == group for g in groups]].droplevel("group") for group in pair]


def _time_scale(times: pd.Index) -> pd.DataFrame:
    """Position and curve parameter of each distinct time: linear in the time for numbers and dates, by
    position otherwise."""
    distinct = pd.Index(times.unique(), name="time").sort_values()
    k = len(distinct)
    position = np.arange(k)
    dtype = distinct.dtype
    linear = (pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)) \
        or pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype)
    if linear:
        # Offsets from the first time before the division: differences of large clock values stay exact.
        t = np.asarray((distinct - distinct[0]) / (distinct[-1] - distinct[0]), dtype=np.float64)
    else:
        t = position / (k - 1)
    return pd.DataFrame({"position": position, "t": t}, index=distinct)


def _overlap_needed(min_overlap: int | None, sums: pd.DataFrame, pair: tuple[Hashable, Hashable]) -> int:
    groups = list(sums.index.get_level_values("group"))
    sizes = [groups.count(group) for group in pair]
    shorter = min(sizes)
    if min_overlap is None:
        return max(2, math.ceil(shorter / 2))
    if min_overlap > shorter:
        group = pair[sizes.index(shorter)]
        raise ValueError(f"min_overlap={min_overlap} is more than the {shorter} points of group "
                         f"{_checks.describe_key(group)}: no lag can be matched on that many")
    return min_overlap


def _place(transform: Any, sums: pd.DataFrame) -> pd.DataFrame:
    placed = transform(sums)
    if not isinstance(placed, pd.DataFrame) or len(placed) != len(sums):
        raise TypeError("space.transform must return a DataFrame with one row per network it is given")
    missing = [d for d in DIMS if d not in placed.columns]
    if missing:
        raise ValueError(f"the space has {placed.shape[1]} dimension(s) ({', '.join(map(str, placed.columns))}): "
                         "trajectories are drawn in two; fit it with n_dims=2 or more")
    values = np.ascontiguousarray(placed.loc[:, list(DIMS)].to_numpy(dtype=np.float64))
    return pd.DataFrame(values, index=sums.index, columns=pd.Index(DIMS, name="dimension"))


def _fit(track: pd.DataFrame, scale: pd.DataFrame, max_degree: int, criterion: str) -> dict[str, Any]:
    t = np.ascontiguousarray(scale.loc[track.index, "t"].to_numpy(dtype=np.float64))
    fit = trajectory.fit_poly(np.ascontiguousarray(track.to_numpy()), t, max_degree=max_degree, criterion=criterion)
    return dict(fit)


def _fit_table(fits: list[dict[str, Any]], pair: tuple[Hashable, Hashable], tracks: list[pd.DataFrame],
               scale: pd.DataFrame) -> pd.DataFrame:
    rows = []
    for fit, track in zip(fits, tracks):
        t = scale.loc[track.index, "t"]
        rows.append({"degree": int(fit["degree"]), "cv_error": float(fit["cv_error"]), "aic": float(fit["aic"]),
                     "points": len(t), "t_first": float(t.iloc[0]), "t_last": float(t.iloc[-1])})
    return pd.DataFrame(rows, index=_group_index(pair))


def _coefficient_table(fits: list[dict[str, Any]], pair: tuple[Hashable, Hashable]) -> pd.DataFrame:
    powers = max(max(len(f["coeffs_x"]), len(f["coeffs_y"])) for f in fits)
    table = np.zeros((2 * len(pair), powers))
    for g, fit in enumerate(fits):
        for d, key in enumerate(("coeffs_x", "coeffs_y")):
            table[2 * g + d, :len(fit[key])] = fit[key]
    index = pd.MultiIndex.from_arrays([_group_index(pair).repeat(2), list(DIMS) * 2], names=["group", "dimension"])
    return pd.DataFrame(table, index=index, columns=pd.RangeIndex(powers, name="power"))


def _curve_table(fits: list[dict[str, Any]], pair: tuple[Hashable, Hashable]) -> pd.DataFrame:
    grid = np.linspace(0.0, 1.0, CURVE_POINTS)
    values = np.vstack([trajectory.eval_curve(f["coeffs_x"], f["coeffs_y"], grid) for f in fits])
    index = pd.MultiIndex.from_arrays([_group_index(pair).repeat(CURVE_POINTS), np.tile(grid, len(pair))],
                                      names=["group", "t"])
    return pd.DataFrame(values, index=index, columns=pd.Index(DIMS, name="dimension"))


def _distances(fits: list[dict[str, Any]], lag: float) -> pd.Series:
    a = (fits[0]["coeffs_x"], fits[0]["coeffs_y"])
    b = (fits[1]["coeffs_x"], fits[1]["coeffs_y"])
    values = {"integrated": trajectory.integrated_distance(*a, *b, 0.0, 1.0), "lag": lag,
              "lagged": _lagged_distance(a, b, lag), "lagged_reverse": _lagged_distance(b, a, lag)}
    return pd.Series(values, name="distance").rename_axis("measure")


def _lagged_distance(follower: tuple[np.ndarray, np.ndarray], leader: tuple[np.ndarray, np.ndarray],
                     lag: float) -> float:
    if lag < 0.999:
        return trajectory.lagged_distance(*follower, *leader, lag)
    # Two times, a lag of the whole span: the mean over [lag, 1] tends to the distance at t = 1.
    ends = [trajectory.eval_curve(*curve, np.array([s])) for curve, s in ((follower, 1.0), (leader, 0.0))]
    return float(np.linalg.norm(ends[0] - ends[1]))


def _lag_table(tracks: list[pd.DataFrame], scale: pd.DataFrame, max_lag: int, min_overlap: int) -> pd.DataFrame:
    """The mean distance of each lag from the core's sweep, with what it was matched on."""
    a, b = tracks
    position_a, position_b = (scale.loc[track.index, "position"].to_numpy(dtype=np.float64) for track in tracks)
    sweep = trajectory.sweep_signed_turn_lags(np.ascontiguousarray(a.to_numpy()), np.ascontiguousarray(b.to_numpy()),
                                              position_a, position_b, max_lag=max_lag)
    lags = sweep["lags"].astype(np.int64)
    valid = sweep["valid_counts"].astype(np.int64)
    # The last point of b at a position at or before each target: the match the sweep makes.
    matches = [np.searchsorted(position_b, position_a - lag, side="right") - 1 for lag in lags]
    overlap = np.array([len(np.unique(m[m >= 0])) for m in matches], dtype=np.int64)
    return pd.DataFrame({"mean_distance": np.where(valid > 0, sweep["mean_distances"], np.nan),
                         "valid_count": valid, "overlap": overlap, "eligible": overlap >= min_overlap},
                        index=pd.Index(lags, name="lag"))


def _best_lag(lags: pd.DataFrame, pair: tuple[Hashable, Hashable], max_lag: int, min_overlap: int) -> int:
    eligible = lags[lags["eligible"]]
    if eligible.empty:
        a, b = (_checks.describe_key(g) for g in pair)
        raise ValueError(f"no lag from {-max_lag} to {max_lag} compares the points of {a} with {min_overlap} "
                         f"distinct points of {b} (min_overlap): widen max_lag or lower min_overlap")
    # argmin keeps the first of equal distances: the most negative lag, as the core's sweep does.
    return int(eligible.index.to_numpy()[np.argmin(eligible["mean_distance"].to_numpy())])


def _at_edge(lags: pd.DataFrame, best: int) -> bool:
    eligible = lags.index[lags["eligible"].to_numpy()]
    beyond_above = bool((eligible > best).any())
    beyond_below = bool((eligible < best).any())
    return (best >= 0 and not beyond_above) or (best <= 0 and not beyond_below)


def _shape_correlation(tracks: list[pd.DataFrame]) -> float:
    a, b = tracks
    common = a.index.intersection(b.index, sort=False)
    if len(common) < 3:
        return float("nan")
    x, y = (np.ascontiguousarray(track.loc[common].to_numpy()) for track in tracks)
    if min(_centred_square_sum(x), _centred_square_sum(y)) <= SHAPE_CUTOFF:
        return float("nan")
    return trajectory.dist_dist_correlation(x, y)


def _centred_square_sum(points: np.ndarray) -> float:
    upper = np.triu_indices(len(points), k=1)
    distances = np.linalg.norm(points[:, None, :] - points[None, :, :], axis=2)[upper]
    return float(((distances - distances.mean()) ** 2).sum())
