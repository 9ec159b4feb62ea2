"""Times every public function of _lumo against the ways a competent NumPy/SciPy user would compute the
same thing, on inputs of realistic size, after checking that they all give the same answer.

    .venv/bin/python bench/bench.py               # every case, then how the above-linear ones scale
    .venv/bin/python bench/bench.py -k door       # only cases whose name contains "door"
    .venv/bin/python bench/bench.py --quick       # fewer repeats, no scaling section
    .venv/bin/python bench/bench.py --json out.json   # also write every figure as JSON

Each case is one row of CASES: a name (the function it times), what the size parameter counts, a base
size, a setup that builds the inputs for a size, the _lumo call, its competitors (one NumPy/SciPy call,
or a dict of named ones: the batched forms included), and a check that compares results: exactly where both are exact, else within the rounding bounds that
the tests use (tests/bounds.py), computed from the inputs. _lumo and every
competitor are timed alternately, several calls per sample; the table shows the median time per call of
_lumo and of the fastest competitor, and the speed-up (competitor time divided by _lumo time; above 1
means _lumo is faster). _lumo runs on the caller's thread, so the competitors run with one BLAS thread
(threadpoolctl) for the speed-up; the fastest competitor's time with the BLAS's default thread count is
shown beside it. Bulk row kernels also show their time over a plain numpy.copy of their input, the floor
that memory traffic sets. Cases marked `grows` cost more than linearly in their size and are timed again
at twice and four times their size. A case whose _lumo function is not built yet is listed as skipped.
Benchmarks report; they never fail on speed. The exit status is 1 only when a check found different
answers.
"""

import argparse
import gc
import json
import math
import os
import platform
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np
from numpy.polynomial import legendre
from numpy.polynomial import polynomial as P
from scipy import signal, sparse, stats
from scipy.spatial.distance import pdist
from threadpoolctl import threadpool_info, threadpool_limits

import _lumo
from _lumo import adjacency

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from bounds import (EPS, assert_close, basis_error, correlation_error, derivative_errors,  # noqa: E402
                    designs, distance_integrand, lstsq_error, mean_ci_error, means_error, median_error,
                    norm_rtol, polynomial_error, quadrature_error, quartile_spread_error, rank_sum_p_error,
                    sd_rtol, welch_errors)


@dataclass
class Case:
    name: str                       # submodule.function, optionally followed by ": variant"
    unit: str                       # what the size counts, shown after the size
    size: int                       # the base size
    setup: Callable[[np.random.Generator, int], Any]
    lumo: Callable[[Any], Any]
    reference: Any                  # a competitor, or a dict of named competitors
    check: Callable[[Any, Any, Any], None]  # (inputs, _lumo result, competitor's result)
    grows: bool = False             # costs more than linearly in size: time at 2x and 4x too
    floor: Callable[[Any], Any] | None = None  # the memory floor of a bulk kernel: a copy of its input

    @property
    def function(self):
        return self.name.split(":")[0]

    @property
    def competitors(self):
        return self.reference if isinstance(self.reference, dict) else {"NumPy/SciPy": self.reference}


def built(qualname):
    submodule, name = qualname.split(".")
    return hasattr(getattr(_lumo, submodule), name)


def lumo(qualname):
    """The function, looked up at call time, so that the table can be built before it exists."""
    submodule, name = qualname.split(".")
    return lambda *args, **kwargs: getattr(getattr(_lumo, submodule), name)(*args, **kwargs)


def within(bound):
    """A check that the results agree element by element within bound(inputs, reference result)."""
    def check(arg, a, b):
        assert_close(a, b, bound(arg, np.asarray(b, dtype=float)))
    return check


def equal(arg, a, b):
    assert a == b if not isinstance(a, np.ndarray) else np.array_equal(a, b), "results differ"


# ---------------------------------------------------------------------------------------------------
# Shared inputs


def pair_order(n, diagonal=False):
    """Rows r and columns c of the pairs in the column-wise upper-triangle order (by c, then r)."""
    c, r = np.tril_indices(n, 0 if diagonal else -1)
    return r, c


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


def curves(rng, count, degree=3):
    """Coefficient vectors (ascending powers) for `count` 2-D curves."""
    return rng.normal(size=(count, 2, degree + 1)) / np.arange(1, degree + 2)


def noisy_trajectories(rng, count, points):
    """Points along random cubic curves on t in [0, 1], with noise: shape (count, points, 2)."""
    t = np.linspace(0.0, 1.0, points)
    exact = np.stack([P.polyval(t, c.T).T for c in curves(rng, count)])
    return exact + rng.normal(0.0, 0.05, exact.shape)


def turns(rng, n):
    """Two point trajectories with increasing turn times that have gaps, B about 3 turns ahead of A."""
    times_a = np.sort(rng.choice(3 * n, n, replace=False)).astype(float)
    times_b = np.sort(rng.choice(3 * n, n, replace=False)).astype(float)
    walk = np.cumsum(rng.normal(size=(3 * n + 10, 2)), axis=0)
    pts_b = walk[times_b.astype(int) + 3] + rng.normal(0, 0.1, (n, 2))
    pts_a = walk[times_a.astype(int)] + rng.normal(0, 0.1, (n, 2))
    return pts_a, pts_b, times_a, times_b


