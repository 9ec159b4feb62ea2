"""Properties of every function over random arguments: random shapes (zero extents included), C and
Fortran order, strided, reversed and transposed views, int and float dtypes, NaN, infinities,
subnormals, huge and tiny values, ints at and around the 32-bit limits, random segment id lists and
random text. Each call either returns results of the documented shapes that keep the documented
invariants, or raises one of the exceptions documented for that function, with its message.

Functions that are not in the build yet are skipped. LUMO_HYPOTHESIS_PROFILE=long runs more examples."""

import math

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from bounds import (
    EPS,
    assert_close,
    distance_integrand,
    gauss_legendre_rule_error,
    means_error,
    median_error,
    norm_rtol,
    quadrature_error,
    quartile_spread_error,
)
from functions import NAMES, PARAMETERS, require, valid_call
from pooling_reference import reference_ema, reference_lookback
from support import LAYOUTS, assert_fresh, lay_out, raises_exactly, scalar_sum

NAN, INF = math.nan, math.inf
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
TINY = 2.2250738585072014e-308  # the smallest normal double

# References below compute with NaN, infinities and overflow on purpose.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# ---------------------------------------------------------------------------------------------------
# Strategies

SPECIAL_FLOATS = [0.0, -0.0, NAN, INF, -INF, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e300,
                  1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 0.5]
INT32_EDGES = [INT32_MIN, INT32_MIN + 1, -46342, -46341, -46340, -46339, -1, 0, 1, 2, 46339, 46340, 46341,
               46342, INT32_MAX - 1, INT32_MAX]
FLOAT_DTYPES = [np.float64, np.float32, np.float16]
INT_DTYPES = [np.int64, np.int32, np.uint64, np.int8, np.uint8]


def doubles():
    return st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(allow_nan=True, allow_infinity=True))


def int32s(lo=INT32_MIN, hi=INT32_MAX):
    edges = [e for e in INT32_EDGES if lo <= e <= hi]
    return st.one_of(st.sampled_from(edges), st.integers(lo, hi)) if edges else st.integers(lo, hi)


def ints_beyond_32_bits():
    return st.one_of(st.sampled_from([2**31, -(2**31) - 1, 2**32, 2**63 - 1, -(2**63)]),
                     st.integers(2**31, 2**70), st.integers(-(2**70), -(2**31) - 1))


def _elements_for(dtype):
    if dtype == np.float64:
        return doubles()
    if np.issubdtype(dtype, np.floating):
        return hnp.from_dtype(np.dtype(dtype))  # NaN, infinities and subnormals of that width
    info = np.iinfo(dtype)
    edges = [v for v in INT32_EDGES + [info.min, info.max] if info.min <= v <= info.max]
    return st.one_of(st.sampled_from(edges), st.integers(int(info.min), int(info.max)))


@st.composite
def arrays(draw, ndim, max_side=6, min_side=0, shape=None, elements=None, dtypes=None):
    """An array argument: any int or float dtype and any layout; elements, when given, are float64
    values drawn for the function (they are then stored as float64 or float32)."""
    if shape is None:
        shape = draw(hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=min_side, max_side=max_side))
    if elements is not None:
        dtype = draw(st.sampled_from(dtypes or [np.float64, np.float64, np.float32]))
        values = draw(hnp.arrays(np.float64, shape, elements=elements)).astype(dtype)
    else:
        dtype = draw(st.sampled_from(dtypes or [np.float64] * 4 + FLOAT_DTYPES + INT_DTYPES))
        values = draw(hnp.arrays(dtype, shape, elements=_elements_for(dtype)))
    return lay_out(values, draw(st.sampled_from(LAYOUTS)))


def f64(a):
    """The values that the module receives for an array argument."""
    return np.asarray(a, dtype=np.float64)


# ---------------------------------------------------------------------------------------------------
# Checks


def fails_as_documented(call, documented):
    """Runs call, which must either return or raise one of the documented (type, message) pairs (a
    message of None accepts any message of that type). Returns (result, None) or (None, exception)."""
    try:
        return call(), None
    except Exception as error:  # the point is to see every exception
        for kind, message in documented:
            if type(error) is kind and (message is None or str(error) == message):
                return None, error
        raise AssertionError(f"undocumented exception {type(error).__name__}: {error}") from error


# A quotient whose result is subnormal keeps only a few digits: it is within half the smallest subnormal
# of exact on either side, whatever its relative error.
SUBNORMAL_ROUNDING = np.finfo(np.float64).smallest_subnormal


def close(actual, expected, rtol):
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=SUBNORMAL_ROUNDING, equal_nan=True)


def moderate(*arrays_):
    """True when every value is finite and far from overflow, so that a reference computed by NumPy in
    another order of operations agrees to rounding."""
    return all(np.all(np.isfinite(a)) and np.all(np.abs(a) < 1e150) and np.all((a == 0) | (np.abs(a) > 1e-150))
               for a in arrays_)


def exact_pair_count(n, diagonal):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


def count_is_exact(n, diagonal):
    return (-46341 if diagonal else -46340) <= n <= (46340 if diagonal else 46341)


def upper_pairs(n, diagonal):
    """(r, c) of the column-wise upper-triangle order: by column, then row."""
    return [(r, c) for c in range(n) for r in range(c + 1 if diagonal else c)]


# ---------------------------------------------------------------------------------------------------
# adjacency


