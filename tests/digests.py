"""A digest of every function's results on fixed calls, bit for bit: the same numbers on every machine show
as the same digests, and tests/data/digests.json holds the ones every build must give.

The inputs are the same bits everywhere: uniform doubles made from PCG64's raw 64-bit outputs (a stream
that NumPy keeps stable) with exact scaling, and + - * / alone, which IEEE arithmetic rounds the same on
every machine. Nothing comes from normal draws, numpy.cos or numpy.linspace, whose last bits depend on the
CPU and the NumPy version. Beside the random calls stand calls with edge values: signed zeros, NaN,
infinities, subnormals, ties and near-singular fits. A call that raises has the exception's type and message
as its result.

"The same bits" means: every non-NaN value identical, the sign of zero included, and NaNs in the same
places; a NaN's payload and sign may differ (x86-64 and aarch64 make different default NaNs), so every NaN
is hashed as one.

    python tests/digests.py           # the digests of the _lumo that this interpreter imports, as JSON
    python tests/digests.py --write   # the same, written to tests/data/digests.json
"""

import hashlib
import json
import math
import sys
from pathlib import Path

import numpy as np

from functions import NAMES, lookup

TABLE = Path(__file__).resolve().parent / "data" / "digests.json"
SIZES = (8, 60, 300)

NAN, INF = math.nan, math.inf
TINY = 5e-324  # the smallest subnormal
SUBNORMAL = 2.0**-1060


def uniform(seed, *shape):
    """Doubles in [0, 1): the top 53 bits of PCG64's raw outputs, times 2**-53 (both steps exact)."""
    count = math.prod(shape)
    raw = np.random.PCG64(seed).random_raw(count) if count else np.zeros(0, dtype=np.uint64)
    return ((raw >> np.uint64(11)).astype(np.float64) * 2.0**-53).reshape(shape)


def spread(seed, *shape):
    """Doubles in [-2, 2), exactly 4u - 2."""
    return uniform(seed, *shape) * 4.0 - 2.0


def counts(seed, *shape, top=4):
    """Whole numbers in [0, top): floor(top * u), exact."""
    return np.floor(uniform(seed, *shape) * top)