# ---------------------------------------------------------------------------------------------------
# References: the NumPy/SciPy way to the same result


def row_norms_einsum(m):
    return np.sqrt(np.einsum("ij,ij->i", m, m))


def normalized_by(norms):
    def normalize(m):
        n = norms(m)
        ok = (n > 0) & np.isfinite(n)
        return np.where(ok[:, None], m / np.where(ok, n, 1.0)[:, None], 0.0)
    return normalize


def scaled_by(norms):
    def scale(m):
        n = norms(m)
        largest = n[np.isfinite(n)].max(initial=0.0)
        return m / largest if largest > 0 else m.copy()
    return scale


def row_norms_linalg(m):
    return np.linalg.norm(m, axis=1)


def ref_mean_ci(points, conf_level=0.95):
    n = len(points)
    mean = points.mean(axis=0)
    half = stats.t.ppf(0.5 + conf_level / 2, n - 1) * points.std(axis=0, ddof=1) / math.sqrt(n)
    return np.column_stack([mean, mean - half, mean + half])


def ref_outlier_ci(points, iqr_factor=1.5):
    q75, q25 = np.percentile(points, [75, 25], axis=0)
    r = iqr_factor * (q75 - q25)
    return np.column_stack([-r, r])


def ref_group_stats(g1, g2):
    n1, n2 = len(g1), len(g2)
    welch = stats.ttest_ind(g1, g2, axis=0, equal_var=False)
    ranks = stats.mannwhitneyu(g1, g2, axis=0, alternative="two-sided", method="asymptotic",
                               use_continuity=True)
    s1, s2 = g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)
    pooled = ((n1 - 1) * s1**2 + (n2 - 1) * s2**2) / (n1 + n2 - 2)
    return {
        "t": welch.statistic, "df": welch.df, "pvalue_t": welch.pvalue,
        "cohens_d": (g1.mean(axis=0) - g2.mean(axis=0)) / np.sqrt(pooled),
        "means": np.vstack([g1.mean(axis=0), g2.mean(axis=0)]), "sds": np.vstack([s1, s2]),
        "U": ranks.statistic, "pvalue_u": ranks.pvalue, "effect_r": 1 - 2 * ranks.statistic / (n1 * n2),
        "medians": np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)]),
    }


def check_group_stats(groups, result, ref):
    g1, g2 = groups
    dims = range(g1.shape[1])
    welch = [welch_errors(g1[:, i], g2[:, i]) for i in dims]
    bounds = {key: [w[key] for w in welch] for key in ("t", "df", "pvalue_t", "cohens_d")}
    bounds.update(U=0.0, effect_r=0.0,  # the same sum of ranks, then the same operations: exact
                  pvalue_u=[rank_sum_p_error(g1[:, i], g2[:, i]) for i in dims],
                  means=[means_error(g1, axis=0), means_error(g2, axis=0)],
                  sds=[sd_rtol(len(g)) * ref["sds"][row] for row, g in enumerate((g1, g2))],
                  medians=[[median_error(g[:, i]) for i in dims] for g in (g1, g2)])
    for key, want in ref.items():
        assert_close(getattr(result, key), want, bounds[key], err_msg=key)


def ref_lookback(block, lookback_size, bounds):
    """Window sums by differences of running sums within each segment."""
    out = np.empty_like(block)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        running = np.cumsum(np.vstack([np.zeros((1, block.shape[1])), block[start:stop]]), axis=0)
        ends = np.arange(1, stop - start + 1)
        out[start:stop] = running[ends] - running[np.maximum(ends - lookback_size, 0)]
    return out


def ref_ema(block, alpha, bounds):
    """y[i] = alpha x[i] + (1 - alpha) y[i-1] as a linear filter, restarted at each segment."""
    out = np.empty_like(block)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        out[start] = block[start]
        if stop - start > 1:
            zi = (1 - alpha) * block[start][None, :]
            out[start + 1:stop] = signal.lfilter([alpha], [1.0, alpha - 1.0], block[start + 1:stop], axis=0,
                                                 zi=zi)[0]
    return out


def ref_fit_poly(trajectories, max_degree=3):
    """Least squares on the shared power basis for all trajectories at once; per trajectory the degree
    with the smallest leave-one-out error sum (from the hat matrix diagonal) is kept."""
    count, n, _ = trajectories.shape
    t = np.linspace(0.0, 1.0, n)
    y = trajectories.transpose(1, 0, 2).reshape(n, 2 * count)  # columns x0, y0, x1, y1, ...
    best_cv, best = np.full(count, np.inf), [None] * count
    for d in range(1, min(max_degree, n - 2 if n >= 4 else 1) + 1):
        v = np.vander(t, d + 1, increasing=True)
        inverse = np.linalg.inv(v.T @ v)
        coeffs = inverse @ (v.T @ y)
        leverage = np.clip(np.einsum("ij,jk,ik->i", v, inverse, v), 0.0, 0.9999)
        cv = (((y - v @ coeffs) / (1.0 - leverage)[:, None]) ** 2).sum(axis=0).reshape(count, 2).sum(axis=1)
        for i in np.flatnonzero(cv < best_cv):
            best_cv[i], best[i] = cv[i], (d, coeffs[:, 2 * i], coeffs[:, 2 * i + 1])
    return best