@given(n=st.one_of(int32s(), st.integers(-60, 60)), as_numpy=st.booleans())
def test_choose_two(n, as_numpy):
    choose_two = require("adjacency.choose_two")
    out = choose_two(np.int64(n) if as_numpy else n)
    assert type(out) is int and out == exact_pair_count(n, False)


@given(n=st.one_of(int32s(), st.integers(-60, 60)), diagonal=st.booleans())
def test_n_connections(n, diagonal):
    n_connections = require("adjacency.n_connections")
    out = n_connections(n, diagonal)
    assert type(out) is int and out == exact_pair_count(n, diagonal)
    assert n_connections(n) == n_connections(n, False)


def wrapping_lengths(diagonal):
    """Code counts whose 32-bit pair count no longer holds the number of pairs."""
    lo, hi = (-46342, 46341) if diagonal else (-46341, 46342)
    return st.one_of(int32s(hi, INT32_MAX), int32s(INT32_MIN, lo))


@given(data=st.data(), diagonal=st.booleans(), row=st.one_of(st.sampled_from([-1, 0, 1]), int32s()))
def test_connection_indices(data, diagonal, row):
    connection_indices = require("adjacency.connection_indices")
    small = st.integers(-60, 60)
    n = data.draw(st.one_of(small, wrapping_lengths(diagonal)), label="len")
    if not count_is_exact(n, diagonal):
        # Never an array whose count or contents are wrong; which failure is left open.
        fails = [(RuntimeError, "Mat::init(): requested size is too large"),
                 (IndexError, "Mat::operator(): index out of bounds"), (MemoryError, None)]
        result, error = fails_as_documented(lambda: connection_indices(n, row, diagonal), fails)
        assert error is not None, f"returned an array of shape {result.shape}"
        return
    out = connection_indices(n, row, diagonal)
    k = exact_pair_count(n, diagonal)
    assert_fresh(out, dtype=np.int64, shape=(2 if row == -1 else 1, k))
    pairs = np.array(upper_pairs(n, diagonal), dtype=np.int64).reshape(-1, 2).T  # empty for n < 1
    expected = np.zeros((2, k), dtype=np.int64)
    expected[:, : pairs.shape[1]] = pairs
    if row == -1:
        np.testing.assert_array_equal(out, expected)
    elif row in (0, 1):
        np.testing.assert_array_equal(out, expected[row : row + 1])
    else:
        assert not out.any()


@given(v=arrays(1, max_side=40))
def test_code_connections(v):
    code_connections = require("adjacency.code_connections")
    out = code_connections(v)
    x = f64(v)
    n = len(x)
    assert_fresh(out, v, shape=(exact_pair_count(n, False),))
    expected = [float(x[r]) * float(x[c]) for r, c in upper_pairs(n, False)]
    np.testing.assert_array_equal(out, np.array(expected, dtype=np.float64).reshape(-1))


def folded_reference(x, diagonal):
    n = int(math.floor(math.sqrt(len(x)) + 0.5))
    flat = np.zeros(n * n)
    flat[: min(len(x), n * n)] = x[: n * n]
    m = flat.reshape(n, n, order="F")  # M(r, c) = v[c*n + r]
    s = m + m.T
    if diagonal:
        np.fill_diagonal(s, np.diag(m))
    return n, np.array([s[r, c] for r, c in upper_pairs(n, diagonal)], dtype=np.float64)


@given(v=arrays(1, max_side=50), diagonal=st.booleans())
def test_fold_directed_network(v, diagonal):
    fold = require("adjacency.fold_directed_network")
    n, expected = folded_reference(f64(v), diagonal)
    if not diagonal and n <= 1:
        with raises_exactly(IndexError, "trimatu_ind(): requested diagonal is out of bounds"):
            fold(v, diagonal)
        return
    out = fold(v, diagonal)
    assert_fresh(out, v, shape=expected.shape)
    np.testing.assert_array_equal(out, expected)


@given(x=arrays(2, max_side=6), full=st.booleans(), diagonal=st.booleans())
def test_network_to_vector(x, full, diagonal):
    network_to_vector = require("adjacency.network_to_vector")
    a = f64(x)
    p, q = a.shape
    if full:
        expected = a.flatten(order="F")
    elif diagonal:
        expected = np.array([a[r, j] for j in range(q) for r in range(min(j, p - 1) + 1)], dtype=np.float64)
    elif p != q:
        with raises_exactly(RuntimeError, "trimatu(): given matrix must be square sized"):
            network_to_vector(x, full, diagonal)
        return
    elif p <= 1:
        with raises_exactly(IndexError, "trimatu(): requested diagonal is out of bounds"):
            network_to_vector(x, full, diagonal)
        return
    else:
        expected = np.array([a[r, c] for r, c in upper_pairs(p, False)], dtype=np.float64)
    out = network_to_vector(x, full, diagonal)
    assert_fresh(out, x, shape=expected.shape)
    np.testing.assert_array_equal(out, expected)


names = st.text(max_size=6)  # any code point but lone surrogates: NUL, accents, CJK, emoji, ...


@given(v=st.lists(names, max_size=25), diagonal=st.booleans(), as_tuple=st.booleans())
def test_connection_names(v, diagonal, as_tuple):
    connection_names = require("adjacency.connection_names")
    out = connection_names(tuple(v) if as_tuple else v, diagonal)
    assert type(out) is list
    assert out == [f"{v[r]} & {v[c]}" for r, c in upper_pairs(len(v), diagonal)]


