"""The checks of the benchmark's cases: _lumo's result against a competitor's, exactly where both are exact, else
within the rounding bounds (bench/bounds.py) of both computations, computed from the inputs. Each check takes
(inputs, _lumo's result, the competitor's result) and raises AssertionError when they differ."""

import numpy as np

from bounds import (
    EPS,
    assert_close,
    basis_error,
    derivative_errors,
    designs,
    lstsq_error,
    means_error,
    median_error,
    rank_sum_p_error,
    sd_rtol,
    welch_errors,
)


def within(bound):
    """A check that the results agree element by element within bound(inputs, reference result)."""
    def check(arg, a, b):
        assert_close(a, b, bound(arg, np.asarray(b, dtype=float)))
    return check


def equal(arg, a, b):
    assert a == b if not isinstance(a, np.ndarray) else np.array_equal(a, b), "results differ"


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


def cumsum_window_error(inp, ref):
    """Each of the two running sums whose difference gives a window sum is within (k - 1) u of the sum of
    the |terms| of its k rows (k up to the row's place in its segment), the difference rounds once more
    and the oldest-first window sum is within (L - 1) u of its own |terms|: together within 2 k EPS times
    the sum of |x| in the segment up to the row."""
    block, bounds = inp.block, inp.bounds
    error = np.empty_like(block)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        error[start:stop] = 2 * (stop - start) * EPS * np.cumsum(np.abs(block[start:stop]), axis=0)
    return error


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
    (cx, cy), t = inp.coeffs, inp.t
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


def check_nesting(codes, result, ref):
    for key, want in ref.items():
        got = getattr(result, key)
        assert got.shape == want.shape and np.array_equal(got, want), f"{key} differs"
