import pickle
import re

import numpy as np
import pytest

from _lumo import adjacency as A

from support import assert_fresh, layouts

NAN = float("nan")


@pytest.mark.parametrize(
    "n, pairs, pairs_with_diagonal",
    [(0, 0, 0), (1, 0, 1), (2, 1, 3), (4, 6, 10), (-3, 6, 3), (46341, 1073720970, 1073767311),
     (65537, 2147516416, 2147581953), (100000, 4999950000, 5000050000)],
)
def test_pair_counts(n, pairs, pairs_with_diagonal):
    # Exact also where the count no longer fits 32 bits (a 32-bit product would wrap from n = 46342 on).
    assert A.choose_two(n) == pairs
    assert A.n_connections(n) == pairs
    assert A.n_connections(n, True) == pairs_with_diagonal


def test_pair_counts_at_the_32_bit_limit():
    assert A.n_connections(46340, diagonal=True) == 46340 * 46341 // 2
    assert A.choose_two(-46340) == 46340 * 46341 // 2


@pytest.mark.parametrize(
    "args, expected",
    [
        ((4,), [[0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]]),
        ((3, -1, True), [[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]]),
        ((4, 0), [[0, 0, 1, 0, 1, 2]]),
        ((4, 1), [[1, 2, 2, 3, 3, 3]]),
        ((4, 5), [[0, 0, 0, 0, 0, 0]]),
        ((1, -1, True), [[0], [0]]),
        ((-3,), np.zeros((2, 6))),
    ],
)
def test_connection_indices(args, expected):
    out = A.connection_indices(*args)
    assert_fresh(out, dtype=np.int64, ndim=2)
    np.testing.assert_array_equal(out, expected)
    assert out.shape == np.shape(expected)


def test_connection_indices_are_numpys_own_int64():
    out = A.connection_indices(4)
    assert type(out[0, 0]) is np.int64
    assert out.dtype == np.arange(3, dtype=np.int64).dtype
    again = pickle.loads(pickle.dumps(out))
    assert again.dtype.char == out.dtype.char and type(again[0, 0]) is np.int64
    np.testing.assert_array_equal(again, out)


@pytest.mark.parametrize("args", [(0,), (1,), (-1, -1, True), (0, 0)])
def test_connection_indices_of_no_pairs_keep_their_rows(args):
    out = A.connection_indices(*args)
    assert out.shape == ((2, 0) if args[1:2] in ((), (-1,)) else (1, 0))


