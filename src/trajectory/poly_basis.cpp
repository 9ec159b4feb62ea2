#include "trajectory/poly_basis.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumo {

namespace {

// A vector argument as an Armadillo column vector over the same memory, read only.
inline const arma::vec vector_view(ConstVectorView v) {
    return arma::vec(const_cast<double *>(v.data()), v.size(), /*copy_aux_mem=*/false, /*strict=*/true);
}

// Number of design columns for degree d: the constant plus one per power.
arma::uword columns_for(int d) { return static_cast<arma::uword>(d) + 1; }

// Column j of X becomes (t - shift)^j. Running products rather than pow(): column 0 is exactly 1 and every
// power is the product of the one before it, as the monomial transform assumes.
[[gnu::always_inline]] inline void fill_powers(arma::mat &X, const double *t, double shift) {
    const arma::uword n = X.n_rows;
    if (X.n_cols == 0)
        return;
    std::fill_n(X.colptr(0), n, 1.0);
    for (arma::uword j = 1; j < X.n_cols; ++j) {
        const double *previous = X.colptr(j - 1);
        double *column = X.colptr(j);
        for (arma::uword i = 0; i < n; ++i)
            column[i] = (t[i] - shift) * previous[i];
    }
}

// v -= r q, then the dot product of w with the updated v (w may be v itself), in one pass: the same values
// as the two passes one after the other.
[[gnu::always_inline]] inline double subtract_then_dot(double *v, const double *q, double r, const double *w,
                                                       std::size_t n) {
    return lane_sum(n, [&](auto lane, std::size_t i) {
        using V = decltype(lane);
        const V updated = load<V>(v + i) - r * load<V>(q + i);
        store(v + i, updated);
        return load<V>(w + i) * updated;
    });
}

// Modified Gram-Schmidt in place, one column at a time: column k of X becomes q_k, and R(j, k) its
// projections. Each projection is taken from the already reduced column, which keeps the columns
// orthogonal to working precision where the classical form would drift; the pass that removes one
// projection also takes the next one (or, after the last, the squared residual norm). Stops at the first
// column whose residual norm is at or below the absolute tolerance and returns how many columns came before
// it: a column that vanishes at this scale carries no usable new direction, however small the values are.
[[gnu::always_inline]] inline arma::uword gram_schmidt_in_place(arma::mat &X, arma::mat &R) {
    const arma::uword n = X.n_rows;
    for (arma::uword k = 0; k < X.n_cols; ++k) {
        double *v = X.colptr(k);
        double s = lane_dot(k > 0 ? X.colptr(0) : v, v, n);
        for (arma::uword j = 0; j < k; ++j) {
            R.at(j, k) = s;
            s = subtract_then_dot(v, X.colptr(j), s, j + 1 < k ? X.colptr(j + 1) : v, n);
        }
        const double rho = std::sqrt(s);
        if (rho <= 1e-12)
            return k;
        R.at(k, k) = rho;
        const double scale = 1.0 / rho; // one division a column; the values differ from v / rho by rounding
        for (arma::uword i = 0; i < n; ++i)
            v[i] *= scale;
    }
    return X.n_cols;
}

// Rows i ... of V's width of the columns 0 ... d: P_1 ... P_d at t by the three-term recurrence, computed
// unnormalised in registers and stored scaled to unit norm; column 0 holds plain ones (R's basis drops the
// constant, the design keeps it). ratio[k] = norm2[k+1] / norm2[k] and scale[k] = 1 / sqrt(norm2[k+1]).
template <typename V>
[[gnu::always_inline]] inline void recurrence_rows(double *W, arma::uword n, const double *t, arma::uword i,
                                                   int d, const double *alpha, const double *ratio,
                                                   const double *scale) {
    const V at = load<V>(t + i);
    V before = V{} + 1.0, current = at - alpha[0];
    store(W + i, before);
    store(W + n + i, current * scale[1]);
    for (int k = 1; k < d; ++k) {
        const V next = (at - alpha[k]) * current - ratio[k] * before;
        store(W + static_cast<arma::uword>(k + 1) * n + i, next * scale[k + 1]);
        before = current;
        current = next;
    }
}

// Columns 0 ... d of W by the recurrence, one pass over the rows; steps holds 2 (d + 1) values of scratch.
[[gnu::always_inline]] inline void orthopoly_recurrence(arma::mat &W, const double *t, int d,
                                                        const arma::vec &alpha, const arma::vec &norm2,
                                                        double *steps) {
    const arma::uword n = W.n_rows;
    if (d < 1) {
        std::fill_n(W.colptr(0), n, 1.0);
        return;
    }
    double *ratio = steps, *scale = steps + d + 1;
    for (int k = 1; k <= d; ++k) {
        ratio[k] = norm2[k + 1] / norm2[k];
        scale[k] = 1.0 / std::sqrt(norm2[k + 1]);
    }
    arma::uword i = 0;
    for (; i + 4 <= n; i += 4)
        recurrence_rows<double4>(W.memptr(), n, t, i, d, alpha.memptr(), ratio, scale);
    for (; i < n; ++i)
        recurrence_rows<double>(W.memptr(), n, t, i, d, alpha.memptr(), ratio, scale);
}

// Columns 0 ... D of B (allocated, n x (D+1)) become the orthogonal design, alpha (D values) and norm2 (D+2
// values) its coefficients, as far as Gram-Schmidt finds independent columns; R ((D+1) x (D+1)) and steps
// (2 (D+1) values) are scratch. Returns the degree reached.
LUMO_KERNEL_CLONES int fill_orthogonal_columns(const double *t, double t_mean, arma::mat &B, arma::mat &R,
                                               arma::vec &alpha, arma::vec &norm2, double *steps) noexcept {
    const arma::uword n = B.n_rows;
    fill_powers(B, t, t_mean);
    const arma::uword independent = gram_schmidt_in_place(B, R);
    const int degree = static_cast<int>(independent) - 1; // column 0, the constant, always has norm sqrt(n)

    // Scaling q_k by R_kk gives the monic orthogonal polynomial p_k at the samples; nu_k is its squared norm
    // and alpha_k its centre of mass.
    norm2[0] = 1.0;
    for (arma::uword k = 0; k < independent; ++k) {
        const double *q = B.colptr(k), rkk = R.at(k, k);
        const auto [nu, moment] = lane_sum_pair(n, [&](auto lane, std::size_t i) {
            using V = decltype(lane);
            const V z = load<V>(q + i) * rkk, z2 = z * z;
            return Pair<V>{z2, (load<V>(t + i) - t_mean) * z2};
        });
        norm2[k + 1] = nu;
        if (static_cast<int>(k) < degree)
            alpha[k] = t_mean + moment / nu;
    }
    // The basis handed back comes from the recurrence, the same path that evaluates it at new values.
    orthopoly_recurrence(B, t, degree, alpha, norm2, steps);
    return degree;
}

DesignColumns orthogonal_columns(ConstVectorView t, int max_degree) {
    // Degree d needs more than d distinct values (the count also rejects NaN, before anything else).
    const auto distinct = static_cast<long long>(distinct_count(t));
    DesignColumns out;
    if (distinct <= 1 || max_degree < 1) { // the constant alone
        out.B.ones(t.size(), 1);
        out.norm2 = {1.0, static_cast<double>(t.size())};
        return out;
    }
    const int top = static_cast<int>(std::min<long long>(max_degree, distinct - 1));
    const double t_mean = arma::mean(vector_view(t));
    out.B.set_size(t.size(), columns_for(top));
    arma::mat R(columns_for(top), columns_for(top), arma::fill::zeros);
    arma::vec steps(2 * columns_for(top), arma::fill::none);
    out.alpha.set_size(top);
    out.norm2.set_size(top + 2);
    out.degree = fill_orthogonal_columns(t.data(), t_mean, out.B, R, out.alpha, out.norm2, steps.memptr());
    out.alpha.resize(out.degree); // the degrees beyond the independent columns carry no coefficients
    out.norm2.resize(out.degree + 2);
    return out;
}

struct OrderScan {
    bool has_nan = false;
    bool ordered = true;  // no value below the one before it
    std::size_t runs = 0; // runs of equal values (-0 and +0 are one value)
};

// One pass over t, four neighbouring pairs at a time: the lanes collect set bits for a NaN, a descent and
// a change of value (x != x for NaN, and a comparison with NaN is false, as in the single-value loop).
[[gnu::always_inline]] inline OrderScan scan_order_kernel(const double *t, std::size_t n) {
    OrderScan out{};
    if (n == 0)
        return out;
    out.has_nan = t[0] != t[0];
    out.runs = 1;
    mask4 nan{}, descent{}, changes{};
    std::size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        const double4 current = load<double4>(t + i), previous = load<double4>(t + i - 1);
        nan |= current != current;
        descent |= current < previous;
        changes -= current != previous; // a set lane is -1
    }
    for (std::size_t k = 0; k < 4; ++k) {
        out.has_nan |= nan[k] != 0;
        out.ordered &= descent[k] == 0;
        out.runs += static_cast<std::size_t>(changes[k]);
    }
    for (; i < n; ++i) {
        out.has_nan |= t[i] != t[i];
        out.ordered &= !(t[i] < t[i - 1]);
        out.runs += t[i] != t[i - 1];
    }
    return out;
}

