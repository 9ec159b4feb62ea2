"""Rounding bounds: how far two computations of the same quantity may be apart, for the tolerances of the
numerical tests and of the benchmark's checks. It stands in bench/ because the benchmark runs as a script
(`python bench/bench.py`), which imports from its own folder only; the tests import it through pytest's
`pythonpath` (pyproject.toml).

A tolerance follows from the conditioning of the quantity compared or from a bound its algorithm
guarantees, never from the difference that one machine shows. The module's own arithmetic is the same
on every machine, but the references it is compared with are not: NumPy's BLAS picks its kernels per CPU,
so its products and decompositions round differently from one machine to the next, and glibc picks FMA
variants of some of its functions per CPU as well. Where a value is exact by construction the tests
compare it exactly instead.

EPS is the spacing of doubles at 1; a correctly rounded operation is within u = EPS / 2 (relative).
"""

import functools

import numpy as np
import numpy.polynomial.polynomial as npoly
from scipy import special, stats
from scipy.spatial.distance import pdist

EPS = float(np.finfo(np.float64).eps)

# The C library's functions (log, exp, lgamma, erfc) and SciPy's are not correctly rounded: glibc aims at
# "a few ulp" (its manual lists the known maximum errors per function). Each is allowed this many here, for
# the references computed with them. (The module calls none of them: its statistics and the curve fits' AIC
# take its own, src/numerics/elementary.hpp, with the bounds below.)
LIBRARY_ULPS = 8

# The module's own elementary functions (src/numerics/elementary.hpp): log and log1p within 0.7 ulp, exp
# within 0.52 ulp, erfc within 1 ulp, all at most ELEMENTARY_ULPS; log_beta within LOG_BETA_U u M absolutely,
# M from log_beta_scale.
ELEMENTARY_ULPS = 1
LOG_BETA_U = 8


def assert_close(actual, expected, tolerance, err_msg=""):
    """|actual - expected| <= tolerance element by element, the tolerance a scalar or an array of bounds
    (one per element); NaN matches NaN and an infinity matches itself."""
    actual, expected = np.broadcast_arrays(np.asarray(actual, dtype=np.float64),
                                           np.asarray(expected, dtype=np.float64))
    tolerance = np.broadcast_to(np.asarray(tolerance, dtype=np.float64), actual.shape)
    with np.errstate(invalid="ignore"):
        ok = ((actual == expected) | (np.isnan(actual) & np.isnan(expected))
              | (np.abs(actual - expected) <= tolerance))
    if not ok.all():
        bad = np.flatnonzero(~ok.ravel())
        rows = [f"  at {np.unravel_index(i, ok.shape)}: {actual.ravel()[i]!r} vs {expected.ravel()[i]!r}, "
                f"apart {abs(actual.ravel()[i] - expected.ravel()[i]):.3g} > {tolerance.ravel()[i]:.3g}"
                for i in bad[:10]]
        raise AssertionError("\n".join([f"{len(bad)} of {ok.size} elements beyond their bound {err_msg}"] + rows))


def sum_error(terms, axis=None):
    """How far two computed sums of the same terms can be apart, whatever order each adds them in: each
    is within (n - 1) u sum|terms| of the exact sum (recursive summation; pairwise and blocked sums are
    within that too), so together within n EPS sum|terms|."""
    terms = np.abs(np.asarray(terms, dtype=np.float64))
    n = terms.size if axis is None else terms.shape[axis]
    return n * EPS * terms.sum(axis=axis)


def means_error(values, axis=None):
    """How far two computed means of the same values can be apart: a mean's n - 1 additions and one
    quotient put it within (n - 1) u sum|values| / n + u |mean| <= u sum|values| of the exact mean."""
    return EPS * np.abs(np.asarray(values, dtype=np.float64)).sum(axis=axis)


