#include "trajectory/curve_distance.hpp"

#include "trajectory/curve_eval.hpp"

#include <cmath>
#include <stdexcept>

namespace lumo {

namespace {

constexpr arma::uword rule_points = 32;

// Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of the Legendre recurrence, and
// each weight is 2 (the integral of 1 over [-1, 1]) times the squared first component of its unit
// eigenvector.
QuadratureRule build_gauss_legendre_rule() {
    arma::mat J(rule_points, rule_points, arma::fill::zeros);
    for (arma::uword k = 1; k < rule_points; ++k) {
        const double kd = static_cast<double>(k);
        const double beta = kd / std::sqrt((4.0 * kd) * kd - 1.0);
        J(k - 1, k) = beta;
        J(k, k - 1) = beta;
    }
    arma::vec eigval;
    arma::mat eigvec;
    arma::eig_sym(eigval, eigvec, J, "dc");
    // A failed decomposition hands back an empty eigenvector matrix; reading its first row is the
    // bounds error that callers see.
    if (eigvec.n_rows == 0)
        throw std::out_of_range("Mat::row(): index out of bounds");
    QuadratureRule rule{eigval, 2.0 * arma::square(eigvec.row(0).t())};
    return rule;
}

double distance(double ax, double ay, double bx, double by) {
    const double dx = ax - bx, dy = ay - by;
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace

const QuadratureRule &gauss_legendre_rule() {
    // A function-local static gives exactly the lifecycle the rule needs: built on the first call
    // that gets here, with concurrent first callers waiting for the one that builds it; a throwing
    // build leaves it unbuilt so the next call tries again; destroyed at process exit.
    static const QuadratureRule rule = build_gauss_legendre_rule();
    return rule;
}

double integrated_distance(const arma::vec &A_x, const arma::vec &A_y, const arma::vec &B_x,
                           const arma::vec &B_y, double t_start, double t_end) {
    // Written so that a NaN bound fails the test and carries on into a NaN result.
    if (t_end <= t_start)
        return 0.0;
    const QuadratureRule &rule = gauss_legendre_rule();
    const double h = (t_end - t_start) * 0.5, mid = (t_start + t_end) * 0.5;
    double sum = 0.0;
    for (arma::uword i = 0; i < rule_points; ++i) {
        const double tau = h * rule.nodes[i] + mid;
        sum += rule.weights[i] * distance(poly_value(A_x, tau), poly_value(A_y, tau), poly_value(B_x, tau),
                                          poly_value(B_y, tau));
    }
    return h * sum;
}

double lagged_distance(const arma::vec &F_x, const arma::vec &F_y, const arma::vec &L_x, const arma::vec &L_y,
                       double lag) {
    // The upper bound keeps the interval [lag, 1] from collapsing; a NaN lag passes both tests and
    // is answered by the width check below.
    if (lag < 0.0 || lag >= 0.999)
        return 0.0;
    const QuadratureRule &rule = gauss_legendre_rule();
    const double width = 1.0 - lag, h = width * 0.5, mid = (lag + 1.0) * 0.5;
    double sum = 0.0;
    for (arma::uword i = 0; i < rule_points; ++i) {
        const double tau = h * rule.nodes[i] + mid, s = tau - lag;
        sum += rule.weights[i] *
               distance(poly_value(F_x, tau), poly_value(F_y, tau), poly_value(L_x, s), poly_value(L_y, s));
    }
    return width > 1e-6 ? (h * sum) / width : 0.0;
}

} // namespace lumo
