#include "normalization/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo {

namespace {

// Eight independent partial sums: the loop vectorises, and the partial sums are combined in one fixed
// order, so every build and every machine gets the same number.
constexpr std::size_t lanes = 8;

__attribute__((target_clones("arch=x86-64-v3", "default"))) double sum_of_squares(const double *x,
                                                                                  std::size_t n) noexcept {
    double partial[lanes] = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t k = 0; k < lanes; ++k)
            partial[k] += x[j + k] * x[j + k];
    for (std::size_t k = 0; j < n; ++j, ++k)
        partial[k] += x[j] * x[j];
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// The largest magnitude scales the values into [-1, 1] before they are squared. Only rows whose plain sum
// of squares is 0 or not finite come here: tiny or huge values, and rows holding a NaN or an infinity,
// which have no length.
double careful_norm(const double *x, std::size_t n) {
    double largest = 0.0;
    bool has_nan = false;
    for (std::size_t j = 0; j < n; ++j) {
        const double magnitude = std::fabs(x[j]);
        has_nan |= std::isnan(magnitude);
        largest = std::max(largest, magnitude);
    }
    if (has_nan || std::isinf(largest))
        return std::numeric_limits<double>::quiet_NaN();
    if (largest == 0.0)
        return 0.0;
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double scaled = x[j] / largest;
        sum += scaled * scaled;
    }
    return largest * std::sqrt(sum);
}

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

__attribute__((target_clones("arch=x86-64-v3", "default"))) void
divide_row(const double *x, double divisor, double *out, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j)
        out[j] = x[j] / divisor;
}

} // namespace

double row_norm(const double *x, std::size_t n) {
    const double norm = std::sqrt(sum_of_squares(x, n));
    if (norm != 0.0 && std::isfinite(norm))
        return norm;
    return careful_norm(x, n);
}

void normalize_networks(ConstMatrixView x, MatrixView out) {
    for (std::size_t i = 0; i < x.rows; ++i) {
        const double norm = row_norm(x.row(i), x.cols);
        if (positive_finite(norm))
            divide_row(x.row(i), norm, out.row(i), x.cols);
        else // a zero row stays zero; a row with a NaN or an infinity has no direction
            std::fill_n(out.row(i), x.cols, 0.0);
    }
}

void scale_networks(ConstMatrixView x, MatrixView out) {
    double largest = 0.0;
    for (std::size_t i = 0; i < x.rows; ++i) {
        const double norm = row_norm(x.row(i), x.cols);
        if (std::isfinite(norm) && norm > largest) // a NaN norm takes no part
            largest = norm;
    }
    if (largest > 0.0) // every row, also those whose norm took no part
        divide_row(x.data, largest, out.data, x.size());
    else
        std::copy_n(x.data, x.size(), out.data);
}

} // namespace lumo
