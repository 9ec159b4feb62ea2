"""Arrays over code pairs are sized by a 32-bit pair count, exact up to 46341 codes (46340 with the
diagonal). At and around that limit every path either gives the exact result or fails cleanly: never an
out-of-bounds write, an array of the wrong count or contents, or a shortened list. The counts themselves
(choose_two, n_connections) are exact for every 32-bit n.

Tests that build results at the limit need tens of gigabytes; they are marked bigmem and run only with
LUMO_BIGMEM=1 on a machine with enough memory."""

import re

import numpy as np
import pytest

from _lumo import adjacency as A

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
AROUND = [46338, 46339, 46340, 46341, 46342, 46343]
# The largest and smallest code counts whose pair count is exact, without and with the diagonal.
EXACT = {False: (-46340, 46341), True: (-46341, 46340)}


def exact(n, diagonal):
    lo, hi = EXACT[diagonal]
    return lo <= n <= hi


def true_count(n, diagonal):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


def peak_resident_bytes():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def available_bytes():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))


def needs_memory(gigabytes):
    if available_bytes() < gigabytes * 2**30:
        pytest.skip(f"needs about {gigabytes} GiB of free memory")


def wrapped_count(n, diagonal):
    """The pair count formed in 32-bit arithmetic, as the arrays are sized."""
    product = (n * (n + 1) if diagonal else n * (n - 1)) % 2**32
    return (product - 2**32 if product >= 2**31 else product) // 2


@pytest.mark.parametrize("diagonal", [False, True])
@pytest.mark.parametrize(
    "n", AROUND + [-n for n in AROUND] + [INT32_MIN, INT32_MIN + 1, -65537, 65536, 65537, 100000, INT32_MAX]
)
def test_pair_counts_are_exact_for_every_32_bit_n(n, diagonal):
    # Beyond the 32-bit range the count is the exact one, a Python int, never the wrapped 32-bit value.
    count = A.n_connections(n, diagonal)
    assert type(count) is int and count == true_count(n, diagonal)
    if not diagonal:
        assert A.choose_two(n) == count
    if not exact(n, diagonal):
        assert count != wrapped_count(n, diagonal)


BEYOND = [(46342, False), (46343, False), (-46341, False), (-46342, False), (46341, True), (46342, True),
          (-46342, True), (65536, False), (65537, False), (92682, False), (100000, True), (INT32_MAX, False),
          (INT32_MAX, True), (INT32_MIN, False), (INT32_MIN, True)]


@pytest.mark.parametrize("row", [-1, 0, 1, 7])
@pytest.mark.parametrize("n, diagonal", BEYOND)
def test_connection_indices_beyond_the_limit_fail_before_allocating(n, diagonal, row):
    wrapped = wrapped_count(n, diagonal)
    # A wrapped count that is negative is refused as a size; one that is positive but too small
    # would run the enumeration off the end of the result, and is refused with that bounds error.
    if wrapped < 0:
        error, message = RuntimeError, "Mat::init(): requested size is too large"
    else:
        error, message = IndexError, "Mat::operator(): index out of bounds"
    peak = peak_resident_bytes()
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        A.connection_indices(n, row, diagonal)
    assert peak_resident_bytes() - peak < 100_000_000  # refused up front, nothing filled


@pytest.mark.parametrize("count", [46342, 46343, 65537, 100000])
@pytest.mark.parametrize("layout", ["C", "strided", "int32"])
def test_code_connections_beyond_the_limit_are_refused(count, layout):
    v = {"C": np.ones(count), "strided": np.ones(2 * count)[::2], "int32": np.ones(count, dtype=np.int32)}[layout]
    peak = peak_resident_bytes()
    with pytest.raises(ValueError, match=r"^code_connections: at most"):
        A.code_connections(v)
    assert peak_resident_bytes() - peak < 100_000_000


@pytest.mark.parametrize("count, diagonal", [(46342, False), (46343, False), (46341, True), (46342, True)])
def test_connection_names_beyond_the_limit_are_refused(count, diagonal):
    names = [f"c{i}" for i in range(count)]
    with pytest.raises(ValueError, match=r"^connection_names: at most"):
        A.connection_names(names, diagonal)


# ---------------------------------------------------------------------------------------------------
# At the limit: whole results of about a billion pairs.


def pair_at(position, diagonal):
    """(r, c) of a position of the column-wise upper-triangle order."""
    c = int((np.sqrt(8 * position + 1) + (-1 if diagonal else 1)) / 2)
    while (c * (c + 1) // 2 if diagonal else c * (c - 1) // 2) > position:
        c -= 1
    while ((c + 1) * (c + 2) // 2 if diagonal else (c + 1) * c // 2) <= position:
        c += 1
    return position - (c * (c + 1) // 2 if diagonal else c * (c - 1) // 2), c


def sample_positions(k):
    rng = np.random.default_rng(k)
    return np.unique(np.concatenate([[0, 1, 2, k // 2, k - 2, k - 1], rng.integers(0, k, 2000)]))


@pytest.mark.bigmem
@pytest.mark.parametrize("n, diagonal", [(46341, False), (46340, False), (46340, True)])
def test_connection_indices_at_the_limit_hold_every_pair(n, diagonal):
    needs_memory(48)  # a 2 x k and a 1 x k index matrix, then the 2 x k result copy
    k = true_count(n, diagonal)
    out = A.connection_indices(n, -1, diagonal)
    assert out.shape == (2, k) and out.dtype == np.int64
    positions = sample_positions(k)
    expected = np.array([pair_at(int(p), diagonal) for p in positions]).T
    np.testing.assert_array_equal(out[:, positions], expected)
    assert tuple(out[:, -1]) == ((n - 1, n - 1) if diagonal else (n - 2, n - 1))


@pytest.mark.bigmem
@pytest.mark.parametrize("n, diagonal", [(-46340, False), (-46341, True)])
def test_connection_indices_of_negative_counts_at_the_limit_are_zeros(n, diagonal):
    needs_memory(48)
    out = A.connection_indices(n, 0, diagonal)
    assert out.shape == (1, true_count(n, diagonal))
    assert not out[0, sample_positions(out.shape[1])].any()


@pytest.mark.bigmem
@pytest.mark.parametrize("count", [46340, 46341])
def test_code_connections_at_the_limit_hold_every_product(count):
    needs_memory(20)  # the native vector and the result copy, 8.6 GB each
    v = np.arange(1.0, count + 1.0)
    out = A.code_connections(v)
    k = true_count(count, False)
    assert out.shape == (k,)
    positions = sample_positions(k)
    expected = [v[r] * v[c] for r, c in (pair_at(int(p), False) for p in positions)]
    np.testing.assert_array_equal(out[positions], expected)
    assert out[-1] == v[-2] * v[-1]


@pytest.mark.bigmem
@pytest.mark.parametrize("count, diagonal", [(46341, False), (46340, True)])
def test_connection_names_at_the_limit_name_every_pair(count, diagonal):
    needs_memory(160)  # a billion native strings, then a billion Python str objects
    names = [str(i) for i in range(count)]
    out = A.connection_names(names, diagonal)
    assert len(out) == true_count(count, diagonal)
    for p in sample_positions(len(out)):
        r, c = pair_at(int(p), diagonal)
        assert out[p] == f"{r} & {c}"