@given(v=st.lists(names, min_size=1, max_size=5), at=st.integers(0, 4), bad=st.sampled_from(
    ["\ud800", "a\udfffb", b"bytes", 1, None, 2.5]))
def test_connection_names_refuse_items_that_are_not_utf8_text(v, at, bad):
    connection_names = require("adjacency.connection_names")
    v.insert(min(at, len(v)), bad)
    with pytest.raises(TypeError, match=r"^connection_names\(\): incompatible function arguments"):
        connection_names(v)


# ---------------------------------------------------------------------------------------------------
# normalization


def row_norm(row):
    """A row's Euclidean length as documented: the square root of the plain sum of squares, unless that
    sum is 0 or not finite; then rescaled by the largest magnitude, so that tiny rows whose squares
    underflow and huge rows whose squares overflow still get their length. NaN for a row holding NaN
    or an infinity. A plain sum that is subnormal (not 0) is kept, with the few digits it has."""
    if not np.all(np.isfinite(row)):
        return NAN, False
    plain = float(np.sum(row * row))
    if plain != 0 and math.isfinite(plain):
        return math.sqrt(plain), plain >= TINY
    big = float(np.max(np.abs(row))) if row.size else 0.0
    return (0.0 if big == 0 else big * math.sqrt(float(np.sum((row / big) ** 2)))), True


@given(m=arrays(2, max_side=6))
def test_normalize_networks(m):
    normalize = require("normalization.normalize_networks")
    out = normalize(m)
    a = f64(m)
    assert_fresh(out, m, shape=a.shape)
    for i, row in enumerate(a):
        norm, precise = row_norm(row)
        if TINY <= norm < INF:
            close(out[i], a[i] / norm, rtol=norm_rtol(len(row)))
            if precise:
                assert math.isclose(math.sqrt(float(np.sum(out[i] ** 2))), 1.0, rel_tol=norm_rtol(len(row)))
        elif 0 < norm < TINY:  # a subnormal length has too few digits to pin the quotient
            assert np.all(np.isfinite(out[i])) and np.all(np.sign(out[i]) == np.sign(a[i]))
        else:  # zero rows and rows that hold NaN, an infinity or overflow come back as zeros
            assert not out[i].any() and not np.isnan(out[i]).any()


@given(m=arrays(2, max_side=6))
def test_scale_networks(m):
    scale = require("normalization.scale_networks")
    out = scale(m)
    a = f64(m)
    assert_fresh(out, m, shape=a.shape)
    norms = np.array([row_norm(row)[0] for row in a])
    finite = norms[np.isfinite(norms)]
    largest = finite.max() if finite.size else 0.0
    if not 0 < largest < INF:
        np.testing.assert_array_equal(out, a)  # unchanged, NaN and all
        return
    np.testing.assert_array_equal(np.isnan(out), np.isnan(a))
    if largest < TINY:  # a subnormal length has too few digits to pin the quotients
        return
    expected = a / largest
    comparable = np.isfinite(expected) & (np.abs(expected) < 1e300)
    close(out[comparable], expected[comparable], rtol=norm_rtol(a.shape[1]))
    np.testing.assert_array_equal(out[np.isinf(a)], a[np.isinf(a)])


# ---------------------------------------------------------------------------------------------------
# modeling


@given(values=arrays(2, max_side=6))
def test_center_points(values):
    center_points = require("modeling.center_points")
    a = f64(values)
    n, d = a.shape
    if n == 0:
        with raises_exactly(RuntimeError, f"each_row(): incompatible size; expected 1x{d}, got 0x{d}"):
            center_points(values)
        return
    out = center_points(values)
    assert_fresh(out, values, shape=a.shape)
    if moderate(a):  # both means within means_error, and each subtraction rounds once
        assert_close(out, a - a.mean(axis=0), means_error(a, axis=0) + EPS * np.abs(out))


conf_levels = st.one_of(st.sampled_from([0.95, 0.5, 0.99, 0.0, 1.0, -0.5, 2.0, NAN, INF]), doubles(),
                        st.floats(0, 1), st.integers(-3, 3))


@given(points=arrays(2, max_side=6), conf_level=conf_levels)
def test_mean_ci(points, conf_level):
    mean_ci = require("modeling.mean_ci")
    out = mean_ci(points, conf_level)
    a = f64(points)
    n, d = a.shape
    assert_fresh(out, points, shape=(d, 3))
    if n == 0:
        assert np.isnan(out).all()
        return
    mean, lower, upper = out.T
    if moderate(a):
        assert_close(mean, a.mean(axis=0), means_error(a, axis=0))
    if n == 1:
        assert np.all(lower == -INF) and np.all(upper == INF)
        return
    both = np.isfinite(out).all(axis=1)
    # mean -/+ the same half-width w: a symmetric interval. The module's sum and difference and the two
    # differences here round once each: at most u (|mean| + |w|) twice, and u |w| twice.
    m, lo, up = mean[both], lower[both], upper[both]
    assert_close(up - m, m - lo, EPS * (np.abs(m) + 2 * np.abs(m - lo)))
    if 0 < conf_level < 1:
        assert np.all(lower[both] <= mean[both]) and np.all(mean[both] <= upper[both])


iqr_factors = st.one_of(st.sampled_from([1.5, 0.0, -1.0, 3.0, NAN, INF]), doubles(), st.integers(-3, 3))


