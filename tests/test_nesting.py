import re

import numpy as np
import pytest

from _lumo import nesting

from registry import PROPERTIES
from support import assert_fresh, layouts

THRESHOLD_MESSAGE = "nesting_candidates: threshold must be in (0, 1]"
MIN_ROWS_MESSAGE = "nesting_candidates: min_rows must be >= 0"


def on_lines(*codes, n_lines=None):
    """A 0/1 table whose column k is present exactly on the lines in codes[k]."""
    n_lines = n_lines if n_lines is not None else max(max(c, default=-1) for c in codes) + 1
    table = np.zeros((n_lines, len(codes)))
    for k, present in enumerate(codes):
        table[list(present), k] = 1.0
    return table


def pairs_of(result):
    return [tuple(p) for p in result.pairs.tolist()]


# --- registration and the result class --------------------------------------------------------------------


def test_result_class_cannot_be_constructed_from_python():
    with pytest.raises(TypeError, match=re.escape("NestingCandidatesResult: no constructor defined!") + "$"):
        nesting.NestingCandidatesResult()


def test_properties_return_the_stored_arrays_and_are_read_only():
    result = nesting.nesting_candidates(on_lines(range(6), range(5)), min_rows=1)
    for name in PROPERTIES["NestingCandidatesResult"]:
        assert getattr(result, name) is getattr(result, name)
        with pytest.raises(AttributeError):
            setattr(result, name, np.zeros(1))
    result.containment[0] = -1.0
    assert result.containment[0] == -1.0


def test_result_arrays_are_fresh_with_their_dtypes_and_shapes():
    codes = on_lines(range(6), range(5), range(5))
    result = nesting.nesting_candidates(codes, 0.8, 1)
    assert_fresh(result.cooccurrence, codes, dtype=np.int64, ndim=2)
    assert_fresh(result.pairs, codes, dtype=np.int64, ndim=2)
    assert_fresh(result.containment, codes, dtype=np.float64, ndim=1)
    assert_fresh(result.duplicates, codes, dtype=np.int64, ndim=2)
    np.testing.assert_array_equal(result.cooccurrence, [[6, 5, 5], [5, 5, 5], [5, 5, 5]])
    assert pairs_of(result) == [(1, 0), (2, 0)]
    np.testing.assert_array_equal(result.containment, [1.0, 1.0])
    np.testing.assert_array_equal(result.duplicates, [[1, 2]])


@pytest.mark.parametrize(
    "codes, text",
    [
        (on_lines(range(6), range(5), range(2), [7, 8, 9]), "<NestingCandidatesResult pairs=3 duplicates=0>"),
        (on_lines(range(6), range(5), range(5)), "<NestingCandidatesResult pairs=2 duplicates=1>"),
        (np.zeros((0, 3)), "<NestingCandidatesResult pairs=0 duplicates=0>"),
    ],
)
def test_repr_counts_pairs_and_duplicates(codes, text):
    assert repr(nesting.nesting_candidates(codes, 0.95, 1)) == text


