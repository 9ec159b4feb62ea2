// Centering, t-based confidence intervals and IQR outlier intervals of one group of points: one row per
// unit, one column per dimension.
#pragma once

#include <armadillo>

namespace lumo {

// Each column minus its mean. Takes its matrix by value and centres it in place, so the caller's private
// copy of the argument becomes the result. A matrix without rows cannot be centred: the row of column means
// is then empty and the matrix library refuses the row-wise subtraction.
arma::mat center_points(arma::mat values);

// One row per dimension: mean, lower and upper bound of mean +- t(1 - alpha/2, n - 1) * sd / sqrt(n) with
// alpha = 1 - conf_level (not validated). All NaN without rows; -inf and +inf bounds for a single row.
arma::mat mean_ci(const arma::mat &points, double conf_level);

// One row per dimension: -iqr_factor * IQR and +iqr_factor * IQR (not validated), with type-7 quartiles.
// All NaN without rows.
arma::mat outlier_ci(const arma::mat &points, double iqr_factor);

// Q(0.75) - Q(0.25) of a non-empty vector already sorted ascending, with R's default (type 7) quantile,
// which is NumPy's linear one.
double iqr_type7(const arma::vec &sorted);

} // namespace lumo
