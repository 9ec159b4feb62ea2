#include "trajectory/curve_eval.hpp"

#include <cmath>

namespace lumo {

namespace {

// First derivative at t without building the derivative polynomial: term j contributes j*c_j t^(j-1).
double first_derivative(const arma::vec &c, double t) {
    const double *cj = c.memptr();
    double acc = 0.0, p = 1.0;
    for (arma::uword j = 1; j < c.n_elem; ++j) {
        acc += (static_cast<double>(j) * cj[j]) * p;
        p = t * p;
    }
    return acc;
}

// Second derivative at t: term j contributes j(j-1)*c_j t^(j-2); the factor is exact as an integer.
double second_derivative(const arma::vec &c, double t) {
    const double *cj = c.memptr();
    double acc = 0.0, p = 1.0;
    for (arma::uword j = 2; j < c.n_elem; ++j) {
        acc += (static_cast<double>(j * (j - 1)) * cj[j]) * p;
        p = t * p;
    }
    return acc;
}

} // namespace

double poly_value(const arma::vec &c, double t) {
    const double *cj = c.memptr();
    double acc = 0.0, p = 1.0;
    for (arma::uword j = 0; j < c.n_elem; ++j) {
        acc += cj[j] * p;
        p = t * p;
    }
    return acc;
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