def norm_rtol(m):
    """Relative distance of two Euclidean lengths of the same m values, or of the quotients by them: each
    takes m squares (rescaled by the largest magnitude when the plain sum underflows or overflows: two
    more roundings per value), m - 1 additions, a square root and a quotient, together at most
    (m + 3) u on each side."""
    return (m + 3) * EPS


def gram_condition(design, rank=None):
    """The condition number of the Gram matrix B^T B of a design matrix B, cond(B)^2, from B's singular
    values (forming B^T B here would round it the way the computation under test does); for a design of
    lower rank, that of its nonzero part."""
    s = np.linalg.svd(np.asarray(design, dtype=np.float64), compute_uv=False)
    return (s[0] / s[(rank or len(s)) - 1]) ** 2


def lstsq_error(design, values, rank=None):
    """Bound on the rounding error of the fitted values B beta (and so the residuals) of a least-squares
    fit of each column of `values` computed through the explicit inverse M of G = B^T B, as
    beta = M (B^T y).

    Forming G rounds each entry by at most n u times the product of two column norms, and inverting G
    and applying M add the backward error of a p x p solve: together a perturbation E of G with
    |E| <= gamma u |G|, gamma = (n + p) p for n rows and p columns. The fitted values move by
    B G^-1 E beta, at most gamma u cond(G) |y|. A fit that is backward stable (QR or the SVD, as
    NumPy's lstsq) is within the smaller cond(B) gamma u |y|, so this bounds it as well."""
    design = np.asarray(design, dtype=np.float64)
    n, p = design.shape
    return (n + p) * p * gram_condition(design, rank) * EPS * np.linalg.norm(values, axis=0)


def polynomial_error(coeffs, t, order=0):
    """Bound on the rounding of p(t) (order 0) or its first or second derivative for the ascending
    coefficients c (L of them), evaluated by running powers, as the module does (a term's power, product
    and additions: about L roundings), or by NumPy's polyder and Horner's rule (2 (L - 1) roundings on
    the last coefficient, one more for the derivative's factor): within 2 (L + 1) u
    sum |f_j c_j| |t|^(j - order), f_j the derivative's whole-number factor."""
    c = np.abs(np.asarray(coeffs, dtype=np.float64))
    t = np.abs(np.asarray(t, dtype=np.float64))
    j = np.arange(len(c))
    factor = np.ones(len(c)) if order == 0 else j if order == 1 else j * (j - 1.0)
    terms = [(factor[k] * c[k]) * t ** (k - order) for k in range(order, len(c))]
    total = np.sum(terms, axis=0) if terms else np.zeros_like(t)
    return (len(c) + 1) * EPS * total


def quoted(text, error=0.0):
    """pytest.approx of a value quoted in decimal (a str such as "0.0100769433"): within half a unit of its
    last digit, the quote's own rounding, plus `error`, a bound on the computation compared with it."""
    import pytest

    value = float(text)
    decimals = len(text.split(".")[1]) if "." in text else 0
    return pytest.approx(value, rel=0.0, abs=0.5 * 10.0**-decimals + error)


# The 32-point Gauss-Legendre rule: the module holds it as a table of constants, each node and weight the
# double nearest to its exact value (tools/numerics/gauss_legendre.py derives them). The tests compute the rule
# themselves at RULE_DIGITS significant digits, by another method than the script's.
RULE_POINTS = 32
RULE_DIGITS = 50


@functools.cache
def gauss_legendre_reference():
    """The rule's nodes (ascending) and weights as mpmath numbers good to RULE_DIGITS digits, by Golub and
    Welsch's method: the nodes are the eigenvalues of the Jacobi matrix of the Legendre recurrence (off
    the diagonal k / sqrt(4k^2 - 1)), each weight twice the squared first component of its unit
    eigenvector. Computed with ten guard digits."""
    import mpmath

    with mpmath.workdps(RULE_DIGITS + 10):
        J = mpmath.zeros(RULE_POINTS)
        for k in range(1, RULE_POINTS):
            J[k - 1, k] = J[k, k - 1] = k / mpmath.sqrt(4 * mpmath.mpf(k) ** 2 - 1)
        values, vectors = mpmath.eigsy(J)
        rule = sorted((values[i], 2 * vectors[0, i] ** 2) for i in range(RULE_POINTS))
    return [x for x, _ in rule], [w for _, w in rule]


