#include "door/door.hpp"

#include "module/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo {

namespace {

// The one segment-id rule of both pooling forms: a list shorter than the block is ignored as if it were
// empty (a caller that has no ids for some rows gets unsegmented pooling, not an error), and entries past
// the last row are never read.
bool segments_in_use(const std::vector<std::int32_t> &segment_ids, std::size_t rows) {
    return !segment_ids.empty() && segment_ids.size() >= rows;
}

// Pools four-column groups [first, first + 4 * Vectors) of one output row from window rows start ... last.
// Every cell adds its window rows oldest first, exactly as a scalar sum would; only independent columns
// run side by side, and their running sums stay in registers while the window's rows go by. A NaN cell
// adds +0.0 to both sums, which leaves them unchanged: sums that start at +0.0 never become -0.0.
template <std::size_t Vectors, bool Linear, bool Mean>
inline __attribute__((always_inline)) void pool_columns(ConstMatrixView x, std::size_t first,
                                                        std::size_t start, std::size_t last, double *sums,
                                                        double *totals) {
    double4 sum[Vectors] = {}, total[Vectors] = {};
    for (std::size_t r = start; r <= last; ++r) {
        const double4 w = broadcast4(Linear ? static_cast<double>(r - start + 1) : 1.0);
        const double *cells = x.row(r) + first;
        for (std::size_t k = 0; k < Vectors; ++k) {
            const double4 v = load<double4>(cells + 4 * k);
            const mask4 present = not_nan(v);
            sum[k] += keep_where(w * v, present);
            if (Mean)
                total[k] += keep_where(w, present);
        }
    }
    for (std::size_t k = 0; k < Vectors; ++k) {
        store(sums + 4 * k, sum[k]);
        store(totals + 4 * k, total[k]);
    }
}

// The same sums for a single column, past the last group of four.
template <bool Linear>
double pool_column(ConstMatrixView x, std::size_t c, std::size_t start, std::size_t last, double &total) {
    double sum = 0.0;
    total = 0.0;
    for (std::size_t r = start; r <= last; ++r) {
        const double v = x(r, c);
        if (std::isnan(v))
            continue;
        const double w = Linear ? static_cast<double>(r - start + 1) : 1.0;
        sum += w * v;
        total += w;
    }
    return sum;
}

// One output row from its window: sixteen columns at a time, then four, then one by one. The result is a
// sum, or with Mean the weighted mean of the non-NaN cells (NaN where a column has none in the window).
template <bool Linear, bool Mean>
__attribute__((target_clones("arch=x86-64-v3", "default"))) void
pool_row(ConstMatrixView x, std::size_t start, std::size_t last, double *out) noexcept {
    double sums[16], totals[16];
    const auto finish = [&](std::size_t first, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k)
            out[first + k] = !Mean             ? sums[k]
                             : totals[k] > 0.0 ? sums[k] / totals[k]
                                               : std::numeric_limits<double>::quiet_NaN();
    };
    std::size_t c = 0;
    for (; c + 16 <= x.cols; c += 16) {
        pool_columns<4, Linear, Mean>(x, c, start, last, sums, totals);
        finish(c, 16);
    }
    for (; c + 4 <= x.cols; c += 4) {
        pool_columns<1, Linear, Mean>(x, c, start, last, sums, totals);
        finish(c, 4);
    }
    for (; c < x.cols; ++c) {
        sums[0] = pool_column<Linear>(x, c, start, last, totals[0]);
        finish(c, 1);
    }
}

template <bool Linear, bool Mean>
void pool_rows(ConstMatrixView block, std::size_t length, bool segmented,
               const std::vector<std::int32_t> &segment_ids, MatrixView out) {
    // Only the nearest row of another id bounds a window, so rows of the same id further back (a segment
    // that returned) stay out of it: the start of the current run of equal ids is that bound.
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < block.rows; ++i) {
        if (segmented && i > 0 && segment_ids[i] != segment_ids[i - 1])
            run_start = i;
        const std::size_t oldest = i + 1 >= length ? i + 1 - length : 0;
        pool_row<Linear, Mean>(block, std::max(oldest, run_start), i, out.row(i));
    }
}

// y = a * v + b * previous, where v is the cell, or the previous smoothed value where the cell is NaN.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void smooth_row(const double *x,
                                                                            const double *previous, double a,
                                                                            double b, double *y,
                                                                            std::size_t cols) noexcept {
    for (std::size_t c = 0; c < cols; ++c) {
        const double v = std::isnan(x[c]) ? previous[c] : x[c];
        y[c] = a * v + b * previous[c];
    }
}

} // namespace

void lookback_block(ConstMatrixView block, std::int32_t lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<std::int32_t> &segment_ids, MatrixView out) {
    if (block.rows == 0 || block.cols == 0)
        return;
    const auto length = static_cast<std::size_t>(std::max<std::int32_t>(1, lookback_size));
    const bool segmented = segments_in_use(segment_ids, block.rows);
    if (weighting_linear)
        aggregate_mean ? pool_rows<true, true>(block, length, segmented, segment_ids, out)
                       : pool_rows<true, false>(block, length, segmented, segment_ids, out);
    else
        aggregate_mean ? pool_rows<false, true>(block, length, segmented, segment_ids, out)
                       : pool_rows<false, false>(block, length, segmented, segment_ids, out);
}

void ema_block(ConstMatrixView block, const std::vector<std::int32_t> &segment_ids, double alpha,
               MatrixView out) {
    if (block.rows == 0 || block.cols == 0)
        return;
    // fmin/fmax return the other operand for a NaN, so a NaN alpha ends up as 1 (no smoothing).
    const double a = std::fmax(std::fmin(alpha, 1.0), 1e-6);
    const double b = 1.0 - a;
    const bool segmented = segments_in_use(segment_ids, block.rows);
    std::copy_n(block.row(0), block.cols, out.row(0));
    for (std::size_t i = 1; i < block.rows; ++i) {
        if (segmented && segment_ids[i] != segment_ids[i - 1]) // a new segment starts from its raw row
            std::copy_n(block.row(i), block.cols, out.row(i));
        else
            smooth_row(block.row(i), out.row(i - 1), a, b, out.row(i), block.cols);
    }
}

} // namespace lumo
