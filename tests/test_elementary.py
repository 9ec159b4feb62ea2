"""The module's own exp, log, log1p, lgamma, log_beta and erfc (src/numerics/elementary), which give the
same bits on every machine. They have no Python surface: a small driver compiles them alone.

Samples are checked against mpmath at 50 digits within the bounds that src/numerics/elementary.hpp states
(tools/numerics/accuracy_sweep.py measures the same ranges densely, too slowly for a test); special values and
hand-checkable results are compared bit for bit; and two builds at different optimisation levels (and
clang's, where it is installed) must agree bit for bit, which is what makes the results portable."""

import math
import shutil
import zlib

import numpy as np
import pytest

from support import build_native_driver

# native: every test calls a driver compiled with g++ (and clang, where installed) against the sources.
pytestmark = pytest.mark.native

U = 2.0**-53
SOURCES = ["tests/native/elementary_driver.cpp", "src/numerics/elementary.cpp"]
inf, nan = math.inf, math.nan

# The bounds of src/numerics/elementary.hpp, in ulps of the exact value (the subnormal spacing below 2^-1022).
ULP_BOUND = {"exp": 0.52, "log": 0.52, "log1p": 0.7, "lgamma": 1.0, "erfc": 1.0}
# lgamma near its zeros at 1 and 2, absolutely, and log_beta's absolute bound in units of u M (see
# log_beta_scale).
LGAMMA_ABSOLUTE_NEAR_ZEROS = 0.25 * U
LOG_BETA_BOUND = 8.0


class Elementary:
    """Calls through the driver: arguments and results travel as bit patterns, never rounded."""

    def __init__(self, run):
        self.run = run

    def __call__(self, name, *arguments):
        columns = [np.atleast_1d(np.asarray(a, dtype=np.float64)) for a in arguments]
        columns = np.broadcast_arrays(*columns)
        lines = [" ".join([name] + [f"{v.view(np.uint64):016x}" for v in row]) + "\n" for row in zip(*columns)]
        out = self.run("".join(lines)).split()
        return np.array([int(o, 16) for o in out], dtype=np.uint64).view(np.float64)


@pytest.fixture(scope="module")
def elementary(tmp_path_factory):
    return Elementary(build_native_driver(tmp_path_factory.mktemp("elementary"), "elementary_driver", SOURCES))


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


# --- special values and exact results -----------------------------------------------------------------------

SPECIAL = [
    ("exp", 0.0, 1.0), ("exp", -0.0, 1.0), ("exp", inf, inf), ("exp", -inf, 0.0), ("exp", nan, nan),
    ("exp", 710.0, inf), ("exp", 709.78, 1.7928227943945155e308), ("exp", -746.0, 0.0),
    ("exp", -745.13321910194122, 0.0),  # just below 2^-1075: rounds to 0
    ("exp", -745.1332191019411, 5e-324),  # just above: the smallest subnormal
    ("exp", 1.0, math.e), ("exp", math.log(2.0), 2.0),
    ("log", 1.0, 0.0), ("log", 0.0, -inf), ("log", -0.0, -inf), ("log", -1.0, nan), ("log", -inf, nan),
    ("log", inf, inf), ("log", nan, nan), ("log", 2.0, math.log(2.0)), ("log", 5e-324, -744.4400719213812),
    ("log1p", 0.0, 0.0), ("log1p", -0.0, -0.0), ("log1p", -1.0, -inf), ("log1p", -2.0, nan), ("log1p", inf, inf),
    ("log1p", nan, nan), ("log1p", 1e-300, 1e-300), ("log1p", 1.0, math.log(2.0)),
    ("lgamma", 1.0, 0.0), ("lgamma", 2.0, 0.0), ("lgamma", 0.0, inf), ("lgamma", -0.0, inf),
    ("lgamma", -1.0, inf), ("lgamma", -2.0**60, inf), ("lgamma", -inf, inf), ("lgamma", inf, inf),
    ("lgamma", -0.5, nan), ("lgamma", nan, nan), ("lgamma", 1e306, inf), ("lgamma", 5e-324, 744.4400719213812),
    ("erfc", 0.0, 1.0), ("erfc", -0.0, 1.0), ("erfc", inf, 0.0), ("erfc", -inf, 2.0), ("erfc", nan, nan),
    ("erfc", 27.3, 0.0), ("erfc", -7.0, 2.0),
]


@pytest.mark.parametrize("name, x, expected", SPECIAL)
def test_special_values_and_exact_results(elementary, name, x, expected):
    # A zero's sign counts. The finite non-zero values are the nearest doubles to the exact ones, which lie
    # within 0.42 ulp of them (mpmath): with exp's and log's error below 0.52 ulp, no other double is
    # possible.
    got = elementary(name, x)[0]
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert bits(got) == bits(expected), (got, expected)


