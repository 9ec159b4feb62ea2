import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _lumo import door

from bounds import EPS, assert_close, sum_error
from pooling_reference import reference_ema, reference_lookback
from support import assert_fresh, assert_same_bits, layouts


def random_block(rng, rows, cols):
    """Values of many magnitudes, so that sums taken in any other order round differently, and NaN cells."""
    x = rng.normal(size=(rows, cols)) * 10.0 ** rng.integers(-4, 5, size=(rows, cols))
    x[rng.random((rows, cols)) < 0.15] = np.nan
    return x


def random_segments(rng, rows):
    # Short runs, with ids that come back later, so windows meet both kinds of boundary.
    return [int(v) for v in np.repeat(rng.integers(0, 3, size=rows), rng.integers(1, 4, size=rows))[:rows]]


# --- registration -----------------------------------------------------------------------------------------


def test_each_function_has_its_own_empty_segment_list_default():
    lookback_default = door.lookback_block.__nb_signature__[0][2][-1]
    ema_default = door.ema_block.__nb_signature__[0][2][-1]
    assert lookback_default == [] and type(lookback_default) is list
    assert ema_default == [] and type(ema_default) is list
    assert lookback_default is not ema_default


# --- lookback pooling -------------------------------------------------------------------------------------


@pytest.mark.parametrize("lookback_size", [1, 0, -5])
def test_window_of_one_returns_each_row_with_nan_as_zero_or_nan(lookback_size):
    x = np.array([[1.0, np.nan], [np.inf, 2.0], [-3.0, 4.0]])
    summed = door.lookback_block(x, lookback_size)
    np.testing.assert_array_equal(summed, np.where(np.isnan(x), 0.0, x))
    np.testing.assert_array_equal(door.lookback_block(x, lookback_size, aggregate_mean=True), x)


def test_default_window_sums_the_last_twenty_rows():
    x = np.arange(30 * 2, dtype=float).reshape(30, 2) ** 1.5
    y = door.lookback_block(x)
    np.testing.assert_array_equal(y[0], x[0])
    # the same twenty values, added in whatever order NumPy takes
    assert_close(y[25], x[6:26].sum(axis=0), sum_error(x[6:26], axis=0))


def test_linear_weights_grow_towards_the_current_row():
    x = np.array([[1.0], [10.0], [100.0], [1000.0]])
    y = door.lookback_block(x, 3, weighting_linear=True)
    np.testing.assert_array_equal(y[:, 0], [1.0, 1 + 2 * 10, 1 + 2 * 10 + 3 * 100, 10 + 2 * 100 + 3 * 1000])
    mean = door.lookback_block(x, 3, aggregate_mean=True, weighting_linear=True)
    np.testing.assert_array_equal(mean[:, 0], [1.0, 21 / 3, 321 / 6, 3210 / 6])


def test_nan_cells_are_skipped_with_their_weights():
    x = np.array([[2.0, np.nan], [np.nan, np.nan], [8.0, np.nan]])
    plain_mean = door.lookback_block(x, 3, aggregate_mean=True)
    np.testing.assert_array_equal(plain_mean, [[2.0, np.nan], [2.0, np.nan], [5.0, np.nan]])
    weighted_mean = door.lookback_block(x, 3, aggregate_mean=True, weighting_linear=True)
    np.testing.assert_array_equal(weighted_mean[2], [(1 * 2.0 + 3 * 8.0) / 4, np.nan])
    np.testing.assert_array_equal(door.lookback_block(x, 3)[:, 1], [0.0, 0.0, 0.0])


def test_opposite_infinities_in_one_window_give_nan():
    y = door.lookback_block(np.array([[np.inf], [-np.inf], [1.0]]), 2)
    np.testing.assert_array_equal(y[:, 0], [np.inf, np.nan, -np.inf])