@given(points=arrays(2, max_side=7), iqr_factor=iqr_factors)
def test_outlier_ci(points, iqr_factor):
    outlier_ci = require("modeling.outlier_ci")
    out = outlier_ci(points, iqr_factor)
    a = f64(points)
    n, d = a.shape
    assert_fresh(out, points, shape=(d, 2))
    if n == 0:
        assert np.isnan(out).all()
        return
    lower, upper = out.T
    # a column holding NaN has no quartiles
    assert np.isnan(upper[np.isnan(a).any(axis=0)]).all()
    # the lower bound is exactly the upper one negated, zero's sign included
    np.testing.assert_array_equal(lower, -upper)
    kept = ~np.isnan(upper)
    np.testing.assert_array_equal(np.signbit(lower[kept]), ~np.signbit(upper[kept]))
    if moderate(a) and abs(iqr_factor) < 1e100:
        q75, q25 = np.percentile(a, [75, 25], axis=0)
        # a product that underflows keeps only a few digits: half the smallest subnormal on each side
        assert_close(upper, iqr_factor * (q75 - q25), quartile_spread_error(a, iqr_factor) + SUBNORMAL_ROUNDING)


def group_stats_failure(a1, a2):
    """The documented failure of a call, or None: dimension by dimension, a missing column of g2, then a
    NaN in either group."""
    (n1, d), n2 = a1.shape, a2.shape[0]
    if n1 == 0 or n2 == 0:
        return None
    for i in range(d):
        if i >= a2.shape[1]:
            return IndexError, "Mat::col(): index out of bounds"
        if np.isnan(a1[:, i]).any() or np.isnan(a2[:, i]).any():
            return RuntimeError, "median(): detected NaN"
    return None


@given(data=st.data())
def test_group_stats(data):
    group_stats = require("modeling.group_stats")
    g1 = data.draw(arrays(2, max_side=7), label="g1")
    cols = data.draw(st.one_of(st.just(g1.shape[1]), st.integers(0, 7)), label="columns of g2")
    g2 = data.draw(arrays(2, shape=(data.draw(st.integers(0, 7)), cols)), label="g2")
    a1, a2 = f64(g1), f64(g2)
    failure = group_stats_failure(a1, a2)
    if failure:
        with raises_exactly(*failure):
            group_stats(g1, g2)
        return
    r = group_stats(g1, g2)
    (n1, d), n2 = a1.shape, a2.shape[0]
    assert type(r).__name__ == "GroupStatsResult"
    assert (r.n1, r.n2) == (n1, n2) and repr(r) == f"<GroupStatsResult n1={n1} n2={n2}>"
    vectors = ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r")
    for name in vectors + ("means", "sds", "medians"):
        value = getattr(r, name)
        assert_fresh(value, g1, g2, shape=(d,) if name in vectors else (2, d))
        assert getattr(r, name) is value  # a property hands out the stored array itself
    if n1 == 0 or n2 == 0:
        for name in vectors + ("means", "sds", "medians"):
            assert np.isnan(getattr(r, name)).all()
        return
    for p in (r.pvalue_t, r.pvalue_u):
        assert np.all(np.isnan(p) | ((p >= 0) & (p <= 1)))
    assert np.all((r.U >= 0) & (r.U <= n1 * n2))
    # the module's operations on the same U and exact sizes: the same rounding
    np.testing.assert_array_equal(r.effect_r, 1 - 2 * r.U / (float(n1) * float(n2)))
    assert np.all(np.isnan(r.sds) | (r.sds >= 0))
    if n1 < 2 or n2 < 2:
        for name in ("t", "df", "pvalue_t", "cohens_d"):
            assert np.isnan(getattr(r, name)).all()
    for row, a in enumerate((a1, a2[:, :d])):
        if moderate(a):
            assert_close(r.means[row], a.mean(axis=0), means_error(a, axis=0))
            assert_close(r.medians[row], np.median(a, axis=0), [median_error(column) for column in a.T])


# ---------------------------------------------------------------------------------------------------
# door


segment_ids = st.lists(st.one_of(st.integers(0, 2), int32s()), max_size=10)
counts = st.one_of(st.sampled_from([0.0, 1.0, 2.0, 3.0, NAN, INF, -INF, 1e308, 5e-324]), doubles())


@given(block=arrays(2, max_side=7, elements=counts), size=st.one_of(st.integers(-2, 8), int32s()),
       mean=st.booleans(), linear=st.booleans(), ids=segment_ids, as_tuple=st.booleans())
def test_lookback_block(block, size, mean, linear, ids, as_tuple):
    lookback_block = require("door.lookback_block")
    out = lookback_block(block, size, mean, linear, tuple(ids) if as_tuple else ids)
    a = f64(block)
    assert_fresh(out, block, shape=a.shape)
    # the reference takes the same operations in the same order: the same numbers, NaN and infinities too
    np.testing.assert_array_equal(out, reference_lookback(a, size, mean, linear, ids))


alphas = st.one_of(st.sampled_from([0.1, 0.5, 1.0, 0.0, -1.0, 5.0, 1e-7, NAN, INF, -INF]), doubles(),
                   st.floats(0, 1), st.integers(-2, 2))


@given(block=arrays(2, max_side=7, elements=counts), alpha=alphas, ids=segment_ids)
def test_ema_block(block, alpha, ids):
    ema_block = require("door.ema_block")
    out = ema_block(block, alpha, ids)
    a = f64(block)
    assert_fresh(out, block, shape=a.shape)
    np.testing.assert_array_equal(out, reference_ema(a, float(alpha), ids))  # the same operations, as above


