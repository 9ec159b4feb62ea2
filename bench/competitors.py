"""The competitors of the benchmark's cases: how a competent NumPy/SciPy user computes what each _lumo function
computes, batched forms included. Each takes plain arrays; the cases (bench/cases.py) hand them their inputs."""

import math

import numpy as np
from numpy.polynomial import polynomial as P
from scipy import linalg, signal, sparse, stats
from scipy.spatial.distance import pdist

from bounds import gauss_legendre_rule_error

# ---------------------------------------------------------------------------------------------------
# adjacency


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


# ---------------------------------------------------------------------------------------------------
# normalization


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


# ---------------------------------------------------------------------------------------------------
# modeling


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


# ---------------------------------------------------------------------------------------------------
# door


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


# ---------------------------------------------------------------------------------------------------
# trajectory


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


def correlation_by_centred_dots(x, y):
    dx, dy = pdist(x), pdist(y)
    dx -= dx.mean()
    dy -= dy.mean()
    return (dx @ dy) / np.sqrt((dx @ dx) * (dy @ dy))


# ---------------------------------------------------------------------------------------------------
# nesting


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