def check_fit_poly(trajectories, results, refs):
    assert [r["degree"] for r in results] == [d for d, _, _ in refs], "chosen degrees differ"
    for points, r, (d, cx, cy) in zip(trajectories, results, refs):
        # The module fits in the orthogonal basis, the reference through the inverse of V^T V: both within
        # lstsq_error of the exact fitted values (and the basis within its own bound); V dc is the change
        # that a coefficient change dc makes, so |dc| <= that / sigma_min(V).
        t = r["t"]
        V, B = designs(t, d, "orthogonal")
        fitted = (lstsq_error(B, points) + lstsq_error(V, points)
                  + basis_error(t, d) * np.linalg.norm(points, axis=0))
        coeffs = fitted / np.linalg.svd(V, compute_uv=False)[-1]
        assert_close(r["coeffs_x"], cx, coeffs[0], err_msg="coeffs_x")
        assert_close(r["coeffs_y"], cy, coeffs[1], err_msg="coeffs_y")


def ref_eval_derivatives(cx, cy, t):
    vx, vy = P.polyval(t, P.polyder(cx)), P.polyval(t, P.polyder(cy))
    ax, ay = P.polyval(t, P.polyder(cx, 2)), P.polyval(t, P.polyder(cy, 2))
    speed = np.hypot(vx, vy)
    heading_rate = vx * ay - ax * vy
    cubed = speed**3
    curvature = np.divide(heading_rate, cubed, out=np.zeros_like(cubed), where=cubed > 1e-12)
    return {"t": t, "vx": vx, "vy": vy, "speed": speed, "ax": ax, "ay": ay, "heading_rate": heading_rate,
            "curvature": curvature}


def check_derivatives(inp, result, ref):
    assert list(result) == list(ref), f"keys {list(result)}"
    (cx, cy), t = inp
    errors = derivative_errors(cx, cy, t)
    for key in ref:
        assert_close(result[key], ref[key], errors[key], err_msg=key)


def mean_distance_error(means, counts):
    """Two means of the same count of distances: each distance from two squares, a sum and a root (or a
    hypot), within 2 u; their sum in another order within sum_error, at most count EPS times the mean."""
    return (np.asarray(counts) + 2) * EPS * np.abs(means)


def check_turn_lag(inp, result, ref):
    assert list(result) == list(ref), f"keys {list(result)}"
    assert result["valid_count"] == ref["valid_count"], "valid counts differ"
    assert_close(result["mean_distance"], ref["mean_distance"],
                 mean_distance_error(ref["mean_distance"], ref["valid_count"]), err_msg="mean_distance")


GAUSS_NODES, GAUSS_WEIGHTS = legendre.leggauss(32)


def ref_integrated_distance(a, b, t_start=0.0, t_end=1.0):
    """32-point Gauss-Legendre for all curve pairs at once; a and b hold (pairs, 2, coefficients)."""
    half = (t_end - t_start) / 2
    tau = half * GAUSS_NODES + (t_start + t_end) / 2
    gap = P.polyval(tau, (a - b).transpose(2, 0, 1))  # (pairs, 2, nodes)
    return half * (np.hypot(gap[:, 0], gap[:, 1]) @ GAUSS_WEIGHTS)


def ref_lagged_distance(follower, leader, lag):
    half = (1.0 - lag) / 2
    tau = half * GAUSS_NODES + (lag + 1.0) / 2
    gap = P.polyval(tau, follower.transpose(2, 0, 1)) - P.polyval(tau - lag, leader.transpose(2, 0, 1))
    return half * (np.hypot(gap[:, 0], gap[:, 1]) @ GAUSS_WEIGHTS) / (1.0 - lag)


def ref_turn_lags(pts_a, pts_b, times_a, times_b, lags):
    """Mean distance and match count for each lag: the match is the last B time at or before t - lag."""
    target = times_a[None, :] - np.asarray(lags, dtype=float)[:, None]
    k = np.searchsorted(times_b, target, side="right") - 1
    valid = k >= 0
    k = np.where(valid, k, 0)
    distance = np.hypot(pts_a[None, :, 0] - pts_b[k, 0], pts_a[None, :, 1] - pts_b[k, 1])
    counts = valid.sum(axis=1)
    means = np.where(counts > 0, np.where(valid, distance, 0.0).sum(axis=1) / np.maximum(counts, 1), 0.0)
    return means, counts