@pytest.mark.parametrize("qualname", ["door.lookback_block", "door.ema_block"])
@given(bad=st.one_of(ints_beyond_32_bits(), st.sampled_from(["1", 1.5, None, b"1"])), at=st.integers(0, 3))
def test_segment_ids_hold_only_32_bit_ints(qualname, bad, at):
    function = require(qualname)
    args = list(valid_call(qualname, 4))
    ids = list(args[-1])
    ids.insert(at, bad)
    args[-1] = ids
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        function(*args)


# ---------------------------------------------------------------------------------------------------
# trajectory

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2", "cv_error", "aic", "t",
            "fitted_points"]
FIT_FAILURES = [
    (ValueError, "fit_poly_loocv2d requires at least 2 points and 2 columns."),
    (ValueError, "basis must be 'orthogonal' or 'raw'."),
    (ValueError, "orthogonal polynomial degree must be less than number of unique time points."),
    (RuntimeError, "unique(): detected NaN"),
    (RuntimeError, "pinv(): svd failed"),
]
text = st.text(max_size=12)


@given(data=st.data())
def test_fit_poly(data):
    fit_poly = require("trajectory.fit_poly")
    points = data.draw(arrays(2, max_side=9), label="points")
    n, m = points.shape
    t = data.draw(st.one_of(st.none(), arrays(1, max_side=10),
                            arrays(1, shape=(n,), elements=st.floats(-3, 3, allow_subnormal=False))), label="t")
    max_degree = data.draw(st.one_of(st.integers(-1, 6), int32s()), label="max_degree")
    fixed_degree = data.draw(st.one_of(st.integers(-1, 4), st.just(0), int32s()), label="fixed_degree")
    criterion = data.draw(st.one_of(st.sampled_from(["loocv", "aic", "AIC", ""]), text), label="criterion")
    basis = data.draw(st.one_of(st.sampled_from(["orthogonal", "raw", "Orthogonal", "raw "]), text), label="basis")

    result, error = fails_as_documented(
        lambda: fit_poly(points, t, max_degree, fixed_degree, criterion, basis), FIT_FAILURES)
    if n < 2 or m < 2:
        assert error is not None and str(error) == FIT_FAILURES[0][1]
        return
    fits_something = fixed_degree >= 1 or max_degree >= 1
    if fits_something and basis not in ("orthogonal", "raw"):
        assert error is not None and str(error) == FIT_FAILURES[1][1]
        return
    if error is not None:
        assert str(error) != FIT_FAILURES[1][1]
        if basis == "raw":  # the raw basis examines no t values: only an inverse can fail
            assert str(error) == FIT_FAILURES[4][1]
        return
    assert type(result) is dict and list(result) == FIT_KEYS
    if not fits_something:
        assert result["degree"] == 1 and result["basis"] == "orthogonal"
        assert result["cv_error"] == 0.0 and result["aic"] == 0.0
        for key, shape in [("coeffs_x", (0,)), ("coeffs_y", (0,)), ("basis_alpha", (0,)), ("basis_norm2", (0,)),
                           ("t", (0,)), ("fitted_points", (0, 0))]:
            assert_fresh(result[key], points, t, shape=shape)
        return
    d = result["degree"]
    cap = n - 2 if n >= 4 else 1
    if fixed_degree >= 1:
        assert d == min(fixed_degree, n - 1)
    else:
        assert 1 <= d <= min(max_degree, cap)
    orthogonal = result["basis"] == "orthogonal"
    assert result["basis"] == basis
    for key, shape in [("coeffs_x", (d + 1,)), ("coeffs_y", (d + 1,)),
                       ("basis_alpha", (d,) if orthogonal else (0,)),
                       ("basis_norm2", (d + 2,) if orthogonal else (0,)), ("t", (n,)), ("fitted_points", (n, 2))]:
        assert_fresh(result[key], points, t, shape=shape)
    assert type(result["cv_error"]) is float and type(result["aic"]) is float
    if t is not None and len(t) == n:
        np.testing.assert_array_equal(result["t"], f64(t))
    else:
        grid = np.array([i * (1.0 / (n - 1)) for i in range(n - 1)] + [1.0])
        np.testing.assert_array_equal(result["t"], grid)
    if orthogonal:  # led by 1, then the squared norm of the constant polynomial: n
        # its unit column and the scaling back round a handful of times, the sum of n squares n - 1 times
        assert result["basis_norm2"][0] == 1.0 and math.isclose(result["basis_norm2"][1], n,
                                                                rel_tol=(n + 6) * EPS / 2)


coefficient_vectors = arrays(1, max_side=6)
parameters = arrays(1, max_side=8)


@given(cx=coefficient_vectors, cy=coefficient_vectors, t=parameters)
def test_eval_curve(cx, cy, t):
    eval_curve = require("trajectory.eval_curve")
    out = eval_curve(cx, cy, t)
    ts = f64(t)
    assert_fresh(out, cx, cy, t, shape=(len(ts), 2))
    expected = [[scalar_sum(f64(cx), float(s)), scalar_sum(f64(cy), float(s))] for s in ts]
    np.testing.assert_array_equal(out, np.array(expected, dtype=np.float64).reshape(-1, 2))


DERIVATIVE_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


