"""Times every public function of _lumo against the ways a competent NumPy/SciPy user would compute the
same thing, on inputs of realistic size, after checking that they all give the same answer.

    .venv/bin/python bench/bench.py               # every case, then how the above-linear ones scale
    .venv/bin/python bench/bench.py -k door       # only cases whose name contains "door"
    .venv/bin/python bench/bench.py --quick       # fewer repeats, no scaling section
    .venv/bin/python bench/bench.py --json out.json   # also write every figure as JSON
    .venv/bin/python bench/bench.py --plot out.png    # also draw them (needs matplotlib)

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
from numpy.polynomial import polynomial as P
from scipy import linalg, signal, sparse, stats
from scipy.spatial.distance import pdist
from threadpoolctl import threadpool_info, threadpool_limits

import _lumo
from _lumo import adjacency

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from bounds import (EPS, assert_close, basis_error, correlation_error, derivative_errors,  # noqa: E402
                    designs, distance_integrand, gauss_legendre_rule_error, lstsq_error, mean_ci_error,
                    means_error, median_error, norm_rtol, polynomial_error, quadrature_error,
                    quartile_spread_error, rank_sum_p_error, sd_rtol, welch_errors)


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


def function(qualname):
    """The function itself. Cases that call it many times look it up once per timed call, as a user's loop
    would hold it, and not per item."""
    submodule, name = qualname.split(".")
    return getattr(getattr(_lumo, submodule), name)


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


# Window lengths of the lookback cases; the last reaches back to the start of every segment.
LOOKBACK_WINDOWS = [5, 20, 200, 1000, 2**31 - 1]


def window_name(length):
    return "whole segments" if length == 2**31 - 1 else f"{length} rows"


def fractions_block(rng, rows, connections):
    return rng.random((rows, connections)) * 2.0


def segmented_block(values):
    """A block of 200 connections from values(rng, rows, 200) in segments of 1,000 rows: the block, the
    segment ids as a NumPy array, and the segment bounds."""
    def setup(rng, rows):
        ids = np.arange(rows) // 1000
        return values(rng, rows, 200), ids, np.r_[np.arange(0, rows, 1000), rows]
    return setup


def cumsum_window_error(inp, ref):
    """Each of the two running sums whose difference gives a window sum is within (k - 1) u of the sum of
    the |terms| of its k rows (k up to the row's place in its segment), the difference rounds once more
    and the oldest-first window sum is within (L - 1) u of its own |terms|: together within 2 k EPS times
    the sum of |x| in the segment up to the row."""
    block, _, bounds = inp
    error = np.empty_like(block)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        error[start:stop] = 2 * (stop - start) * EPS * np.cumsum(np.abs(block[start:stop]), axis=0)
    return error


def ref_weighted_mean(block, lookback_size, bounds):
    """Linearly weighted window means by differences of running sums within each segment: with rows
    numbered 1, 2, ... in the segment, the window (s, i] weighs row r by r - s, so its sum is
    (C1[i] - C1[s]) - s (C0[i] - C0[s]), C0 the running sum of x and C1 that of r x; no cell is NaN, so
    the weight total is (i - s)(i - s + 1) / 2."""
    out = np.empty_like(block)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        rows = np.arange(1, stop - start + 1, dtype=float)[:, None]
        zero = np.zeros((1, block.shape[1]))
        plain = np.cumsum(np.vstack([zero, block[start:stop]]), axis=0)
        weighted = np.cumsum(np.vstack([zero, rows * block[start:stop]]), axis=0)
        ends = np.arange(1, stop - start + 1)
        starts = np.maximum(ends - lookback_size, 0)
        sums = (weighted[ends] - weighted[starts]) - starts[:, None] * (plain[ends] - plain[starts])
        count = (ends - starts)[:, None]
        out[start:stop] = sums / (count * (count + 1) / 2)
    return out


def weighted_mean_error(lookback_size):
    """The running sums C0 and C1 of k rows (k up to the row's place in its segment) are within k u of the
    sums of their terms' magnitudes, A0 and A1 (the products r x rounding once more); the differences, the
    product by s and the quotient add a few u of the same. The weighted sum of the window is at most A1, so
    _lumo's block sums (within (l + 2) u of it over T) are covered too: together within 2 (k + 3) EPS
    (A1 + s A0) / T."""
    def error(inp, ref):
        block, _, bounds = inp
        out = np.empty_like(block)
        for start, stop in zip(bounds[:-1], bounds[1:]):
            rows = np.arange(1, stop - start + 1, dtype=float)[:, None]
            a0 = np.cumsum(np.abs(block[start:stop]), axis=0)
            a1 = np.cumsum(rows * np.abs(block[start:stop]), axis=0)
            ends = np.arange(1, stop - start + 1)
            s = np.maximum(ends - lookback_size, 0)[:, None]
            count = ends[:, None] - s
            out[start:stop] = 2 * (stop - start + 3) * EPS * (a1 + s * a0) / (count * (count + 1) / 2)
        return out
    return error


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


def fit_poly_batched(solve):
    """Degree choice by leave-one-out error for every trajectory at once: least squares in the power basis
    over the shared uniform grid, all x and y columns solved together per degree by `solve`. Gives the
    chosen degrees and the coefficients, zero above each chosen degree: (count,) and (count, 2, D + 1)."""
    def fit(trajectories, max_degree=3):
        count, n, _ = trajectories.shape
        t = np.linspace(0.0, 1.0, n)
        y = trajectories.transpose(1, 0, 2).reshape(n, 2 * count)  # columns x0, y0, x1, y1, ...
        top = min(max_degree, n - 2 if n >= 4 else 1)
        cv, coeffs = np.empty((top, count)), np.zeros((top, top + 1, 2 * count))
        for d in range(1, top + 1):
            v = np.vander(t, d + 1, increasing=True)
            c, leverage = solve(v, y)
            residual = (y - v @ c) / (1.0 - np.clip(leverage, 0.0, 0.9999))[:, None]
            cv[d - 1] = np.einsum("ij,ij->j", residual, residual).reshape(count, 2).sum(axis=1)
            coeffs[d - 1, :d + 1] = c
        best = np.argmin(cv, axis=0)  # the first of equal errors: ties keep the lower degree
        return best + 1, coeffs[np.repeat(best, 2), :, np.arange(2 * count)].reshape(count, 2, top + 1)
    return fit


def normal_equations(v, y):
    """Coefficients and leverages (the hat matrix diagonal) from the inverse of V'V."""
    inverse = np.linalg.inv(v.T @ v)
    return inverse @ (v.T @ y), np.einsum("ij,jk,ik->i", v, inverse, v)


def thin_qr(v, y):
    """Coefficients and leverages from V = QR."""
    q, r = np.linalg.qr(v)
    return linalg.solve_triangular(r, q.T @ y), np.einsum("ij,ij->i", q, q)


def horner(c, t):
    """c_0 + t (c_1 + t (c_2 + ...)) in one buffer, without temporaries."""
    acc = np.full_like(t, c[-1] if len(c) else 0.0)
    for cj in c[-2::-1]:
        acc *= t
        acc += cj
    return acc


def curve_by_horner(c, t):
    out = np.empty((len(t), 2))
    out[:, 0], out[:, 1] = horner(c[0], t), horner(c[1], t)
    return out


def kinematics(t, vx, vy, ax, ay):
    speed = np.sqrt(vx * vx + vy * vy)
    heading_rate = vx * ay - ax * vy
    cubed = speed * speed * speed
    curvature = np.divide(heading_rate, cubed, out=np.zeros_like(cubed), where=cubed > 1e-12)
    return {"t": t, "vx": vx, "vy": vy, "speed": speed, "ax": ax, "ay": ay, "heading_rate": heading_rate,
            "curvature": curvature}


def derivatives_by_polyval(c, t):
    return kinematics(t, *(P.polyval(t, P.polyder(c[k], order)) for order in (1, 2) for k in (0, 1)))


def derivatives_by_horner(c, t):
    return kinematics(t, *(horner(P.polyder(c[k], order), t) for order in (1, 2) for k in (0, 1)))


def derivatives_by_vandermonde(c, t):
    """The four derivative polynomials as columns of one coefficient matrix, evaluated by one product."""
    terms = c.shape[1] - 1
    d = np.zeros((terms, 4))
    for column, (k, order) in enumerate([(0, 1), (1, 1), (0, 2), (1, 2)]):
        derivative = P.polyder(c[k], order)
        d[:len(derivative), column] = derivative
    vx, vy, ax, ay = (np.vander(t, terms, increasing=True) @ d).T
    return kinematics(t, vx, vy, ax, ay)


def curve_pairs(rng, count):
    """Pairs of cubic curves, stacked as (count, 2, 4) arrays for the batched ways, and for _lumo as the
    separate coefficient arrays that fit_poly hands out, (ax, ay, bx, by) per pair."""
    a, b = curves(rng, count), curves(rng, count)
    return a, b, [tuple(v.copy() for v in (*pa, *pb)) for pa, pb in zip(a, b)]


# The batched ways use the 32-point rule as NumPy's leggauss gives it, but with each node and weight the
# double nearest to its exact value, as the module's are: leggauss's weights near the ends of [-1, 1] are
# a few hundred ulps off, which the checks' bound (quadrature_error, for two correctly rounded rules)
# would have to absorb. Computed on first use (with mpmath, one of the test extra's packages), so that an
# environment without it still runs the other cases.
def gauss_rule():
    return gauss_legendre_rule_error()[:2]


def gauss_points(lo, hi):
    half = (hi - lo) / 2
    return half, half * gauss_rule()[0] + (lo + hi) / 2


def distance_sum(gap):
    """The rule's weighted sum of |gap| over the nodes, for gaps of shape (pairs, 2, nodes)."""
    return np.sqrt(gap[:, 0] ** 2 + gap[:, 1] ** 2) @ gauss_rule()[1]


def integrated_by_polyval(a, b, t_start=0.0, t_end=1.0):
    """32-point Gauss-Legendre for all curve pairs at once; a and b hold (pairs, 2, coefficients)."""
    half, tau = gauss_points(t_start, t_end)
    return half * distance_sum(P.polyval(tau, (a - b).transpose(2, 0, 1)))


def at_nodes(c, tau):
    """Polynomials c of shape (pairs, 2, coefficients) at the nodes, by one matrix product."""
    pairs, _, terms = c.shape
    return (c.reshape(-1, terms) @ np.vander(tau, terms, increasing=True).T).reshape(pairs, 2, len(tau))


def integrated_by_vandermonde(a, b, t_start=0.0, t_end=1.0):
    half, tau = gauss_points(t_start, t_end)
    return half * distance_sum(at_nodes(a - b, tau))


def lagged_by_polyval(follower, leader, lag):
    half, tau = gauss_points(lag, 1.0)
    gap = P.polyval(tau, follower.transpose(2, 0, 1)) - P.polyval(tau - lag, leader.transpose(2, 0, 1))
    return half * distance_sum(gap) / (1.0 - lag)


def lagged_by_vandermonde(follower, leader, lag):
    half, tau = gauss_points(lag, 1.0)
    return half * distance_sum(at_nodes(follower, tau) - at_nodes(leader, tau - lag)) / (1.0 - lag)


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


def configurations(rng, n):
    """The same n objects placed in 20 dimensions and, noisily, in 2."""
    x = rng.normal(size=(n, 20))
    return x, x[:, :2] @ rng.normal(size=(2, 2)) + rng.normal(0, 0.5, (n, 2))


def correlation_by_centred_dots(x, y):
    dx, dy = pdist(x), pdist(y)
    dx -= dx.mean()
    dy -= dy.mean()
    return (dx @ dy) / np.sqrt((dx @ dx) * (dy @ dy))


def check_fit_poly(trajectories, results, ref):
    degrees, coeffs = ref
    assert [r["degree"] for r in results] == degrees.tolist(), "chosen degrees differ"
    for points, r, c in zip(trajectories, results, coeffs):
        # The module fits in the orthogonal basis, the competitor in the power basis: both within
        # lstsq_error of the exact fitted values (and the basis within its own bound); V dc is the change
        # that a coefficient change dc makes, so |dc| <= that / sigma_min(V).
        t, d = r["t"], r["degree"]
        V, B = designs(t, d, "orthogonal")
        fitted = (lstsq_error(B, points) + lstsq_error(V, points)
                  + basis_error(t, d) * np.linalg.norm(points, axis=0))
        bound = fitted / np.linalg.svd(V, compute_uv=False)[-1]
        assert_close(r["coeffs_x"], c[0, :d + 1], bound[0], err_msg="coeffs_x")
        assert_close(r["coeffs_y"], c[1, :d + 1], bound[1], err_msg="coeffs_y")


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
    # Windows of every length, up to whole segments: running sums where the cells are whole numbers, block
    # sums where they are fractions; segment ids as a NumPy array.
    *[Case(f"door.lookback_block: {kind}, window of {window_name(length)}",
           "lines of 200, segments of 1,000", 20_000, segmented_block(values),
           (lambda length: lambda inp: lumo("door.lookback_block")(inp[0], length, segment_ids=inp[1]))(length),
           {"cumsum per segment": (lambda length: lambda inp: ref_lookback(inp[0], length, inp[2]))(length)},
           check, floor=lambda inp: np.copy(inp[0]))
      for kind, values, check in (("counts", counts_block, equal),
                                  ("fractions", fractions_block, within(cumsum_window_error)))
      for length in LOOKBACK_WINDOWS],
    # Linear weights and the mean, on fractions: the block sums' most work per cell.
    *[Case(f"door.lookback_block: weighted means, window of {window_name(length)}",
           "lines of 200, segments of 1,000", 20_000, segmented_block(fractions_block),
           (lambda length: lambda inp: lumo("door.lookback_block")(inp[0], length, True, True, inp[1]))(length),
           {"cumsum per segment": (lambda length: lambda inp: ref_weighted_mean(inp[0], length, inp[2]))(length)},
           within(weighted_mean_error(length)), floor=lambda inp: np.copy(inp[0]))
      for length in LOOKBACK_WINDOWS],
    Case("door.ema_block", "lines of 200 connections", 20_000,
         lambda rng, n: (counts_block(rng, n, 200), *segments(rng, n, 500)),
         lambda inp: lumo("door.ema_block")(inp[0], 0.1, segment_ids=inp[1]),
         {"lfilter per segment": lambda inp: ref_ema(inp[0], 0.1, inp[2])},
         # Both recursions round each step by a few u of the largest value and shrink earlier errors by
         # 1 - alpha: at most 4 u max|x| / alpha each (the rounding of 1 - alpha included).
         within(lambda inp, ref: 4 * EPS * np.max(np.abs(inp[0]), axis=0) / 0.1)),
    # trajectory
    Case("trajectory.fit_poly", "trajectories of 200 points, one call each", 1_000,
         lambda rng, n: noisy_trajectories(rng, n, 200),
         lambda ps: (lambda fit: [fit(p) for p in ps])(function("trajectory.fit_poly")),
         {"batched normal equations": fit_poly_batched(normal_equations),
          "batched thin QR": fit_poly_batched(thin_qr)},
         check_fit_poly),
    Case("trajectory.eval_curve", "parameter values, cubic", 100_000,
         lambda rng, n: (curves(rng, 1)[0], rng.uniform(-0.2, 1.2, n)),
         lambda inp: function("trajectory.eval_curve")(inp[0][0], inp[0][1], inp[1]),
         {"polyval per coordinate": lambda inp: np.column_stack([P.polyval(inp[1], c) for c in inp[0]]),
          "polyval of both at once": lambda inp: P.polyval(inp[1], inp[0].T).T,
          "Horner in place": lambda inp: curve_by_horner(*inp),
          "Vandermonde product": lambda inp: np.vander(inp[1], inp[0].shape[1], increasing=True) @ inp[0].T},
         within(lambda inp, ref: 2 * np.column_stack([polynomial_error(c, inp[1]) for c in inp[0]]))),
    Case("trajectory.eval_derivatives", "parameter values, cubic", 100_000,
         lambda rng, n: (curves(rng, 1)[0], rng.uniform(-0.2, 1.2, n)),
         lambda inp: function("trajectory.eval_derivatives")(inp[0][0], inp[0][1], inp[1]),
         {"polyder + polyval": lambda inp: derivatives_by_polyval(*inp),
          "Horner in place": lambda inp: derivatives_by_horner(*inp),
          "Vandermonde product": lambda inp: derivatives_by_vandermonde(*inp)},
         check_derivatives),
    Case("trajectory.integrated_distance", "curve pairs, one call each", 10_000,
         curve_pairs,
         lambda inp: (lambda f: [f(ax, ay, bx, by, 0.0, 1.0) for ax, ay, bx, by in inp[2]])(
             function("trajectory.integrated_distance")),
         {"batched leggauss + polyval": lambda inp: integrated_by_polyval(inp[0], inp[1]),
          "batched leggauss + Vandermonde": lambda inp: integrated_by_vandermonde(inp[0], inp[1])},
         within(lambda inp, ref: [quadrature_error(0.0, 1.0, *distance_integrand(a, b))
                                  for a, b in zip(inp[0], inp[1])])),
    Case("trajectory.lagged_distance", "curve pairs, one call each", 10_000,
         curve_pairs,
         lambda inp: (lambda f: [f(fx, fy, lx, ly, 0.2) for fx, fy, lx, ly in inp[2]])(
             function("trajectory.lagged_distance")),
         {"batched leggauss + polyval": lambda inp: lagged_by_polyval(inp[0], inp[1], 0.2),
          "batched leggauss + Vandermonde": lambda inp: lagged_by_vandermonde(inp[0], inp[1], 0.2)},
         within(lambda inp, ref: [quadrature_error(0.2, 1.0, *distance_integrand(f, l, 0.2)) / 0.8
                                  for f, l in zip(inp[0], inp[1])] + 2 * EPS * ref)),
    Case("trajectory.signed_turn_lag", "points per trajectory", 2_000,
         lambda rng, n: turns(rng, n),
         lambda inp: function("trajectory.signed_turn_lag")(*inp, 3),
         lambda inp: (lambda m, c: {"mean_distance": float(m[0]), "valid_count": int(c[0])})(
             *ref_turn_lags(*inp, [3])),
         check_turn_lag, grows=True),
    Case("trajectory.sweep_signed_turn_lags", "points per trajectory, 31 lags", 1_000,
         lambda rng, n: turns(rng, n),
         lambda inp: function("trajectory.sweep_signed_turn_lags")(*inp, 15),
         lambda inp: ref_sweep(*inp, 15),
         check_sweep, grows=True),
    Case("trajectory.dist_dist_correlation", "units in 20 and 2 dimensions", 2_000,
         configurations,
         lambda inp: function("trajectory.dist_dist_correlation")(*inp),
         {"pdist + corrcoef": lambda inp: np.corrcoef(pdist(inp[0]), pdist(inp[1]))[0, 1],
          "pdist + centred dot products": lambda inp: correlation_by_centred_dots(*inp)},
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


def window_growth(report):
    """How lookback_block's time grows with the window length: for each kind of values, its time and the
    cumsum way's at each window over their times at the shortest window. Printed, and kept in the report."""
    prefix, windows = "door.lookback_block: ", [window_name(length) for length in LOOKBACK_WINDOWS]
    kinds = {}
    for entry in report["cases"]:
        if entry["case"].startswith(prefix) and ", window of " in entry["case"]:
            kind, window = entry["case"][len(prefix):].split(", window of ")
            kinds.setdefault(kind, {})[window] = entry
    growth = {}
    for kind, entries in kinds.items():
        if windows[0] not in entries:
            continue
        shortest = entries[windows[0]]
        growth[kind] = {window: {"lumo": entries[window]["lumo"] / shortest["lumo"],
                                 "cumsum per segment": entries[window]["competitors"]["cumsum per segment"]
                                 / shortest["competitors"]["cumsum per segment"]}
                        for window in windows if window in entries}
    if not growth:
        return
    print(f"\nlookback_block: time at each window length over the time at a window of {windows[0]} "
          "(_lumo, then cumsum per segment):")
    print(f"{'values':<16}" + "".join(f"{window:>22}" for window in windows))
    for kind, ratios in growth.items():
        print(f"{kind:<16}" + "".join(f"{ratios[w]['lumo']:>11.2f}x {ratios[w]['cumsum per segment']:>8.2f}x"
                                      if w in ratios else f"{'':>22}" for w in windows), flush=True)
    report["lookback_window_growth"] = growth


# ---------------------------------------------------------------------------------------------------
# The figure


# Cases that call _lumo once per line, unit, pair or trajectory against a competitor that takes the whole
# stack in one call: there the fixed cost of a call decides, so the figure sets them apart.
PER_CALL_MARKS = ("one call", "one vector per")


def called_per_item(entry):
    return any(mark in entry["case"] or mark in entry["unit"] for mark in PER_CALL_MARKS)


def plot(report, path):
    """One figure of a run: every case's speed-up over its fastest competitor (log scale, the "one call
    per ..." cases in a panel of their own) and, beside them, the bulk kernels' time over a copy of their
    input. Needs matplotlib (the plot extra)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("--plot needs matplotlib: .venv/bin/python -m pip install '.[plot]'")

    whole = [e for e in report["cases"] if not called_per_item(e)]
    items = [e for e in report["cases"] if called_per_item(e)]
    bulk = [e for e in report["cases"] if e.get("copy")]
    left = [("One call for the whole input", whole),
            ("One call per line, unit, pair or trajectory, against one call for all", items)]
    left = [(title, entries) for title, entries in left if entries]
    # Laid out in inches: a bar per 0.25 in, and room above and below each panel for its title and axis.
    bar, top, gap = 0.25, 0.8, 1.1
    width, height = 14.0, top + sum(len(entries) * bar + gap for _, entries in left)

    def panel(x0, x1, y, rows):
        """Axes from x0 to x1 (fractions of the width) whose top is y inches below the figure's top."""
        return fig.add_axes((x0, 1 - (y + rows * bar) / height, x1 - x0, rows * bar / height))

    fig = plt.figure(figsize=(width, height))
    speedups = [e["speedup"] for e in whole + items]
    low, high = min(speedups + [0.5]) / 1.5, max(speedups + [2.0]) * 1.7
    ticks = [t for t in (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100) if low <= t <= high]

    def bars(ax, entries, values, labels, colours):
        y = np.arange(len(entries))
        ax.barh(y, values, color=colours, height=0.7)
        ax.axvline(1, color="black", lw=1)
        for yi, v in zip(y, values):
            ax.annotate(f"{v:.2f}x", (v, yi), xytext=(3, 0), textcoords="offset points", va="center", fontsize=8)
        ax.set_yticks(y, labels, fontsize=8)
        ax.set_ylim(len(entries) - 0.5, -0.5)
        ax.grid(axis="x", alpha=0.3)

    y = top
    for title, entries in left:
        ax = panel(0.25, 0.58, y, len(entries))
        y += len(entries) * bar + gap
        values = np.array([e["speedup"] for e in entries])
        labels = [e["case"].replace(", one call per unit", "").replace(": one call per unit", "") for e in entries]
        bars(ax, entries, values, labels, np.where(values >= 1, "tab:blue", "tab:orange"))
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.set_xticks(ticks, [f"{t:g}x" for t in ticks])
        ax.minorticks_off()
        ax.set_title(title, fontsize=10, loc="left")
        ax.set_xlabel("speed-up over the fastest competitor, both on one thread\n(log scale; "
                      "right of 1x _lumo is faster)", fontsize=9)
    if bulk:
        ax = panel(0.81, 0.97, top, len(bulk))
        values = np.array([e["lumo"] / e["copy"] for e in bulk])
        bars(ax, bulk, values, [e["case"].split(".", 1)[1] for e in bulk], "tab:green")
        # Log scale too: a kernel at the floor and one that re-reads its input a hundred times both read.
        ax.set_xscale("log")
        ax.set_xlim(min(0.5, values.min() / 1.5), max(2.0, values.max() * 2.5))
        bulk_ticks = [t for t in (1, 2, 10, 100, 1000) if t <= values.max() * 2.5]
        ax.set_xticks(bulk_ticks, [f"{t:g}x" for t in bulk_ticks])
        ax.minorticks_off()
        ax.set_title("Bulk kernels: time over a copy of the input", fontsize=10, loc="right")
        ax.set_xlabel("_lumo's time / numpy.copy's time\n(1x: the floor that memory traffic sets)", fontsize=9)
    fig.text(0.64, 1 - (top + len(bulk) * bar + 1.6) / height,
             "Blue: _lumo is faster than every competitor; orange: slower.\n"
             "The lower panel calls _lumo once per line, unit, pair or\n"
             "trajectory against one NumPy call over the whole stack:\n"
             "there the fixed cost of a call and of each fresh result\n"
             "decides, not the computation.", fontsize=9, va="top")
    m = report["machine"]
    fig.suptitle(f"_lumo against NumPy/SciPy on {m['cpu']}, {m['cores']} cores, NumPy {m['numpy']}: one run "
                 "(figures move 10-30 % between runs)", fontsize=11, y=1 - 0.25 / height)
    fig.savefig(path, dpi=72)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="pattern", default="", help="only cases whose name contains this text")
    parser.add_argument("--repeats", type=int, default=7, help="timed samples per side (default 7)")
    parser.add_argument("--sample-time", type=float, default=0.05,
                        help="seconds one sample should last at least (default 0.05)")
    parser.add_argument("--quick", action="store_true", help="3 repeats, short samples, no scaling section")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    parser.add_argument("--plot", metavar="FILE", help="also draw the speed-ups and the times over a copy into "
                        "FILE (PNG; needs matplotlib, the plot extra)")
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
    window_growth(report)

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
    if args.plot:
        plot(report, args.plot)
    if mismatches:
        print(f"\nresults differ from the reference for: {', '.join(mismatches)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