def ref_sweep(pts_a, pts_b, times_a, times_b, max_lag):
    lags = np.arange(-max_lag, max_lag + 1)
    means, counts = ref_turn_lags(pts_a, pts_b, times_a, times_b, lags)
    candidates = np.where(counts > 0, means, np.inf)
    best = int(np.argmin(candidates)) if np.isfinite(candidates).any() else None
    return {"best_lag": 0 if best is None else int(lags[best]),
            "min_mean_distance": 0.0 if best is None else float(means[best]),
            "lags": lags.astype(float), "mean_distances": means, "valid_counts": counts.astype(float)}


def check_sweep(inp, result, ref):
    assert list(result) == list(ref), f"keys {list(result)}"
    assert result["best_lag"] == ref["best_lag"], "best lags differ"
    for key in ("lags", "valid_counts"):
        assert np.array_equal(result[key], ref[key]), f"{key} differ"
    counts = ref["valid_counts"]
    assert_close(result["mean_distances"], ref["mean_distances"],
                 mean_distance_error(ref["mean_distances"], counts), err_msg="mean_distances")
    best = counts[list(ref["lags"]).index(ref["best_lag"])]
    assert_close(result["min_mean_distance"], ref["min_mean_distance"],
                 mean_distance_error(ref["min_mean_distance"], best), err_msg="min_mean_distance")


def lower_triangle(n, diagonal=False):
    """The pairs (r, c) by c, then r, are the lower triangle of an n x n matrix read row by row, where
    row c, column r holds the pair: a boolean mask of it."""
    return np.tril(np.ones((n, n), dtype=bool), 0 if diagonal else -1)


def pair_order_by_runs(n):
    """The index pairs without a mask: column c is repeated c times, and the rows count up within each
    column's run."""
    columns = np.arange(n)
    c = np.repeat(columns, columns)
    run_starts = np.repeat(np.cumsum(columns) - columns, columns)
    return np.vstack([np.arange(len(c)) - run_starts, c])


def ref_fold(v, lower):
    """Read row-major, the flat vector holds M transposed: the pair (r, c) is element (c, r) of the
    symmetrised matrix, and the pairs are its lower triangle read row by row."""
    m = v.reshape(len(lower), -1)
    return (m + m.T)[lower]


def ref_folds(vs, lower):
    m = vs.reshape(len(vs), len(lower), -1)
    return (m + m.transpose(0, 2, 1))[:, lower]


def present_cells(codes):
    return np.isfinite(codes) & (codes > 0)


def cooccurrence_float64(codes):
    present = present_cells(codes).astype(float)
    return (present.T @ present).astype(np.int64)  # exact: counts stay far below 2**53


def cooccurrence_float32(codes):
    present = present_cells(codes).astype(np.float32)
    return (present.T @ present).astype(np.int64)  # exact while the table has fewer than 2**24 lines


def cooccurrence_sparse(codes):
    present = sparse.csr_matrix(present_cells(codes), dtype=np.int64)
    return (present.T @ present).toarray()


def ref_nesting(codes, cooccurrence=cooccurrence_float64, threshold=0.95, min_rows=5):
    cooc = cooccurrence(codes)
    lines = np.diag(cooc)
    duplicate = (cooc == lines[:, None]) & (cooc == lines[None, :]) & (lines[:, None] > 0)
    np.fill_diagonal(duplicate, False)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = cooc / lines[:, None].astype(float)
    nested = ((lines[:, None] >= max(min_rows, 1)) & (ratio >= threshold) & (lines[None, :] > cooc)
              & ~duplicate)
    np.fill_diagonal(nested, False)
    return {"cooccurrence": cooc, "pairs": np.argwhere(nested), "containment": ratio[nested],
            "duplicates": np.argwhere(np.triu(duplicate))}


# P.T @ P on the 0/1 presence table, then the rules, with every product a user might pick: float64,
# float32 (exact for these line counts) and SciPy's sparse product.
NESTING_COMPETITORS = {
    "P.T @ P float64": lambda x: ref_nesting(x, cooccurrence_float64),
    "P.T @ P float32": lambda x: ref_nesting(x, cooccurrence_float32),
    "scipy.sparse P.T @ P": lambda x: ref_nesting(x, cooccurrence_sparse),
}


def check_nesting(codes, result, ref):
    for key, want in ref.items():
        got = getattr(result, key)
        assert got.shape == want.shape and np.array_equal(got, want), f"{key} differs"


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


def _per_line(name):
    f = lumo(name)
    return lambda rows: np.array([f(row) for row in rows])