@pytest.mark.parametrize(
    "ids, expected",
    [
        # rows 0-1 and rows 2-4 are separate segments
        ([1, 1, 2, 2, 2], [1, 3, 4, 12, 28]),
        # the window stops at the nearest row of another id, even when the id came earlier
        ([1, 2, 1, 1, 2], [1, 2, 4, 12, 16]),
        # a short list is ignored, a longer one is read for its first rows only
        ([1, 2, 3], [1, 3, 7, 15, 31]),
        ([5, 5, 5, 5, 5, 9, 9], [1, 3, 7, 15, 31]),
        ([], [1, 3, 7, 15, 31]),
    ],
)
def test_windows_stay_inside_a_segment(ids, expected):
    x = np.array([[1.0], [2.0], [4.0], [8.0], [16.0]])
    np.testing.assert_array_equal(door.lookback_block(x, 20, segment_ids=ids)[:, 0], expected)
    np.testing.assert_array_equal(door.lookback_block(x, 20, segment_ids=tuple(ids))[:, 0], expected)


@pytest.mark.parametrize("lookback_size", [1, 2, 3, 7, 50])
@pytest.mark.parametrize("aggregate_mean", [False, True])
@pytest.mark.parametrize("weighting_linear", [False, True])
def test_lookback_matches_a_plain_loop(lookback_size, aggregate_mean, weighting_linear):
    rng = np.random.default_rng(lookback_size * 4 + aggregate_mean * 2 + weighting_linear)
    x = random_block(rng, 40, 23)  # columns pooled sixteen, four and one at a time
    for ids in ([], random_segments(rng, 40)):
        expected = reference_lookback(x, lookback_size, aggregate_mean, weighting_linear, ids)
        got = door.lookback_block(x, lookback_size, aggregate_mean, weighting_linear, ids)
        np.testing.assert_array_equal(got, expected)


# --- running sums of whole numbers -----------------------------------------------------------------------
# Windows over whole numbers are summed by running sums where that is exact, and window by window
# elsewhere; either way every result must have the bits of the oldest-first loop.

WHOLE_SEGMENT = 2**31 - 1  # a window that reaches back to the start of every segment
MODES = [(False, False), (True, False), (False, True), (True, True)]  # (aggregate_mean, weighting_linear)


def whole_numbers(rng, rows, cols, low=-6, high=7):
    return rng.integers(low, high, size=(rows, cols)).astype(float)


def runs(rng, rows, longest, ids=3):
    """Segment ids in runs of 1 ... longest rows, drawn from a few ids, so that segments return."""
    repeated = np.repeat(rng.integers(0, ids, size=rows), rng.integers(1, longest + 1, size=rows))
    return [int(v) for v in repeated[:rows]]


def _with_cells(block, cells):
    block = block.copy()
    for (r, c), v in cells.items():
        block[r, c] = v
    return block


def _running_cases():
    rng = np.random.default_rng(18)
    counts = whole_numbers(rng, 60, 37)  # columns pooled in groups of sixteen and a last group of 21
    ids = runs(rng, 60, 12)
    nan_cells = counts.copy()
    nan_cells[rng.random(counts.shape) < 0.2] = np.nan
    nan_cells[:, 5] = np.nan
    nan_cells[10:14] = np.nan
    zeros = np.where(rng.random((40, 21)) < 0.5, -0.0, 0.0)
    zeros[:, :4] = -0.0
    zeros[rng.random(zeros.shape) < 0.1] = np.nan
    beside = counts.copy()
    beside[:, [3, 17, 36]] += 0.25  # one column in each group
    late = whole_numbers(rng, 200, 20)
    late[150, 5] = 0.5  # a fraction arrives long after the running sums began
    return [
        ("L=1", counts, 1, ids),
        ("L=2", counts, 2, ids),
        ("L=3", counts, 3, ids),
        ("L=5", counts, 5, ids),
        ("L=5, no segments", counts, 5, []),
        ("L longer than every segment", counts, 50, runs(rng, 60, 8)),
        ("whole-segment windows", counts, WHOLE_SEGMENT, ids),
        ("one window over the whole block", counts, WHOLE_SEGMENT, []),
        ("segments that return", counts, 4, [0] * 7 + [1] * 5 + [0] * 20 + [2] * 3 + [0] * 25),
        ("segments of one row", counts, 5, list(range(60))),
        ("NaN cells", nan_cells, 6, ids),
        ("NaN cells, whole-segment windows", nan_cells, WHOLE_SEGMENT, ids),
        ("infinities fall back", _with_cells(counts, {(3, 0): np.inf, (20, 20): -np.inf, (21, 20): np.inf,
                                                      (40, 36): -np.inf}), 7, []),
        ("-0.0 and +0.0", zeros, 3, runs(rng, 40, 10)),
        ("-0.0 and +0.0, whole-segment windows", zeros, WHOLE_SEGMENT, []),
        ("whole numbers beside fractions", beside, 9, ids),
        ("a fraction late in a segment", late, 30, []),
        ("large whole numbers", whole_numbers(rng, 40, 9, -2**47, 2**47), 20, []),
        ("three columns", counts[:, :3], 5, ids),
    ]


