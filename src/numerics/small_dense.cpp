#include "numerics/small_dense.hpp"

#include "numerics/elementary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace lumo {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// A sweep reduces the off-diagonal part quadratically once it is small, so a few sweeps do; this many
// would mean the rotations make no progress at all.
constexpr int max_sweeps = 100;

// 2^-floor(e/2) for the binary exponent e of a positive finite x = m 2^e, m in [1/2, 1): x times the
// square of this power of two lies in [1/2, 2). The exponent is read from the bits (frexp for a subnormal
// x), so that the tiny matrices of the usual degrees pay no library call for it.
[[gnu::always_inline]] inline double equilibrating_scale(double x) {
    const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(x) >> 52);
    int e = biased - 1022;
    if (biased == 0)
        std::frexp(x, &e);
    return elementary::power_of_two(e >= 0 ? -(e / 2) : (1 - e) / 2);
}

// The inverse of a q x q symmetric G (column-major, as every buffer here) by Cholesky, into M; work holds
// 2 q^2 values. Q is q when known at compile time (the common low degrees, whose loops then unroll), 0
// otherwise. See cholesky_inverse for the scaling and the rule.
template <std::size_t Q>
[[gnu::always_inline]] inline bool cholesky_inverse_of(const double *G, std::size_t q_runtime, double *M,
                                                       double *work) {
    const std::size_t q = Q ? Q : q_runtime;
    double s[Q ? Q : 1], *scale = s;
    arma::podarray<double> runtime_scale;
    if (!Q) {
        runtime_scale.set_size(q);
        scale = runtime_scale.memptr();
    }
    for (std::size_t k = 0; k < q; ++k) {
        const double diagonal = G[k + k * q];
        if (!(diagonal > 0.0 && diagonal <= std::numeric_limits<double>::max()))
            return false;
        scale[k] = equilibrating_scale(diagonal);
    }
    // A = DGD in work, then its factor R (upper) in place: A = R'R, column by column, every sum running
    // down two contiguous columns of R. The norm of A is taken first.
    double *A = work, *Y = work + q * q;
    double norm_A = 0.0;
    for (std::size_t j = 0; j < q; ++j) {
        double column = 0.0;
        for (std::size_t i = 0; i < q; ++i) {
            A[i + j * q] = (G[i + j * q] * scale[i]) * scale[j];
            column += std::abs(A[i + j * q]);
        }
        if (!(column <= norm_A))
            norm_A = column;
    }
    for (std::size_t k = 0; k < q; ++k) {
        double *rk = A + k * q;
        for (std::size_t i = 0; i < k; ++i) {
            const double *ri = A + i * q;
            double sum = rk[i];
            for (std::size_t j = 0; j < i; ++j)
                sum -= ri[j] * rk[j];
            rk[i] = sum / ri[i];
        }
        double pivot = rk[k];
        for (std::size_t j = 0; j < k; ++j)
            pivot -= rk[j] * rk[j];
        if (!(pivot > 0.0))
            return false;
        rk[k] = std::sqrt(pivot);
    }
    // Y = R^-T (lower) by forward substitution, one column at a time; then A^-1 = Y'Y, each entry a sum
    // down two columns of Y, the upper triangle mirrored so that the inverse is exactly symmetric.
    for (std::size_t j = 0; j < q; ++j) {
        double *y = Y + j * q;
        y[j] = 1.0 / A[j + j * q];
        for (std::size_t i = j + 1; i < q; ++i) {
            const double *ri = A + i * q;
            double sum = 0.0;
            for (std::size_t k = j; k < i; ++k)
                sum += ri[k] * y[k];
            y[i] = -sum / ri[i];
        }
    }
    double norm_inverse = 0.0;
    for (std::size_t j = 0; j < q; ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
            const double *yi = Y + i * q, *yj = Y + j * q;
            double sum = 0.0;
            for (std::size_t k = j; k < q; ++k)
                sum += yi[k] * yj[k];
            M[i + j * q] = M[j + i * q] = sum;
        }
    }
    for (std::size_t j = 0; j < q; ++j) {
        double column = 0.0;
        for (std::size_t i = 0; i < q; ++i)
            column += std::abs(M[i + j * q]);
        if (!(column <= norm_inverse))
            norm_inverse = column;
    }
    // The rule: an exact 1-norm condition number of DGD below 1 / eps (a NaN or infinite product fails).
    if (!(norm_A * norm_inverse < 1.0 / eps))
        return false;
    for (std::size_t j = 0; j < q; ++j)
        for (std::size_t i = 0; i < q; ++i)
            M[i + j * q] = (M[i + j * q] * scale[i]) * scale[j];
    return true;
}

