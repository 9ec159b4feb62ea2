#include "normalization/normalization.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo {

namespace {

// The sum of squares of a row in eight partial sums: lane k adds the squares of the elements j with
// j % 8 == k, the n % 8 elements left over go to lanes 0, 1, ... in turn, and the lanes are combined in
// one fixed order. The loop vectorises, and every build and every machine gets the same number.
struct Squares {
    double4 low{}, high{}; // lanes 0-3 and 4-7

    // The eight elements from x on.
    [[gnu::always_inline]] inline void add_eight(const double *x) {
        const double4 a = load<double4>(x), b = load<double4>(x + 4);
        low += a * a;
        high += b * b;
    }
    // One element left over, into the given lane.
    [[gnu::always_inline]] inline void add_one(double v, std::size_t lane) {
        if (lane < 4)
            low[lane] += v * v;
        else
            high[lane - 4] += v * v;
    }
    [[gnu::always_inline]] inline double total() const {
        return ((low[0] + low[1]) + (low[2] + low[3])) + ((high[0] + high[1]) + (high[2] + high[3]));
    }
};

LUMO_KERNEL_CLONES double sum_of_squares(const double *x, std::size_t n) noexcept {
    Squares squares{};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        squares.add_eight(x + j);
    for (std::size_t lane = 0; j < n; ++j, ++lane)
        squares.add_one(x[j], lane);
    return squares.total();
}

// One row divided by `divisor` into out, and the sum of squares of the next row (as sum_of_squares adds
// it) in the same pass. Row by row, the divisions of a row would leave the memory idle, and the loads of
// the next row would wait for them: together, the next row comes in while this one is divided.
[[gnu::always_inline]] inline double divide_row_square_next_kernel(const double *x, double divisor,
                                                                   double *out, const double *next,
                                                                   std::size_t n) {
    const double4 d = broadcast4(divisor);
    Squares squares{};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        store(out + j, load<double4>(x + j) / d);
        store(out + j + 4, load<double4>(x + j + 4) / d);
        squares.add_eight(next + j);
    }
    for (std::size_t lane = 0; j < n; ++j, ++lane) {
        out[j] = x[j] / divisor;
        squares.add_one(next[j], lane);
    }
    return squares.total();
}

LUMO_KERNEL_CLONES double divide_row_square_next(const double *x, double divisor, double *out,
                                                 const double *next, std::size_t n) noexcept {
    return divide_row_square_next_kernel(x, divisor, out, next, n);
}

LUMO_KERNEL_CLONES void divide_row(const double *x, double divisor, double *out, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j)
        out[j] = x[j] / divisor;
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

// The norm of the n values at x, given their plain sum of squares.
double norm_of(double squares, const double *x, std::size_t n) {
    const double norm = std::sqrt(squares);
    if (norm != 0.0 && std::isfinite(norm))
        return norm;
    return careful_norm(x, n);
}

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

} // namespace

double row_norm(const double *x, std::size_t n) { return norm_of(sum_of_squares(x, n), x, n); }

void normalize_networks(ConstMatrixView x, MatrixView out) {
    const std::size_t n = x.cols;
    double norm = x.rows > 0 ? row_norm(x.row(0), n) : 0.0; // the norm of row i, known before its turn
    for (std::size_t i = 0; i < x.rows; ++i) {
        const bool has_next = i + 1 < x.rows;
        if (positive_finite(norm) && has_next) {
            const double squares = divide_row_square_next(x.row(i), norm, out.row(i), x.row(i + 1), n);
            norm = norm_of(squares, x.row(i + 1), n);
            continue;
        }
        if (positive_finite(norm))
            divide_row(x.row(i), norm, out.row(i), n);
        else // a zero row stays zero; a row with a NaN or an infinity has no direction
            std::fill_n(out.row(i), n, 0.0);
        if (has_next)
            norm = row_norm(x.row(i + 1), n);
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