@given(cx=coefficient_vectors, cy=coefficient_vectors, t=parameters)
def test_eval_derivatives(cx, cy, t):
    eval_derivatives = require("trajectory.eval_derivatives")
    out = eval_derivatives(cx, cy, t)
    ts = f64(t)
    assert type(out) is dict and list(out) == DERIVATIVE_KEYS
    for key in DERIVATIVE_KEYS:
        assert_fresh(out[key], cx, cy, t, shape=(len(ts),))
    np.testing.assert_array_equal(out["t"], ts)
    for key, coeffs, order in [("vx", cx, 1), ("vy", cy, 1), ("ax", cx, 2), ("ay", cy, 2)]:
        expected = np.array([scalar_sum(f64(coeffs), float(s), order) for s in ts], dtype=np.float64)
        np.testing.assert_array_equal(out[key], expected, err_msg=key)
    vx, vy, ax, ay = (out[k] for k in ("vx", "vy", "ax", "ay"))
    with np.errstate(all="ignore"):
        speed = np.sqrt(vx * vx + vy * vy)
        heading_rate = vx * ay - ax * vy
        s3 = speed * (speed * speed)
        curvature = np.where(s3 > 1e-12, heading_rate / np.where(s3 > 1e-12, s3, 1.0), 0.0)
    np.testing.assert_array_equal(out["speed"], speed)
    np.testing.assert_array_equal(out["heading_rate"], heading_rate)
    np.testing.assert_array_equal(out["curvature"], curvature)


def gauss_legendre_distance(a, b, lo, hi, shift=0.0):
    """The 32-point rule with the reference nodes and weights, for comparison: integral over [lo, hi] of
    |A(t) - B(t - shift)|."""
    nodes, weights, *_ = gauss_legendre_rule_error()
    h, mid = (hi - lo) / 2, (hi + lo) / 2
    total = 0.0
    for x, w in zip(nodes, weights):
        tau = h * x + mid
        dx = scalar_sum(a[0], tau) - scalar_sum(b[0], tau - shift)
        dy = scalar_sum(a[1], tau) - scalar_sum(b[1], tau - shift)
        total += w * math.sqrt(dx * dx + dy * dy)
    return h * total


bounded_coefficients = arrays(1, max_side=6, elements=st.floats(-100, 100), dtypes=[np.float64])


def bounded(c):
    """Coefficients small enough that another 32-point rule agrees to rounding."""
    return bool(np.all(np.abs(c) <= 100))
bounds = st.one_of(st.sampled_from([0.0, 1.0, -1.0, NAN, INF, -INF]), doubles(), st.floats(-3, 3))


@given(curves=st.lists(st.one_of(coefficient_vectors, bounded_coefficients), min_size=4, max_size=4),
       t_start=bounds, t_end=bounds)
def test_integrated_distance(curves, t_start, t_end):
    integrated_distance = require("trajectory.integrated_distance")
    ax, ay, bx, by = curves
    out = integrated_distance(ax, ay, bx, by, t_start, t_end)
    assert type(out) is float
    if not t_end > t_start and not math.isnan(t_start) and not math.isnan(t_end):
        assert out == 0.0
        return
    assert math.isnan(out) or out >= 0.0
    # the distance from A to B is the distance from B to A
    swapped = integrated_distance(bx, by, ax, ay, t_start, t_end)
    assert swapped == out or (math.isnan(swapped) and math.isnan(out))
    a, b = (f64(ax), f64(ay)), (f64(bx), f64(by))
    if all(bounded(c) for c in a + b) and -3 <= t_start < t_end <= 3:
        tolerance = quadrature_error(t_start, t_end, *distance_integrand(a, b))
        assert math.isclose(out, gauss_legendre_distance(a, b, t_start, t_end), rel_tol=0, abs_tol=tolerance)
    if np.array_equal(ax, bx) and np.array_equal(ay, by) and math.isfinite(out):
        assert out == 0.0


lags = st.one_of(st.sampled_from([0.0, 0.25, 0.998, 0.999, 1.0, -0.1, NAN, INF, -INF, 5e-324]), doubles(),
                 st.floats(0, 1))


@given(curves=st.lists(st.one_of(coefficient_vectors, bounded_coefficients), min_size=4, max_size=4), lag=lags)
def test_lagged_distance(curves, lag):
    lagged_distance = require("trajectory.lagged_distance")
    fx, fy, lx, ly = curves
    out = lagged_distance(fx, fy, lx, ly, lag)
    assert type(out) is float
    if math.isnan(lag) or not 0 <= lag < 0.999:
        assert out == 0.0
        return
    assert math.isnan(out) or out >= 0.0
    f, leader = (f64(fx), f64(fy)), (f64(lx), f64(ly))
    if all(bounded(c) for c in f + leader):
        expected = gauss_legendre_distance(f, leader, lag, 1.0, shift=lag) / (1 - lag)
        # the rule's bound over the averaging width, and the mean's product and quotient
        tolerance = quadrature_error(lag, 1.0, *distance_integrand(f, leader, lag)) / (1 - lag)
        assert math.isclose(out, expected, rel_tol=2 * EPS, abs_tol=tolerance)


def turn_lag_reference(a, b, ta, tb, delta):
    """(mean distance, valid count, whether a point was matched) by the documented matching rule."""
    total, count = 0.0, 0
    for j in range(a.shape[0]):
        target = float(ta[j]) - float(delta)
        p = 0
        while p < b.shape[0] and tb[p] <= target:
            p += 1
        if p == 0:
            continue
        if a.shape[1] < 2 or b.shape[1] < 2:
            return None
        dx, dy = float(a[j, 0]) - float(b[p - 1, 0]), float(a[j, 1]) - float(b[p - 1, 1])
        total += math.sqrt(dx * dx + dy * dy)
        count += 1
    return (total / count, count) if count else (0.0, 0)