@pytest.mark.parametrize("aggregate_mean, weighting_linear", MODES)
@pytest.mark.parametrize("block, lookback_size, ids",
                         [pytest.param(*case[1:], id=case[0]) for case in _running_cases()])
def test_running_sums_keep_the_bits_of_oldest_first_sums(block, lookback_size, ids, aggregate_mean,
                                                         weighting_linear):
    got = door.lookback_block(block, lookback_size, aggregate_mean, weighting_linear, ids)
    assert_same_bits(got, reference_lookback(block, lookback_size, aggregate_mean, weighting_linear, ids))


def naive_running_sums(column, length, linear):
    """Running sums taken with no regard to exactness: the window sum gains the new cell and loses the
    one that leaves; a weighted sum first loses the plain sum of the window before."""
    plain = weighted = 0.0
    out = []
    for i, v in enumerate(column):
        if i >= length:
            weighted = (weighted - plain) + length * v if linear else weighted
            plain = (plain - column[i - length]) + v
        else:
            weighted = weighted + (i + 1) * v if linear else weighted
            plain = plain + v
        out.append(weighted if linear else plain)
    return np.array(out)


@pytest.mark.parametrize("lookback_size, weighting_linear", [(3, False), (5, True)])
@pytest.mark.parametrize("outside", [False, True], ids=["largest exact", "one beyond"])
def test_magnitudes_at_the_exactness_bound(lookback_size, weighting_linear, outside):
    # The largest magnitude M for which the weights of a full window times M stay within 2^53, and one
    # more: there running sums round where the oldest-first sums do not, so only windowed sums agree.
    weight_total = lookback_size * (lookback_size + 1) // 2 if weighting_linear else lookback_size
    m = 2**53 // weight_total + outside
    column = np.array([m] * lookback_size + [-m, 1, m, 2, -m] * 3, dtype=float)
    reference = reference_lookback(column[:, None], lookback_size, False, weighting_linear, [])[:, 0]
    assert np.array_equal(naive_running_sums(column, lookback_size, weighting_linear), reference) != outside
    rng = np.random.default_rng(lookback_size)
    block = whole_numbers(rng, len(column), 7)
    block[:, 2] = column
    for aggregate_mean in (False, True):
        got = door.lookback_block(block, lookback_size, aggregate_mean, weighting_linear)
        assert_same_bits(got, reference_lookback(block, lookback_size, aggregate_mean, weighting_linear, []))


whole_cells = st.one_of(st.integers(-3, 3).map(float), st.integers(-(2**50), 2**50).map(float),
                        st.sampled_from([np.nan, -0.0]))


@given(block=hnp.arrays(np.float64, st.tuples(st.integers(0, 30), st.integers(0, 24)), elements=whole_cells),
       lookback_size=st.one_of(st.integers(-1, 35), st.just(WHOLE_SEGMENT)), aggregate_mean=st.booleans(),
       weighting_linear=st.booleans(), data=st.data())
def test_whole_number_tables_keep_the_bits_of_oldest_first_sums(block, lookback_size, aggregate_mean,
                                                                weighting_linear, data):
    ids = data.draw(st.lists(st.integers(0, 2), min_size=len(block), max_size=len(block)))
    got = door.lookback_block(block, lookback_size, aggregate_mean, weighting_linear, ids)
    assert_same_bits(got, reference_lookback(block, lookback_size, aggregate_mean, weighting_linear, ids))


# --- segment ids as NumPy arrays ----------------------------------------------------------------------------

INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
POOLS = [pytest.param(lambda x, ids: door.lookback_block(x, 3, True, True, ids), id="lookback_block"),
         pytest.param(lambda x, ids: door.ema_block(x, 0.5, ids), id="ema_block")]


def id_arrays(ids, dtype):
    """The ids as an array of the dtype, and as a strided view and a byte-swapped copy of it."""
    a = np.array(ids, dtype=dtype)
    strided = np.zeros(2 * len(a), dtype=dtype)[::2]
    strided[...] = a
    return {"contiguous": a, "strided": strided, "byte-swapped": a.astype(a.dtype.newbyteorder())}


@pytest.mark.parametrize("pool", POOLS)
@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
def test_segment_ids_may_be_an_integer_array(pool, dtype):
    x = np.arange(24.0).reshape(8, 3) ** 2
    for ids in ([3, 3, 0, 0, 0, 7, 3, 3], [1, 1, 2, 2, 2, 2, 2, 2, 9, 9], [1, 2, 3], []):
        expected = pool(x, ids)
        for array in id_arrays(ids, dtype).values():
            assert_same_bits(pool(x, array), expected)


@pytest.mark.parametrize("pool", POOLS)
def test_segment_id_arrays_reach_the_32_bit_limits(pool):
    x = np.arange(12.0).reshape(6, 2)
    ids = [-(2**31), -(2**31), 2**31 - 1, 2**31 - 1, 0, -(2**31)]
    assert_same_bits(pool(x, np.array(ids, dtype=np.int64)), pool(x, ids))
    ids = [2**31 - 1, 2**31 - 1, 0, 0, 0, 5]
    assert_same_bits(pool(x, np.array(ids, dtype=np.uint64)), pool(x, ids))


@pytest.mark.parametrize("fn, other_args, types",
                         [(door.lookback_block, (3, False, False), "int, bool, bool"),
                          (door.ema_block, (0.5,), "float")])
@pytest.mark.parametrize(
    "ids",
    [
        np.array([1, 1, 2**31, 2], dtype=np.int64),
        np.array([1, 1, -(2**31) - 1, 2], dtype=np.int64),
        np.array([1, 1, 2**31, 2], dtype=np.uint32),
        np.array([1, 1, 2**32, 2], dtype=np.uint64),
        np.array([1, 1, 2**63, 2], dtype=np.uint64),
        np.array([1, 1, 2, 2, 3, 2**40], dtype=np.int64),  # entries past the last row are converted too
        np.array([1.0, 1.0, 2.0, 2.0]),
        np.array([1.0, 1.0, 2.0, 2.0], dtype=np.float32),
        np.array([True, True, False, False]),
        np.array([[1, 1], [2, 2]]),
    ],
    ids=["int64 beyond", "int64 below", "uint32 beyond", "uint64 2^32", "uint64 2^63", "beyond past the rows",
         "float64", "float32", "bool", "2-D"],
)
def test_segment_id_arrays_are_refused_as_lists_are(fn, other_args, types, ids):
    name = fn.__name__
    expected = (f"{name}(): incompatible function arguments. The following argument types are supported:\n"
                f"    1. {fn.__doc__.splitlines()[0]}\n\nInvoked with types: ndarray, {types}, ndarray")
    with pytest.raises(TypeError) as refused:
        fn(np.ones((4, 2)), *other_args, ids)
    assert str(refused.value) == expected


# --- EMA smoothing ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "alpha, column, expected",
    [
        (0.1, [10.0, 0.0, 0.0], [10.0, 9.0, 8.1]),
        (0.5, [4.0, np.nan, 6.0], [4.0, 4.0, 5.0]),
        (0.5, [np.nan, 1.0, 2.0], [np.nan, np.nan, np.nan]),
        (1.0, [1.0, np.nan, np.nan, 5.0], [1.0, 1.0, 1.0, 5.0]),
        (5.0, [1.0, np.nan, np.nan, 5.0], [1.0, 1.0, 1.0, 5.0]),
        (np.nan, [1.0, np.nan, np.nan, 5.0], [1.0, 1.0, 1.0, 5.0]),
        (0.0, [0.0, 1e6], [0.0, 1.0]),
        (-1.0, [0.0, 1e6], [0.0, 1.0]),
        (0.5, [np.inf, 2.0], [np.inf, np.inf]),
    ],
)
def test_ema_examples_with_clamped_alpha(alpha, column, expected):
    y = door.ema_block(np.array(column)[:, None], alpha)
    # Each step a v + (1 - a) y rounds its two products, its sum and 1 - a: at most 4 u of the largest
    # magnitude, and earlier errors shrink by 1 - a; the decimals written here round once more.
    largest = np.max(np.abs(np.array(column + expected)[np.isfinite(column + expected)]))
    assert_close(y[:, 0], expected, 2 * len(column) * EPS * largest + EPS * np.abs(expected))