// One Jacobi rotation in the plane (p, r), p < r, that zeroes A(p, r), applied to both sides of A and to
// the columns of V. Only the upper triangle of A is kept, so each other row and column pair is touched once.
// The tangent is the smaller root of t^2 + 2 theta t - 1 = 0, which keeps the rotation angle at most pi/4.
void rotate(arma::mat &A, arma::mat &V, arma::uword p, arma::uword r) {
    const arma::uword q = A.n_rows;
    const double apr = A.at(p, r);
    const double theta = (A.at(r, r) - A.at(p, p)) / (2.0 * apr);
    const double size = std::abs(theta);
    // Beyond 1e150 theta^2 would overflow; there t = 1 / (2 theta) to working precision.
    double t = size > 1e150 ? 0.5 / size : 1.0 / (size + std::sqrt(size * size + 1.0));
    if (theta < 0.0)
        t = -t;
    const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
    A.at(p, p) -= t * apr;
    A.at(r, r) += t * apr;
    A.at(p, r) = 0.0;
    // (x, y) = (A(k, p), A(k, r)) becomes (c x - s y, s x + c y), each entry read where the upper
    // triangle holds it: rows k < p in columns p and r, then row p of column k and column r, then rows
    // p and r of column k.
    const auto turn = [c, s](double &x, double &y) {
        const double x0 = x, y0 = y;
        x = c * x0 - s * y0;
        y = s * x0 + c * y0;
    };
    double *ap = A.colptr(p), *ar = A.colptr(r);
    for (arma::uword k = 0; k < p; ++k)
        turn(ap[k], ar[k]);
    for (arma::uword k = p + 1; k < r; ++k)
        turn(A.at(p, k), ar[k]);
    for (arma::uword k = r + 1; k < q; ++k)
        turn(A.at(p, k), A.at(r, k));
    double *vp = V.colptr(p), *vr = V.colptr(r);
    for (arma::uword k = 0; k < q; ++k)
        turn(vp[k], vr[k]);
}

} // namespace

bool cholesky_inverse(const arma::mat &G, arma::mat &M) {
    const arma::uword q = G.n_rows;
    M.set_size(q, q);
    switch (q) {
    case 2: {
        double work[2 * 2 * 2];
        return cholesky_inverse_of<2>(G.memptr(), q, M.memptr(), work);
    }
    case 3: {
        double work[2 * 3 * 3];
        return cholesky_inverse_of<3>(G.memptr(), q, M.memptr(), work);
    }
    case 4: {
        double work[2 * 4 * 4];
        return cholesky_inverse_of<4>(G.memptr(), q, M.memptr(), work);
    }
    default: {
        arma::podarray<double> work(2 * q * q);
        return cholesky_inverse_of<0>(G.memptr(), q, M.memptr(), work.memptr());
    }
    }
}