times = st.one_of(st.sampled_from([0.0, 1.0, 2.0, 2.5, 10.0, -1.0, NAN, INF, -INF]), doubles(), st.integers(-3, 12))


@st.composite
def trajectories(draw):
    """Two point sets and their times; a time array is as long as its points or longer."""
    out = []
    for label in ("a", "b"):
        n = draw(st.integers(0, 6), label=f"rows of {label}")
        cols = draw(st.sampled_from([2, 2, 2, 0, 1, 3]), label=f"columns of {label}")
        pts = draw(arrays(2, shape=(n, cols)), label=f"pts_{label}")
        extra = draw(st.integers(0, 2), label=f"extra times of {label}")
        sorted_times = draw(st.booleans(), label=f"sorted times of {label}")
        t = draw(hnp.arrays(np.float64, n + extra, elements=times.map(float)))
        out += [pts, lay_out(np.sort(t) if sorted_times else t, draw(st.sampled_from(LAYOUTS)))]
    pts_a, times_a, pts_b, times_b = out
    return pts_a, pts_b, times_a, times_b


@given(args=trajectories(), delta=st.one_of(st.integers(-4, 4), int32s()))
def test_signed_turn_lag(args, delta):
    signed_turn_lag = require("trajectory.signed_turn_lag")
    a, b, ta, tb = (f64(x) for x in args)
    expected = turn_lag_reference(a, b, ta, tb, delta)
    if expected is None:
        with raises_exactly(IndexError, "Mat::operator(): index out of bounds"):
            signed_turn_lag(*args, delta)
        return
    out = signed_turn_lag(*args, delta)
    assert type(out) is dict and list(out) == ["mean_distance", "valid_count"]
    assert type(out["mean_distance"]) is float and type(out["valid_count"]) is int
    assert out["valid_count"] == expected[1]
    # the same distances added in the same order and divided by the same count: the same number
    np.testing.assert_array_equal(out["mean_distance"], expected[0])


@given(args=trajectories(), max_lag=st.one_of(st.integers(-3, 6), st.sampled_from([INT32_MIN, 0, 1, 15])))
def test_sweep_signed_turn_lags(args, max_lag):
    sweep = require("trajectory.sweep_signed_turn_lags")
    a, b, ta, tb = (f64(x) for x in args)
    L = max(1, max_lag)
    each = [turn_lag_reference(a, b, ta, tb, lag) for lag in range(-L, L + 1)]
    if any(e is None for e in each):
        with raises_exactly(IndexError, "Mat::operator(): index out of bounds"):
            sweep(*args, max_lag)
        return
    out = sweep(*args, max_lag)
    assert type(out) is dict
    assert list(out) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    for key in ("lags", "mean_distances", "valid_counts"):
        assert_fresh(out[key], *args, shape=(2 * L + 1,))
    np.testing.assert_array_equal(out["lags"], np.arange(-L, L + 1, dtype=np.float64))
    np.testing.assert_array_equal(out["valid_counts"], [float(c) for _, c in each])
    np.testing.assert_array_equal(out["mean_distances"], [m for m, _ in each])  # as for one lag
    # the first lag with a valid point whose mean is strictly below every earlier one wins
    best, best_lag = INF, 0
    for lag, (mean, count) in zip(range(-L, L + 1), zip(out["mean_distances"], out["valid_counts"])):
        if count > 0 and mean < best:
            best, best_lag = mean, lag
    assert out["best_lag"] == best_lag and type(out["best_lag"]) is int
    assert out["min_mean_distance"] == (best if best < INF else 0.0)


@given(data=st.data())
def test_dist_dist_correlation(data):
    correlation = require("trajectory.dist_dist_correlation")
    x = data.draw(arrays(2, max_side=7), label="X")
    rows = data.draw(st.one_of(st.just(x.shape[0]), st.integers(0, 7)), label="rows of Y")
    y = data.draw(arrays(2, shape=(rows, data.draw(st.integers(0, 4)))), label="Y")
    out = correlation(x, y)
    assert type(out) is float
    if x.shape[0] < 3 or x.shape[0] != y.shape[0]:
        assert out == 0.0
        return
    # Cauchy-Schwarz, up to rounding: the sum of the m products is within m u of sqrt(sxx syy), each sum
    # of squares within m u of its own, and the product, root and quotient round 3 times.
    m = x.shape[0] * (x.shape[0] - 1) // 2
    assert math.isnan(out) or abs(out) <= 1 + (m + 2) * EPS
    swapped = correlation(y, x)
    assert swapped == out or (math.isnan(swapped) and math.isnan(out))
    itself = correlation(x, x)
    assert itself == 0.0 or math.isnan(itself) or math.isclose(itself, 1.0, rel_tol=(m + 2) * EPS)


# ---------------------------------------------------------------------------------------------------
# nesting


def nesting_reference(codes, threshold, min_rows):
    with np.errstate(invalid="ignore"):
        present = (np.isfinite(codes) & (codes > 0)).astype(np.int64)
    co = present.T @ present
    m = co.shape[0]
    duplicates = [(i, j) for i in range(m) if co[i, i] for j in range(i + 1, m)
                  if co[i, j] == co[i, i] == co[j, j]]
    twins = {frozenset(p) for p in duplicates}
    pairs, containment = [], []
    for i in range(m):
        s = co[i, i]
        if s == 0 or s < min_rows:
            continue
        for j in range(m):
            if j == i or frozenset((i, j)) in twins:
                continue
            ratio = float(co[i, j]) / float(s)
            if ratio >= threshold and co[j, j] > co[i, j]:
                pairs.append((i, j))
                containment.append(ratio)
    return co, pairs, containment, duplicates


