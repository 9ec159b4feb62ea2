#include "modeling/column_stats.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace lumo {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// acc[c] += row[c] for the first dims columns: the inner loop of every column sum. The sums never share
// memory with the matrix, and saying so spares each call (one a row) the compilers' overlap checks.
LUMO_KERNEL_CLONES void add_row(double *__restrict acc, const double *__restrict row,
                                std::size_t dims) noexcept {
    for (std::size_t c = 0; c < dims; ++c)
        acc[c] += row[c];
}

// The sum of every column as the matrix library forms it: even rows and odd rows in separate running
// sums, added at the end (a last, odd-numbered row joins the even sum).
std::vector<double> column_sums(ConstMatrixView x, std::size_t dims) {
    std::vector<double> even(dims, 0.0), odd(dims, 0.0);
    std::size_t r = 0;
    for (; r + 1 < x.rows; r += 2) {
        add_row(even.data(), x.row(r), dims);
        add_row(odd.data(), x.row(r + 1), dims);
    }
    if (r < x.rows)
        add_row(even.data(), x.row(r), dims);
    for (std::size_t c = 0; c < dims; ++c)
        even[c] += odd[c];
    return even;
}

// The largest magnitude in a column, to scale values near the largest double down before summing them.
double largest_magnitude(ConstMatrixView x, std::size_t c) {
    double largest = 0.0;
    for (std::size_t r = 0; r < x.rows; ++r)
        largest = std::max(largest, std::fabs(x(r, c)));
    return largest;
}

// The mean of a column's values divided by `scale`, which no finite values can overflow.
double scaled_mean(ConstMatrixView x, std::size_t c, double scale) {
    double sum = 0.0;
    for (std::size_t r = 0; r < x.rows; ++r)
        sum += x(r, c) / scale;
    return sum / static_cast<double>(x.rows);
}

// The mean of finite values whose plain sum overflowed: first the running mean m += (x_i - m) / (i + 1),
// which keeps 1e308 and 1e308 at 1e308; when the steps themselves overflow (values of both signs near the
// largest double), the mean of the values divided by their largest magnitude, scaled back.
double mean_without_overflow(ConstMatrixView x, std::size_t c) {
    double mean = 0.0;
    for (std::size_t r = 0; r < x.rows; ++r)
        mean = mean + (x(r, c) - mean) / static_cast<double>(r + 1);
    if (std::isfinite(mean))
        return mean;
    const double largest = largest_magnitude(x, c);
    return largest * scaled_mean(x, c, largest);
}

// The mean of a column whose plain sum is not finite: the sum of its infinities if it holds any (a NaN
// stays NaN), else the running mean of a sum that overflowed.
double mean_beyond_plain_sum(ConstMatrixView x, std::size_t c) {
    bool positive = false, negative = false;
    for (std::size_t r = 0; r < x.rows; ++r) {
        const double v = x(r, c);
        if (std::isnan(v))
            return nan;
        positive |= v == std::numeric_limits<double>::infinity();
        negative |= v == -std::numeric_limits<double>::infinity();
    }
    if (positive && negative)
        return nan;
    if (positive || negative)
        return positive ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    return mean_without_overflow(x, c);
}

// The sample standard deviation of finite values whose squared deviations overflowed: first the running
// variance, and when that overflows too, the deviations of the values divided by their largest magnitude,
// scaled back.
double sd_without_overflow(ConstMatrixView x, std::size_t c) {
    double mean = x(0, c), variance = 0.0;
    for (std::size_t r = 1; r < x.rows; ++r) {
        const double delta = x(r, c) - mean;
        const double count = static_cast<double>(r + 1);
        variance = static_cast<double>(r - 1) / static_cast<double>(r) * variance + (delta * delta) / count;
        mean = mean + delta / count;
    }
    if (std::isfinite(variance))
        return std::sqrt(variance);

    const double largest = largest_magnitude(x, c);
    const double n = static_cast<double>(x.rows);
    const double mean_of_scaled = scaled_mean(x, c, largest);
    double squares = 0.0, deviations = 0.0;
    for (std::size_t r = 0; r < x.rows; ++r) {
        const double d = mean_of_scaled - x(r, c) / largest;
        squares += d * d;
        deviations += d;
    }
    return largest * std::sqrt((squares - deviations * deviations / n) / (n - 1.0));
}

