#include "modeling/intervals.hpp"

#include "modeling/column_stats.hpp"
#include "modeling/distributions.hpp"
#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

LUMO_KERNEL_CLONES void subtract_row(const double *row, const double *means, double *out,
                                     std::size_t n) noexcept {
    for (std::size_t c = 0; c < n; ++c)
        out[c] = row[c] - means[c];
}

// The type-7 quantile at h = (n - 1) p from its two neighbouring order statistics. Interpolating between
// two equal infinities, or at g = 0 next to an infinity, would give inf * 0 = NaN; the quantile is then
// the order statistic itself, as it is for any g = 0 or equal neighbours.
double type7_between(double lower, double upper, double g) {
    const double q = lower * (1.0 - g) + g * upper;
    if (std::isnan(q) && (g == 0.0 || lower == upper))
        return lower;
    return q;
}

// The j-th order statistic of values[0, end), by partial selection: afterwards everything in front of
// position j is at most it and everything behind at least it.
double order_statistic(double *values, std::size_t j, std::size_t end) {
    std::nth_element(values, values + j, values + end);
    return values[j];
}

// The smallest of values[begin, end), a non-empty range.
double smallest(const double *values, std::size_t begin, std::size_t end) {
    return *std::min_element(values + begin, values + end);
}

} // namespace

void center_points(ConstMatrixView values, MatrixView out) {
    if (values.rows == 0)
        throw std::logic_error("each_row(): incompatible size; expected 1x" + std::to_string(values.cols) +
                               ", got 0x" + std::to_string(values.cols));
    const std::vector<double> means = column_means(values, values.cols);
    for (std::size_t r = 0; r < values.rows; ++r)
        subtract_row(values.row(r), means.data(), out.row(r), values.cols);
}

void mean_ci(ConstMatrixView points, double conf_level, MatrixView out) {
    const std::size_t n = points.rows, dims = points.cols;
    std::fill_n(out.data, out.size(), nan);
    if (n == 0)
        return;

    // 1 - alpha/2, written as the sum that keeps conf_level = 0 at exactly p = 0.5 (q = 0).
    const double p = 1.0 + (1.0 - conf_level) * -0.5;
    const double q = t_quantile(p, static_cast<double>(n - 1));
    const double sqrt_n = std::sqrt(static_cast<double>(n));
    const std::vector<double> means = column_means(points, dims);
    const std::vector<double> sds = column_sds(points, dims, means);
    for (std::size_t j = 0; j < dims; ++j) {
        out(j, 0) = means[j];
        if (n == 1) {
            out(j, 1) = -infinity;
            out(j, 2) = infinity;
            continue;
        }
        const double se = sds[j] / sqrt_n;
        out(j, 1) = means[j] - q * se;
        out(j, 2) = means[j] + q * se;
    }
}

double iqr_type7(double *values, std::size_t n) {
    if (n == 1)
        return 0.0; // both quartiles are the single value
    // -0.0 + 0.0 is 0.0: with one zero left, equal values have equal bits, so no position that a selection
    // fills depends on how the C++ library orders equal values (GCC's and LLVM's differ).
    for (std::size_t i = 0; i < n; ++i)
        values[i] += 0.0;
    // h = (n - 1) p, j = floor(h), g = h - j, for p = 0.75 then p = 0.25; j + 1 <= n - 1 for p < 1. The
    // upper quartile's selection leaves everything at or below it in front, where the lower one is found.
    const double h_upper = static_cast<double>(n - 1) * 0.75, h_lower = static_cast<double>(n - 1) * 0.25;
    const auto j_upper = static_cast<std::size_t>(std::floor(h_upper));
    const auto j_lower = static_cast<std::size_t>(std::floor(h_lower));
    const double a_upper = order_statistic(values, j_upper, n);
    const double b_upper = smallest(values, j_upper + 1, n);
    // The j_upper + 1 smallest values now lead, so the lower quartile's statistics are found among them; only
    // with two values do both quartiles sit between the same two.
    double a_lower = a_upper, b_lower = b_upper;
    if (j_lower < j_upper) {
        a_lower = order_statistic(values, j_lower, j_upper + 1);
        b_lower = smallest(values, j_lower + 1, j_upper + 1);
    }
    const double upper = type7_between(a_upper, b_upper, h_upper - static_cast<double>(j_upper));
    const double lower = type7_between(a_lower, b_lower, h_lower - static_cast<double>(j_lower));
    // Adding 0.0 turns the -0.0 that a difference of zeros can give into 0.0: a zero width is reported as
    // -0.0 and 0.0.
    return (upper - lower) + 0.0;
}

void outlier_ci(ConstMatrixView points, double iqr_factor, MatrixView out) {
    const std::size_t n = points.rows, dims = points.cols;
    if (n == 0) {
        std::fill_n(out.data, out.size(), nan);
        return;
    }
    std::vector<double> columns(column_block * n);
    for (std::size_t first = 0; first < dims; first += column_block) {
        const std::size_t count = std::min(column_block, dims - first);
        gather_columns(points, first, count, columns.data());
        for (std::size_t k = 0; k < count; ++k) {
            double *values = columns.data() + k * n;
            // A NaN has no place in the ascending order, so its column has no quartiles: the interval is
            // NaN there (as NumPy's percentile gives) instead of failing the whole call.
            const double iqr = has_nan(values, n) ? nan : iqr_type7(values, n);
            const double half_width = iqr_factor * iqr;
            // The lower bound is the negated upper one, so a zero width gives -0.0 and 0.0.
            out(first + k, 0) = -half_width;
            out(first + k, 1) = half_width;
        }
    }
}

} // namespace lumo