int jacobi_eigen(const arma::mat &A, arma::vec &lambda, arma::mat &V) {
    const arma::uword q = A.n_rows;
    if (!A.is_finite()) // no rotation could make a NaN negligible
        return 0;
    arma::mat W(q, q, arma::fill::zeros); // the upper triangle is all that is kept
    double largest = 0.0;
    for (arma::uword j = 0; j < q; ++j)
        for (arma::uword i = 0; i <= j; ++i) {
            W.at(i, j) = A.at(i, j);
            largest = std::max(largest, std::abs(A.at(i, j)));
        }
    // ||A||_F, its squares taken relative to the largest entry so that none overflows or underflows.
    double relative2 = 0.0;
    for (arma::uword j = 0; j < q && largest > 0.0; ++j)
        for (arma::uword i = 0; i <= j; ++i) {
            const double ratio = A.at(i, j) / largest;
            relative2 += (i == j ? 1.0 : 2.0) * (ratio * ratio);
        }
    // Off-diagonal entries at or below eps ||A||_F / q, all of them together, perturb A by at most
    // eps ||A||_F (rotations keep the Frobenius norm): no more than the rotations' own rounding does.
    const double absolute = eps * (largest * std::sqrt(relative2)) / static_cast<double>(q);
    V.eye(q, q);
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        bool rotated = false;
        for (arma::uword r = 1; r < q; ++r)
            for (arma::uword p = 0; p < r; ++p) {
                const double apr = std::abs(W.at(p, r));
                // Negligible next to both diagonal entries (the relative criterion, which keeps the larger
                // eigenvalues accurate to their last bits), or next to A as a whole: set to zero.
                if (apr <= absolute ||
                    apr <= eps * std::sqrt(std::abs(W.at(p, p))) * std::sqrt(std::abs(W.at(r, r)))) {
                    W.at(p, r) = 0.0;
                    continue;
                }
                rotate(W, V, p, r);
                rotated = true;
            }
        if (!rotated) {
            lambda = W.diag();
            return sweep + 1;
        }
    }
    return 0;
}

bool symmetric_pinv(const arma::mat &G, arma::mat &M) {
    const arma::uword q = G.n_rows;
    // 2^-e G has its largest diagonal entry (its largest entry, for a semi-definite G) in [1/2, 1).
    double largest_diagonal = 0.0;
    for (arma::uword k = 0; k < q; ++k)
        if (G.at(k, k) > largest_diagonal)
            largest_diagonal = G.at(k, k);
    int e = 0;
    if (largest_diagonal > 0.0)
        std::frexp(largest_diagonal, &e);
    arma::mat A(q, q);
    for (arma::uword j = 0; j < q; ++j)
        for (arma::uword i = 0; i <= j; ++i)
            A.at(i, j) = A.at(j, i) = std::ldexp(G.at(i, j), -e);
    arma::vec lambda;
    arma::mat V;
    if (jacobi_eigen(A, lambda, V) == 0)
        return false;
    double largest = 0.0;
    for (arma::uword i = 0; i < q; ++i)
        if (lambda[i] > largest)
            largest = lambda[i];
    const double tolerance = static_cast<double>(q) * largest * eps;
    // Rows of V' for the kept eigenvalues, and the same rows divided by their eigenvalue: contiguous
    // columns of these two matrices make each entry of the result one sum over the kept eigenvalues.
    arma::mat kept(q, q), scaled(q, q);
    arma::uword rank = 0;
    for (arma::uword i = 0; i < q; ++i) {
        if (!(lambda[i] > tolerance))
            continue;
        for (arma::uword k = 0; k < q; ++k) {
            kept.at(rank, k) = V.at(k, i);
            scaled.at(rank, k) = V.at(k, i) / lambda[i];
        }
        ++rank;
    }
    M.set_size(q, q);
    for (arma::uword j = 0; j < q; ++j)
        for (arma::uword i = 0; i <= j; ++i) {
            const double *vi = kept.colptr(i), *uj = scaled.colptr(j);
            double sum = 0.0;
            for (arma::uword k = 0; k < rank; ++k)
                sum += vi[k] * uj[k];
            M.at(i, j) = M.at(j, i) = std::ldexp(sum, -e);
        }
    return true;
}

void multiply(const arma::mat &A, const double *x, double *y) {
    const arma::uword m = A.n_rows, k = A.n_cols;
    for (arma::uword i = 0; i < m; ++i)
        y[i] = 0.0;
    // Column by column: every y[i] still adds its terms in index order, and the inner loop runs down a
    // contiguous column.
    for (arma::uword j = 0; j < k; ++j) {
        const double *column = A.colptr(j);
        for (arma::uword i = 0; i < m; ++i)
            y[i] += column[i] * x[j];
    }
}

} // namespace lumo
