"""The curve fits' native pieces without Python (basis columns, Gram-Schmidt QR, the quadrature rule,
the small dense inverses and eigen-decomposition), through a small driver compiled against the sources."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

from bounds import (
    EPS,
    assert_close,
    basis_error,
    gauss_legendre_reference,
    nearest_double,
    sum_error,
)
from support import build_native_driver
from trajectory_support import (
    R_POLY,
    ROOT,
    TOO_FEW_UNIQUE,
    basis_tolerances,
)


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    run = build_native_driver(
        tmp_path_factory.mktemp("native"), "curves_driver",
        ["tests/native/curves_driver.cpp"]
        + [f"src/trajectory/{name}" for name in ("poly_basis.cpp", "curve_eval.cpp", "curve_distance.cpp")]
        + ["src/numerics/small_dense.cpp"])

    def ask(*requests):
        return [json.loads(line) for line in run("".join(r + "\n" for r in requests)).splitlines()]

    return ask


def numbers(values):
    return " ".join(repr(float(v)) for v in values)


def basis_request(t, degree):
    return f"basis {degree} {numbers(t)}"


@pytest.mark.parametrize("case", R_POLY, ids=lambda c: f"n{len(c['t'])}-d{c['degree']}")
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_orthopoly_basis_columns_match_r_poly(native, case):
    (got,) = native(basis_request(case["t"], case["degree"]))
    tol = basis_tolerances(case["t"], case["degree"])
    np.testing.assert_allclose(got["P"], case["basis_rows"], rtol=0, atol=tol["P"])
    np.testing.assert_allclose(got["alpha"], case["alpha"], rtol=0, atol=tol["alpha"])
    np.testing.assert_allclose(got["norm2"], case["norm2"], rtol=tol["norm2"])


@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_orthopoly_worked_example_on_three_points(native):
    d1, d2, d3 = native(basis_request([0, 0.5, 1], 1), basis_request([0, 0.5, 1], 2),
                        basis_request([0, 0.5, 1], 3))
    s = math.sqrt(0.5)
    t = np.array([0, 0.5, 1])
    tol1, tol2 = basis_tolerances(t, 1), basis_tolerances(t, 2)
    np.testing.assert_allclose(d1["P"], [[-s], [0], [s]], rtol=0, atol=tol1["P"])
    # T's entries are alpha times, and 1 over, square roots of norm2: within the bounds of both
    np.testing.assert_allclose(d1["T"], [[1, -s], [0, 2 * s]], rtol=2 * tol1["norm2"])
    np.testing.assert_allclose(d2["alpha"], [0.5, 0.5], rtol=0, atol=tol2["alpha"])
    np.testing.assert_allclose(d2["norm2"], [1, 3, 0.5, 1 / 24], rtol=tol2["norm2"])
    # sqrt(24) * (t^2 - t + 1/12)
    np.testing.assert_allclose(np.array(d2["T"])[:, 2], math.sqrt(24) * np.array([1 / 12, -1, 1]),
                               rtol=4 * tol2["norm2"])
    assert d3 == {"error": TOO_FEW_UNIQUE}


@pytest.mark.parametrize("degree", [1, 2, 4, 6])
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_orthopoly_monomial_transform_reproduces_the_basis(native, degree):
    t = np.random.default_rng(degree).uniform(-1.0, 3.0, 15)
    (got,) = native(basis_request(t, degree))
    design = np.column_stack([np.ones_like(t), got["P"]])
    V, T = np.array(got["V"]), np.array(got["T"])
    # V T and the recurrence evaluate the same polynomials (those of the computed alpha and norm2), each
    # with at most about 3 roundings per degree on terms no larger than those of the monomial sum |V| |T|.
    assert_close(V @ T, design, 4 * (degree + 1) * EPS * (np.abs(V) @ np.abs(T)))
    # column j is t^j, made by j - 1 products on either side
    np.testing.assert_allclose(V, np.vander(t, degree + 1, increasing=True), rtol=degree * EPS)
    # orthonormal columns, orthogonal to the constant: each column within the basis's bound of exact, and
    # the products here round each entry by at most n u
    atol = 2 * math.sqrt(len(t)) * basis_error(t, degree) + len(t) * EPS
    np.testing.assert_allclose(design[:, 1:].T @ design, np.eye(degree + 1)[1:], atol=atol)


def qr_request(X):
    X = np.asarray(X, dtype=float)
    return f"qr {X.shape[0]} {X.shape[1]} {numbers(X.ravel())}"


@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_gram_schmidt_qr_factors_a_full_rank_matrix(native):
    X = np.random.default_rng(4).normal(size=(9, 5))
    (got,) = native(qr_request(X))
    Q, R = np.array(got["Q"]), np.array(got["R"])
    assert got["ok"]
    # Modified Gram-Schmidt (Bjorck): Q R is within a small multiple of m n u |X| of X, and Q's loss of
    # orthogonality within that times cond(X); the checks' own products add m u.
    m, n = X.shape
    np.testing.assert_allclose(Q.T @ Q, np.eye(5), rtol=0, atol=m * n * np.linalg.cond(X) * EPS)
    np.testing.assert_allclose(Q @ R, X, rtol=0, atol=m * n * EPS * np.linalg.norm(X, 2))
    np.testing.assert_array_equal(R, np.triu(R))
    assert np.all(np.diag(R) > 0)


@pytest.mark.parametrize(
    "X",
    [
        [[1, 2, 0], [3, 6, 1], [-1, -2, 5], [2, 4, 2]],  # second column is twice the first
        [[1, 1e-13], [1, -1e-13], [1, 2e-13]],  # independent, but the residual is below the absolute 1e-12
    ],
    ids=["dependent", "tiny-scale"],
)
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_gram_schmidt_qr_reports_rank_deficiency(native, X):
    (got,) = native(qr_request(X))
    assert got["ok"] is False


@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_gauss_legendre_rule_is_correctly_rounded(native):
    (got,) = native("rule")
    nodes, weights = np.array(got["nodes"]), np.array(got["weights"])
    exact_nodes, exact_weights = gauss_legendre_reference()
    # Each constant the double nearest to its 50-digit value: within half an ulp of the truth.
    np.testing.assert_array_equal(nodes, [nearest_double(v) for v in exact_nodes])
    np.testing.assert_array_equal(weights, [nearest_double(v) for v in exact_weights])
    # Exactly symmetric: a negative node is the negative of a positive one and shares its weight.
    np.testing.assert_array_equal(nodes, -nodes[::-1])
    np.testing.assert_array_equal(weights, weights[::-1])
    assert np.all(np.diff(nodes) > 0) and np.all(weights > 0)
    # The weights integrate 1 over [-1, 1]: each within u w of exact (EPS together), and adding them
    # rounds within sum_error.
    assert weights.sum() == pytest.approx(2.0, rel=0, abs=EPS + sum_error(weights))
    assert got["shared"]


def test_gauss_legendre_table_is_what_its_script_derives():
    script = ROOT / "tools" / "numerics" / "gauss_legendre.py"
    derived = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, check=True).stdout
    assert derived == (ROOT / "src" / "trajectory" / "gauss_legendre_rule.hpp").read_text()


def square_request(kind, A):
    A = np.asarray(A, dtype=float)
    return f"{kind} {A.shape[0]} {numbers(A.ravel())}"


def exact_inverse(A):
    """The inverse of a matrix of doubles, exactly (fractions), rounded to doubles at the end."""
    from fractions import Fraction

    q = len(A)
    rows = [[Fraction(float(x)) for x in row] + [Fraction(int(i == j)) for j in range(q)] for i, row in enumerate(A)]
    for k in range(q):
        pivot = next(i for i in range(k, q) if rows[i][k] != 0)
        rows[k], rows[pivot] = rows[pivot], rows[k]
        rows[k] = [x / rows[k][k] for x in rows[k]]
        for i in range(q):
            if i != k and rows[i][k] != 0:
                rows[i] = [a - rows[i][k] * b for a, b in zip(rows[i], rows[k])]
    return np.array([[float(x) for x in row[q:]] for row in rows])


def hilbert(q):
    return 1.0 / (np.arange(q)[:, None] + np.arange(q)[None, :] + 1.0)


def near_pair(delta):
    """[[1, 1 - delta], [1 - delta, 1]]: unit diagonal, eigenvalues 2 - delta and delta, so its 1-norm
    condition number is (2 - delta) / delta."""
    return np.array([[1.0, 1.0 - delta], [1.0 - delta, 1.0]])


# The rule: an inverse by Cholesky when every pivot is positive and the matrix scaled to a unit diagonal
# has a 1-norm condition number below 1 / eps = 2^52; the cases sit well inside either side of it.
@pytest.mark.parametrize(
    "A, inverted",
    [
        (hilbert(3), True),
        (hilbert(9), True),  # condition number 5e11
        (near_pair(2.0**-47), True),  # 2^48
        (np.diag([1e-300, 1.0, 1e300]), True),  # well conditioned once scaled
        (1e-200 * hilbert(4) * np.outer(10.0 ** np.arange(4), 10.0 ** np.arange(4)), True),
        (near_pair(2.0**-53), False),  # 2^54
        (hilbert(14), False),  # 1e19
        (np.array([[4.0, 2, 2], [2, 2, 2], [2, 2, 2]]), False),  # exactly singular: raw t in {0, 1}, degree 2
        (np.diag([2.0, 0.0]), False),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), False),  # indefinite
    ],
    ids=["hilbert3", "hilbert9", "cond-2^48", "scaled-diagonal", "scaled-hilbert4", "cond-2^54", "hilbert14",
         "singular", "zero-diagonal", "indefinite"],
)
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_cholesky_inverse_follows_its_conditioning_rule(native, A, inverted):
    (got,) = native(square_request("inverse", A))
    assert got["ok"] is inverted
    if not inverted:
        return
    M = np.array(got["M"])
    np.testing.assert_array_equal(M, M.T)
    # Cholesky inversion of a symmetric positive definite matrix is accurate to q^2 cond eps relative to
    # the inverse (normwise), cond that of the matrix scaled to a unit diagonal (the scaling by powers of
    # two is exact and leaves the rounding unchanged).
    d = 1 / np.sqrt(np.diag(A))
    expected = exact_inverse(A)
    scaled, scaled_inverse = A * np.outer(d, d), expected / np.outer(d, d)
    q = len(A)
    condition = np.linalg.norm(scaled, 1) * np.linalg.norm(scaled_inverse, 1)
    error = np.linalg.norm(M / np.outer(d, d) - scaled_inverse, 1) / np.linalg.norm(scaled_inverse, 1)
    assert error <= q * q * condition * EPS


def pseudo_inverse_reference(A):
    """The pseudo-inverse of a symmetric matrix of doubles, by an SVD at 50 digits: exact zeros of a
    singular matrix come out below 1e-40 of its largest singular value."""
    import mpmath

    with mpmath.workdps(50):
        U, S, W = mpmath.svd_r(mpmath.matrix(np.asarray(A, dtype=float).tolist()))
        q = len(A)
        P = mpmath.zeros(q)
        for k in range(q):
            if S[k] > max(S) * mpmath.mpf(10) ** -40:
                for i in range(q):
                    for j in range(q):
                        P[i, j] += W[k, i] * U[j, k] / S[k]
        return np.array([[float(P[i, j]) for j in range(q)] for i in range(q)])


@pytest.mark.parametrize(
    "t, degree",
    [([0, 0, 1, 1], 2), ([0, 0, 1, 1, 2, 2], 3), ([0, 0, 1, 1, 2, 2], 5), ([-1, 0, 2, -1, 0, 2, 3], 4),
     ([0.5, 1.5, 2.5, 3.5], 2)],
)
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_pseudo_inverse_of_normal_equations(native, t, degree):
    V = np.vander(np.array(t, dtype=float), degree + 1, increasing=True)
    G = V.T @ V  # whole numbers (or multiples of 1/16) here, so exact
    got, eigen = native(square_request("pinv", G), square_request("eigen", G))
    assert got["ok"]
    M = np.array(got["M"])
    np.testing.assert_array_equal(M, M.T)
    # The eigen-decomposition behind it (the same rotations: the pseudo-inverse only scales G by a power
    # of two first) is that of G + E with ||E|| within the bound of the Jacobi test below; no eigenvalue
    # near the cut-off changes sides, so the pseudo-inverse moves by at most 3 ||G^+||^2 ||E|| (Wedin; 3
    # covers any rank), and forming V diag(1 / lambda) V' adds q u ||G^+||.
    expected = pseudo_inverse_reference(G)
    q = len(G)
    drift = 3 * EPS / 2 * (q - 1) * eigen["sweeps"] * q
    zeroed = EPS * (np.sqrt(q) + q) * eigen["sweeps"]
    pinv_norm = np.linalg.norm(expected, 2)
    bound = 3 * pinv_norm**2 * (2 * drift + zeroed) * np.linalg.norm(G, 2) + q * EPS * pinv_norm
    assert np.linalg.norm(M - expected, 2) <= bound


@pytest.mark.parametrize("q", [2, 5, 16, 40])
@pytest.mark.native  # native: calls the curves' driver, compiled with g++ against Armadillo
def test_jacobi_eigen_decomposition_of_symmetric_matrices(native, q):
    rng = np.random.default_rng(q)
    X = rng.normal(size=(q, q))
    A = X + X.T
    A[0, 0] = 0.0  # a zero diagonal entry is rotated like any other
    (got,) = native(square_request("eigen", A))
    assert got["ok"]
    lam, V = np.array(got["lambda"]), np.array(got["V"])
    norm = np.linalg.norm(A, 2)
    # Every rotation turns two columns of V (and two rows and columns of A) with entries c v - s w, each
    # within 3u of exact, and a sweep turns every column q - 1 times: V stays orthogonal within drift.
    # A sweep also sets to zero the entries it finds negligible, together at most eps ||A||_F (the
    # absolute criterion) and eps sum |a_ii| (the relative one), below eps (sqrt(q) + q) ||A||.
    drift = 3 * EPS / 2 * (q - 1) * got["sweeps"] * q
    zeroed = EPS * (np.sqrt(q) + q) * got["sweeps"]
    assert np.linalg.norm(V.T @ V - np.eye(q), 2) <= drift
    # The decomposition is exact for a matrix within (drift + zeroed) ||A|| of A, on either side of V:
    assert np.linalg.norm(A @ V - V * lam, 2) <= (2 * drift + zeroed) * norm
    # and by Weyl's theorem its eigenvalues within that of exact, NumPy's within q eps ||A||.
    np.testing.assert_allclose(np.sort(lam), np.linalg.eigvalsh(A), rtol=0,
                               atol=(2 * drift + zeroed + q * EPS) * norm)


