// Centering, t-based confidence intervals and IQR outlier intervals of one group of points: one row per
// unit, one column per dimension.
#pragma once

#include "numerics/views.hpp"

#include <cstddef>

namespace lumo {

// Each column of values minus its mean, into out (same shape). A matrix without rows cannot be centred:
// it is refused with the matrix library's size message for the row-wise subtraction.
void center_points(ConstMatrixView values, MatrixView out);

// One row per dimension into out (dims x 3): mean, lower and upper bound of
// mean +- t(1 - alpha/2, n - 1) * sd / sqrt(n) with alpha = 1 - conf_level (not validated). All NaN without
// rows; -inf and +inf bounds for a single row.
void mean_ci(ConstMatrixView points, double conf_level, MatrixView out);

// One row per dimension into out (dims x 2): -iqr_factor * IQR and +iqr_factor * IQR (not validated), with
// type-7 quartiles. All NaN without rows; NaN for a column holding a NaN.
void outlier_ci(ConstMatrixView points, double iqr_factor, MatrixView out);

// Q(0.75) - Q(0.25) of n >= 1 values with R's default (type 7) quantile, which is NumPy's linear one. The
// values are reordered in place (partial selection, no full sort).
double iqr_type7(double *values, std::size_t n);

} // namespace lumo
