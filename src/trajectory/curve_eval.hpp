// Positions and kinematics of a 2-D curve given as two ascending monomial coefficient vectors (an
// empty vector is the zero polynomial; x and y may differ in length).
#pragma once

#include <armadillo>

namespace lumo {

struct CurveDerivatives {
    arma::vec t;
    arma::vec vx;
    arma::vec vy;
    arma::vec speed;
    arma::vec ax;
    arma::vec ay;
    arma::vec heading_rate; // vx*ay - ax*vy: the cross product, not the turning rate of the heading
    arma::vec curvature;    // signed, positive when turning anticlockwise as t grows
};

// c_0 + c_1 t + ... with running powers, summed in ascending order; allocates nothing.
double poly_value(const arma::vec &c, double t);

// m x 2: row i is (x(t_i), y(t_i)).
arma::mat eval_curve(const arma::vec &coeffs_x, const arma::vec &coeffs_y, const arma::vec &t_eval);

CurveDerivatives eval_derivatives(const arma::vec &coeffs_x, const arma::vec &coeffs_y,
                                  const arma::vec &t_eval);

} // namespace lumo
