// Small dense linear algebra for the curve fit: the inverse or pseudo-inverse of a symmetric positive
// semi-definite matrix (the normal equations' G = B'B of q = degree + 1 columns) and matrix-vector
// products. Every routine runs one fixed sequence of IEEE operations (sums in index order, no fused
// multiply-adds, square roots and quotients that are correctly rounded everywhere, scaling by powers of
// two, which is exact), so its results are the same bits on every machine and with every compiler; a
// BLAS or LAPACK picks its kernels per CPU and rounds differently from one machine to the next.
#pragma once

#include <armadillo>

namespace lumo {

// M = G^-1 for a symmetric G by the Cholesky factorisation of D G D, D the diagonal of powers of two that
// brings each diagonal entry of G into [1/2, 2) (an exact scaling, which leaves the factorisation's
// rounding unchanged and keeps the intermediate values far from overflow and underflow). Returns false,
// leaving M unspecified, unless every pivot is positive and the equilibrated matrix is nonsingular to
// working precision: ||DGD||_1 ||(DGD)^-1||_1 < 1 / eps, its 1-norm condition number as the computed
// inverse gives it. The inverse's error is then about q cond eps relative, whatever the scaling of G.
bool cholesky_inverse(const arma::mat &G, arma::mat &M);

// lambda and the columns of V become the eigenvalues and orthonormal eigenvectors of the symmetric A (the
// upper triangle is read), A = V diag(lambda) V', by cyclic Jacobi rotations, column by column, until a
// sweep finds every off-diagonal entry negligible: next to its two diagonal entries (eps sqrt|a_pp a_rr|)
// or next to A (eps ||A||_F / q, so that all of them together weigh no more than rounding). Returns the
// number of sweeps, the last one included, or 0 when they exceed a fixed limit (convergence is quadratic:
// a handful suffice) or A has a NaN or infinite entry. Each sweep turns every column of V q - 1 times, which
// bounds how far V can drift from orthogonal.
int jacobi_eigen(const arma::mat &A, arma::vec &lambda, arma::mat &V);

// M = pinv(G) = V diag(1 / lambda_i) V' over the eigenvalues lambda_i > q lambda_max eps of the symmetric
// positive semi-definite G: the matrix library's rule for the pseudo-inverse (singular values above
// max(rows, cols) sigma_max eps), where the eigenvalues of G are its singular values; an eigenvalue at or
// below the tolerance, negative ones included (rounding of a zero), is dropped. G is scaled by a power of
// two first, so that the rotations never overflow. Returns false when the eigen-decomposition does.
bool symmetric_pinv(const arma::mat &G, arma::mat &M);

// y = A x for A of m x k and x of k values, y of m values; each entry summed over k in index order.
void multiply(const arma::mat &A, const double *x, double *y);

} // namespace lumo