# --- presence and co-occurrence ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, present",
    [
        (0.0, False), (-0.0, False), (-1.0, False), (np.nan, False), (np.inf, False), (-np.inf, False),
        (0.5, True), (3.0, True), (5e-324, True),
    ],
)
def test_a_cell_is_present_when_finite_and_positive(value, present):
    codes = np.array([[value, 1.0], [value, 0.0]])
    result = nesting.nesting_candidates(codes)
    expected = 2 if present else 0
    np.testing.assert_array_equal(result.cooccurrence, [[expected, expected // 2], [expected // 2, 1]])


def coded_table(rng, lines, codes, density):
    """Counts on about `density` of the cells, zeros elsewhere, and every kind of special cell sprinkled in:
    NaN, infinities, negatives and -0.0 (all absent), and the smallest subnormal (present)."""
    table = rng.random((lines, codes)) * 3
    table[rng.random(table.shape) > density] = 0.0
    specials = rng.random(table.shape) < 0.05
    table[specials] = rng.choice([np.nan, np.inf, -np.inf, -2.0, -0.0, -5e-324, 5e-324], size=specials.sum())
    return table


def densities_by_line(rng, codes, *runs):
    """A table of consecutive runs of (lines, density), so that the density changes along the lines."""
    return np.vstack([coded_table(rng, lines, codes, density) for lines, density in runs])


# Lines are counted in blocks, each in the cheaper of two exact ways: pairing the codes present on each
# line (sparse lines over many codes) or presence bits (few codes, or dense lines). These tables are
# counted the one way, the other, and both within one table; their line counts do not fill whole blocks.
@pytest.mark.parametrize(
    "lines, codes, density",
    [(300, 25, 0.05), (300, 25, 0.3), (300, 25, 0.8), (700, 100, 0.01), (700, 300, 0.01), (700, 300, 0.3)],
)
def test_cooccurrence_is_the_product_of_presence_matrices(lines, codes, density):
    rng = np.random.default_rng(int(density * 100) + codes)
    table = coded_table(rng, lines, codes, density)
    presence = (np.isfinite(table) & (table > 0)).astype(np.int64)
    np.testing.assert_array_equal(nesting.nesting_candidates(table).cooccurrence, presence.T @ presence)


def test_cooccurrence_is_exact_when_the_density_changes_along_the_lines():
    rng = np.random.default_rng(11)
    table = densities_by_line(rng, 200, (300, 0.01), (400, 0.5), (300, 0.01), (5, 0.9))
    presence = (np.isfinite(table) & (table > 0)).astype(np.int64)
    np.testing.assert_array_equal(nesting.nesting_candidates(table).cooccurrence, presence.T @ presence)


def test_any_layout_of_codes_gives_the_same_result():
    codes = on_lines(range(8), range(6), [0, 7], range(6))
    expected = nesting.nesting_candidates(codes, 0.9, 2)
    for variant in layouts(codes).values():
        got = nesting.nesting_candidates(variant, 0.9, 2)
        for name in PROPERTIES["NestingCandidatesResult"]:
            np.testing.assert_array_equal(getattr(got, name), getattr(expected, name))


# --- pairs and duplicates ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shared, threshold, reported",
    [
        (19, 0.95, True),  # exactly 0.95 passes a plain comparison
        (18, 0.95, False),
        (20, 1.0, True),
        (19, 1.0, False),
        (18, 0.9, True),
    ],
)
def test_containment_is_compared_without_tolerance(shared, threshold, reported):
    # The sub is on lines 0-19; the parent on `shared` of them plus lines 20-29.
    codes = on_lines(range(20), list(range(shared)) + list(range(20, 30)))
    result = nesting.nesting_candidates(codes, threshold)
    assert pairs_of(result) == ([(0, 1)] if reported else [])
    np.testing.assert_array_equal(result.containment, [shared / 20] if reported else [])


def test_parent_must_occur_on_more_lines_than_the_two_share():
    # A on lines 0-5, B on lines 0-4: B is nested in A, but A is not nested in B even at 5/6 >= 0.8.
    result = nesting.nesting_candidates(on_lines(range(6), range(5)), 0.8)
    assert pairs_of(result) == [(1, 0)]
    np.testing.assert_array_equal(result.containment, [1.0])


def test_both_directions_can_be_reported():
    # 100 lines each, 99 shared.
    result = nesting.nesting_candidates(on_lines(range(100), range(1, 101)))
    assert pairs_of(result) == [(0, 1), (1, 0)]
    np.testing.assert_array_equal(result.containment, [0.99, 0.99])


@pytest.mark.parametrize(
    "min_rows, subs",
    [
        (5, [0]),  # the code on 4 lines is too rare to be a sub
        (4, [0, 1]),
        (1, [0, 1, 2]),
        (0, [0, 1, 2]),  # 0 acts as 1: a code on no line is never a sub
    ],
)
def test_min_rows_limits_subs_but_not_parents(min_rows, subs):
    # code 0 on 5 lines inside code 3; code 1 on 4 lines inside code 3; code 2 on 1 line; code 4 absent.
    codes = on_lines(range(5), range(4), [0], range(10), [], n_lines=10)
    result = nesting.nesting_candidates(codes, 0.95, min_rows)
    reported_subs = sorted({sub for sub, _ in pairs_of(result)})
    assert reported_subs == subs
    assert all(parent != 4 for _, parent in pairs_of(result))


def test_rare_code_can_still_be_a_parent_and_a_duplicate():
    # code 0 on 4 lines, code 1 on 3 of them with min_rows=3; codes 2 and 3 on the same 4 lines as 0.
    codes = on_lines(range(4), range(3), range(4), range(4))
    result = nesting.nesting_candidates(codes, 0.95, 3)
    assert pairs_of(result) == [(1, 0), (1, 2), (1, 3)]
    np.testing.assert_array_equal(result.duplicates, [[0, 2], [0, 3], [2, 3]])


def test_duplicates_are_never_pairs_and_absent_codes_are_neither():
    codes = on_lines([], range(6), range(6), range(5), [], n_lines=8)
    result = nesting.nesting_candidates(codes)
    np.testing.assert_array_equal(result.duplicates, [[1, 2]])
    assert pairs_of(result) == [(3, 1), (3, 2)]


def test_pairs_are_ordered_by_sub_then_parent():
    # code 1 nested in 7, code 2 in 0 and 5, code 5 in 0.
    codes = on_lines(range(10), range(20, 26), range(6), [], [], range(8), [], range(18, 30))
    assert pairs_of(nesting.nesting_candidates(codes)) == [(1, 7), (2, 0), (2, 5), (5, 0)]


@pytest.mark.parametrize("threshold", [0.6, 0.95, 1.0])
@pytest.mark.parametrize("min_rows", [0, 3, 8])
def test_pairs_and_duplicates_match_line_sets(threshold, min_rows):
    rng = np.random.default_rng(int(threshold * 100) + min_rows)
    n_lines, n_codes = 40, 12
    base = rng.random((n_lines, 4)) < 0.5
    # Subsets of a few base codes (nested), copies (duplicates) and noise.
    keep = rng.choice([0.6, 0.9, 1.0], size=n_codes - 4)
    columns = [base[:, k % 4] & (rng.random(n_lines) < keep[k]) for k in range(n_codes - 4)]
    columns += [base[:, 0], base[:, 1], base[:, 1].copy(), rng.random(n_lines) < 0.1]
    codes = np.column_stack(columns).astype(float) * rng.integers(1, 4, size=(n_lines, n_codes))
    lines = [frozenset(np.flatnonzero(codes[:, k] > 0)) for k in range(n_codes)]

    expected_duplicates = [(i, j) for i in range(n_codes) for j in range(i + 1, n_codes)
                           if lines[i] and lines[i] == lines[j]]
    expected_pairs, expected_containment = [], []
    for i in range(n_codes):
        if len(lines[i]) == 0 or len(lines[i]) < min_rows:
            continue
        for j in range(n_codes):
            shared = len(lines[i] & lines[j])
            if j != i and shared / len(lines[i]) >= threshold and len(lines[j]) > shared:
                expected_pairs.append((i, j))
                expected_containment.append(shared / len(lines[i]))

    result = nesting.nesting_candidates(codes, threshold, min_rows)
    assert [tuple(d) for d in result.duplicates.tolist()] == expected_duplicates
    assert pairs_of(result) == expected_pairs
    np.testing.assert_array_equal(result.containment, expected_containment)


@pytest.mark.parametrize("shape", [(0, 4), (5, 0), (0, 0)])
def test_empty_tables_give_empty_results_of_the_right_shape(shape):
    result = nesting.nesting_candidates(np.zeros(shape), 0.5, 0)
    m = shape[1]
    np.testing.assert_array_equal(result.cooccurrence, np.zeros((m, m), dtype=np.int64))
    assert result.pairs.shape == (0, 2)
    assert result.containment.shape == (0,)
    assert result.duplicates.shape == (0, 2)


# --- refused arguments ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "threshold, min_rows, message",
    [
        (0.0, 5, THRESHOLD_MESSAGE),
        (-0.1, 5, THRESHOLD_MESSAGE),
        (1.5, 5, THRESHOLD_MESSAGE),
        (np.nan, 5, THRESHOLD_MESSAGE),
        (0.5, -1, MIN_ROWS_MESSAGE),
        (2.0, -1, THRESHOLD_MESSAGE),
    ],
)
def test_bad_threshold_or_min_rows_is_refused(threshold, min_rows, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        nesting.nesting_candidates(np.ones((3, 2)), threshold, min_rows)


@pytest.mark.parametrize(
    "call",
    [
        lambda: nesting.nesting_candidates(np.ones(3)),
        lambda: nesting.nesting_candidates(np.ones((3, 2)), min_rows=2**31),
        lambda: nesting.nesting_candidates(np.ones((3, 2)), threshold=None),
        lambda: nesting.nesting_candidates([[1.0, 0.0]]),
    ],
)
def test_unconvertible_arguments_are_refused(call):
    with pytest.raises(TypeError, match=r"^nesting_candidates\(\): incompatible function arguments"):
        call()
