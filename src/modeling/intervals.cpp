#include "modeling/intervals.hpp"

#include "modeling/distributions.hpp"

#include <cmath>
#include <limits>

namespace lumo {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The type-7 p-quantile of an ascending, non-empty vector of n >= 2 values; j + 1 <= n - 1 for p < 1.
double sorted_quantile_type7(const arma::vec &sorted, double p) {
    const double h = static_cast<double>(sorted.n_elem - 1) * p;
    const double lower = std::floor(h);
    const double g = h - lower;
    const auto j = static_cast<arma::uword>(lower);
    return sorted[j] * (1.0 - g) + g * sorted[j + 1];
}

} // namespace

arma::mat center_points(arma::mat values) {
    values.each_row() -= arma::mean(values, 0);
    return values;
}

arma::mat mean_ci(const arma::mat &points, double conf_level) {
    const arma::uword n = points.n_rows, dims = points.n_cols;
    arma::mat result(dims, 3, arma::fill::value(nan));
    if (n == 0)
        return result;

    // 1 - alpha/2, written as the sum that keeps conf_level = 0 at exactly p = 0.5 (q = 0).
    const double p = 1.0 + (1.0 - conf_level) * -0.5;
    const double q = t_quantile(p, static_cast<double>(n - 1));
    const double sqrt_n = std::sqrt(static_cast<double>(n));
    for (arma::uword j = 0; j < dims; ++j) {
        const auto column = points.col(j);
        const double mean = arma::mean(column);
        result(j, 0) = mean;
        if (n == 1) {
            result(j, 1) = -infinity;
            result(j, 2) = infinity;
            continue;
        }
        const double se = arma::stddev(column) / sqrt_n;
        result(j, 1) = mean - q * se;
        result(j, 2) = mean + q * se;
    }
    return result;
}

double iqr_type7(const arma::vec &sorted) {
    if (sorted.n_elem == 1)
        return 0.0; // both quartiles are the single value
    return sorted_quantile_type7(sorted, 0.75) - sorted_quantile_type7(sorted, 0.25);
}

arma::mat outlier_ci(const arma::mat &points, double iqr_factor) {
    const arma::uword dims = points.n_cols;
    if (points.n_rows == 0)
        return arma::mat(dims, 2, arma::fill::value(nan));

    arma::mat result(dims, 2);
    for (arma::uword j = 0; j < dims; ++j) {
        // A NaN has no place in the ascending order, so its column has no quartiles: the interval is
        // NaN there (as NumPy's percentile gives) instead of the sort failing the whole call. The sorted
        // copy is the only copy of the column.
        const auto column = points.col(j);
        const double iqr = column.has_nan() ? nan : iqr_type7(arma::sort(column));
        const double half_width = iqr_factor * iqr;
        // The lower bound is the negated upper one, so a zero width gives -0.0 and 0.0.
        result(j, 0) = -half_width;
        result(j, 1) = half_width;
    }
    return result;
}

} // namespace lumo