def random_calls(n):
    """A call of every function whose arrays hold about n**2 values."""
    square, vector = spread(n, n, n), spread(n + 1, n)
    coded = (uniform(n + 2, 2 * n, n) < 0.3).astype(float)
    coded[:, 1] = np.maximum(coded[:, 1], coded[:, 0])  # code 0 nested in code 1
    steps = np.arange(n, dtype=float)
    walk_a = np.column_stack([steps / 3.0 + spread(n + 3, n), spread(n + 4, n) * 2.0 - steps / 5.0])
    walk_b = np.roll(walk_a, 2, axis=0) + 0.25
    coeffs = np.floor(uniform(n + 5, 4) * 16.0) / 4.0 - 2.0
    t_eval = (np.arange(n * n, dtype=float) - n * n / 3.0) / (n * n)
    segments = [i // 3 for i in range(n)]
    return {
        "adjacency.choose_two": (n,),
        "adjacency.n_connections": (n, True),
        "adjacency.connection_indices": (n, -1, False),
        "adjacency.code_connections": (vector,),
        "adjacency.fold_directed_network": (square.ravel(), True),
        "adjacency.network_to_vector": (square, False, True),
        "adjacency.connection_names": ([f"code {i} \u00e9" for i in range(n)], False),
        "normalization.normalize_networks": (square,),
        "normalization.scale_networks": (square,),
        "modeling.center_points": (square,),
        "modeling.mean_ci": (square, 0.9),
        "modeling.outlier_ci": (square, 1.5),
        "modeling.group_stats": (square, square[::-1] / 3.0 + 1.0),
        "door.lookback_block": (np.abs(square), 3, True, True, segments),
        "door.ema_block": (np.abs(square), 0.3, segments),
        "trajectory.fit_poly": (walk_a, None, 3, 0, "loocv", "orthogonal"),
        "trajectory.eval_curve": (coeffs, coeffs[::-1].copy(), t_eval),
        "trajectory.eval_derivatives": (coeffs, coeffs[::-1].copy(), t_eval),
        "trajectory.integrated_distance": (coeffs, coeffs[:2].copy(), coeffs[::-1].copy(), np.array([3.0]),
                                           0.0, 1.0),
        "trajectory.lagged_distance": (coeffs, coeffs[:2].copy(), coeffs[::-1].copy(), np.array([3.0]), 0.2),
        "trajectory.signed_turn_lag": (walk_a, walk_b, steps, steps.copy(), 2),
        "trajectory.sweep_signed_turn_lags": (walk_a, walk_b, steps, steps.copy(), 3),
        "trajectory.dist_dist_correlation": (square, square[:, ::-1] * 2.0),
        "nesting.nesting_candidates": (coded, 0.9, 2),
    }


EDGES = np.array([0.0, -0.0, NAN, INF, -INF, TINY, -SUBNORMAL, 1e308, -1.5, 2.0**-30])
ZEROS = np.array([[0.0, -0.0, 1.0], [-0.0, 0.0, -1.0], [0.0, 0.0, 0.0], [-0.0, -0.0, 2.0], [0.0, -0.0, 2.0]])


def edge_calls():
    """(name, function, arguments): edge values that each function meets in its own way."""
    rows = np.array([[0.0, 0.0, 0.0], [-0.0, 0.0, -0.0], [NAN, 1.0, 2.0], [INF, 1.0, 0.0], [TINY, TINY, 0.0],
                     [1e308, 1e308, -1e308], [3.0, -4.0, 0.0]])
    ties = np.array([[1.0, 0.0], [1.0, -0.0], [2.0, 0.0], [1.0, -0.0], [2.0, 0.0], [1.0, 0.0]])
    with_infinity = np.array([[1.0, INF], [2.0, 1.0], [3.0, -INF], [4.0, 2.0]])
    t_repeated = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0])
    points = np.column_stack([t_repeated * 0.5 + counts(7, 10) / 8.0, counts(8, 10) / 4.0 - t_repeated])
    t_clock = 1e6 + np.arange(12.0) / 4.0
    curve = spread(9, 12, 2) + np.column_stack([np.arange(12.0) / 6.0, np.arange(12.0) / -4.0])
    times_nan = np.array([0.0, 1.0, NAN, 3.0, 4.0, 5.0])
    times_tied = np.array([0.0, 1.0, 1.0, 2.0, 2.0, 3.0])
    pts = spread(10, 6, 2)
    lines = np.array([[1.0, NAN, -1.0, TINY], [1.0, 1.0, 0.0, TINY], [2.0, INF, 0.0, 0.0], [1.0, 1.0, -0.0, TINY],
                      [1.0, 0.0, 3.0, TINY], [0.0, 1.0, 0.0, 0.0]])
    return [
        ("code_connections, edge values", "adjacency.code_connections", (EDGES,)),
        ("network_to_vector, edge values", "adjacency.network_to_vector", (EDGES[:9].reshape(3, 3), True, True)),
        ("normalize_networks, edge rows", "normalization.normalize_networks", (rows,)),
        ("scale_networks, edge rows", "normalization.scale_networks", (rows,)),
        ("center_points, edge rows", "modeling.center_points", (rows,)),
        ("mean_ci, edge rows", "modeling.mean_ci", (rows, 0.95)),
        ("mean_ci, one row", "modeling.mean_ci", (rows[:1], 0.95)),
        ("mean_ci, signed zeros", "modeling.mean_ci", (ZEROS, 0.5)),
        ("outlier_ci, signed zeros", "modeling.outlier_ci", (ZEROS, 1.5)),
        ("outlier_ci, edge rows", "modeling.outlier_ci", (rows, 1.5)),
        ("outlier_ci, ties", "modeling.outlier_ci", (ties, 3.0)),
        ("group_stats, signed zeros and ties", "modeling.group_stats", (ZEROS[:, :2].copy(), ties[:, ::-1].copy())),
        ("group_stats, infinities", "modeling.group_stats", (with_infinity, with_infinity[::-1] * 0.5)),
        ("group_stats, NaN", "modeling.group_stats", (rows, ZEROS)),
        ("group_stats, far tail", "modeling.group_stats", (spread(11, 400, 3) + 40.0, spread(12, 300, 3))),
        ("lookback_block, edge rows", "door.lookback_block", (rows, 2, True, False, [0, 0, 0, 1, 1, 1, 1])),
        ("lookback_block, fractions", "door.lookback_block", (uniform(13, 30, 4) / 3.0, 7, False, True, [])),
        ("ema_block, edge rows", "door.ema_block", (rows, 0.25, [0, 0, 0, 0, 1, 1, 1])),
        ("fit_poly, repeated t, raw", "trajectory.fit_poly", (points, t_repeated, 6, 0, "loocv", "raw")),
        ("fit_poly, repeated t, fixed degree", "trajectory.fit_poly", (points, t_repeated, 3, 7, "aic", "raw")),
        ("fit_poly, clock times", "trajectory.fit_poly", (curve, t_clock, 4, 0, "loocv", "orthogonal")),
        ("fit_poly, high raw degree", "trajectory.fit_poly", (curve, np.arange(12.0), 9, 0, "aic", "raw")),
        ("fit_poly, NaN point", "trajectory.fit_poly", (np.where(curve > 1.5, NAN, curve), None, 3, 0, "loocv",
                                                         "orthogonal")),
        ("fit_poly, NaN time, orthogonal", "trajectory.fit_poly", (pts, times_nan, 2, 0, "loocv", "orthogonal")),
        ("fit_poly, infinite time, raw", "trajectory.fit_poly", (pts, np.array([0.0, INF, 1.0, 2.0, -INF, 3.0]), 2, 0,
                                                                 "loocv", "raw")),
        ("eval_derivatives, edge times", "trajectory.eval_derivatives",
         (np.array([1.0, -0.0, 0.5]), np.array([0.0, 2.0]), EDGES)),
        ("integrated_distance, long curves", "trajectory.integrated_distance",
         (spread(14, 9), spread(15, 3), spread(16, 6), spread(17, 1), -1.5, 2.25)),
        ("lagged_distance, near the end", "trajectory.lagged_distance",
         (spread(18, 5), spread(19, 5), spread(20, 2), spread(21, 4), 0.9985)),
        ("signed_turn_lag, NaN time", "trajectory.signed_turn_lag", (pts, pts[::-1].copy(), times_nan, times_tied, 1)),
        ("sweep_signed_turn_lags, tied times", "trajectory.sweep_signed_turn_lags",
         (pts, pts + 0.5, times_tied, times_tied, 2)),
        ("dist_dist_correlation, repeated rows", "trajectory.dist_dist_correlation",
         (np.repeat(spread(22, 5, 3), 2, axis=0), np.repeat(spread(23, 5, 2), 2, axis=0))),
        ("nesting_candidates, edge values", "nesting.nesting_candidates", (lines, 0.75, 2)),
    ]


