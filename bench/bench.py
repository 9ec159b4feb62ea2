"""Times every public function of _lumo against the way a competent NumPy/SciPy user would compute the
same thing, on inputs of realistic size, after checking that both give the same answer.

    .venv/bin/python bench/bench.py               # every case, then how the fastest-growing ones scale
    .venv/bin/python bench/bench.py -k door       # only cases whose name contains "door"
    .venv/bin/python bench/bench.py --quick       # fewer repeats, no scaling section

Each case is one row of CASES: a name (the function it times), what the size parameter counts, a base
size, a setup that builds the inputs for a size, the _lumo call, the NumPy/SciPy call (or several named
ways to the same result), and a check that compares their results. The calls are timed alternately,
several calls per sample, and the table shows the median time per call of _lumo and of the fastest
NumPy/SciPy way, named when there are several, and the speed-up (that time divided by _lumo time; above
1 means _lumo is faster). Cases marked `grows` are timed again at twice and four times their size.
A case whose _lumo function is not built yet is listed as skipped. Benchmarks report; they never fail
on speed. The exit status is 1 only when a check found different answers.
"""

import argparse
import gc
import math
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
from numpy.polynomial import legendre
from numpy.polynomial import polynomial as P
from scipy import linalg, signal, stats
from scipy.spatial.distance import pdist

import _lumo
from _lumo import adjacency


@dataclass
class Case:
    name: str                       # submodule.function, optionally followed by ": variant"
    unit: str                       # what the size counts, shown after the size
    size: int                       # the base size
    setup: Callable[[np.random.Generator, int], Any]
    lumo: Callable[[Any], Any]
    reference: Callable[[Any], Any] | dict[str, Callable[[Any], Any]]  # one way, or several by name
    check: Callable[[Any, Any], None]
    grows: bool = False             # one of the functions whose cost grows fastest: time at 2x and 4x too

    @property
    def function(self):
        return self.name.split(":")[0]


def competitors(case):
    """The NumPy/SciPy ways of a case, by name."""
    return case.reference if isinstance(case.reference, dict) else {"NumPy/SciPy": case.reference}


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
    return lambda *args, **kwargs: function(qualname)(*args, **kwargs)


def same(rtol=0.0, atol=0.0):
    def check(a, b):
        np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), rtol=rtol, atol=atol)
    return check


def equal(a, b):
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


def ref_normalize(m):
    norms = np.linalg.norm(m, axis=1)
    out = np.zeros_like(m)
    ok = (norms > 0) & np.isfinite(norms)
    out[ok] = m[ok] / norms[ok, None]
    return out


def ref_scale(m):
    norms = np.linalg.norm(m, axis=1)
    norms = norms[np.isfinite(norms)]
    largest = norms.max(initial=0.0)
    return m / largest if largest > 0 else m.copy()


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


def check_group_stats(result, ref):
    for key, want in ref.items():
        # p-values come from different (equally valid) numerical methods: agree to about 1e-10
        np.testing.assert_allclose(getattr(result, key), want, rtol=1e-8, atol=1e-300, err_msg=key)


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