def test_connection_indices_follow_the_column_major_upper_triangle():
    n = 7
    for diagonal, k in ((False, 1), (True, 0)):
        rows, cols = np.triu_indices(n, k)
        order = np.argsort(cols * n + rows, kind="stable")
        np.testing.assert_array_equal(A.connection_indices(n, diagonal=diagonal), [rows[order], cols[order]])


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((46342,), RuntimeError, "Mat::init(): requested size is too large"),
        ((46341, -1, True), RuntimeError, "Mat::init(): requested size is too large"),
        ((100000,), IndexError, "Mat::operator(): index out of bounds"),
        ((65537, 0), IndexError, "Mat::operator(): index out of bounds"),  # wraps to 32768
        ((2**31 - 1, 0), RuntimeError, "Mat::init(): requested size is too large"),
    ],
)
def test_connection_indices_past_the_32_bit_count_fail(args, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        A.connection_indices(*args)


def test_code_connections():
    np.testing.assert_array_equal(A.code_connections(np.array([1.0, 2, 3, 4])), [2, 3, 6, 4, 8, 12])
    for v in ([], [5.0]):
        out = A.code_connections(np.array(v))
        assert out.shape == (0,)


def test_code_connections_match_the_upper_triangle_of_the_outer_product():
    v = np.random.default_rng(1).normal(size=9)
    rows, cols = A.connection_indices(9)
    out = A.code_connections(v)
    assert_fresh(out, v, ndim=1)
    np.testing.assert_array_equal(out, np.outer(v, v)[rows, cols])


def test_code_connections_refuse_more_codes_than_the_32_bit_count_holds():
    with pytest.raises(ValueError, match=r"code_connections: at most 46341 codes"):
        A.code_connections(np.zeros(46342))


@pytest.mark.parametrize(
    "v, diagonal, expected",
    [
        (range(9), False, [4, 8, 12]),
        (range(9), True, [0, 4, 4, 8, 12, 8]),
        ([1, 2, 3, 4, 100], False, [5]),
        ([1, 2, 3, 4, 100], True, [1, 5, 4]),
        ([1, 2, 3, 4, 5, 6, 7], False, [6, 10, 6]),
        ([7], True, [7]),
        ([7, 8], True, [7]),
        ([], True, []),
    ],
)
def test_fold_directed_network(v, diagonal, expected):
    out = A.fold_directed_network(np.array(v, dtype=float), diagonal=diagonal)
    assert_fresh(out, ndim=1)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("v", [[], [1.0], [1.0, 2.0]])
def test_fold_without_diagonal_needs_two_codes(v):
    with pytest.raises(IndexError, match=re.escape("trimatu_ind(): requested diagonal is out of bounds") + "$"):
        A.fold_directed_network(np.array(v))


@pytest.mark.parametrize(
    "x, full, diagonal, expected",
    [
        ([[1, 2], [3, 4]], True, False, [1, 3, 2, 4]),
        ([[1, 2], [3, 4]], True, True, [1, 3, 2, 4]),
        ([[1, 2], [3, 4]], False, False, [2]),
        ([[1, 2], [3, 4]], False, True, [1, 2, 4]),
        ([[1, 2, 3], [4, 5, 6]], False, True, [1, 2, 5, 3, 6]),
        ([[1, 2], [3, 4], [5, 6]], False, True, [1, 2, 4]),
        ([[9]], False, True, [9]),
        ([[1, 2, 3], [4, 5, 6]], True, False, [1, 4, 2, 5, 3, 6]),
    ],
)
def test_network_to_vector(x, full, diagonal, expected):
    for name, arr in layouts(x).items():
        out = A.network_to_vector(arr, full=full, diagonal=diagonal)
        assert_fresh(out, arr, ndim=1)
        np.testing.assert_array_equal(out, expected, err_msg=name)


@pytest.mark.parametrize(
    "x, error, message",
    [
        ([[1, 2, 3], [4, 5, 6]], RuntimeError, "trimatu(): given matrix must be square sized"),
        ([[9]], IndexError, "trimatu(): requested diagonal is out of bounds"),
        (np.zeros((0, 0)), IndexError, "trimatu(): requested diagonal is out of bounds"),
    ],
)
def test_strict_upper_triangle_needs_a_square_matrix(x, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        A.network_to_vector(np.array(x, dtype=float), full=False)


def test_fold_of_a_full_vector_is_the_upper_triangle_of_the_symmetrised_matrix():
    rng = np.random.default_rng(7)
    for n in (2, 3, 6):
        x = rng.normal(size=(n, n))
        # both are x[r, c] + x[c, r], one rounded addition of the same two numbers: exactly equal
        np.testing.assert_array_equal(
            A.fold_directed_network(A.network_to_vector(x)), A.network_to_vector(x + x.T, full=False)
        )


def offset_view(size, offset, seed):
    """Random values in a C-contiguous array that starts `offset` doubles into its buffer, so that its rows
    begin at every alignment a transposing kernel may meet."""
    buffer = np.random.default_rng(seed).normal(size=size + offset)
    return buffer[offset:]


# Shapes around the 4 x 4 blocks and the 32 x 64 tiles of the transposition: extents below, at and just
# past a block or a tile, row lengths that are and are not a whole number of blocks, wide and tall; rows of
# a multiple of 1 KiB (128 values), whose tiles are copied into a buffer first.
TILE_EDGE_SHAPES = [(1, 70), (70, 1), (3, 5), (4, 4), (5, 7), (6, 8), (31, 33), (33, 31), (40, 40), (64, 64),
                    (65, 64), (64, 65), (70, 68), (97, 130), (130, 97), (33, 128), (130, 256), (256, 256)]


@pytest.mark.parametrize("offset", [0, 1, 2, 3])
@pytest.mark.parametrize("shape", TILE_EDGE_SHAPES, ids=str)
def test_network_to_vector_matches_numpy_around_blocks_and_tiles(shape, offset):
    p, q = shape
    x = offset_view(p * q, offset, seed=p * q).reshape(p, q)
    np.testing.assert_array_equal(A.network_to_vector(x), x.ravel(order="F"))
    # x.T lists column after column, so its upper-triangle mask, transposed, picks each column's leading rows
    upper = np.triu(np.ones((p, q), dtype=bool))
    np.testing.assert_array_equal(A.network_to_vector(x, full=False, diagonal=True), x.T[upper.T])
    if p == q and p >= 2:
        np.testing.assert_array_equal(A.network_to_vector(x, full=False), x.T[np.triu(upper, 1).T])


# Full vectors of more than 4 MiB whose columns are a whole number of cache lines long (a row count that is a
# multiple of 8) are streamed past the caches, tile by tile of 128 columns; the others are written as any
# smaller result. Column counts that end in a partial block and a partial tile, arguments at every
# alignment.
@pytest.mark.parametrize("offset", [0, 1, 3])
@pytest.mark.parametrize("shape", [(1024, 515), (1032, 513), (1025, 515), (1032, 512)], ids=str)
def test_network_to_vector_of_a_large_matrix_matches_numpy(shape, offset):
    p, q = shape
    x = offset_view(p * q, offset, seed=p * q).reshape(p, q)
    np.testing.assert_array_equal(A.network_to_vector(x), x.ravel(order="F"))


# A square length, and the longest and the shortest lengths that still round to n codes.
LENGTHS = {"square": lambda n: n * n, "surplus": lambda n: n * n + n, "short": lambda n: n * n - n + 1}


@pytest.mark.parametrize("offset", [0, 1, 3])
@pytest.mark.parametrize("n", [2, 3, 5, 31, 33, 64, 65, 97, 128, 130, 256])
@pytest.mark.parametrize("length_of", LENGTHS)
def test_fold_matches_numpy_around_blocks_and_tiles(n, length_of, offset):
    length = LENGTHS[length_of](n)
    v = offset_view(length, offset, seed=length)
    flat = np.zeros(n * n)
    flat[: min(length, n * n)] = v[: n * n]
    m_t = flat.reshape(n, n)  # row-major, v holds M transposed
    folded = m_t + m_t.T
    lower = np.tril_indices(n, -1)  # row c, column r < c: the pairs by c, then r
    np.testing.assert_array_equal(A.fold_directed_network(v), folded[lower])
    np.fill_diagonal(folded, np.diag(m_t))
    np.testing.assert_array_equal(A.fold_directed_network(v, diagonal=True), folded[np.tril_indices(n)])


def test_nan_reaches_only_the_elements_that_read_it():
    v = np.arange(9.0)
    v[1] = NAN  # M(1, 0): the pair (0, 1)
    np.testing.assert_array_equal(np.isnan(A.fold_directed_network(v)), [True, False, False])
    x = np.ones((3, 3))
    x[2, 0] = NAN  # below the diagonal: never read by the upper triangle
    assert not np.isnan(A.network_to_vector(x, full=False)).any()
    np.testing.assert_array_equal(np.isnan(A.code_connections(np.array([1.0, NAN, 2.0]))), [True, False, True])


@pytest.mark.parametrize(
    "names, diagonal, expected",
    [
        (["X", "Y", "Z"], False, ["X & Y", "X & Z", "Y & Z"]),
        (["X", "Y", "Z"], True, ["X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"]),
        ([], False, []),
        (["X"], False, []),
        (["X"], True, ["X & X"]),
        (("X", "Y"), False, ["X & Y"]),
        (["A", "A", ""], False, ["A & A", "A & ", "A & "]),
        (["\u00e9", "\u00df"], False, ["\u00e9 & \u00df"]),
    ],
)
def test_connection_names(names, diagonal, expected):
    assert A.connection_names(names, diagonal=diagonal) == expected


def test_connection_names_label_the_connection_indices():
    names = [f"c{i}" for i in range(6)]
    for diagonal in (False, True):
        rows, cols = A.connection_indices(6, diagonal=diagonal)
        expected = [f"{names[r]} & {names[c]}" for r, c in zip(rows, cols)]
        assert A.connection_names(names, diagonal) == expected


@pytest.mark.parametrize("count, diagonal", [(46342, False), (46341, True)])
def test_connection_names_refuse_more_names_than_the_32_bit_count_holds(count, diagonal):
    with pytest.raises(ValueError, match=r"connection_names: at most"):
        A.connection_names([""] * count, diagonal)