KERNEL = "lumo_networks._kernels.accumulate"


def kernel_calls():
    """(name, function, arguments): the package's native accumulation on fixed tables of coded lines, their
    code columns in every kind it reads, lines out of conversation order, two keyings, each model and
    window, and fractions, whose sums round in the kernel's own order."""
    n, codes = 700, 9
    flags = uniform(30, n, codes) < 0.3
    whole = counts(31, n, codes, top=3) * flags
    kinds = [flags[:, 0], flags[:, 1].astype(np.uint8), whole[:, 2].astype(np.int64), whole[:, 3].astype(np.int16),
             whole[:, 4].astype(np.float32), whole[:, 5], np.ascontiguousarray(np.repeat(whole[:, 6], 2))[::2],
             whole[:, 7].astype(np.uint32), whole[:, 8]]
    conversation = np.floor(uniform(32, n) * 23).astype(np.int64)
    order = np.argsort(conversation, kind="stable").astype(np.int64)
    starts = np.flatnonzero(np.r_[True, np.diff(conversation[order]) != 0]).astype(np.int64)
    units = np.floor(uniform(33, n) * 11).astype(np.int64)[order]
    unit_times = units * 5 + np.floor(uniform(34, n) * 5).astype(np.int64)[order]
    keys = [units, unit_times]
    fractions = [uniform(35 + j, n) * flags[:, j] / 3.0 for j in range(codes)]
    calls = []
    for model in ("context", "window", "line"):
        for window in (1, 4, 0):
            calls.append((f"{model}, window {window}", KERNEL,
                          (kinds, order, starts, keys, [11, 55], window, model, False)))
    calls += [
        ("line, linear weights", KERNEL, (kinds, order, starts, keys, [11, 55], 5, "line", True)),
        ("line, linear weights, whole conversation", KERNEL, (kinds, order, starts, keys, [11, 55], 0, "line", True)),
        ("line, fractions", KERNEL, (fractions, order, starts, keys, [11, 55], 6, "line", False)),
        ("line, fractions, linear, whole conversation", KERNEL, (fractions, order, starts, keys, [11, 55], 0, "line",
                                                                  True)),
        ("context, one conversation in table order", KERNEL,
         (kinds, np.empty(0, np.int64), np.zeros(1, np.int64), [np.floor(uniform(36, n) * 7).astype(np.int64)], [7],
          3, "context", False)),
        ("no lines", KERNEL, ([np.zeros(0), np.zeros(0, bool)], np.empty(0, np.int64), np.empty(0, np.int64),
                              [np.empty(0, np.int64)], [2], 2, "window", False)),
    ]
    return calls


