"""The benchmark's cases: one row of CASES per timed call, with the inputs it is timed on as named records.

A case has a name (the function it times, optionally followed by ": variant"), what its size counts, a
base size, a setup that builds the inputs for a size, how _lumo is called on them, its competitors (one
NumPy/SciPy call, or a dict of named ones; bench/competitors.py) and a check that compares results
(bench/checks.py). Cases marked `grows` cost more than linearly in their size; bulk row kernels have a
`floor`, a copy of their input."""

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
from checks import (
    check_derivatives,
    check_fit_poly,
    check_group_stats,
    check_nesting,
    check_sweep,
    check_turn_lag,
    cumsum_window_error,
    equal,
    within,
)
from competitors import (
    NESTING_COMPETITORS,
    correlation_by_centred_dots,
    curve_by_horner,
    derivatives_by_horner,
    derivatives_by_polyval,
    derivatives_by_vandermonde,
    fit_poly_batched,
    integrated_by_polyval,
    integrated_by_vandermonde,
    lagged_by_polyval,
    lagged_by_vandermonde,
    normal_equations,
    normalized_by,
    pair_order_by_runs,
    ref_ema,
    ref_fold,
    ref_folds,
    ref_group_stats,
    ref_lookback,
    ref_mean_ci,
    ref_outlier_ci,
    ref_sweep,
    ref_turn_lags,
    row_norms_einsum,
    row_norms_linalg,
    scaled_by,
    thin_qr,
)
from numpy.polynomial import polynomial as P
from scipy.spatial.distance import pdist

import _lumo

from bounds import (
    EPS,
    correlation_error,
    distance_integrand,
    mean_ci_error,
    means_error,
    norm_rtol,
    polynomial_error,
    quadrature_error,
    quartile_spread_error,
)


def lookup(qualname):
    """The _lumo function "submodule.name", or None while this build does not have it."""
    submodule, name = qualname.split(".")
    return getattr(getattr(_lumo, submodule), name, None)


@dataclass(frozen=True)
class Case:
    name: str                       # submodule.function, optionally followed by ": variant"
    unit: str                       # what the size counts, shown after the size
    size: int                       # the base size
    setup: Callable[[np.random.Generator, int], Any]
    call: Callable[[Callable, Any], Any]  # (the _lumo function, inputs) -> its result
    reference: Any                  # a competitor, or a dict of named competitors
    check: Callable[[Any, Any, Any], None]  # (inputs, _lumo result, competitor's result)
    grows: bool = False             # costs more than linearly in size: time at 2x and 4x too
    floor: Callable[[Any], Any] | None = None  # the memory floor of a bulk kernel: a copy of its input

    @property
    def function(self):
        return self.name.split(":")[0]

    @property
    def built(self):
        return lookup(self.function) is not None

    def lumo(self, inputs):
        """_lumo's result for the inputs. The function is looked up at each call, as the table is made before
        it may be built; a case that calls it once per item holds it for the whole timed call, as a user's
        loop would."""
        return self.call(lookup(self.function), inputs)

    @property
    def competitors(self):
        return self.reference if isinstance(self.reference, dict) else {"NumPy/SciPy": self.reference}


def direct(function, inputs):
    """The function called on the inputs as they are."""
    return function(inputs)


def each(function, items):
    """The function called once per item (line, unit, ...), the results stacked."""
    return np.array([function(item) for item in items])


# ---------------------------------------------------------------------------------------------------
# The inputs


class Pairs(NamedTuple):
    """Values of n codes (one vector, or a stack of lines or units) with the pairs of the codes in the
    column-wise upper-triangle order: the k-th pair is (rows[k], cols[k]), by column, then row. `lower` marks
    the same pairs in the lower triangle of an n x n matrix read row by row, where row c, column r holds the
    pair (r, c)."""
    values: np.ndarray
    rows: np.ndarray
    cols: np.ndarray
    lower: np.ndarray


class Segmented(NamedTuple):
    """A block of rows in segments: the segment id of each row (a list or an array) and the segment bounds
    (the start of each segment, then the number of rows)."""
    block: np.ndarray
    ids: Any
    bounds: np.ndarray


