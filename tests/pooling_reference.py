"""Plain loops written from the pooling rules, used as references for the door functions."""

import math
from fractions import Fraction

import numpy as np


def segments_used(segment_ids, rows):
    return len(segment_ids) > 0 and len(segment_ids) >= rows


def reference_lookback(x, lookback_size, aggregate_mean, weighting_linear, segment_ids):
    n, m = x.shape
    y = np.zeros((n, m))
    length = max(1, lookback_size)
    segmented = segments_used(segment_ids, n)
    for i in range(n):
        start = max(0, i - length + 1)
        if segmented:
            for r in range(i - 1, start - 1, -1):
                if segment_ids[r] != segment_ids[i]:
                    start = r + 1
                    break
        for c in range(m):
            total_sum, total_weight = 0.0, 0.0
            for r in range(start, i + 1):
                value = float(x[r, c])
                if math.isnan(value):
                    continue
                w = float(r - start + 1) if weighting_linear else 1.0
                total_sum += w * value
                total_weight += w
            if aggregate_mean:
                y[i, c] = total_sum / total_weight if total_weight > 0 else math.nan
            else:
                y[i, c] = total_sum
    return y


def reference_ema(x, alpha, segment_ids):
    n, m = x.shape
    y = np.zeros((n, m))
    if n == 0 or m == 0:
        return y
    a = 1.0 if math.isnan(alpha) else max(min(alpha, 1.0), 1e-6)
    b = 1.0 - a
    segmented = segments_used(segment_ids, n)
    y[0] = x[0]
    for i in range(1, n):
        if segmented and segment_ids[i] != segment_ids[i - 1]:
            y[i] = x[i]
            continue
        for c in range(m):
            v = y[i - 1, c] if math.isnan(x[i, c]) else float(x[i, c])
            y[i, c] = a * v + b * float(y[i - 1, c])
    return y


# --- exact window sums and their rounding bound ------------------------------------------------------------

U = 2.0**-53  # the unit roundoff
LARGEST = float(np.finfo(np.float64).max)


def gamma(k):
    """gamma_k = k u / (1 - k u), exactly."""
    return Fraction(k) * Fraction(U) / (1 - Fraction(k) * Fraction(U))


def window_starts(rows, lookback_size, segment_ids):
    """The first row of every row's window, by the pooling rules."""
    length = max(1, lookback_size)
    segmented = segments_used(segment_ids, rows)
    starts = []
    for i in range(rows):
        start = max(0, i - length + 1)
        if segmented:
            for r in range(i - 1, start - 1, -1):
                if segment_ids[r] != segment_ids[i]:
                    start = r + 1
                    break
        starts.append(start)
    return starts


def _prefix(values):
    out = [0]
    for v in values:
        out.append(out[-1] + v)
    return out


def _column_sums(column):
    """Exact prefix sums of one column, over whole numbers: every finite cell times 2^scale (the smallest
    power of two that makes all of them whole), the plain and the row-weighted sums of those numbers and of
    their magnitudes, the counts of non-NaN cells and their row-weighted counts, and the counts of +inf and
    -inf. A window's sum with weights r - s + 1 is (weighted over r) - (s - 1) (plain)."""
    finite = [v if math.isfinite(v) else 0.0 for v in column]
    scale = max([v.as_integer_ratio()[1].bit_length() - 1 for v in finite], default=0)
    whole = [int(Fraction(v) * 2**scale) for v in finite]
    present = [0 if math.isnan(v) else 1 for v in column]
    rows = range(len(column))
    return scale, {
        "sum": _prefix(whole), "rsum": _prefix(r * k for r, k in zip(rows, whole)),
        "abs": _prefix(abs(k) for k in whole), "rabs": _prefix(r * abs(k) for r, k in zip(rows, whole)),
        "count": _prefix(present), "rcount": _prefix(r * p for r, p in zip(rows, present)),
        "pinf": _prefix(v == math.inf for v in column), "ninf": _prefix(v == -math.inf for v in column),
    }


def _window(sums, plain, weighted, s, i, linear):
    total = sums[plain][i + 1] - sums[plain][s]
    if not linear:
        return total
    return sums[weighted][i + 1] - sums[weighted][s] - (s - 1) * total


def assert_lookback_within_bound(got, x, lookback_size, aggregate_mean, weighting_linear, segment_ids):
    """lookback_block's result against the exact window sums, cell by cell:

    - a window that holds an infinity gives NaN if it holds both signs, else that infinity; a window
      without non-NaN cells gives 0, or NaN for the mean;
    - a window that can be summed exactly in any order (its cells whole multiples of one power of two whose
      weighted magnitudes add up to at most 2^53 of it: every partial sum of them is exact) gives the exact
      sum, or the correctly rounded mean, bit for bit (+0.0 for zero);
    - any other window of l rows with weights w_r gives a sum within gamma_k sum w_r |x_r| of the exact
      sum, k = l - 1 (k = l + 1 with linear weights), or a mean within gamma_{k+1} sum w_r |x_r| / T (T the
      total weight) plus half the smallest subnormal;
    - a window whose finite cells' weighted magnitudes come near the largest double is not checked: there
      a partial sum may overflow, in another place for each order of addition.
    """
    rows, cols = x.shape
    assert got.shape == x.shape
    starts = window_starts(rows, lookback_size, segment_ids)
    failures = []
    for c in range(cols):
        scale, sums = _column_sums([float(v) for v in x[:, c]])
        for i, s in enumerate(starts):
            value = float(got[i, c])
            pinf, ninf = (sums[key][i + 1] - sums[key][s] for key in ("pinf", "ninf"))
            weight = _window(sums, "count", "rcount", s, i, weighting_linear)
            magnitude = _window(sums, "abs", "rabs", s, i, weighting_linear)
            exact = Fraction(_window(sums, "sum", "rsum", s, i, weighting_linear), 2**scale)
            k = (i - s + 1) + 1 if weighting_linear else (i - s + 1) - 1
            if (1 + gamma(k + 1)) * Fraction(magnitude, 2**scale) >= LARGEST:
                continue
            if pinf and ninf:
                ok = math.isnan(value)
            elif pinf or ninf:
                ok = value == (math.inf if pinf else -math.inf)
            elif aggregate_mean and weight == 0:
                ok = math.isnan(value)
            else:
                mean = exact / weight if aggregate_mean else exact
                if magnitude <= 2**53:
                    expected = float(mean)
                    ok = value == expected and math.copysign(1.0, value) == math.copysign(1.0, expected)
                else:
                    bound = gamma(k) * Fraction(magnitude, 2**scale)
                    if aggregate_mean:
                        bound = gamma(k + 1) * Fraction(magnitude, 2**scale) / weight + Fraction(2.0**-1075)
                    ok = math.isfinite(value) and abs(Fraction(value) - mean) <= bound
            if not ok:
                failures.append(f"  row {i}, column {c} (window from row {s}): {value!r}, exact {float(exact)!r}")
    assert not failures, f"{len(failures)} cells beyond their bound:\n" + "\n".join(failures[:10])