CASES = [
    # adjacency
    Case("adjacency.choose_two", "calls", 20_000,
         lambda rng, n: rng.integers(0, 46_000, n).tolist(),
         lambda ns: [adjacency.choose_two(n) for n in ns],
         lambda ns: [n * (n - 1) // 2 for n in ns],
         equal),
    Case("adjacency.n_connections", "calls", 20_000,
         lambda rng, n: rng.integers(0, 46_000, n).tolist(),
         lambda ns: [adjacency.n_connections(n, diagonal=True) for n in ns],
         lambda ns: [n * (n + 1) // 2 for n in ns],
         equal),
    # Results of 3,000 codes and more are beyond the caches, and their memory is fresh: from there on, the
    # time grows with the number of pairs alone.
    Case("adjacency.connection_indices", "codes", 3_000,
         lambda rng, n: n,
         lambda n: adjacency.connection_indices(n),
         {"tril_indices": lambda n: np.vstack(pair_order(n)), "repeat/arange": pair_order_by_runs},
         equal, grows=True),
    Case("adjacency.code_connections: one vector per line", "lines of 40 codes", 20_000,
         lambda rng, n: (coded_lines(rng, n, 40), pair_order(40), lower_triangle(40)),
         lambda inp: _per_line("adjacency.code_connections")(inp[0]),
         {"fancy indexing": lambda inp: inp[0][:, inp[1][0]] * inp[0][:, inp[1][1]],
          "take": lambda inp: np.take(inp[0], inp[1][0], axis=1) * np.take(inp[0], inp[1][1], axis=1),
          "outer, masked": lambda inp: (inp[0][:, :, None] * inp[0][:, None, :])[:, inp[2]]},
         equal),
    Case("adjacency.code_connections: one long vector", "codes", 3_000,
         lambda rng, n: (rng.random(n), pair_order(n), lower_triangle(n)),
         lambda inp: adjacency.code_connections(inp[0]),
         {"fancy indexing": lambda inp: inp[0][inp[1][0]] * inp[0][inp[1][1]],
          "outer, masked": lambda inp: np.multiply.outer(inp[0], inp[0])[inp[2]]},
         equal, grows=True),
    Case("adjacency.fold_directed_network", "codes", 500,
         lambda rng, n: (rng.poisson(1.0, n * n).astype(float), lower_triangle(n), np.tril_indices(n, -1)),
         lambda inp: adjacency.fold_directed_network(inp[0]),
         {"M + M.T, masked": lambda inp: ref_fold(inp[0], inp[1]),
          "fancy indexing": lambda inp: (lambda m, c, r: m[c, r] + m[r, c])(inp[0].reshape(len(inp[1]), -1),
                                                                          *inp[2])},
         equal),
    Case("adjacency.fold_directed_network: one call per unit", "units of 40 codes", 500,
         lambda rng, n: (rng.poisson(1.0, (n, 40 * 40)).astype(float), pair_order(40), lower_triangle(40)),
         lambda inp: _per_line("adjacency.fold_directed_network")(inp[0]),
         # v[c*n + r] is M(r, c): the flat vector reshaped row-major holds M transposed
         {"fancy indexing": lambda inp: (lambda m, r, c: m[:, c, r] + m[:, r, c])(inp[0].reshape(-1, 40, 40),
                                                                                  *inp[1]),
          "M + M.T, masked": lambda inp: ref_folds(inp[0], inp[2])},
         equal),
    Case("adjacency.network_to_vector: upper triangle", "codes", 500,
         lambda rng, n: (rng.poisson(1.0, (n, n)).astype(float), lower_triangle(n), pair_order(n)),
         lambda inp: adjacency.network_to_vector(inp[0], full=False),
         {"X.T[mask]": lambda inp: inp[0].T[inp[1]], "fancy indexing": lambda inp: inp[0][inp[2]]},
         equal, floor=lambda inp: np.copy(inp[0])),
    Case("adjacency.network_to_vector: full", "codes", 500,
         lambda rng, n: rng.poisson(1.0, (n, n)).astype(float),
         lambda x: adjacency.network_to_vector(x),
         {"ravel(order='F')": lambda x: x.ravel(order="F"), "X.T.copy()": lambda x: x.T.copy().ravel()},
         equal, floor=np.copy),
    Case("adjacency.network_to_vector: full, beyond the caches", "codes", 3_000,
         lambda rng, n: rng.poisson(1.0, (n, n)).astype(float),
         lambda x: adjacency.network_to_vector(x),
         {"ravel(order='F')": lambda x: x.ravel(order="F"), "X.T.copy()": lambda x: x.T.copy().ravel()},
         equal, floor=np.copy),
    Case("adjacency.network_to_vector: upper triangle, one call per unit", "units of 40 codes", 500,
         lambda rng, n: (rng.poisson(1.0, (n, 40, 40)).astype(float), pair_order(40), lower_triangle(40)),
         lambda inp: np.array([adjacency.network_to_vector(x, full=False) for x in inp[0]]),
         {"fancy indexing": lambda inp: inp[0][:, inp[1][0], inp[1][1]],
          "X.T[mask]": lambda inp: inp[0].transpose(0, 2, 1)[:, inp[2]]},
         equal),
    Case("adjacency.network_to_vector: full, one call per unit", "units of 40 codes", 500,
         lambda rng, n: rng.poisson(1.0, (n, 40, 40)).astype(float),
         lambda xs: np.array([adjacency.network_to_vector(x) for x in xs]),
         {"batched transpose": lambda xs: xs.transpose(0, 2, 1).reshape(len(xs), -1)},
         equal),
    Case("adjacency.connection_names", "codes", 300,
         lambda rng, n: [f"Code.{i:04d}" for i in range(n)],
         lambda names: adjacency.connection_names(names),
         {"f-string, indexed": lambda names: [f"{names[r]} & {names[c]}" for c in range(len(names))
                                              for r in range(c)],
          "f-string": lambda names: [f"{a} & {b}" for c, b in enumerate(names) for a in names[:c]],
          "concatenation": lambda names: [a + " & " + b for c, b in enumerate(names) for a in names[:c]]},
         equal, grows=True),
    # normalization
    Case("normalization.normalize_networks", "units of 300 connections", 100_000,
         lambda rng, n: counts_block(rng, n, 300),
         lumo("normalization.normalize_networks"),
         {"einsum row norms": normalized_by(row_norms_einsum), "linalg.norm rows": normalized_by(row_norms_linalg)},
         within(lambda m, ref: norm_rtol(m.shape[1]) * np.abs(ref)), floor=np.copy),
    Case("normalization.scale_networks", "units of 300 connections", 100_000,
         lambda rng, n: counts_block(rng, n, 300),
         lumo("normalization.scale_networks"),
         {"einsum row norms": scaled_by(row_norms_einsum), "linalg.norm rows": scaled_by(row_norms_linalg)},
         within(lambda m, ref: norm_rtol(m.shape[1]) * np.abs(ref)), floor=np.copy),
    # modeling
    Case("modeling.center_points", "units of 300 dimensions", 20_000,
         lambda rng, n: rng.normal(size=(n, 300)),
         lumo("modeling.center_points"), lambda x: x - x.mean(axis=0),
         within(lambda x, ref: means_error(x, axis=0) + EPS * np.abs(ref)), floor=np.copy),
    Case("modeling.mean_ci", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         lumo("modeling.mean_ci"), ref_mean_ci, within(lambda x, ref: mean_ci_error(x, 0.95, ref))),
    Case("modeling.outlier_ci", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         lumo("modeling.outlier_ci"), ref_outlier_ci,
         within(lambda x, ref: quartile_spread_error(x, 1.5)[:, None])),
    Case("modeling.group_stats", "units per group, 50 dimensions", 400,
         lambda rng, n: (rng.normal(size=(n, 50)), rng.normal(0.1, 1.2, size=(n + n // 3, 50))),
         lambda g: lumo("modeling.group_stats")(*g),
         lambda g: ref_group_stats(*g),
         check_group_stats, grows=True),
    # door
    # Counts are whole numbers: every window sum is exact in any order, so the results are equal.
    Case("door.lookback_block", "lines of 200 connections", 20_000,
         lambda rng, n: (counts_block(rng, n, 200), *segments(rng, n, 500)),
         lambda inp: lumo("door.lookback_block")(inp[0], 20, segment_ids=inp[1]),
         {"cumsum windows": lambda inp: ref_lookback(inp[0], 20, inp[2])},
         equal),
    Case("door.lookback_block: window length", "rows per window, 20000 lines", 20,
         lambda rng, n: (counts_block(rng, 20_000, 200), n),
         lambda inp: lumo("door.lookback_block")(inp[0], inp[1]),
         {"cumsum windows": lambda inp: ref_lookback(inp[0], inp[1], np.array([0, len(inp[0])]))},
         equal, grows=True),
    Case("door.ema_block", "lines of 200 connections", 20_000,
         lambda rng, n: (counts_block(rng, n, 200), *segments(rng, n, 500)),
         lambda inp: lumo("door.ema_block")(inp[0], 0.1, segment_ids=inp[1]),
         {"lfilter per segment": lambda inp: ref_ema(inp[0], 0.1, inp[2])},
         # Both recursions round each step by a few u of the largest value and shrink earlier errors by
         # 1 - alpha: at most 4 u max|x| / alpha each (the rounding of 1 - alpha included).
         within(lambda inp, ref: 4 * EPS * np.max(np.abs(inp[0]), axis=0) / 0.1)),
    # trajectory
    Case("trajectory.fit_poly", "trajectories of 40 points", 300,
         lambda rng, n: noisy_trajectories(rng, n, 40),
         lambda ps: [lumo("trajectory.fit_poly")(p) for p in ps],
         ref_fit_poly, check_fit_poly),
    Case("trajectory.eval_curve", "parameter values", 200_000,
         lambda rng, n: (curves(rng, 1)[0], rng.uniform(-0.2, 1.2, n)),
         lambda inp: lumo("trajectory.eval_curve")(inp[0][0], inp[0][1], inp[1]),
         lambda inp: np.column_stack([P.polyval(inp[1], inp[0][0]), P.polyval(inp[1], inp[0][1])]),
         within(lambda inp, ref: 2 * np.column_stack([polynomial_error(c, inp[1]) for c in inp[0]]))),
    Case("trajectory.eval_derivatives", "parameter values", 200_000,
         lambda rng, n: (curves(rng, 1)[0], rng.uniform(-0.2, 1.2, n)),
         lambda inp: lumo("trajectory.eval_derivatives")(inp[0][0], inp[0][1], inp[1]),
         lambda inp: ref_eval_derivatives(inp[0][0], inp[0][1], inp[1]),
         check_derivatives),
    Case("trajectory.integrated_distance", "curve pairs", 2_000,
         lambda rng, n: (curves(rng, n), curves(rng, n)),
         lambda inp: [lumo("trajectory.integrated_distance")(a[0], a[1], b[0], b[1], 0.0, 1.0)
                      for a, b in zip(*inp)],
         lambda inp: ref_integrated_distance(*inp),
         within(lambda inp, ref: [quadrature_error(0.0, 1.0, *distance_integrand(a, b)) for a, b in zip(*inp)])),
    Case("trajectory.lagged_distance", "curve pairs", 2_000,
         lambda rng, n: (curves(rng, n), curves(rng, n)),
         lambda inp: [lumo("trajectory.lagged_distance")(f[0], f[1], l[0], l[1], 0.2) for f, l in zip(*inp)],
         lambda inp: ref_lagged_distance(*inp, 0.2),
         within(lambda inp, ref: [quadrature_error(0.2, 1.0, *distance_integrand(f, l, 0.2)) / 0.8
                                  for f, l in zip(*inp)] + 2 * EPS * ref)),
    Case("trajectory.signed_turn_lag", "points per trajectory", 2_000,
         lambda rng, n: turns(rng, n),
         lambda inp: lumo("trajectory.signed_turn_lag")(*inp, 3),
         lambda inp: (lambda m, c: {"mean_distance": float(m[0]), "valid_count": int(c[0])})(
             *ref_turn_lags(*inp, [3])),
         check_turn_lag, grows=True),
    Case("trajectory.sweep_signed_turn_lags", "points per trajectory", 1_000,
         lambda rng, n: turns(rng, n),
         lambda inp: lumo("trajectory.sweep_signed_turn_lags")(*inp, 15),
         lambda inp: ref_sweep(*inp, 15),
         check_sweep, grows=True),
    Case("trajectory.dist_dist_correlation", "units", 600,
         lambda rng, n: (lambda x: (x, x[:, :2] @ rng.normal(size=(2, 2)) + rng.normal(0, 0.5, (n, 2))))(
             rng.normal(size=(n, 20))),
         lambda inp: lumo("trajectory.dist_dist_correlation")(*inp),
         lambda inp: np.corrcoef(pdist(inp[0]), pdist(inp[1]))[0, 1],
         within(lambda inp, ref: correlation_error(*inp)), grows=True),
    # nesting
    Case("nesting.nesting_candidates: sparse", "lines of 60 codes, 5 % present", 100_000,
         lambda rng, n: nested_codes(rng, n, 60, density=0.05),
         lumo("nesting.nesting_candidates"), NESTING_COMPETITORS, check_nesting),
    Case("nesting.nesting_candidates: dense", "lines of 60 codes, 30 % present", 100_000,
         lambda rng, n: nested_codes(rng, n, 60, density=0.3),
         lumo("nesting.nesting_candidates"), NESTING_COMPETITORS, check_nesting),
    Case("nesting.nesting_candidates: many codes", "lines of 500 codes, 1 % present", 20_000,
         lambda rng, n: nested_codes(rng, n, 500, density=0.01),
         lumo("nesting.nesting_candidates"), NESTING_COMPETITORS, check_nesting),
]


# ---------------------------------------------------------------------------------------------------
# Timing


def per_call(fn, arg, number):
    start = time.perf_counter()
    for _ in range(number):
        fn(arg)
    return (time.perf_counter() - start) / number


def calls_per_sample(fn, arg, sample_time):
    once = per_call(fn, arg, 1)  # also the warm-up
    return max(1, min(10_000, math.ceil(sample_time / max(once, 1e-9))))


def time_alternately(functions, arg, repeats, sample_time):
    """Median seconds per call of each function, sampled in turn (the order rotates every repeat), so
    that a change in the machine's load falls on all of them alike."""
    numbers = [calls_per_sample(fn, arg, sample_time) for fn in functions]
    samples = [[] for _ in functions]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            for k in range(len(functions)):
                side = (k + r) % len(functions)
                samples[side].append(per_call(functions[side], arg, numbers[side]))
    finally:
        if gc_was_enabled:
            gc.enable()
    return [statistics.median(s) for s in samples]


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


@dataclass
class Timing:
    lumo: float
    competitors: dict            # name -> seconds per call with one BLAS thread
    best: str                    # the fastest competitor
    best_default_threads: float  # its time with the BLAS's default thread count
    floor: float | None = None   # numpy.copy of the input, for bulk kernels

    @property
    def speedup(self):
        return self.competitors[self.best] / self.lumo


def run_case(case, size, repeats, sample_time, seed=2026, default_threads=True):
    arg = case.setup(np.random.default_rng(seed), size)
    result = case.lumo(arg)
    for name, competitor in case.competitors.items():
        try:
            case.check(arg, result, competitor(arg))
        except AssertionError as error:
            raise AssertionError(f"{name}: {error}") from None
    names = list(case.competitors)
    functions = [case.lumo] + [case.competitors[n] for n in names]
    if case.floor is not None:
        functions.append(case.floor)
    with threadpool_limits(limits=1):
        times = time_alternately(functions, arg, repeats, sample_time)
    competitors = dict(zip(names, times[1:1 + len(names)]))
    best = min(competitors, key=competitors.get)
    best_default = float("nan")
    if default_threads:
        best_default = time_alternately([case.competitors[best]], arg, max(3, repeats // 2), sample_time)[0]
    return Timing(times[0], competitors, best, best_default, times[-1] if case.floor is not None else None)


def blas_threads():
    """The default thread count of the BLAS libraries loaded in this process (NumPy's and _lumo's)."""
    return {f"{i['internal_api']} ({os.path.basename(i['filepath'])})": i["num_threads"] for i in threadpool_info()}


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(), "numpy": np.__version__}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="pattern", default="", help="only cases whose name contains this text")
    parser.add_argument("--repeats", type=int, default=7, help="timed samples per side (default 7)")
    parser.add_argument("--sample-time", type=float, default=0.05,
                        help="seconds one sample should last at least (default 0.05)")
    parser.add_argument("--quick", action="store_true", help="3 repeats, short samples, no scaling section")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    args = parser.parse_args(argv)
    if args.quick:
        args.repeats, args.sample_time = 3, 0.01

    report = {"machine": machine(), "blas_default_threads": blas_threads(), "cases": []}
    print(f"{report['machine']['cpu']}, {report['machine']['cores']} cores; competitors timed with one BLAS "
          f"thread, as _lumo runs; 'default threads' is the fastest competitor with the BLAS's default "
          f"({', '.join(f'{k}: {v}' for k, v in report['blas_default_threads'].items())}).")
    cases = [c for c in CASES if args.pattern in c.name]
    mismatches, skipped, growing = [], [], []
    name_width = max(len(c.name) for c in CASES) + 2
    print(f"{'case':<{name_width}}{'size':<40}{'_lumo':>11}{'fastest competitor':>34}{'speed-up':>9}"
          f"{'default threads':>16}{'vs copy':>9}")
    for case in cases:
        if not built(case.function):
            skipped.append(case.function)
            continue
        size = f"{case.size:,} {case.unit}"
        try:
            t = run_case(case, case.size, args.repeats, args.sample_time)
        except AssertionError as error:
            mismatches.append(case.name)
            print(f"{case.name:<{name_width}}{size:<40}  MISMATCH: {str(error).strip().splitlines()[0]}")
            continue
        competitor = f"{fmt_time(t.competitors[t.best])} {t.best[:20]:<20}"
        floor = f"{t.lumo / t.floor:8.2f}x" if t.floor else ""
        print(f"{case.name:<{name_width}}{size:<40}{fmt_time(t.lumo):>11}{competitor:>34}{t.speedup:>8.2f}x"
              f"{fmt_time(t.best_default_threads):>16}{floor:>9}", flush=True)
        report["cases"].append({"case": case.name, "size": case.size, "unit": case.unit, "lumo": t.lumo,
                                "competitors": t.competitors, "best": t.best, "speedup": t.speedup,
                                "best_default_threads": t.best_default_threads, "copy": t.floor})
        if case.grows:
            growing.append(case)
    if skipped:
        print(f"\nskipped, not built yet: {', '.join(sorted(set(skipped)))}")

    if growing and not args.quick:
        print("\nHow time grows when the input doubles (time at 2x and 4x the size over the time at 1x;"
              " competitor: the fastest at 1x):")
        print(f"{'case':<{name_width}}{'size at 1x':<40}{'_lumo 2x':>10}{'4x':>7}{'ref 2x':>10}{'4x':>7}")
        entries = {entry["case"]: entry for entry in report["cases"]}
        for case in growing:
            times = [run_case(case, case.size * f, max(3, args.repeats - 2), args.sample_time,
                              default_threads=False) for f in (1, 2, 4)]
            best = times[0].best
            lumo_t, ref_t = [t.lumo for t in times], [t.competitors[best] for t in times]
            print(f"{case.name:<{name_width}}{f'{case.size:,} {case.unit}':<40}"
                  f"{lumo_t[1] / lumo_t[0]:>9.1f}x{lumo_t[2] / lumo_t[0]:>6.1f}x"
                  f"{ref_t[1] / ref_t[0]:>9.1f}x{ref_t[2] / ref_t[0]:>6.1f}x", flush=True)
            entries[case.name]["growth"] = {"lumo": [t / lumo_t[0] for t in lumo_t],
                                            best: [t / ref_t[0] for t in ref_t]}

    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    if mismatches:
        print(f"\nresults differ from the reference for: {', '.join(mismatches)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
