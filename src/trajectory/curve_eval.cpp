#include "trajectory/curve_eval.hpp"

#include <cmath>

namespace lumo {

namespace {

// The one evaluation loop: sum over j >= first of (factor(j) * c_j) * t^(j - first), the power a running
// product that starts at 1, one term added per power in ascending order. The value and both derivatives
// use it, so no derivative polynomial is ever built.
template <typename Factor>
double running_power_sum(const arma::vec &c, arma::uword first, double t, Factor factor) {
    const double *cj = c.memptr();
    double acc = 0.0, p = 1.0;
    for (arma::uword j = first; j < c.n_elem; ++j) {
        acc += (factor(j) * cj[j]) * p;
        p = t * p;
    }
    return acc;
}

double first_derivative(const arma::vec &c, double t) {
    return running_power_sum(c, 1, t, [](arma::uword j) { return static_cast<double>(j); });
}

// j(j-1) is exact as an integer before it becomes a double.
double second_derivative(const arma::vec &c, double t) {
    return running_power_sum(c, 2, t, [](arma::uword j) { return static_cast<double>(j * (j - 1)); });
}

} // namespace

// Multiplying by 1.0 is exact, so this is the plain sum of c_j t^j.
double poly_value(const arma::vec &c, double t) {
    return running_power_sum(c, 0, t, [](arma::uword) { return 1.0; });
}

arma::mat eval_curve(const arma::vec &coeffs_x, const arma::vec &coeffs_y, const arma::vec &t_eval) {
    arma::mat out(t_eval.n_elem, 2);
    for (arma::uword i = 0; i < t_eval.n_elem; ++i) {
        out(i, 0) = poly_value(coeffs_x, t_eval[i]);
        out(i, 1) = poly_value(coeffs_y, t_eval[i]);
    }
    return out;
}

CurveDerivatives eval_derivatives(const arma::vec &coeffs_x, const arma::vec &coeffs_y,
                                  const arma::vec &t_eval) {
    const arma::uword m = t_eval.n_elem;
    CurveDerivatives out{t_eval,       arma::vec(m), arma::vec(m), arma::vec(m),
                         arma::vec(m), arma::vec(m), arma::vec(m), arma::vec(m)};
    for (arma::uword i = 0; i < m; ++i) {
        const double t = t_eval[i];
        const double vx = first_derivative(coeffs_x, t), vy = first_derivative(coeffs_y, t);
        const double ax = second_derivative(coeffs_x, t), ay = second_derivative(coeffs_y, t);
        const double speed = std::sqrt(vx * vx + vy * vy);
        const double heading_rate = vx * ay - ax * vy;
        // Below the cut-off the direction of motion is undefined and the ratio would only amplify
        // rounding; a NaN speed fails the comparison and gives 0 as well.
        const double s3 = speed * (speed * speed);
        out.vx[i] = vx;
        out.vy[i] = vy;
        out.speed[i] = speed;
        out.ax[i] = ax;
        out.ay[i] = ay;
        out.heading_rate[i] = heading_rate;
        out.curvature[i] = s3 > 1e-12 ? heading_rate / s3 : 0.0;
    }
    return out;
}

} // namespace lumo