def test_log_beta_special_values(elementary):
    got = elementary("log_beta", [0.0, 2.0, -1.0, nan, inf, 1.0], [3.0, inf, 2.0, 1.0, 2.0, 1.0])
    np.testing.assert_array_equal(got, [inf, -inf, nan, nan, -inf, 0.0])


def test_exp_underflows_gradually(elementary):
    # Each k times the smallest subnormal comes back from (the double nearest to) its logarithm: that
    # double is within 2^-43 relatively of the exact logarithm, so the exact exponential lies far closer
    # to k 2^-1074 than half the subnormal spacing, for k up to 2^30. No flush to zero, no step skipped.
    k = np.concatenate([np.arange(1, 200), 2.0 ** np.arange(8, 31) + 1])
    x = np.array([math.log(v * 5e-324) for v in k])
    np.testing.assert_array_equal(elementary("exp", x), k * 5e-324)


# --- accuracy against mpmath ------------------------------------------------------------------------------------

def reference(name, x):
    import mpmath as mp

    mp.mp.dps = 50
    function = {"exp": mp.exp, "log": mp.log, "log1p": mp.log1p, "lgamma": mp.loggamma, "erfc": mp.erfc}[name]
    return function(mp.mpf(float(x)))


def ulp_errors(name, xs, got):
    import mpmath as mp

    errors = []
    for x, y in zip(xs, got):
        exact = reference(name, x)
        exponent = max(int(mp.floor(mp.log(abs(exact), 2))), -1022)
        errors.append(float(abs(mp.mpf(float(y)) - exact) / mp.ldexp(1, exponent - 52)))
    return np.array(errors)


def sample(lo, hi, spread, rng, count=1500):
    if spread == "log":
        values = np.exp(rng.uniform(np.log(lo), np.log(hi), count))
    else:
        values = rng.uniform(lo, hi, count)
    ends = [lo, np.nextafter(lo, np.inf), hi, np.nextafter(hi, -np.inf)]
    return np.clip(np.concatenate([values, ends]), lo, hi)


ACCURACY = [
    ("exp", -745.13, -708.4, "uniform"), ("exp", -708.4, 709.78, "uniform"), ("exp", 1e-18, 0.01, "log"),
    ("log", 5e-324, 2.0**-1022, "log"), ("log", 2.0**-1022, 1e308, "log"), ("log", 0.5, 2.0, "uniform"),
    ("log", 1.0 - 2.0**-24, 1.0 + 2.0**-24, "uniform"),
    ("log1p", -0.999, 0.999, "uniform"), ("log1p", 1e-300, 1e300, "log"), ("log1p", 1e-18, 0.5, "log"),
    ("lgamma", 1e-300, 0.5, "log"), ("lgamma", 0.5, 2.5, "uniform"), ("lgamma", 2.5, 8.0, "uniform"),
    ("lgamma", 8.0, 1e300, "log"),
    ("erfc", -6.0, 0.5, "uniform"), ("erfc", 0.5, 4.0, "uniform"), ("erfc", 4.0, 27.25, "uniform"),
]


@pytest.mark.parametrize("name, lo, hi, spread", ACCURACY)
def test_agrees_with_mpmath_within_the_stated_bound(elementary, name, lo, hi, spread):
    pytest.importorskip("mpmath")
    xs = sample(lo, hi, spread, np.random.default_rng(zlib.crc32(f"{name} {lo}".encode())))
    errors = ulp_errors(name, xs, elementary(name, xs))
    worst = int(np.argmax(errors))
    assert errors[worst] <= ULP_BOUND[name], (xs[worst], errors[worst])


@pytest.mark.parametrize("zero", [1.0, 2.0])
def test_lgamma_near_its_zeros_is_absolutely_accurate(elementary, zero):
    pytest.importorskip("mpmath")
    import mpmath as mp

    rng = np.random.default_rng(int(zero))
    offsets = np.concatenate([rng.uniform(-0.25, 0.25, 500), np.ldexp(1.0, -np.arange(1, 60)),
                              -np.ldexp(1.0, -np.arange(2, 60))])
    xs = zero + offsets
    got = elementary("lgamma", xs)
    for x, y in zip(xs, got):
        exact = reference("lgamma", x)
        assert abs(mp.mpf(float(y)) - exact) <= LGAMMA_ABSOLUTE_NEAR_ZEROS, x
        # and relative to the value too: the expansions are written around the zeros
        if exact != 0:
            assert abs(mp.mpf(float(y)) - exact) <= ULP_BOUND["lgamma"] * 2 * U * abs(exact), x