@pytest.mark.parametrize(
    "ids, expected",
    [
        ([7, 7, 9, 9], [2.0, 3.0, 10.0, 15.0]),
        # a segment that returns restarts again
        ([1, 1, 2, 1], [2.0, 3.0, 10.0, 20.0]),
        ([7, 7, 9], [2.0, 3.0, 6.5, 13.25]),
    ],
)
def test_ema_restarts_where_the_segment_id_changes(ids, expected):
    y = door.ema_block(np.array([[2.0], [4.0], [10.0], [20.0]]), 0.5, ids)
    np.testing.assert_array_equal(y[:, 0], expected)


def test_ema_restart_row_keeps_its_nan():
    x = np.array([[1.0], [2.0], [np.nan], [4.0], [5.0]])
    y = door.ema_block(x, 0.5, [0, 0, 1, 1, 2])
    np.testing.assert_array_equal(y[:, 0], [1.0, 1.5, np.nan, np.nan, 5.0])


@pytest.mark.parametrize("alpha", [0.1, 0.37, 0.9])
def test_ema_matches_a_plain_loop(alpha):
    rng = np.random.default_rng(int(alpha * 100))
    x = random_block(rng, 60, 4)
    x[0] = rng.random(4)  # a NaN in row 0 would make whole columns NaN and hide differences
    for ids in ([], random_segments(rng, 60)):
        np.testing.assert_array_equal(door.ema_block(x, alpha, ids), reference_ema(x, alpha, ids))


def test_ema_single_row_is_returned_unchanged():
    x = np.array([[3.0, np.nan, -1.5]])
    np.testing.assert_array_equal(door.ema_block(x, 0.3), x)


# --- shapes, layouts and refused arguments ----------------------------------------------------------------


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
@pytest.mark.parametrize("pool", [lambda b: door.lookback_block(b, 3, True, True, [1, 2, 3, 4]),
                                  lambda b: door.ema_block(b, 0.5, [1, 2, 3, 4])])
def test_empty_blocks_keep_their_shape(shape, pool):
    block = np.zeros(shape)
    y = pool(block)
    assert y.shape == shape
    assert_fresh(y, block)


@pytest.mark.parametrize("pool", [lambda b: door.lookback_block(b, 2, weighting_linear=True),
                                  lambda b: door.ema_block(b, 0.25)])
def test_pooling_reads_any_layout_and_returns_a_fresh_array(pool):
    x = np.arange(12.0).reshape(4, 3) ** 2
    expected = pool(x)
    for variant in layouts(x).values():
        y = pool(variant)
        np.testing.assert_array_equal(y, expected)
        assert_fresh(y, variant, ndim=2)


@pytest.mark.parametrize(
    "call",
    [
        lambda x: door.lookback_block(x, aggregate_mean=1),
        lambda x: door.lookback_block(x, weighting_linear=np.bool_(True)),
        lambda x: door.lookback_block(x, aggregate_mean=None),
        lambda x: door.lookback_block(x, lookback_size=2**31),
        lambda x: door.lookback_block(x, lookback_size=2.0),
        lambda x: door.lookback_block(x, segment_ids=5),
        lambda x: door.lookback_block(x, segment_ids=[1, 2**31, 3]),
        lambda x: door.lookback_block(x[:, 0]),
        lambda x: door.ema_block(x, alpha="0.5"),
        lambda x: door.ema_block(x, segment_ids=[1.5, 2.0, 3.0]),
        lambda x: door.ema_block(x[None]),
    ],
)
def test_unconvertible_arguments_are_refused(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
        call(np.ones((3, 2)))