presence = st.one_of(st.sampled_from([0.0, 1.0, 1.0, 2.0, 0.5, -1.0, -0.0, NAN, INF, -INF, 5e-324]), doubles())
thresholds = st.one_of(st.sampled_from([0.95, 1.0, 0.5, 0.8, 5e-324, 0.0, -0.1, 1.5, 1.0000000000000002, NAN, INF]),
                       st.floats(0, 1), doubles())


@given(codes=arrays(2, max_side=8, elements=presence), threshold=thresholds,
       min_rows=st.one_of(st.integers(-1, 6), int32s()))
def test_nesting_candidates(codes, threshold, min_rows):
    nesting_candidates = require("nesting.nesting_candidates")
    if not 0 < threshold <= 1:
        with raises_exactly(ValueError, "nesting_candidates: threshold must be in (0, 1]"):
            nesting_candidates(codes, threshold, min_rows)
        return
    if min_rows < 0:
        with raises_exactly(ValueError, "nesting_candidates: min_rows must be >= 0"):
            nesting_candidates(codes, threshold, min_rows)
        return
    r = nesting_candidates(codes, threshold, min_rows)
    co, pairs, containment, duplicates = nesting_reference(f64(codes), threshold, min_rows)
    m = co.shape[0]
    assert type(r).__name__ == "NestingCandidatesResult"
    assert repr(r) == f"<NestingCandidatesResult pairs={len(pairs)} duplicates={len(duplicates)}>"
    for name, dtype, shape in [("cooccurrence", np.int64, (m, m)), ("pairs", np.int64, (len(pairs), 2)),
                               ("containment", np.float64, (len(pairs),)),
                               ("duplicates", np.int64, (len(duplicates), 2))]:
        value = getattr(r, name)
        assert_fresh(value, codes, dtype=dtype, shape=shape)
        assert getattr(r, name) is value
    np.testing.assert_array_equal(r.cooccurrence, co)
    np.testing.assert_array_equal(r.pairs, np.array(pairs, dtype=np.int64).reshape(-1, 2))
    np.testing.assert_array_equal(r.containment, containment)
    np.testing.assert_array_equal(r.duplicates, np.array(duplicates, dtype=np.int64).reshape(-1, 2))


# ---------------------------------------------------------------------------------------------------
# every function: an argument that does not convert is refused before anything is computed

CORRUPTIONS = {
    "int": [2**31, -(2**31) - 1, 2**64, 3.0, None, "3", np.float64(3.0)],
    "float": [None, "0.5", b"x", [0.5], 1j],
    "bool": [0, 1, None, np.bool_(True), "True", 1.0],
    "str": [None, b"loocv", 3, ["raw"]],
    "vec": [[1.0, 2.0], np.ones((2, 2)), None, np.ones(3, dtype=complex), "abc", 3.0],
    "vec_or_none": [[1.0, 2.0], np.ones((2, 2)), np.ones(3, dtype=complex), "abc"],
    "mat": [[[1.0, 2.0], [3.0, 4.0]], np.ones(3), np.ones((2, 2, 2)), None, np.ones((2, 2), dtype=complex)],
    "seq_str": ["ab", b"ab", ["a", 1], None, 3, ["\udc00"]],
    "seq_int": ["12", [1.5], ["1"], [2**31], None, 3],
}


@pytest.mark.parametrize("qualname", NAMES)
@given(data=st.data())
def test_an_unconvertible_argument_is_refused_with_type_error(qualname, data):
    function = require(qualname)
    params = PARAMETERS[qualname]
    args = list(valid_call(qualname, 3))
    at = data.draw(st.integers(0, len(params) - 1), label="parameter")
    args[at] = data.draw(st.sampled_from(CORRUPTIONS[params[at][1]]), label=params[at][0])
    note(f"{qualname}: {params[at][0]} = {args[at]!r}")
    name = qualname.split(".")[1]
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments\. The following argument"):
        function(*args)


@pytest.mark.parametrize("qualname", [q for q in NAMES if any(kind == "int" for _, kind in PARAMETERS[q])])
@given(data=st.data())
def test_ints_beyond_32_bits_are_refused(qualname, data):
    function = require(qualname)
    params = PARAMETERS[qualname]
    int_params = [i for i, (_, kind) in enumerate(params) if kind == "int"]
    args = list(valid_call(qualname, 3))
    at = data.draw(st.sampled_from(int_params), label="parameter")
    args[at] = data.draw(ints_beyond_32_bits(), label=params[at][0])
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        function(*args)


def same_result(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same_result(a[k], b[k]) for k in a)
    if isinstance(a, (int, float, str, list)):
        return type(a) is type(b) and (a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b)))
    return type(a) is type(b) and repr(a) == repr(b)  # a result class instance


@pytest.mark.parametrize("qualname", NAMES)
def test_every_parameter_is_accepted_by_its_name(qualname):
    function = require(qualname)
    args = valid_call(qualname, 5)
    by_name = {name: value for (name, _), value in zip(PARAMETERS[qualname], args)}
    assert same_result(function(**by_name), function(*args))