def log_beta_scale(a, b):
    """M of log_beta's bound (src/numerics/elementary.hpp): its absolute error is within 8 u M."""
    import mpmath as mp

    p, q = min(a, b), max(a, b)
    if q < 8:
        return abs(mp.loggamma(p)) + abs(mp.loggamma(q)) + abs(mp.loggamma(p + q)) + 1
    return abs(mp.loggamma(p)) + p * abs(mp.log(p + q)) + p + 1


@pytest.mark.parametrize("lo, hi", [(1e-3, 8.0), (8.0, 1e12)])
def test_log_beta_agrees_with_mpmath_within_its_bound(elementary, lo, hi):
    pytest.importorskip("mpmath")
    import mpmath as mp

    rng = np.random.default_rng(int(hi))
    a = np.exp(rng.uniform(np.log(lo), np.log(hi), 400))
    b = np.exp(rng.uniform(np.log(1e-3), np.log(hi), 400))
    b[::4] = 0.5  # as the t distribution has it
    got = elementary("log_beta", a, b)
    mp.mp.dps = 50
    for x, y, value in zip(a, b, got):
        x_, y_ = mp.mpf(float(x)), mp.mpf(float(y))
        exact = mp.loggamma(x_) + mp.loggamma(y_) - mp.loggamma(x_ + y_)
        assert abs(mp.mpf(float(value)) - exact) <= LOG_BETA_BOUND * U * log_beta_scale(x_, y_), (x, y)


# --- monotonicity -------------------------------------------------------------------------------------------

# Where one approximation hands over to the next (and at lgamma's table of shifts): 20 consecutive doubles
# on each side. Across them each function moves by at least 1.7 ulps per step (its derivative times the
# argument's spacing), more than the two results' errors together, so the results must be in order.
BOUNDARIES = [
    ("exp", 1, [-708.3964185322641, -1.0, 0.0, 1.0, 354.0, 709.0]),
    ("log", 1, [2.0**-1022, 0.70710678118654757, 1.0, 1.4142135623730951, 1.0 + 1.5 / 128, 2.0]),
    ("log1p", 1, [-0.5, 0.0, 1.0]),
    ("lgamma", -1, [2.0**-54, 0.5, 1.25]),
    ("lgamma", 1, [1.75, 2.5, 3.5, 4.5, 8.0]),
    ("erfc", -1, [-6.0, -0.5, 0.5, 4.0, 26.55]),
]


@pytest.mark.parametrize("name, direction, points", BOUNDARIES)
def test_monotone_across_the_approximations_boundaries(elementary, name, direction, points):
    for point in points:
        xs = [point]
        for _ in range(20):
            xs = [np.nextafter(xs[0], -np.inf)] + xs + [np.nextafter(xs[-1], np.inf)]
        got = elementary(name, xs) * direction
        assert np.all(np.diff(got) >= 0), (point, got)


# --- the same bits from every build --------------------------------------------------------------------------


def builds(tmp_path_factory):
    directory = tmp_path_factory.mktemp("elementary_builds")
    variants = [("g++", "-O0"), ("g++", "-O3")]
    if shutil.which("clang++"):
        variants.append(("clang++", "-O3"))
    return {f"{c} {o}": Elementary(build_native_driver(directory, f"driver_{c}{o}".replace("+", "p"), SOURCES,
                                                       optimization=o, compiler=c))
            for c, o in variants}


def test_every_build_gives_the_same_bits(tmp_path_factory):
    rng = np.random.default_rng(17)
    # random bit patterns cover every binade, subnormals, infinities and NaNs; plus the ranges that matter
    patterns = rng.integers(0, 2**64, 3000, dtype=np.uint64).view(np.float64)
    inputs = {
        "exp": np.concatenate([patterns, rng.uniform(-750, 750, 3000)]),
        "log": np.concatenate([patterns, rng.uniform(0, 4, 3000)]),
        "log1p": np.concatenate([patterns, rng.uniform(-1, 4, 3000)]),
        "lgamma": np.concatenate([patterns, rng.uniform(-1, 12, 3000), np.exp(rng.uniform(0, 700, 1000))]),
        "erfc": np.concatenate([patterns, rng.uniform(-7, 28, 3000)]),
    }
    pair = np.exp(rng.uniform(-5, 25, (2, 2000)))
    results = {}
    for label, build in builds(tmp_path_factory).items():
        results[label] = {name: bits(build(name, xs)) for name, xs in inputs.items()}
        results[label]["log_beta"] = bits(build("log_beta", pair[0], pair[1]))
    first, *others = results
    for label in others:
        for name in results[first]:
            np.testing.assert_array_equal(results[label][name], results[first][name], err_msg=f"{name}: {label}")
