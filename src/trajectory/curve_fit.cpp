#include "trajectory/curve_fit.hpp"

#include "trajectory/poly_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lumo {

namespace {

// Everything one candidate degree contributes to the result, in the design basis's terms.
struct DegreeFit {
    DesignBasis design;
    arma::vec beta_x, beta_y;
    arma::vec fitted_x, fitted_y;
    double cv = 0.0;
    double aic = 0.0;
};

// i / (n-1) as i times one rounded step, with the last point pinned to exactly 1 so that the fitted
// curve always ends on the unit interval's end.
arma::vec uniform_grid(arma::uword n) {
    arma::vec t(n);
    const double step = 1.0 / static_cast<double>(n - 1);
    for (arma::uword i = 0; i + 1 < n; ++i)
        t[i] = static_cast<double>(i) * step;
    t[n - 1] = 1.0;
    return t;
}

// Inverse of the normal-equation matrix; a singular one falls back to the pseudo-inverse so that
// collinear designs (repeated raw parameter values) still give the minimum-norm fit.
arma::mat normal_inverse(const arma::mat &G) {
    arma::mat M;
    if (arma::inv(M, G))
        return M;
    if (arma::pinv(M, G))
        return M;
    throw std::runtime_error("pinv(): svd failed");
}

// Diagonal of B M B^T, one row at a time: all of them come from one product B M without the n x n
// hat matrix. A leverage of 1 would divide by zero in the leave-one-out residual, hence the cap.
arma::vec clamped_leverages(const arma::mat &B, const arma::mat &M) {
    arma::vec h = arma::sum((B * M) % B, 1);
    for (double &hk : h)
        hk = std::isnan(hk) ? 0.0 : std::min(std::max(hk, 0.0), 0.9999);
    return h;
}

// Both coordinates share n points, so the log term is weighted by n while the penalty counts the
// 2(d+1) coefficients twice. The floor keeps an exact fit finite; a NaN ratio fails the comparison
// and takes the floor too.
double information_criterion(double rss, double n, int d) {
    double ratio = rss / (2.0 * n);
    if (!(ratio > 1e-12))
        ratio = 1e-12;
    return n * std::log(ratio) + 4.0 * (d + 1);
}

DegreeFit fit_degree(const arma::vec &t, const arma::vec &x, const arma::vec &y, int d,
                     const std::string &basis) {
    DegreeFit f;
    f.design = design_matrix(t, d, basis);
    const arma::mat &B = f.design.B;
    const arma::mat M = normal_inverse(B.t() * B);

    const arma::vec Btx = B.t() * x, Bty = B.t() * y;
    f.beta_x = M * Btx;
    f.beta_y = M * Bty;
    f.fitted_x = B * f.beta_x;
    f.fitted_y = B * f.beta_y;
    const arma::vec rx = x - f.fitted_x, ry = y - f.fitted_y;

    const arma::vec h = clamped_leverages(B, M);
    for (arma::uword k = 0; k < h.n_elem; ++k) {
        const double ex = rx[k] / (1.0 - h[k]), ey = ry[k] / (1.0 - h[k]);
        f.cv += ex * ex + ey * ey;
    }
    const double rss = arma::dot(rx, rx) + arma::dot(ry, ry);
    f.aic = information_criterion(rss, static_cast<double>(t.n_elem), d);
    return f;
}

void take(PolyFit &out, DegreeFit &f, int d, const std::string &basis, const arma::vec &t) {
    out.degree = d;
    out.coeffs_x = f.design.T * f.beta_x;
    out.coeffs_y = f.design.T * f.beta_y;
    out.basis = basis;
    out.basis_alpha = std::move(f.design.alpha);
    out.basis_norm2 = std::move(f.design.norm2);
    out.cv_error = f.cv;
    out.aic = f.aic;
    out.t = t;
    out.fitted_points = arma::join_rows(f.fitted_x, f.fitted_y);
}

} // namespace

PolyFit fit_poly_loocv2d(const arma::mat &points, const arma::vec &t, std::int32_t max_degree,
                         std::int32_t fixed_degree, const std::string &criterion, const std::string &basis) {
    const auto n = static_cast<std::int32_t>(points.n_rows);
    const auto m = static_cast<std::int32_t>(points.n_cols);
    if (n < 2 || m < 2)
        throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");

    const arma::vec params = t.n_elem == points.n_rows ? t : uniform_grid(points.n_rows);
    const arma::vec x = points.col(0), y = points.col(1);

    // A fixed degree is honoured up to n-1 (an interpolant); the searched range stops at n-2 so that
    // every candidate keeps a residual degree of freedom, except for 2 or 3 points where degree 1 is
    // all there is.
    std::int32_t first = 1, last = 0;
    if (fixed_degree >= 1) {
        first = last = std::min(fixed_degree, n - 1);
    } else {
        const std::int32_t cap = n >= 4 ? n - 2 : 1;
        last = std::min(max_degree, cap);
    }

    PolyFit out;
    const bool by_aic = criterion == "aic";
    double best = 0.0;
    for (std::int32_t d = first; d <= last; ++d) {
        DegreeFit f = fit_degree(params, x, y, d, basis);
        const double score = by_aic ? f.aic : f.cv;
        // Strictly better only: ties keep the simpler curve, and a NaN score never wins.
        if (d == first || score < best) {
            best = score;
            take(out, f, d, basis, params);
        }
    }
    return out;
}

} // namespace lumo
