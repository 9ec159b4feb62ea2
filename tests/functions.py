"""The module's 24 functions as data: where each lives, its parameters and their kinds, and a valid and
some failing calls for each. Tests that cover every function read this table; a function that is not in
the build yet is skipped, not failed."""

import numpy as np
import pytest

import _lumo

from registry import FLOAT, FUNCTIONS, INT, MATRIX, SEGMENT_IDS, STRINGS, VECTOR

# The kind of value each parameter takes, read off the registry of the public surface: int (32-bit),
# float, bool, str, vec (float64 array of one dimension), vec_or_none, mat (two dimensions), seq_str,
# seq_int.
_KINDS = {INT: "int", FLOAT: "float", "bool": "bool", "str": "str", VECTOR: "vec",
          f"{VECTOR} | None": "vec_or_none", MATRIX: "mat", STRINGS: "seq_str", SEGMENT_IDS: "seq_int"}

# (submodule, function, ((parameter, kind), ...)) in registry order.
REGISTRY = [(f.submodule, f.name, tuple((p[0], _KINDS[p[1]]) for p in f.params)) for f in FUNCTIONS]

NAMES = [f"{sub}.{name}" for sub, name, _ in REGISTRY]
PARAMETERS = {f"{sub}.{name}": params for sub, name, params in REGISTRY}


def lookup(qualname):
    """The function, or None while it is not in this build."""
    sub, name = qualname.split(".")
    return getattr(getattr(_lumo, sub), name, None)


def require(qualname):
    """The function, or a skip of the calling test while it is not in this build."""
    function = lookup(qualname)
    if function is None:
        pytest.skip(f"{qualname} is not in this build yet")
    return function


def _walk(n):
    """n points of a gently turning 2-D walk, their times, and a second walk that lags the first."""
    t = np.arange(n, dtype=float)
    a = np.column_stack([np.cos(t / 7.0) * t, np.sin(t / 5.0) + t / 3.0])
    return a, np.roll(a, 2, axis=0) + 0.25, t, t.copy()


def _coded_lines(n, m):
    rng = np.random.default_rng(n * 31 + m)
    codes = (rng.random((n, m)) < 0.3).astype(float)
    codes[:, 1] = np.maximum(codes[:, 1], codes[:, 0])  # code 0 nested in code 1
    return codes


def valid_call(qualname, size=8):
    """Positional arguments of a call that succeeds and whose arrays hold about size**2 values (size**2
    pairs or a size x size matrix), so that a larger size makes every native buffer larger."""
    rng = np.random.default_rng(size)
    square = rng.normal(size=(size, size))
    vector = rng.normal(size=size)
    coeffs = np.array([0.5, -1.0, 2.0, 0.25])
    a, b, ta, tb = _walk(size)
    calls = {
        "adjacency.choose_two": (size,),
        "adjacency.n_connections": (size, True),
        "adjacency.connection_indices": (size, -1, False),
        "adjacency.code_connections": (vector,),
        "adjacency.fold_directed_network": (square.ravel(), True),
        "adjacency.network_to_vector": (square, False, True),
        "adjacency.connection_names": ([f"code {i} \u00e9" for i in range(size)], False),
        "normalization.normalize_networks": (square,),
        "normalization.scale_networks": (square,),
        "modeling.center_points": (square,),
        "modeling.mean_ci": (square, 0.9),
        "modeling.outlier_ci": (square, 1.5),
        "modeling.group_stats": (square, square[::-1] + 1.0),
        "door.lookback_block": (np.abs(square), 3, True, True, [i // 3 for i in range(size)]),
        "door.ema_block": (np.abs(square), 0.3, [i // 3 for i in range(size)]),
        "trajectory.fit_poly": (a, None, 3, 0, "loocv", "orthogonal"),
        "trajectory.eval_curve": (coeffs, coeffs[::-1].copy(), np.linspace(-1, 2, size * size)),
        "trajectory.eval_derivatives": (coeffs, coeffs[::-1].copy(), np.linspace(-1, 2, size * size)),
        "trajectory.integrated_distance": (coeffs, coeffs[:2].copy(), coeffs[::-1].copy(),
                                           np.array([3.0]), 0.0, 1.0),
        "trajectory.lagged_distance": (coeffs, coeffs[:2].copy(), coeffs[::-1].copy(), np.array([3.0]), 0.2),
        "trajectory.signed_turn_lag": (a, b, ta, tb, 2),
        "trajectory.sweep_signed_turn_lags": (a, b, ta, tb, 3),
        "trajectory.dist_dist_correlation": (square, square[:, ::-1] * 2.0),
        "nesting.nesting_candidates": (_coded_lines(size * 2, size), 0.9, 2),
    }
    return calls[qualname]


def failing_calls(qualname):
    """(arguments, exception type) of calls that fail inside the computation or the conversion."""
    two_by_three = np.arange(6.0).reshape(2, 3)
    one_column = np.arange(3.0).reshape(3, 1)
    t = np.arange(3.0)
    calls = {
        "adjacency.choose_two": [((2**31,), TypeError)],
        "adjacency.n_connections": [((3, 1), TypeError)],
        "adjacency.connection_indices": [((100000, -1, False), IndexError), ((46342, -1, False), RuntimeError)],
        "adjacency.code_connections": [((np.zeros(46342),), ValueError), (([1.0, 2.0],), TypeError)],
        "adjacency.fold_directed_network": [((np.ones(2), False), IndexError)],
        "adjacency.network_to_vector": [((two_by_three, False, False), RuntimeError)],
        "adjacency.connection_names": [((["a", 1], False), TypeError), (([""] * 46342, False), ValueError)],
        "modeling.center_points": [((np.zeros((0, 3)),), RuntimeError)],
        "modeling.group_stats": [((np.array([[1.0, np.nan]]), np.ones((2, 2))), RuntimeError),
                                 ((two_by_three, one_column), IndexError)],
        "trajectory.fit_poly": [((one_column, None, 3, 0, "loocv", "orthogonal"), ValueError),
                                ((np.ones((3, 2)), None, 3, 0, "loocv", "Orthogonal"), ValueError)],
        "trajectory.signed_turn_lag": [((one_column, one_column, t, t, 0), IndexError)],
        "trajectory.sweep_signed_turn_lags": [((one_column, one_column, t, t, 1), IndexError)],
        "nesting.nesting_candidates": [((two_by_three, 1.5, 5), ValueError), ((two_by_three, 0.5, -1), ValueError)],
    }
    if qualname in calls:
        return calls[qualname]
    # The other functions raise nothing for any value they accept: their failing call passes a list
    # where an array is expected, which the conversion refuses.
    args = list(valid_call(qualname, 3))
    first_array = next(i for i, (_, kind) in enumerate(PARAMETERS[qualname]) if kind in ("mat", "vec"))
    args[first_array] = [1.0, 2.0]
    return [(tuple(args), TypeError)]
