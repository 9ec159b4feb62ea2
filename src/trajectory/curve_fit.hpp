// A trajectory of n points (x, y) described by two polynomials x(t), y(t) of one common degree,
// chosen by leave-one-out error or an information criterion, or fixed by the caller. Coefficients
// come back as ascending monomials in the raw parameter t, whichever basis the fit was solved in.
#pragma once

#include <armadillo>

#include <cstdint>
#include <string>

namespace lumo {

// The initial values are what a call that fits no degree returns.
struct PolyFit {
    std::int32_t degree = 1;
    arma::vec coeffs_x;
    arma::vec coeffs_y;
    std::string basis = "orthogonal";
    arma::vec basis_alpha;
    arma::vec basis_norm2;
    double cv_error = 0.0;
    double aic = 0.0;
    arma::vec t;
    arma::mat fitted_points;
};

// points: n x m with x in column 0 and y in column 1 (further columns ignored). t is used as given
// when it has exactly n values, otherwise the uniform grid on [0, 1] takes its place.
PolyFit fit_poly_loocv2d(const arma::mat &points, const arma::vec &t, std::int32_t max_degree,
                         std::int32_t fixed_degree, const std::string &criterion, const std::string &basis);

} // namespace lumo
