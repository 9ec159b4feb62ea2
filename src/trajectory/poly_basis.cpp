#include "trajectory/poly_basis.hpp"

#include <cmath>
#include <stdexcept>

namespace lumo {

namespace {

const char *const too_few_unique_times =
    "orthogonal polynomial degree must be less than number of unique time points.";

// Number of design columns for degree d: the constant plus one per power.
arma::uword columns_for(int d) { return static_cast<arma::uword>(d) + 1; }

} // namespace

DesignBasis design_matrix(const arma::vec &t, int d, const std::string &basis) {
    const arma::uword cols = columns_for(d);
    DesignBasis out;
    if (basis == "orthogonal") {
        OrthopolyBasis orth = orthopoly_basis(t, d);
        out.B.ones(t.n_elem, cols);
        out.B.cols(1, cols - 1) = orth.P;
        out.T = orthopoly_to_monomial(d, orth.alpha, orth.norm2);
        out.alpha = std::move(orth.alpha);
        out.norm2 = std::move(orth.norm2);
        return out;
    }
    if (basis == "raw") {
        out.B = vandermonde(t, d);
        out.T.eye(cols, cols);
        return out;
    }
    throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
}

arma::mat vandermonde(const arma::vec &t, int d) {
    const arma::uword n = t.n_elem, cols = columns_for(d);
    arma::mat V(n, cols);
    // Running products rather than pow(): column 0 is exactly 1 and every power is the product of
    // the one before it, as the monomial transform assumes.
    for (arma::uword i = 0; i < n; ++i) {
        double e = 1.0;
        for (arma::uword j = 0; j < cols; ++j) {
            V(i, j) = e;
            e = t[i] * e;
        }
    }
    return V;
}

GramSchmidtQR gram_schmidt_qr(const arma::mat &X) {
    const arma::uword n = X.n_rows, q = X.n_cols;
    GramSchmidtQR out;
    out.Q.zeros(n, q);
    out.R.zeros(q, q);
    for (arma::uword i = 0; i < q; ++i) {
        arma::vec v = X.col(i);
        // Modified Gram-Schmidt: each projection is taken from the already reduced v, which keeps the
        // columns orthogonal to working precision where the classical form would drift.
        for (arma::uword j = 0; j < i; ++j) {
            const double r = arma::dot(out.Q.col(j), v);
            out.R(j, i) = r;
            v -= r * out.Q.col(j);
        }
        const double rho = std::sqrt(arma::dot(v, v));
        // An absolute tolerance on purpose: a column whose residual vanishes at this scale carries no
        // usable new direction, however small the parameter values are.
        if (rho <= 1e-12)
            return out;
        out.R(i, i) = rho;
        out.Q.col(i) = v / rho;
    }
    out.ok = true;
    return out;
}

OrthopolyBasis orthopoly_basis(const arma::vec &t, int d) {
    const arma::vec distinct = arma::unique(t); // rejects NaN with its own logic error
    if (static_cast<arma::sword>(distinct.n_elem) <= d)
        throw std::invalid_argument(too_few_unique_times);

    const double t_mean = arma::mean(t);
    const arma::vec c = t - t_mean;
    const GramSchmidtQR qr = gram_schmidt_qr(vandermonde(c, d));
    if (!qr.ok)
        throw std::invalid_argument(too_few_unique_times);

    // Scaling Q's columns by R's diagonal gives the monic orthogonal polynomials p_k at the samples.
    arma::mat Z = qr.Q;
    Z.each_row() %= qr.R.diag().t();
    const arma::mat Z2 = arma::square(Z);
    const arma::rowvec nu = arma::sum(Z2, 0);

    OrthopolyBasis out;
    out.alpha.set_size(columns_for(d) - 1);
    for (arma::uword k = 0; k < out.alpha.n_elem; ++k)
        out.alpha[k] = t_mean + arma::dot(c, Z2.col(k)) / nu[k];
    out.norm2.set_size(nu.n_elem + 1);
    out.norm2[0] = 1.0;
    out.norm2.tail(nu.n_elem) = nu.t();
    // The basis handed back comes from the recurrence, the same path that evaluates it at new values.
    out.P = orthopoly_eval(t, d, out.alpha, out.norm2);
    return out;
}

arma::mat orthopoly_eval(const arma::vec &t, int d, const arma::vec &alpha, const arma::vec &norm2) {
    const arma::uword n = t.n_elem, cols = columns_for(d);
    if (d < 1)
        return arma::mat(n, 0);
    arma::mat W(n, cols, arma::fill::ones);
    W.col(1) = t - alpha(0);
    for (arma::uword k = 1; k + 1 < cols; ++k)
        W.col(k + 1) = (t - alpha(k)) % W.col(k) - (norm2(k + 1) / norm2(k)) * W.col(k - 1);
    for (arma::uword k = 0; k < cols; ++k)
        W.col(k) /= std::sqrt(norm2(k + 1));
    // R drops the constant column from the basis; the design matrix puts plain ones there instead.
    return W.cols(1, cols - 1);
}

arma::mat orthopoly_to_monomial(int d, const arma::vec &alpha, const arma::vec &norm2) {
    const arma::uword cols = columns_for(d);
    arma::mat T(cols, cols, arma::fill::zeros);
    T(0, 0) = 1.0;
    if (d < 1)
        return T;

    // prev and cur are the monomial coefficients of the monic p_(k-2) and p_(k-1).
    arma::vec prev = {1.0};
    arma::vec cur = {-alpha(0), 1.0};
    T(0, 1) = cur(0) / std::sqrt(norm2(2));
    T(1, 1) = cur(1) / std::sqrt(norm2(2));
    for (arma::uword k = 2; k < cols; ++k) {
        arma::vec next(k + 1);
        for (arma::uword j = 0; j <= k; ++j) {
            const double shifted = j > 0 ? cur(j - 1) : 0.0;
            const double same = j < k ? cur(j) : 0.0;
            next(j) = shifted - alpha(k - 1) * same;
        }
        const double ratio = norm2(k) / norm2(k - 1);
        for (arma::uword j = 0; j < prev.n_elem; ++j)
            next(j) -= ratio * prev(j);
        T.submat(0, k, k, k) = next / std::sqrt(norm2(k + 1));
        prev = std::move(cur);
        cur = std::move(next);
    }
    return T;
}

} // namespace lumo
