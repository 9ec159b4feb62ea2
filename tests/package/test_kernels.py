"""The package's native accumulation against the NumPy path that composes the core's own calls (the path the
package takes without the kernels): the same counts, bit for bit wherever the composition is exact, on code
columns of every kind the kernel reads, long enough to fill its batches, with more codes than one word of
bits holds; and its refusals of arguments that would make it read out of bounds."""

import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import lumo_networks as ln
import lumo_networks._accumulate as accumulate_module
from lumo_networks import _kernels

KINDS = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.uint16, np.uint32, np.uint64, np.float32,
         np.float64]


def with_and_without_kernels(monkeypatch, **arguments):
    native = ln.accumulate(**arguments)
    with monkeypatch.context() as patch:
        patch.setattr(accumulate_module, "_native_kernels", lambda: None)
        composed = ln.accumulate(**arguments)
    return native, composed


def assert_same_accumulation(a, b):
    for name in ("counts", "code_counts", "time_counts", "time_code_counts"):
        x, y = getattr(a, name), getattr(b, name)
        if x is None or y is None:
            assert x is None and y is None, name
            continue
        pd.testing.assert_frame_equal(x, y, check_exact=True, obj=name)


def long_table(rng, lines=3000, codes=70):
    """Whole-number codes of many kinds, three units and a few conversations interleaved, so that each unit
    fills many batches of 64 lines and the codes need two words of bits."""
    table = pd.DataFrame({"unit": rng.choice(["a", "b", "c"], lines), "chat": rng.integers(0, 5, lines),
                          "turn": rng.integers(0, 4, lines), "step": rng.permutation(lines)})
    for j in range(codes):
        values = rng.integers(0, 3, lines) * (rng.random(lines) < 0.2)
        table[f"code{j:02d}"] = values.astype(KINDS[j % len(KINDS)])
    return table, [f"code{j:02d}" for j in range(codes)]


@pytest.mark.parametrize("model, window, weighting", [
    ("context", 1, "uniform"), ("context", 5, "uniform"), ("context", None, "uniform"),
    ("window", 3, "uniform"), ("window", None, "uniform"),
    ("line", 1, "uniform"), ("line", 4, "uniform"), ("line", None, "uniform"), ("line", 4, "linear"),
    ("line", None, "linear"),
])
def test_kernel_counts_whole_numbers_as_the_composition_does(monkeypatch, model, window, weighting):
    table, codes = long_table(np.random.default_rng(21))
    native, composed = with_and_without_kernels(
        monkeypatch, table=table, codes=codes, units="unit", conversations="chat", window=window, model=model,
        order="step", time="turn", weighting=weighting)
    assert_same_accumulation(native, composed)


@st.composite
def small_tables(draw):
    n = draw(st.integers(1, 40))
    n_codes = draw(st.integers(2, 6))
    table = pd.DataFrame({"unit": draw(st.lists(st.sampled_from(["u", "v"]), min_size=n, max_size=n)),
                          "chat": draw(st.lists(st.integers(0, 2), min_size=n, max_size=n))})
    for j in range(n_codes):
        kind = draw(st.sampled_from(KINDS))
        values = draw(st.lists(st.integers(0, 2), min_size=n, max_size=n))
        table[f"c{j}"] = np.array(values).astype(kind)
    return table, [f"c{j}" for j in range(n_codes)]


@given(small_tables(), st.sampled_from(["context", "window", "line"]), st.sampled_from([1, 2, 3, 50, None]),
       st.booleans())
def test_kernel_agrees_with_the_composition_on_drawn_tables(drawn, model, window, linear):
    table, codes = drawn
    arguments = dict(table=table, codes=codes, units="unit", conversations="chat", window=window, model=model,
                     weighting="linear" if linear and model == "line" else "uniform")
    native = ln.accumulate(**arguments)
    original = accumulate_module._native_kernels
    try:
        accumulate_module._native_kernels = lambda: None
        composed = ln.accumulate(**arguments)
    finally:
        accumulate_module._native_kernels = original
    assert_same_accumulation(native, composed)