def nearest_double(value):
    """The double nearest to an mpmath number (mpmath's own float() truncates): the nearer of the two
    doubles around its truncation."""
    import math

    import mpmath

    low = float(value)
    candidates = (math.nextafter(low, -math.inf), low, math.nextafter(low, math.inf))
    return min(candidates, key=lambda c: abs(mpmath.mpf(c) - value))


@functools.cache
def gauss_legendre_rule_error():
    """The reference rule as doubles, x and w (each value the double nearest to its 50-digit value), per-node
    bounds (dx, dw) on how far the module's rule can be from them, and a bound on how far the module's
    weights can sum away from these.

    Both are correctly rounded tables of the same values: each node within u |x| and each weight within
    u w of exact on either side, so within EPS |x| and EPS w of each other, and the sums of the weights
    (2 exactly) within 2u on either side."""
    nodes, weights = gauss_legendre_reference()
    x = np.array([nearest_double(v) for v in nodes])
    w = np.array([nearest_double(v) for v in weights])
    dx = EPS * np.abs(x)
    dw = EPS * w
    dsum = 2 * EPS
    return x, w, dx, dw, dsum


def quadrature_error(a, b, f, slope=None, value_error=None):
    """Bound on how far the module's 32-point integral of f over [a, b] can be from the same rule with the
    reference nodes and weights (or from the exact integral, for a polynomial of degree at most 63, which
    the rule integrates exactly). f, slope (a bound on |f'|) and value_error (a bound on the rounding of one
    evaluation of f) are functions of an array of parameter values.

    The two rules' weights differ by dw each and their sums by at most dsum, so with c the rule's mean of
    f the weights move the sum by at most sum(dw |f - c|) + |c| dsum; the nodes differ by dx, and mapping
    them onto [a, b] rounds them by u (|h| + |mid|), which moves f by its slope times that. Each side
    evaluates f with its rounding and adds 32 products, then scales by h."""
    x, w, dx, dw, dsum = gauss_legendre_rule_error()
    h, mid = (b - a) / 2, (a + b) / 2
    tau = h * x + mid
    values = np.asarray(f(tau), dtype=np.float64)
    mean = np.sum(w * values) / np.sum(w)
    slopes = np.abs(slope(tau)) if slope is not None else 0.0
    errors = np.abs(value_error(tau)) if value_error is not None else 0.0
    shift = abs(h) * dx + EPS * (abs(h) + abs(mid))
    rule = np.sum(dw * np.abs(values - mean)) + abs(mean) * dsum + np.sum(w * slopes * shift)
    rounding = 2 * np.sum(w * errors) + (RULE_POINTS + 3) * EPS * np.sum(w * np.abs(values))
    return abs(h) * (rule + rounding)


def _poly(c, t):
    return npoly.polyval(t, c) if len(c) else np.zeros_like(t)


def distance_integrand(a, b, lag=0.0):
    """(f, slope, value_error) for quadrature_error of |A(t) - B(t - lag)|, A and B each a pair of
    ascending coefficient vectors (x, y): the distance, a bound on its derivative (|(A - B)'|, the
    distance being 1-Lipschitz in A - B), and a bound on the rounding of one evaluation of it (both
    curves' polynomial_error, the shift t - lag moving B by |B'| u |t|, the difference, squares and
    square root)."""
    (ax, ay), (bx, by) = ([np.asarray(c, dtype=np.float64) for c in curve] for curve in (a, b))

    def f(t):
        return np.hypot(_poly(ax, t) - _poly(bx, t - lag), _poly(ay, t) - _poly(by, t - lag))

    def slope(t):
        return np.hypot(_poly(npoly.polyder(ax), t) - _poly(npoly.polyder(bx), t - lag),
                        _poly(npoly.polyder(ay), t) - _poly(npoly.polyder(by), t - lag))

    def value_error(t):
        s = t - lag
        shift = (np.abs(_poly(npoly.polyder(bx), s)) + np.abs(_poly(npoly.polyder(by), s))) * EPS * np.abs(s)
        curves = sum(polynomial_error(c, u) for c, u in ((ax, t), (ay, t), (bx, s), (by, s)))
        return curves + shift + 2 * EPS * f(t)

    return f, slope, value_error