class Curve(NamedTuple):
    coeffs: np.ndarray  # (2, coefficients): x, then y, in ascending powers
    t: np.ndarray       # the parameter values


class CurvePairs(NamedTuple):
    """Pairs of curves, stacked as (pairs, 2, coefficients) arrays for the batched ways, and for _lumo as the
    separate coefficient arrays that fit_poly hands out, (ax, ay, bx, by) per pair."""
    a: np.ndarray
    b: np.ndarray
    separate: list


class Turns(NamedTuple):
    """Two point trajectories and their turn times."""
    points_a: np.ndarray
    points_b: np.ndarray
    times_a: np.ndarray
    times_b: np.ndarray


class Configurations(NamedTuple):
    """The same objects placed in many dimensions and in few."""
    high: np.ndarray
    low: np.ndarray


class Groups(NamedTuple):
    first: np.ndarray
    second: np.ndarray


def pair_order(n, diagonal=False):
    """Rows r and columns c of the pairs in the column-wise upper-triangle order (by c, then r)."""
    c, r = np.tril_indices(n, 0 if diagonal else -1)
    return r, c


def lower_triangle(n, diagonal=False):
    """The pairs (r, c) by c, then r, are the lower triangle of an n x n matrix read row by row, where
    row c, column r holds the pair: a boolean mask of it."""
    return np.tril(np.ones((n, n), dtype=bool), 0 if diagonal else -1)


def with_pairs(values, n):
    return Pairs(values, *pair_order(n), lower_triangle(n))


def coded_lines(rng, lines, codes):
    """0/1 codes with a rate of its own per code, and a few counts."""
    rates = rng.uniform(0.05, 0.35, codes)
    x = (rng.random((lines, codes)) < rates).astype(float)
    x[rng.random((lines, codes)) < 0.02] *= 2.0
    return x


