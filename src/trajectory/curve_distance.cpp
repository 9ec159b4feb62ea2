#include "trajectory/curve_distance.hpp"

#include <cmath>
#include <cstddef>

namespace lumo {

namespace {

constexpr std::size_t rule_points = gauss_legendre_points;

constexpr QuadratureRule rule_constants{gauss_legendre_nodes, gauss_legendre_weights};

// The rule's weighted sum of the distances between (ax, ay) and (bx, by) at its nodes, added in node order.
// The weighted distances come first, in a loop of their own: they are independent of each other, so every
// compiler takes their square roots several at a time, and only the sum runs in order.
double weighted_distance_sum(const QuadratureRule &rule, const double *ax, const double *ay, const double *bx,
                             const double *by) {
    double term[rule_points];
    for (std::size_t i = 0; i < rule_points; ++i) {
        const double dx = ax[i] - bx[i], dy = ay[i] - by[i];
        term[i] = rule.weights[i] * std::sqrt(dx * dx + dy * dy);
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < rule_points; ++i)
        sum += term[i];
    return sum;
}

} // namespace

const QuadratureRule &gauss_legendre_rule() noexcept { return rule_constants; }

double integrated_distance(const PlaneCurve &A, const PlaneCurve &B, double t_start, double t_end) {
    // Written so that a NaN bound fails the test and carries on into a NaN result.
    if (t_end <= t_start)
        return 0.0;
    const QuadratureRule &rule = gauss_legendre_rule();
    const double h = (t_end - t_start) * 0.5, mid = (t_start + t_end) * 0.5;
    double tau[rule_points], ax[rule_points], ay[rule_points], bx[rule_points], by[rule_points];
    for (std::size_t i = 0; i < rule_points; ++i)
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
    for (std::size_t i = 0; i < rule_points; ++i) {
        tau[i] = h * rule.nodes[i] + mid;
        s[i] = tau[i] - lag;
    }
    curve_values(F.x, F.y, tau, rule_points, fx, fy);
    curve_values(L.x, L.y, s, rule_points, lx, ly);
    const double sum = weighted_distance_sum(rule, fx, fy, lx, ly);
    return width > 1e-6 ? (h * sum) / width : 0.0;
}

} // namespace lumo