def derivative_errors(cx, cy, t):
    """Bounds on how far two computations of eval_derivatives' results at t can be apart (the module's
    running powers; NumPy's polyder and polyval), to first order: the four derivatives each within
    polynomial_error on either side; speed = |(vx, vy)| moves by at most the change of (vx, vy) plus the
    rounding of its squares, sum and square root; heading_rate = vx ay - ax vy by the products of each
    value with the other's change plus three roundings; curvature = heading_rate / speed^3 by the
    relative changes of both, and four roundings."""
    cx, cy, t = (np.asarray(v, dtype=np.float64) for v in (cx, cy, t))
    vx, vy = _poly(npoly.polyder(cx), t), _poly(npoly.polyder(cy), t)
    ax, ay = _poly(npoly.polyder(cx, 2), t), _poly(npoly.polyder(cy, 2), t)
    dvx, dvy, dax, day = (2 * polynomial_error(c, t, order) for c, order in ((cx, 1), (cy, 1), (cx, 2), (cy, 2)))
    speed = np.hypot(vx, vy)
    heading = vx * ay - ax * vy
    dspeed = dvx + dvy + 2 * EPS * speed
    dheading = np.abs(vx) * day + np.abs(ay) * dvx + np.abs(ax) * dvy + np.abs(vy) * dax \
        + 2 * EPS * (np.abs(vx * ay) + np.abs(ax * vy))
    with np.errstate(divide="ignore", invalid="ignore"):
        curvature = np.where(speed > 0, (dheading + 3 * np.abs(heading) * dspeed / speed) / speed**3, np.inf)
    curvature = curvature + 4 * EPS * np.abs(np.where(speed > 0, heading / np.where(speed > 0, speed, 1) ** 3, 0))
    return dict(t=np.zeros_like(t), vx=dvx, vy=dvy, speed=dspeed, ax=dax, ay=day, heading_rate=dheading,
                curvature=curvature)


def quartile_spread_error(values, factor=1.0):
    """How far two computations of factor * (q75 - q25), the type-7 (linear) quartiles of the values, can
    be apart: each quartile interpolates between two neighbouring order statistics with at most 5
    roundings of terms no larger than max|values| (x_j (1 - g) + g x_(j+1), or x_j + (x_(j+1) - x_j) g),
    so the four quartiles of both sides stay within 10 EPS max|values|; the differences, at most
    2 max|values|, add 2 EPS max|values|, and the product by the factor EPS |factor (q75 - q25)|."""
    return 14 * EPS * abs(factor) * np.max(np.abs(values), axis=0, initial=0.0)


# ---------------------------------------------------------------------------------------------------
# Least-squares curves


def designs(t, degree, basis):
    """V, the monomial design that NumPy's polyfit solves in, and B, the one the module solves in: V for
    the raw basis, else the constant beside orthonormal columns orthogonal to it, whose Gram matrix has
    the condition number n whatever t is."""
    V = np.vander(t, degree + 1, increasing=True)
    if basis == "raw":
        return V, V
    return V, np.column_stack([np.ones(len(t)), np.linalg.qr(V)[0][:, 1:]])