def check_fit_poly(results, ref):
    degrees, coeffs = ref
    assert [r["degree"] for r in results] == degrees.tolist(), "chosen degrees differ"
    for r, c in zip(results, coeffs):
        d = r["degree"]
        np.testing.assert_allclose(r["coeffs_x"], c[0, :d + 1], rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(r["coeffs_y"], c[1, :d + 1], rtol=1e-7, atol=1e-9)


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


def check_dicts(rtol, atol=0.0):
    def check(result, ref):
        assert list(result) == list(ref), f"keys {list(result)}"
        for key in ref:
            np.testing.assert_allclose(result[key], ref[key], rtol=rtol, atol=atol, err_msg=key)
    return check


def curve_pairs(rng, count):
    """Pairs of cubic curves, stacked as (count, 2, 4) arrays for the batched ways, and for _lumo as the
    separate coefficient arrays that fit_poly hands out, (ax, ay, bx, by) per pair."""
    a, b = curves(rng, count), curves(rng, count)
    return a, b, [tuple(v.copy() for v in (*pa, *pb)) for pa, pb in zip(a, b)]


GAUSS_NODES, GAUSS_WEIGHTS = legendre.leggauss(32)


def gauss_points(lo, hi):
    half = (hi - lo) / 2
    return half, half * GAUSS_NODES + (lo + hi) / 2


def distance_sum(gap):
    """The rule's weighted sum of |gap| over the nodes, for gaps of shape (pairs, 2, nodes)."""
    return np.sqrt(gap[:, 0] ** 2 + gap[:, 1] ** 2) @ GAUSS_WEIGHTS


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


def check_sweep(result, ref):
    assert list(result) == list(ref), f"keys {list(result)}"
    assert result["best_lag"] == ref["best_lag"], "best lags differ"
    for key in ("min_mean_distance", "lags", "mean_distances", "valid_counts"):
        np.testing.assert_allclose(result[key], ref[key], rtol=1e-12, err_msg=key)


def configurations(rng, n):
    """The same n objects placed in 20 dimensions and, noisily, in 2."""
    x = rng.normal(size=(n, 20))
    return x, x[:, :2] @ rng.normal(size=(2, 2)) + rng.normal(0, 0.5, (n, 2))


def correlation_by_centred_dots(x, y):
    dx, dy = pdist(x), pdist(y)
    dx -= dx.mean()
    dy -= dy.mean()
    return (dx @ dy) / np.sqrt((dx @ dx) * (dy @ dy))


def ref_nesting(codes, threshold=0.95, min_rows=5):
    present = (np.isfinite(codes) & (codes > 0)).astype(float)
    cooc = (present.T @ present).astype(np.int64)  # exact: counts stay far below 2**53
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


def check_nesting(result, ref):
    for key, want in ref.items():
        got = getattr(result, key)
        assert got.shape == want.shape and np.array_equal(got, want), f"{key} differs"


def nested_codes(rng, lines, codes):
    """Coded lines in which some codes are only ever coded together with another one, and one code is
    a duplicate of another."""
    x = coded_lines(rng, lines, codes)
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
    Case("adjacency.connection_indices", "codes", 1_000,
         lambda rng, n: n,
         lambda n: adjacency.connection_indices(n),
         lambda n: np.vstack(pair_order(n)),
         equal, grows=True),
    Case("adjacency.code_connections: one vector per line", "lines of 40 codes", 20_000,
         lambda rng, n: (coded_lines(rng, n, 40), pair_order(40)),
         lambda inp: _per_line("adjacency.code_connections")(inp[0]),
         lambda inp: inp[0][:, inp[1][0]] * inp[0][:, inp[1][1]],
         equal),
    Case("adjacency.code_connections: one long vector", "codes", 2_000,
         lambda rng, n: (rng.random(n), pair_order(n)),
         lambda inp: adjacency.code_connections(inp[0]),
         lambda inp: inp[0][inp[1][0]] * inp[0][inp[1][1]],
         equal, grows=True),
    Case("adjacency.fold_directed_network", "units of 40 codes", 500,
         lambda rng, n: (rng.poisson(1.0, (n, 40 * 40)).astype(float), pair_order(40)),
         lambda inp: _per_line("adjacency.fold_directed_network")(inp[0]),
         # v[c*n + r] is M(r, c): the flat vector reshaped row-major holds M transposed
         lambda inp: (lambda m, r, c: m[:, c, r] + m[:, r, c])(inp[0].reshape(-1, 40, 40), *inp[1]),
         equal),
    Case("adjacency.network_to_vector: upper triangle", "units of 40 codes", 500,
         lambda rng, n: (rng.poisson(1.0, (n, 40, 40)).astype(float), pair_order(40)),
         lambda inp: np.array([adjacency.network_to_vector(x, full=False) for x in inp[0]]),
         lambda inp: inp[0][:, inp[1][0], inp[1][1]],
         equal),
    Case("adjacency.network_to_vector: full", "units of 40 codes", 500,
         lambda rng, n: rng.poisson(1.0, (n, 40, 40)).astype(float),
         lambda xs: np.array([adjacency.network_to_vector(x) for x in xs]),
         lambda xs: xs.transpose(0, 2, 1).reshape(len(xs), -1),
         equal),
    Case("adjacency.connection_names", "codes", 300,
         lambda rng, n: [f"Code.{i:04d}" for i in range(n)],
         lambda names: adjacency.connection_names(names),
         lambda names: [f"{names[r]} & {names[c]}" for c in range(len(names)) for r in range(c)],
         equal, grows=True),
    # normalization
    Case("normalization.normalize_networks", "units of 45 connections", 100_000,
         lambda rng, n: counts_block(rng, n, 45),
         lumo("normalization.normalize_networks"), ref_normalize, same(rtol=1e-12)),
    Case("normalization.scale_networks", "units of 45 connections", 100_000,
         lambda rng, n: counts_block(rng, n, 45),
         lumo("normalization.scale_networks"), ref_scale, same(rtol=1e-12)),
    # modeling
    Case("modeling.center_points", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         lumo("modeling.center_points"), lambda x: x - x.mean(axis=0), same(rtol=1e-12, atol=1e-12)),
    Case("modeling.mean_ci", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         lumo("modeling.mean_ci"), ref_mean_ci, same(rtol=1e-10, atol=1e-12)),
    Case("modeling.outlier_ci", "units of 50 dimensions", 1_000,
         lambda rng, n: rng.normal(size=(n, 50)),
         lumo("modeling.outlier_ci"), ref_outlier_ci, same(rtol=1e-12)),
    Case("modeling.group_stats", "units per group, 50 dimensions", 400,
         lambda rng, n: (rng.normal(size=(n, 50)), rng.normal(0.1, 1.2, size=(n + n // 3, 50))),
         lambda g: lumo("modeling.group_stats")(*g),
         lambda g: ref_group_stats(*g),
         check_group_stats),
    # door
    Case("door.lookback_block", "lines of 45 connections", 20_000,
         lambda rng, n: (counts_block(rng, n, 45), *segments(rng, n, 500)),
         lambda inp: lumo("door.lookback_block")(inp[0], 20, segment_ids=inp[1]),
         lambda inp: ref_lookback(inp[0], 20, inp[2]),
         equal),
    Case("door.lookback_block: window length", "rows per window, 20000 lines", 20,
         lambda rng, n: (counts_block(rng, 20_000, 45), n),
         lambda inp: lumo("door.lookback_block")(inp[0], inp[1]),
         lambda inp: ref_lookback(inp[0], inp[1], np.array([0, len(inp[0])])),
         equal, grows=True),
    Case("door.ema_block", "lines of 45 connections", 20_000,
         lambda rng, n: (counts_block(rng, n, 45), *segments(rng, n, 500)),
         lambda inp: lumo("door.ema_block")(inp[0], 0.1, segment_ids=inp[1]),
         lambda inp: ref_ema(inp[0], 0.1, inp[2]),
         same(rtol=1e-10, atol=1e-12)),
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
         same(rtol=1e-12, atol=1e-12)),
    Case("trajectory.eval_derivatives", "parameter values, cubic", 100_000,
         lambda rng, n: (curves(rng, 1)[0], rng.uniform(-0.2, 1.2, n)),
         lambda inp: function("trajectory.eval_derivatives")(inp[0][0], inp[0][1], inp[1]),
         {"polyder + polyval": lambda inp: derivatives_by_polyval(*inp),
          "Horner in place": lambda inp: derivatives_by_horner(*inp),
          "Vandermonde product": lambda inp: derivatives_by_vandermonde(*inp)},
         check_dicts(rtol=1e-9, atol=1e-12)),
    Case("trajectory.integrated_distance", "curve pairs, one call each", 10_000,
         curve_pairs,
         lambda inp: (lambda f: [f(ax, ay, bx, by, 0.0, 1.0) for ax, ay, bx, by in inp[2]])(
             function("trajectory.integrated_distance")),
         {"batched leggauss + polyval": lambda inp: integrated_by_polyval(inp[0], inp[1]),
          "batched leggauss + Vandermonde": lambda inp: integrated_by_vandermonde(inp[0], inp[1])},
         same(rtol=1e-10)),
    Case("trajectory.lagged_distance", "curve pairs, one call each", 10_000,
         curve_pairs,
         lambda inp: (lambda f: [f(fx, fy, lx, ly, 0.2) for fx, fy, lx, ly in inp[2]])(
             function("trajectory.lagged_distance")),
         {"batched leggauss + polyval": lambda inp: lagged_by_polyval(inp[0], inp[1], 0.2),
          "batched leggauss + Vandermonde": lambda inp: lagged_by_vandermonde(inp[0], inp[1], 0.2)},
         same(rtol=1e-10)),
    Case("trajectory.signed_turn_lag", "points per trajectory", 2_000,
         lambda rng, n: turns(rng, n),
         lambda inp: function("trajectory.signed_turn_lag")(*inp, 3),
         lambda inp: (lambda m, c: {"mean_distance": float(m[0]), "valid_count": int(c[0])})(
             *ref_turn_lags(*inp, [3])),
         check_dicts(rtol=1e-12), grows=True),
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
         same(rtol=1e-10), grows=True),
    # nesting
    Case("nesting.nesting_candidates", "lines of 40 codes", 100_000,
         lambda rng, n: nested_codes(rng, n, 40),
         lumo("nesting.nesting_candidates"), ref_nesting, check_nesting),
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


def time_sides(sides, arg, repeats, sample_time):
    """Median seconds per call of each function, sampled in turn (the order reversed every repeat)."""
    numbers = [calls_per_sample(fn, arg, sample_time) for fn in sides]
    samples = [[] for _ in sides]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
            for side in order:
                samples[side].append(per_call(sides[side], arg, numbers[side]))
    finally:
        if gc_was_enabled:
            gc.enable()
    return [statistics.median(s) for s in samples]


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def run_case(case, size, repeats, sample_time, seed=2026):
    """The _lumo time and the time of the fastest NumPy/SciPy way, with that way's name."""
    arg = case.setup(np.random.default_rng(seed), size)
    ways = competitors(case)
    result = case.lumo(arg)
    for reference in ways.values():
        case.check(result, reference(arg))
    t_lumo, *t_ways = time_sides([case.lumo, *ways.values()], arg, repeats, sample_time)
    t_best, best = min(zip(t_ways, ways))
    return t_lumo, t_best, best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="pattern", default="", help="only cases whose name contains this text")
    parser.add_argument("--repeats", type=int, default=7, help="timed samples per side (default 7)")
    parser.add_argument("--sample-time", type=float, default=0.05,
                        help="seconds one sample should last at least (default 0.05)")
    parser.add_argument("--quick", action="store_true", help="3 repeats, short samples, no scaling section")
    args = parser.parse_args(argv)
    if args.quick:
        args.repeats, args.sample_time = 3, 0.01

    cases = [c for c in CASES if args.pattern in c.name]
    mismatches, skipped, growing = [], [], []
    name_width = max(len(c.name) for c in CASES) + 2
    print(f"{'case':<{name_width}}{'size':<38}{'_lumo':>12}{'NumPy/SciPy':>14}{'speed-up':>10}")
    for case in cases:
        if not built(case.function):
            skipped.append(case.function)
            continue
        size = f"{case.size:,} {case.unit}"
        try:
            t_lumo, t_ref, best = run_case(case, case.size, args.repeats, args.sample_time)
        except AssertionError as error:
            mismatches.append(case.name)
            print(f"{case.name:<{name_width}}{size:<38}  MISMATCH: {str(error).strip().splitlines()[0]}")
            continue
        fastest = f"  ({best})" if len(competitors(case)) > 1 else ""
        print(f"{case.name:<{name_width}}{size:<38}{fmt_time(t_lumo):>12}{fmt_time(t_ref):>14}"
              f"{t_ref / t_lumo:>9.2f}x{fastest}", flush=True)
        if case.grows:
            growing.append(case)
    if skipped:
        print(f"\nskipped, not built yet: {', '.join(sorted(set(skipped)))}")

    if growing and not args.quick:
        print("\nHow time grows when the input doubles (time at 2x and 4x the size over the time at 1x):")
        print(f"{'case':<{name_width}}{'size at 1x':<38}{'_lumo 2x':>10}{'4x':>7}{'ref 2x':>10}{'4x':>7}")
        for case in growing:
            times = [run_case(case, case.size * f, max(3, args.repeats - 2), args.sample_time) for f in (1, 2, 4)]
            lumo_t, ref_t = [t[0] for t in times], [t[1] for t in times]
            print(f"{case.name:<{name_width}}{f'{case.size:,} {case.unit}':<38}"
                  f"{lumo_t[1] / lumo_t[0]:>9.1f}x{lumo_t[2] / lumo_t[0]:>6.1f}x"
                  f"{ref_t[1] / ref_t[0]:>9.1f}x{ref_t[2] / ref_t[0]:>6.1f}x", flush=True)

    if mismatches:
        print(f"\nresults differ from the reference for: {', '.join(mismatches)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