LUMO_KERNEL_CLONES OrderScan scan_order(const double *t, std::size_t n) noexcept {
    return scan_order_kernel(t, n);
}

} // namespace

std::size_t distinct_count(ConstVectorView t) {
    // One pass finds NaN, whether t is in order, and its runs of equal values, which are the distinct
    // values when it is; only values out of order are sorted, in a copy.
    const OrderScan scan = scan_order(t.data(), t.size());
    if (scan.has_nan)
        throw std::logic_error("unique(): detected NaN");
    if (scan.ordered)
        return scan.runs;
    std::vector<double> sorted(t.begin(), t.end());
    std::sort(sorted.begin(), sorted.end());
    return distinct_count(sorted);
}

DesignColumns design_columns(ConstVectorView t, int max_degree, std::string_view basis) {
    if (basis == "orthogonal")
        return orthogonal_columns(t, max_degree);
    if (basis == "raw") {
        DesignColumns out;
        out.degree = max_degree;
        out.B.set_size(t.size(), columns_for(max_degree));
        fill_powers(out.B, t.data(), 0.0); // t - 0 is t, exactly
        return out;
    }
    throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
}

arma::mat vandermonde(const arma::vec &t, int d) {
    arma::mat V(t.n_elem, columns_for(d));
    fill_powers(V, t.memptr(), 0.0);
    return V;
}

GramSchmidtQR gram_schmidt_qr(const arma::mat &X) {
    GramSchmidtQR out;
    out.Q = X;
    out.R.zeros(X.n_cols, X.n_cols);
    const arma::uword done = gram_schmidt_in_place(out.Q, out.R);
    out.ok = done == X.n_cols;
    if (!out.ok)
        out.Q.cols(done, X.n_cols - 1).zeros(); // the columns not reached
    return out;
}

OrthopolyBasis orthopoly_basis(const arma::vec &t, int d) {
    DesignColumns columns = orthogonal_columns(ConstVectorView(t.memptr(), t.n_elem), d);
    if (columns.degree < d)
        throw std::invalid_argument(too_few_unique_times);
    return {columns.B.tail_cols(columns.B.n_cols - 1), std::move(columns.alpha), std::move(columns.norm2)};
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