def basis_error(t, degree):
    """Bound on the relative rounding of the orthogonal basis that R's poly() and the module build from t:
    both factor the centred Vandermonde matrix (Householder QR in R, modified Gram-Schmidt here), which
    is backward stable column by column, so R's columns, the polynomials' values and their squared
    norms are within n p u kappa_s of exact, kappa_s the condition number of that matrix with its
    columns scaled to unit length (n points, p = degree + 1 columns); the recurrence that evaluates
    the basis from alpha and norm2 adds a few roundings per degree, fewer than the n p counted here."""
    c = np.asarray(t, dtype=float) - np.mean(t)
    V = np.vander(c, degree + 1, increasing=True)
    n, p = V.shape
    return n * p * np.linalg.cond(V / np.linalg.norm(V, axis=0)) * EPS


def correlation_error(x, y):
    """Bound on how far two computations of the correlation of the pair distances can be apart. Each
    distance of p coordinates is within (p + 2) u of exact, and centring, the three sums of m products
    and the final root and quotient add (m + 4) u relative to the centred sizes; a relative change
    delta of the distances a moves the correlation by at most delta |a| / |a - mean(a)|, the condition
    number of centring (large when all distances are alike). Both sides, both variables."""
    a, b = pdist(x), pdist(y)
    p = max(np.shape(x)[1], np.shape(y)[1])
    spread = np.linalg.norm(a) / np.linalg.norm(a - a.mean()) + np.linalg.norm(b) / np.linalg.norm(b - b.mean())
    return (p + len(a) + 6) * EPS * spread


# ---------------------------------------------------------------------------------------------------
# Distribution functions and the statistics built on them

STOP = 1e-13  # the quantile search stops once its step is below this fraction of x
FRACTION_STEPS = 200  # the continued fraction's step limit


def log_beta_scale(a, b):
    """The magnitude M of log_beta's bound (src/numerics/elementary.hpp), p <= q the arguments:
    |lgamma(p)| + |lgamma(q)| + |lgamma(p + q)| + 1 when both are below 8, else |lgamma(p)| + p |ln(p + q)| + p
    + 1 (only differences of the large lgamma terms are formed then)."""
    p, q = np.minimum(a, b), np.maximum(a, b)
    both_small = np.abs(special.gammaln(p)) + np.abs(special.gammaln(q)) + np.abs(special.gammaln(p + q)) + 1
    one_large = np.abs(special.gammaln(p)) + p * np.abs(np.log(p + q)) + p + 1
    return np.where(q < 8, both_small, one_large)


def beta_rtol(a, b, x):
    """Relative error bound of the computed I_x(a, b) = front * fraction / a (or 1 - that with a, b and x
    swapped). front = exp(E) with E = a ln x + b ln(1 - x) - ln B(a, b): ln x and ln(1 - x) (log1p) within
    ELEMENTARY_ULPS ulps (2 u each) and each product rounding once, so these terms within 3 u of their sizes
    L; ln B within LOG_BETA_U u M; the two sums within u of L and of |E|. So E is within
    u (4 L + |E| + LOG_BETA_U M) absolutely and front within that relative, plus exp's 2 u; the quotient
    and the products add 3 u. The fraction is a product of at most 2 FRACTION_STEPS factors, each from a
    few roundings (8 u, generously). Where x nears the mean of the beta distribution the fraction's
    denominators, the first of them d = 1 - (a + b) x / (a + 1), become differences of numbers near 1: a
    rounding of u in them moves the result by u / |d|, 16 u / |d| for the few first steps where that
    matters (later ones tend to 1); d >= 2 / (a + b + 2) in the branch that is taken."""
    a, b, x = np.broadcast_arrays(*(np.asarray(v, dtype=float) for v in (a, b, x)))
    u = EPS / 2
    with np.errstate(divide="ignore", invalid="ignore"):
        log_terms = np.abs(a * np.log(x)) + np.abs(b * np.log1p(-x))
        log_beta = special.gammaln(a) + special.gammaln(b) - special.gammaln(a + b)
        exponent = np.abs(a * np.log(x) + b * np.log1p(-x) - log_beta)
        lower = x < (a + 1) / (a + b + 2)
        d = np.where(lower, 1 - (a + b) * x / (a + 1), 1 - (a + b) * (1 - x) / (b + 1))
    front = u * (4 * log_terms + exponent + LOG_BETA_U * log_beta_scale(a, b) + 5)
    return front + u * (8 * 2 * FRACTION_STEPS + 16 / np.abs(d))