def segments(rng, rows, mean_length):
    """Segment ids in contiguous runs, and the run boundaries (start of each run, then rows)."""
    starts = np.sort(rng.choice(np.arange(1, rows), rows // mean_length - 1, replace=False))
    bounds = np.concatenate([[0], starts, [rows]])
    ids = np.repeat(np.arange(len(bounds) - 1), np.diff(bounds))
    return ids.tolist(), bounds


def counts_block(rng, rows, connections):
    return rng.poisson(0.4, (rows, connections)).astype(float)


def fractions_block(rng, rows, connections):
    return rng.random((rows, connections)) * 2.0


def counts_in_segments(rng, rows):
    """Counts of 200 connections in segments of about 500 rows, the ids as a list."""
    return Segmented(counts_block(rng, rows, 200), *segments(rng, rows, 500))


def segmented_block(values):
    """A block of 200 connections from values(rng, rows, 200) in segments of 1,000 rows, the segment ids as
    a NumPy array."""
    def setup(rng, rows):
        ids = np.arange(rows) // 1000
        return Segmented(values(rng, rows, 200), ids, np.r_[np.arange(0, rows, 1000), rows])
    return setup


def curves(rng, count, degree=3):
    """Coefficient vectors (ascending powers) for `count` 2-D curves."""
    return rng.normal(size=(count, 2, degree + 1)) / np.arange(1, degree + 2)


def curve_at(rng, n):
    """One cubic curve and n parameter values, a few of them outside [0, 1]."""
    return Curve(curves(rng, 1)[0], rng.uniform(-0.2, 1.2, n))


def noisy_trajectories(rng, count, points):
    """Points along random cubic curves on t in [0, 1], with noise: shape (count, points, 2)."""
    t = np.linspace(0.0, 1.0, points)
    exact = np.stack([P.polyval(t, c.T).T for c in curves(rng, count)])
    return exact + rng.normal(0.0, 0.05, exact.shape)


def curve_pairs(rng, count):
    a, b = curves(rng, count), curves(rng, count)
    return CurvePairs(a, b, [tuple(v.copy() for v in (*pa, *pb)) for pa, pb in zip(a, b)])


def turns(rng, n):
    """Two point trajectories with increasing turn times that have gaps, B about 3 turns ahead of A."""
    times_a = np.sort(rng.choice(3 * n, n, replace=False)).astype(float)
    times_b = np.sort(rng.choice(3 * n, n, replace=False)).astype(float)
    walk = np.cumsum(rng.normal(size=(3 * n + 10, 2)), axis=0)
    pts_b = walk[times_b.astype(int) + 3] + rng.normal(0, 0.1, (n, 2))
    pts_a = walk[times_a.astype(int)] + rng.normal(0, 0.1, (n, 2))
    return Turns(pts_a, pts_b, times_a, times_b)


def configurations(rng, n):
    """The same n objects placed in 20 dimensions and, noisily, in 2."""
    x = rng.normal(size=(n, 20))
    return Configurations(x, x[:, :2] @ rng.normal(size=(2, 2)) + rng.normal(0, 0.5, (n, 2)))


def nested_codes(rng, lines, codes, density=None):
    """Coded lines in which some codes are only ever coded together with another one, and one code is
    a duplicate of another. Each code is present on its own share of the lines: between 5 % and 35 %, or
    spread around `density`."""
    if density is None:
        x = coded_lines(rng, lines, codes)
    else:
        x = (rng.random((lines, codes)) < rng.uniform(0.5, 1.5, codes) * density).astype(float)
        x[rng.random((lines, codes)) < 0.02] *= 2.0
    for sub in range(0, codes - 1, 5):
        x[:, sub + 1] *= x[:, sub] > 0
    x[:, -1] = x[:, -2]
    return x


# ---------------------------------------------------------------------------------------------------
# The cases


# Window lengths of the lookback cases; the last reaches back to the start of every segment.
LOOKBACK_WINDOWS = [5, 20, 200, 1000, 2**31 - 1]


def window_name(length):
    return "whole segments" if length == 2**31 - 1 else f"{length} rows"


def lookback_window_case(kind, values, check, length):
    """lookback_block on one kind of values in segments of 1,000 rows, with a window of `length` rows."""
    return Case(f"door.lookback_block: {kind}, window of {window_name(length)}",
                "lines of 200, segments of 1,000", 20_000, segmented_block(values),
                lambda lookback_block, inp: lookback_block(inp.block, length, segment_ids=inp.ids),
                {"cumsum per segment": lambda inp: ref_lookback(inp.block, length, inp.bounds)},
                check, floor=lambda inp: np.copy(inp.block))


def nesting_case(variant, unit, lines, codes, density):
    return Case(f"nesting.nesting_candidates: {variant}", unit, lines,
                lambda rng, n: nested_codes(rng, n, codes, density=density),
                direct, NESTING_COMPETITORS, check_nesting)


CASES = [
    # adjacency
    Case("adjacency.choose_two", "calls", 20_000,
         lambda rng, n: rng.integers(0, 46_000, n).tolist(),
         lambda choose_two, ns: [choose_two(n) for n in ns],
         lambda ns: [n * (n - 1) // 2 for n in ns],
         equal),
    Case("adjacency.n_connections", "calls", 20_000,
         lambda rng, n: rng.integers(0, 46_000, n).tolist(),
         lambda n_connections, ns: [n_connections(n, diagonal=True) for n in ns],
         lambda ns: [n * (n + 1) // 2 for n in ns],
         equal),
    # Results of 3,000 codes and more are beyond the caches, and their memory is fresh: from there on, the
    # time grows with the number of pairs alone.
    Case("adjacency.connection_indices", "codes", 3_000,
         lambda rng, n: n,
         direct,
         {"tril_indices": lambda n: np.vstack(pair_order(n)), "repeat/arange": pair_order_by_runs},
         equal, grows=True),
    Case("adjacency.code_connections: one vector per line", "lines of 40 codes", 20_000,
         lambda rng, n: with_pairs(coded_lines(rng, n, 40), 40),
         lambda code_connections, inp: each(code_connections, inp.values),
         {"fancy indexing": lambda inp: inp.values[:, inp.rows] * inp.values[:, inp.cols],
          "take": lambda inp: np.take(inp.values, inp.rows, axis=1) * np.take(inp.values, inp.cols, axis=1),
          "outer, masked": lambda inp: (inp.values[:, :, None] * inp.values[:, None, :])[:, inp.lower]},
         equal),
    Case("adjacency.code_connections: one long vector", "codes", 3_000,
         lambda rng, n: with_pairs(rng.random(n), n),
         lambda code_connections, inp: code_connections(inp.values),
         {"fancy indexing": lambda inp: inp.values[inp.rows] * inp.values[inp.cols],
          "outer, masked": lambda inp: np.multiply.outer(inp.values, inp.values)[inp.lower]},
         equal, grows=True),
    # v[c*n + r] is M(r, c): the flat vector reshaped row-major holds M transposed
    Case("adjacency.fold_directed_network", "codes", 500,
         lambda rng, n: with_pairs(rng.poisson(1.0, n * n).astype(float), n),
         lambda fold_directed_network, inp: fold_directed_network(inp.values),
         {"M + M.T, masked": lambda inp: ref_fold(inp.values, inp.lower),
          "fancy indexing": lambda inp: (lambda m: m[inp.cols, inp.rows] + m[inp.rows, inp.cols])(
              inp.values.reshape(len(inp.lower), -1))},
         equal),
    Case("adjacency.fold_directed_network: one call per unit", "units of 40 codes", 500,
         lambda rng, n: with_pairs(rng.poisson(1.0, (n, 40 * 40)).astype(float), 40),
         lambda fold_directed_network, inp: each(fold_directed_network, inp.values),
         {"fancy indexing": lambda inp: (lambda m: m[:, inp.cols, inp.rows] + m[:, inp.rows, inp.cols])(
              inp.values.reshape(-1, 40, 40)),
          "M + M.T, masked": lambda inp: ref_folds(inp.values, inp.lower)},
         equal),
    Case("adjacency.network_to_vector: upper triangle", "codes", 500,
         lambda rng, n: with_pairs(rng.poisson(1.0, (n, n)).astype(float), n),
         lambda network_to_vector, inp: network_to_vector(inp.values, full=False),
         {"X.T[mask]": lambda inp: inp.values.T[inp.lower],
          "fancy indexing": lambda inp: inp.values[inp.rows, inp.cols]},
         equal, floor=lambda inp: np.copy(inp.values)),
    Case("adjacency.network_to_vector: full", "codes", 500,
         lambda rng, n: rng.poisson(1.0, (n, n)).astype(float),
         direct,
         {"ravel(order='F')": lambda x: x.ravel(order="F"), "X.T.copy()": lambda x: x.T.copy().ravel()},
         equal, floor=np.copy),
    Case("adjacency.network_to_vector: full, beyond the caches", "codes", 3_000,
         lambda rng, n: rng.poisson(1.0, (n, n)).astype(float),
         direct,
         {"ravel(order='F')": lambda x: x.ravel(order="F"), "X.T.copy()": lambda x: x.T.copy().ravel()},
         equal, floor=np.copy),
    Case("adjacency.network_to_vector: upper triangle, one call per unit", "units of 40 codes", 500,
         lambda rng, n: with_pairs(rng.poisson(1.0, (n, 40, 40)).astype(float), 40),
         lambda network_to_vector, inp: np.array([network_to_vector(x, full=False) for x in inp.values]),
         {"fancy indexing": lambda inp: inp.values[:, inp.rows, inp.cols],
          "X.T[mask]": lambda inp: inp.values.transpose(0, 2, 1)[:, inp.lower]},
         equal),
    Case("adjacency.network_to_vector: full, one call per unit", "units of 40 codes", 500,
         lambda rng, n: rng.poisson(1.0, (n, 40, 40)).astype(float),
         each,
         {"batched transpose": lambda xs: xs.transpose(0, 2, 1).reshape(len(xs), -1)},
         equal),
    Case("adjacency.connection_names", "codes", 300,
         lambda rng, n: [f"Code.{i:04d}" for i in range(n)],
         direct,
         {"f-string, indexed": lambda names: [f"{names[r]} & {names[c]}" for c in range(len(names))
                                              for r in range(c)],
          "f-string": lambda names: [f"{a} & {b}" for c, b in enumerate(names) for a in names[:c]],
          "concatenation": lambda names: [a + " & " + b for c, b in enumerate(names) for a in names[:c]]},
         equal, grows=True),
    # normalization
    Case("normalization.normalize_networks", "units of 300 connections", 100_000,
         lambda rng, n: counts_block(rng, n, 300),
         direct,
         {"einsum row norms": normalized_by(row_norms_einsum), "linalg.norm rows": normalized_by(row_norms_linalg)},
         within(lambda m, ref: norm_rtol(m.shape[1]) * np.abs(ref)), floor=np.copy),
    Case("normalization.scale_networks", "units of 300 connections", 100_000,
         lambda rng, n: counts_block(rng, n, 300),
         direct,
         {"einsum row norms": scaled_by(row_norms_einsum), "linalg.norm rows": scaled_by(row_norms_linalg)},
         within(lambda m, ref: norm_rtol(m.shape[1]) * np.abs(ref)), floor=np.copy),
    # modeling
    Case("modeling.center_points", "units of 300 dimensions", 20_000,
         lambda rng, n: rng.normal(size=(n, 300)),
         direct, lambda x: x - x.mean(axis=0),
         within(lambda x, ref: means_error(x, axis=0) + EPS * np.abs(ref)), floor=np.copy),
    Case("modeling.mean_ci", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         direct, ref_mean_ci, within(lambda x, ref: mean_ci_error(x, 0.95, ref))),
    Case("modeling.outlier_ci", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         direct, ref_outlier_ci,
         within(lambda x, ref: quartile_spread_error(x, 1.5)[:, None])),
    Case("modeling.group_stats", "units per group, 50 dimensions", 400,
         lambda rng, n: Groups(rng.normal(size=(n, 50)), rng.normal(0.1, 1.2, size=(n + n // 3, 50))),
         lambda group_stats, g: group_stats(g.first, g.second),
         lambda g: ref_group_stats(g.first, g.second),
         check_group_stats, grows=True),
    # door
    # Counts are whole numbers: every window sum is exact in any order, so the results are equal.
    Case("door.lookback_block", "lines of 200 connections", 20_000,
         counts_in_segments,
         lambda lookback_block, inp: lookback_block(inp.block, 20, segment_ids=inp.ids),
         {"cumsum windows": lambda inp: ref_lookback(inp.block, 20, inp.bounds)},
         equal),
    # Windows of every length, up to whole segments: running sums where the cells are whole numbers, windows
    # summed one by one where they are fractions; segment ids as a NumPy array.
    *[lookback_window_case(kind, values, check, length)
      for kind, values, check in (("counts", counts_block, equal),
                                  ("fractions", fractions_block, within(cumsum_window_error)))
      for length in LOOKBACK_WINDOWS],
    Case("door.ema_block", "lines of 200 connections", 20_000,
         counts_in_segments,
         lambda ema_block, inp: ema_block(inp.block, 0.1, segment_ids=inp.ids),
         {"lfilter per segment": lambda inp: ref_ema(inp.block, 0.1, inp.bounds)},
         # Both recursions round each step by a few u of the largest value and shrink earlier errors by
         # 1 - alpha: at most 4 u max|x| / alpha each (the rounding of 1 - alpha included).
         within(lambda inp, ref: 4 * EPS * np.max(np.abs(inp.block), axis=0) / 0.1)),
    # trajectory
    Case("trajectory.fit_poly", "trajectories of 200 points, one call each", 1_000,
         lambda rng, n: noisy_trajectories(rng, n, 200),
         lambda fit_poly, trajectories: [fit_poly(points) for points in trajectories],
         {"batched normal equations": fit_poly_batched(normal_equations),
          "batched thin QR": fit_poly_batched(thin_qr)},
         check_fit_poly),
    Case("trajectory.eval_curve", "parameter values, cubic", 100_000,
         curve_at,
         lambda eval_curve, inp: eval_curve(inp.coeffs[0], inp.coeffs[1], inp.t),
         {"polyval per coordinate": lambda inp: np.column_stack([P.polyval(inp.t, c) for c in inp.coeffs]),
          "polyval of both at once": lambda inp: P.polyval(inp.t, inp.coeffs.T).T,
          "Horner in place": lambda inp: curve_by_horner(inp.coeffs, inp.t),
          "Vandermonde product": lambda inp: np.vander(inp.t, inp.coeffs.shape[1], increasing=True) @ inp.coeffs.T},
         within(lambda inp, ref: 2 * np.column_stack([polynomial_error(c, inp.t) for c in inp.coeffs]))),
    Case("trajectory.eval_derivatives", "parameter values, cubic", 100_000,
         curve_at,
         lambda eval_derivatives, inp: eval_derivatives(inp.coeffs[0], inp.coeffs[1], inp.t),
         {"polyder + polyval": lambda inp: derivatives_by_polyval(inp.coeffs, inp.t),
          "Horner in place": lambda inp: derivatives_by_horner(inp.coeffs, inp.t),
          "Vandermonde product": lambda inp: derivatives_by_vandermonde(inp.coeffs, inp.t)},
         check_derivatives),
    Case("trajectory.integrated_distance", "curve pairs, one call each", 10_000,
         curve_pairs,
         lambda integrated_distance, inp: [integrated_distance(ax, ay, bx, by, 0.0, 1.0)
                                           for ax, ay, bx, by in inp.separate],
         {"batched leggauss + polyval": lambda inp: integrated_by_polyval(inp.a, inp.b),
          "batched leggauss + Vandermonde": lambda inp: integrated_by_vandermonde(inp.a, inp.b)},
         within(lambda inp, ref: [quadrature_error(0.0, 1.0, *distance_integrand(a, b))
                                  for a, b in zip(inp.a, inp.b)])),
    Case("trajectory.lagged_distance", "curve pairs, one call each", 10_000,
         curve_pairs,
         lambda lagged_distance, inp: [lagged_distance(fx, fy, lx, ly, 0.2) for fx, fy, lx, ly in inp.separate],
         {"batched leggauss + polyval": lambda inp: lagged_by_polyval(inp.a, inp.b, 0.2),
          "batched leggauss + Vandermonde": lambda inp: lagged_by_vandermonde(inp.a, inp.b, 0.2)},
         within(lambda inp, ref: [quadrature_error(0.2, 1.0, *distance_integrand(f, lagged, 0.2)) / 0.8
                                  for f, lagged in zip(inp.a, inp.b)] + 2 * EPS * ref)),
    Case("trajectory.signed_turn_lag", "points per trajectory", 2_000,
         turns,
         lambda signed_turn_lag, inp: signed_turn_lag(*inp, 3),
         lambda inp: (lambda m, c: {"mean_distance": float(m[0]), "valid_count": int(c[0])})(
             *ref_turn_lags(*inp, [3])),
         check_turn_lag, grows=True),
    Case("trajectory.sweep_signed_turn_lags", "points per trajectory, 31 lags", 1_000,
         turns,
         lambda sweep_signed_turn_lags, inp: sweep_signed_turn_lags(*inp, 15),
         lambda inp: ref_sweep(*inp, 15),
         check_sweep, grows=True),
    Case("trajectory.dist_dist_correlation", "units in 20 and 2 dimensions", 2_000,
         configurations,
         lambda dist_dist_correlation, inp: dist_dist_correlation(inp.high, inp.low),
         {"pdist + corrcoef": lambda inp: np.corrcoef(pdist(inp.high), pdist(inp.low))[0, 1],
          "pdist + centred dot products": lambda inp: correlation_by_centred_dots(inp.high, inp.low)},
         within(lambda inp, ref: correlation_error(inp.high, inp.low)), grows=True),
    # nesting
    nesting_case("sparse", "lines of 60 codes, 5 % present", 100_000, 60, 0.05),
    nesting_case("dense", "lines of 60 codes, 30 % present", 100_000, 60, 0.3),
    nesting_case("many codes", "lines of 500 codes, 1 % present", 20_000, 500, 0.01),
]