def function(qualname):
    """The function of a call: one of the core's, or the package's native accumulation (None while it is not
    in this build)."""
    if qualname != KERNEL:
        return lookup(qualname)
    try:
        from lumo_networks import _kernels
    except ImportError:
        return None
    return _kernels.accumulate


def all_calls(sizes=SIZES):
    """(id, function name, arguments) for every call, random ones first."""
    calls = []
    for size in sizes:
        made = random_calls(size)
        calls += [(f"{qualname}:{size}", qualname, made[qualname]) for qualname in NAMES]
    calls += [(f"{qualname}: {name}", qualname, args) for name, qualname, args in edge_calls() + kernel_calls()]
    return calls


def _canonical(a):
    """The array with every NaN as one NaN, so that only NaN's places count."""
    if a.dtype.kind == "f" and np.isnan(a).any():
        a = a.copy()
        a[np.isnan(a)] = NAN
    return a


def _feed(digest, value):
    if isinstance(value, np.ndarray):
        value = _canonical(value)
        digest.update(repr((value.dtype.str, value.shape)).encode() + value.tobytes())
    elif isinstance(value, dict):
        for key, item in value.items():
            _feed(digest, key)
            _feed(digest, item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _feed(digest, item)
    elif isinstance(value, float):
        digest.update(b"nan" if math.isnan(value) else repr(value).encode())  # repr keeps -0.0 and all bits
    elif value is None or isinstance(value, (bool, int, str)):
        digest.update(repr(value).encode())
    elif isinstance(value, BaseException):
        digest.update(f"raises {type(value).__name__}: {value}".encode())
    else:  # a result class: its properties, by name
        for name in sorted(n for n in dir(type(value)) if isinstance(getattr(type(value), n), property)):
            _feed(digest, getattr(value, name))


def digest_of(qualname, args):
    digest = hashlib.sha256()
    try:
        result = function(qualname)(*args)
    except Exception as error:  # noqa: BLE001 - a refusal is a result too
        result = error
    _feed(digest, result)
    return digest.hexdigest()


def result_digests(sizes=SIZES):
    """{call id: digest} for every call of a function in this build; each call runs every product,
    inverse and decomposition that the function uses."""
    return {key: digest_of(qualname, args) for key, qualname, args in all_calls(sizes)
            if function(qualname) is not None}


if __name__ == "__main__":
    digests = result_digests()
    text = json.dumps(digests, indent=1, sort_keys=True) + "\n"
    if sys.argv[1:] == ["--write"]:
        TABLE.write_text(text, encoding="utf-8")
        print(f"wrote {len(digests)} digests to {TABLE}")
    else:
        print(text, end="")