def tail_error(a, b, x, value):
    """Absolute error bound of one computed I_x(a, b) (`value` its value): relative to I below the mean
    of the beta distribution, relative to 1 - I above it, where the module uses 1 - I_(1-x)(b, a); the
    final subtraction rounds once more."""
    a, b, x, value = np.broadcast_arrays(*(np.asarray(v, dtype=float) for v in (a, b, x, value)))
    upper = x >= (a + 1) / (a + b + 2)
    with np.errstate(invalid="ignore"):  # no bound at x = 0 or 1, where I is exactly 0 or 1
        return beta_rtol(a, b, x) * np.where(upper, 1 - value, value) + EPS * np.abs(value)


def quantile_tolerance(t, df, p):
    """Relative error bound of one computed t quantile t(p, df), from the bounds its algorithm keeps.
    The search on x = df / (t^2 + df) stops once its step is below STOP x; the root then lies within
    2 STOP x of the result (inside the bisection bracket, or within one Newton step), and
    t = sqrt(df (1 - x) / x) turns a relative error of x into (t^2 + df) / (2 t^2) times that in t. The
    tail I it solves for is itself computed within tail_error, which moves the root by that over the
    tail's derivative, 2 pdf(t). Forming t from x rounds 4 times."""
    t, df, p = np.broadcast_arrays(*(np.asarray(v, dtype=float) for v in (t, df, p)))
    x = df / (t * t + df)
    tail = 2 * np.minimum(p, 1 - p)
    search = STOP * (1 + df / np.square(t))
    evaluation = tail_error(df / 2, 0.5, x, tail) / (2 * stats.t.pdf(t, df) * np.abs(t))
    return search + evaluation + 2 * EPS


def normal_tail_error(z, roundings):
    """Absolute error bound of one two-sided normal p-value 2 (1 - Phi(z)) for a z within `roundings` u of
    its exact value (relative): its logarithm's slope is pdf(z) / (1 - Phi(z)), and the tail function
    (erfc, or SciPy's) adds its own ulps."""
    z = np.abs(np.asarray(z, dtype=float))
    p = 2 * stats.norm.sf(z)
    return p * (stats.norm.pdf(z) / stats.norm.sf(z) * z * roundings * EPS / 2 + LIBRARY_ULPS * EPS)


def rank_sum_p_error(x, y):
    """Bound on how far two computations of the rank-sum test's normal p-value can be apart. z is
    (|U - nx ny / 2| - 1/2) / sqrt(var), the difference exact (half-integers); the tie-corrected variance
    nx ny / 12 ((n + 1) - T / (n (n - 1))) takes 8 roundings, amplified by the cancellation factor
    A = (n + 1) / ((n + 1) - T / (n (n - 1))); its square root halves that, and the quotient and the
    scaling by sqrt 2 add 3."""
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    pooled = np.concatenate([x, y])
    _, runs = np.unique(pooled, return_counts=True)
    n, nx, ny = len(pooled), len(x), len(y)
    ties = np.sum(runs * (runs * runs - 1.0))
    A = (n + 1) / ((n + 1) - ties / (n * (n - 1)))
    U = stats.mannwhitneyu(x, y, use_continuity=True, method="asymptotic").statistic
    variance = nx * ny / 12 * ((n + 1) - ties / (n * (n - 1)))
    z = max((abs(U - nx * ny / 2) - 0.5) / np.sqrt(variance), 0.0)
    return 2 * normal_tail_error(z, 4 * A + 3)


def sd_rtol(n):
    """Relative distance of two computed sample standard deviations of n values: the corrected two-pass
    variance is within (n + 3) u, its square root halves that and rounds once more; R and NumPy are
    within that as well."""
    return (n + 4) * EPS / 2


