#include "trajectory/curve_distance.hpp"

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

// The rule's weighted sum of the distances between (ax, ay) and (bx, by) at its nodes, added in node order.
// The weighted distances come first, in a loop of their own: they are independent of each other, so every
// compiler takes their square roots several at a time, and only the sum runs in order.
double weighted_distance_sum(const QuadratureRule &rule, const double *ax, const double *ay, const double *bx,
                             const double *by) {
    double term[rule_points];
    for (arma::uword i = 0; i < rule_points; ++i) {
        const double dx = ax[i] - bx[i], dy = ay[i] - by[i];
        term[i] = rule.weights[i] * std::sqrt(dx * dx + dy * dy);
    }
    double sum = 0.0;
    for (arma::uword i = 0; i < rule_points; ++i)
        sum += term[i];
    return sum;
}

} // namespace

const QuadratureRule &gauss_legendre_rule() {
    // A function-local static gives exactly the lifecycle the rule needs: built on the first call
    // that gets here, with concurrent first callers waiting for the one that builds it; a throwing
    // build leaves it unbuilt so the next call tries again; destroyed at process exit.
    static const QuadratureRule rule = build_gauss_legendre_rule();
    return rule;
}

double integrated_distance(const PlaneCurve &A, const PlaneCurve &B, double t_start, double t_end) {
    // Written so that a NaN bound fails the test and carries on into a NaN result.
    if (t_end <= t_start)
        return 0.0;
    const QuadratureRule &rule = gauss_legendre_rule();
    const double h = (t_end - t_start) * 0.5, mid = (t_start + t_end) * 0.5;
    double tau[rule_points], ax[rule_points], ay[rule_points], bx[rule_points], by[rule_points];
    for (arma::uword i = 0; i < rule_points; ++i)
        tau[i] = h * rule.nodes[i] + mid;
    curve_values(A.x, A.y, tau, rule_points, ax, ay);
    curve_values(B.x, B.y, tau, rule_points, bx, by);
    return h * weighted_distance_sum(rule, ax, ay, bx, by);
}

double lagged_distance(const PlaneCurve &F, const PlaneCurve &L, double lag) {
    // The upper bound keeps the interval [lag, 1] from collapsing; a NaN lag passes both tests and
    // is answered by the width check below.
    if (lag < 0.0 || lag >= 0.999)
        return 0.0;
    const QuadratureRule &rule = gauss_legendre_rule();
    const double width = 1.0 - lag, h = width * 0.5, mid = (lag + 1.0) * 0.5;
    // The follower at tau, the leader lag earlier.
    double tau[rule_points], s[rule_points], fx[rule_points], fy[rule_points], lx[rule_points],
        ly[rule_points];
    for (arma::uword i = 0; i < rule_points; ++i) {
        tau[i] = h * rule.nodes[i] + mid;
        s[i] = tau[i] - lag;
    }
    curve_values(F.x, F.y, tau, rule_points, fx, fy);
    curve_values(L.x, L.y, s, rule_points, lx, ly);
    const double sum = weighted_distance_sum(rule, fx, fy, lx, ly);
    return width > 1e-6 ? (h * sum) / width : 0.0;
}

} // namespace lumo