def test_strided_and_read_only_columns_are_read_in_place():
    rng = np.random.default_rng(22)
    block = rng.integers(0, 2, (400, 6))
    strided = [block[:, j] for j in range(3)]  # every other element of a C-ordered block: a stride of 48 bytes
    read_only = block[:, 3:].copy()
    read_only.flags.writeable = False
    columns = strided + [read_only[:, j] for j in range(3)]
    keys = [rng.integers(0, 3, 400).astype(np.int64)]
    starts = np.array([0, 150], dtype=np.int64)
    got = _kernels.accumulate(columns, np.empty(0, np.int64), starts, keys, [3], 2, "window", False)
    contiguous = [np.ascontiguousarray(c).astype(np.float64) for c in columns]
    expected = _kernels.accumulate(contiguous, np.empty(0, np.int64), starts, keys, [3], 2, "window", False)
    assert np.array_equal(got[0][0], expected[0][0]) and np.array_equal(got[0][1], expected[0][1])


def kernel_call(**changes):
    columns = [np.array([1, 0, 1]), np.array([0, 1, 1])]
    arguments = dict(columns=columns, order=np.empty(0, np.int64), conversation_starts=np.array([0], np.int64),
                     keys=[np.array([0, 1, 0], np.int64)], key_counts=[2], window=2, model="context", linear=False)
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize("changes, message", [
    ({"columns": [np.array([1, 0, 1])]}, "a network needs from 2 to 46341 codes"),
    ({"columns": [np.array([1, 0, 1]), np.array([0, 1])]}, "the code columns differ in length"),
    ({"columns": [np.array([1, 0, 1]), np.array(["a", "b", "c"])]}, None),
    ({"columns": [np.array([1, 0, 1]), np.array([1, 0, 1], dtype=np.float16)]},
     "code column 1: a code column holds bools, integers or floats of 32 or 64 bits"),
    ({"order": np.array([0, 1], np.int64)}, "order must hold one row for every line"),
    ({"order": np.array([0, 0, 2], np.int64)}, "order must be a permutation of the rows"),
    ({"order": np.array([0, 1, 3], np.int64)}, "order must be a permutation of the rows"),
    ({"conversation_starts": np.array([1], np.int64)}, "conversation_starts must begin with 0"),
    ({"conversation_starts": np.array([0, 2, 2], np.int64)},
     "conversation_starts must rise strictly and stay below the lines"),
    ({"conversation_starts": np.array([0, 3], np.int64)},
     "conversation_starts must rise strictly and stay below the lines"),
    ({"keys": [np.array([0, 2, 0], np.int64)]}, "a key lies outside 0 ... key_counts - 1"),
    ({"keys": [np.array([0, -1, 0], np.int64)]}, "a key lies outside 0 ... key_counts - 1"),
    ({"keys": [np.array([0, 1], np.int64)]}, "every keying needs one key per line"),
    ({"key_counts": [2, 3]}, "keys and key_counts differ in length"),
    ({"window": -1}, "window must be 0 (the whole conversation) or more"),
    ({"model": "lines"}, "model must be 'context', 'window' or 'line'"),
])
def test_kernel_refuses_what_would_take_it_out_of_bounds(changes, message):
    with pytest.raises((ValueError, TypeError), match=None if message is None else f"^{re.escape(message)}$"):
        _kernels.accumulate(**kernel_call(**changes))


def test_kernel_results_are_fresh_arrays():
    (counts, lines), = _kernels.accumulate(**kernel_call())
    for result in (counts, lines):
        assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata is False
        assert result.base is not None  # owned by the capsule that frees it
    assert counts.tolist() == [[1.0], [1.0]] and lines.tolist() == [[2, 1], [0, 1]]


@pytest.mark.parametrize("kind", KINDS)
def test_faults_are_found_in_every_kind(kind):
    values = np.array([1, 0, 2, 1, 0], dtype=kind)
    if np.issubdtype(kind, np.floating):
        values[1], values[2], values[3] = np.nan, -np.inf, -1
        assert _kernels.find_code_faults([values]) == [(1, 2, 3)]
    elif np.issubdtype(kind, np.signedinteger):
        values[3] = -1
        assert _kernels.find_code_faults([values]) == [(-1, -1, 3)]
    else:
        assert _kernels.find_code_faults([values]) == [(-1, -1, -1)]