def median_error(values):
    """How far two computed medians can be apart: an odd count's median is one of the values, exact; an
    even count's is the midpoint of the middle two, within 3 u of their larger magnitude."""
    v = np.sort(np.asarray(values, dtype=float))
    n = len(v)
    return 0.0 if n % 2 else 3 * EPS * max(abs(v[n // 2 - 1]), abs(v[n // 2]))


def welch_errors(x, y):
    """Bounds on how far two computations of Welch's t, its degrees of freedom, its p-value and Cohen's d
    for the samples x and y can be apart (the module's, and R's or SciPy's, each by the same steps).

    The means are within u sum|values|, so their difference within u (sum|x| + sum|y|) + u |m1 - m2|; each
    variance within (n + 3) u, each q = s^2 / n and their sum within u more. t divides the difference by
    sqrt(sum): relative error that of the difference plus half that of the sum, plus 2 u. df is a ratio
    of squares of those sums: 4 times their relative error, plus 6 u. The p-value moves with t by
    2 pdf(t) |dt| and with df by its slope there; the incomplete beta adds tail_error, and forming its
    argument df / (t^2 + df) 3 roundings. d divides the difference by the pooled standard deviation."""
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    n1, n2 = len(x), len(y)
    m1, m2 = x.mean(), y.mean()
    v1, v2 = x.var(ddof=1), y.var(ddof=1)
    u = EPS / 2
    difference = u * (np.abs(x).sum() + np.abs(y).sum() + abs(m1 - m2))
    relvar = (max(n1, n2) + 3) * u
    relq = relvar + 2 * u
    t = (m1 - m2) / np.sqrt(v1 / n1 + v2 / n2)
    df = (v1 / n1 + v2 / n2) ** 2 / ((v1 / n1) ** 2 / (n1 - 1) + (v2 / n2) ** 2 / (n2 - 1))
    dt = abs(t) * (difference / abs(m1 - m2) + relq / 2 + 2 * u)
    ddf = df * (4 * relq + 6 * u)
    p = 2 * stats.t.sf(abs(t), df)
    slope_df = abs(2 * stats.t.sf(abs(t), df * (1 + 1e-6)) - 2 * stats.t.sf(abs(t), df * (1 - 1e-6))) / (2e-6 * df)
    xb = df / (t * t + df)
    dp = (2 * stats.t.pdf(t, df) * dt + slope_df * ddf + tail_error(df / 2, 0.5, xb, p)
          + stats.beta.pdf(xb, df / 2, 0.5) * 3 * u * xb)
    pooled = ((n1 - 1) * v1 + (n2 - 1) * v2) / (n1 + n2 - 2)
    d = (m1 - m2) / np.sqrt(pooled)
    dd = abs(d) * (difference / abs(m1 - m2) + (relvar + 4 * u) / 2 + 2 * u)
    return dict(t=2 * dt, df=2 * ddf, pvalue_t=2 * dp, cohens_d=2 * dd)


def half_width_error(n, conf_level, half_width):
    """Bound on how far two computed half-widths q s / sqrt(n) of a t interval can be apart: the
    quantile's bound on each side, the standard deviation's, and 3 roundings."""
    p = 1 - (1 - conf_level) / 2
    q = stats.t.ppf(p, n - 1)
    return np.abs(half_width) * (2 * quantile_tolerance(q, n - 1, p) + sd_rtol(n) + 3 * EPS)


def mean_ci_error(points, conf_level, expected):
    """Bounds for two computations of mean_ci's rows (mean, lower, upper) with the values of `expected`:
    the means within means_error, the bounds that plus the half-width's bound and one more rounding."""
    points = np.asarray(points, dtype=np.float64)
    mean = means_error(points, axis=0)
    half = half_width_error(len(points), conf_level, expected[:, 2] - expected[:, 0])
    return np.column_stack([mean, mean + half + EPS * np.abs(expected[:, 1]),
                            mean + half + EPS * np.abs(expected[:, 2])])
