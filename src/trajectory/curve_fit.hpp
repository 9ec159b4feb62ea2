// A trajectory of n points (x, y) described by two polynomials x(t), y(t) of one common degree,
// chosen by leave-one-out error or an information criterion, or fixed by the caller. Coefficients
// come back as ascending monomials in the raw parameter t, whichever basis the fit was solved in.
#pragma once

#include "numerics/views.hpp"

#include <armadillo>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo {

// The initial values are what a call that fits no degree returns. The two results of n rows, the
// parameter values used and the fitted points, are written into storage the caller provides.
struct PolyFit {
    std::int32_t degree = 1;
    arma::vec coeffs_x;
    arma::vec coeffs_y;
    std::string basis = "orthogonal";
    arma::vec basis_alpha;
    arma::vec basis_norm2;
    double cv_error = 0.0;
    double aic = 0.0;
};

// Checks the shape of points (throws std::invalid_argument "fit_poly_loocv2d requires at least 2 points
// and 2 columns.") and gives the number of rows of the parameter values used and of the fitted points: n
// when some degree is fitted, 0 when the degree range is empty.
std::size_t fitted_rows(ConstMatrixView points, std::int32_t max_degree, std::int32_t fixed_degree);

// points: n x m with x in column 0 and y in column 1 (further columns ignored). t is used as given when it
// has exactly n values, otherwise the uniform grid on [0, 1] takes its place. t_used (fitted_rows values)
// receives the parameter values and fitted (fitted_rows x 2) the fitted points of the chosen degree.
PolyFit fit_poly_loocv2d(ConstMatrixView points, ConstVectorView t, std::int32_t max_degree,
                         std::int32_t fixed_degree, std::string_view criterion, std::string_view basis,
                         VectorView t_used, MatrixView fitted);

} // namespace lumo