// With d_i = mean - x_i per column: squares[c] += d_i^2 + d_j^2 and deviations[c] += d_i + d_j for a pair of
// rows i, j, or the single-row terms when j is absent. None of the five arrays shares memory with another.
LUMO_KERNEL_CLONES void add_deviations(double *__restrict squares, double *__restrict deviations,
                                       const double *__restrict mean, const double *__restrict row_i,
                                       const double *__restrict row_j, std::size_t dims) noexcept {
    if (row_j == nullptr) {
        for (std::size_t c = 0; c < dims; ++c) {
            const double di = mean[c] - row_i[c];
            squares[c] += di * di;
            deviations[c] += di;
        }
        return;
    }
    for (std::size_t c = 0; c < dims; ++c) {
        const double di = mean[c] - row_i[c], dj = mean[c] - row_j[c];
        squares[c] += di * di + dj * dj;
        deviations[c] += di + dj;
    }
}

} // namespace

std::vector<double> column_means(ConstMatrixView x, std::size_t dims) {
    std::vector<double> means = column_sums(x, dims);
    const double n = static_cast<double>(x.rows);
    for (std::size_t c = 0; c < dims; ++c) {
        means[c] = (0.0 + means[c]) / n;
        if (!std::isfinite(means[c]))
            means[c] = mean_beyond_plain_sum(x, c);
    }
    return means;
}

std::vector<double> column_sds(ConstMatrixView x, std::size_t dims, const std::vector<double> &means) {
    std::vector<double> sds(dims, 0.0);
    if (x.rows < 2)
        return sds;
    // The corrected two-pass formula around the column's mean, (sum d^2 - (sum d)^2 / n) / (n - 1), whose
    // second term takes out the rounding error of the mean.
    std::vector<double> squares(dims, 0.0), deviations(dims, 0.0);
    std::size_t r = 0;
    for (; r + 1 < x.rows; r += 2)
        add_deviations(squares.data(), deviations.data(), means.data(), x.row(r), x.row(r + 1), dims);
    if (r < x.rows)
        add_deviations(squares.data(), deviations.data(), means.data(), x.row(r), nullptr, dims);

    const double n = static_cast<double>(x.rows);
    for (std::size_t c = 0; c < dims; ++c) {
        if (!std::isfinite(means[c])) { // an infinity (or a NaN) leaves no finite spread
            sds[c] = nan;
            continue;
        }
        const double variance = (squares[c] - deviations[c] * deviations[c] / n) / (n - 1.0);
        sds[c] = std::isfinite(variance) ? std::sqrt(variance) : sd_without_overflow(x, c);
    }
    return sds;
}

void gather_columns(ConstMatrixView x, std::size_t first, std::size_t count, double *out) {
    for (std::size_t r = 0; r < x.rows; ++r) {
        const double *run = x.row(r) + first;
        for (std::size_t k = 0; k < count; ++k)
            out[k * x.rows + r] = run[k];
    }
}

double median_of_sorted(const double *sorted, std::size_t n) {
    const std::size_t half = n / 2;
    if (n % 2 == 1)
        return sorted[half];
    const double upper = sorted[half], lower = sorted[half - 1];
    if (std::isfinite(upper) && std::isfinite(lower)) {
        // Halfway from the upper value towards the lower one, unless their distance overflows.
        const double distance = lower - upper;
        return std::isfinite(distance) ? upper + distance / 2.0 : upper / 2.0 + lower / 2.0;
    }
    if (upper == lower)
        return upper;             // the same infinity twice
    return (upper + lower) / 2.0; // one infinity wins; two opposite ones give NaN
}

namespace {

// The bit pattern of a double as an unsigned key in the order of the numbers: positive values keep their
// pattern with the sign bit set, negative ones have every bit flipped.
std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits & (std::uint64_t{1} << 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double from_order_key(std::uint64_t key) {
    const std::uint64_t bits = key & (std::uint64_t{1} << 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

} // namespace

void sort_values(double *values, std::size_t n, std::uint64_t *scratch) {
    if (n < 2)
        return;
    std::uint64_t *keys = scratch, *other = scratch + n;
    std::uint32_t counts[8][256] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = order_key(values[i]);
        keys[i] = key;
        for (unsigned byte = 0; byte < 8; ++byte)
            ++counts[byte][(key >> (8 * byte)) & 0xff];
    }
    for (unsigned byte = 0; byte < 8; ++byte) {
        std::uint32_t *count = counts[byte];
        if (count[(keys[0] >> (8 * byte)) & 0xff] == n) // every key has this byte: the order stands
            continue;
        std::uint32_t offset = 0;
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint32_t c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (std::size_t i = 0; i < n; ++i)
            other[count[(keys[i] >> (8 * byte)) & 0xff]++] = keys[i];
        std::swap(keys, other);
    }
    for (std::size_t i = 0; i < n; ++i)
        values[i] = from_order_key(keys[i]);
}

bool has_nan(const double *v, std::size_t n) {
    return std::any_of(v, v + n, [](double value) { return std::isnan(value); });
}

} // namespace lumo
