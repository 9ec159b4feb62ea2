"""Plain loops written from the pooling rules, used as references for the door functions."""

import math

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
