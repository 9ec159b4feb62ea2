#include "door/door.hpp"

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {

// The one segment-id rule of both pooling forms: a list shorter than the block is ignored as if it were
// empty (a caller that has no ids for some rows gets unsegmented pooling, not an error), and entries past
// the last row are never read.
bool segments_in_use(const std::vector<std::int32_t> &segment_ids, arma::uword rows) {
    return !segment_ids.empty() && segment_ids.size() >= rows;
}

// First row of each row's window. Only the nearest row of another id bounds the window, so rows of the
// same id further back (a segment that returned) stay out of it; the run start gives that bound in O(n).
std::vector<arma::uword> window_starts(arma::uword rows, std::int32_t lookback_size,
                                       const std::vector<std::int32_t> &segment_ids) {
    const std::int64_t length = std::max<std::int32_t>(1, lookback_size);
    const bool segmented = segments_in_use(segment_ids, rows);
    std::vector<arma::uword> starts(rows);
    arma::uword run_start = 0;
    for (arma::uword i = 0; i < rows; ++i) {
        if (segmented && i > 0 && segment_ids[i] != segment_ids[i - 1])
            run_start = i;
        const std::int64_t oldest = std::max<std::int64_t>(0, static_cast<std::int64_t>(i) - length + 1);
        starts[i] = std::max(static_cast<arma::uword>(oldest), run_start);
    }
    return starts;
}

} // namespace

arma::mat lookback_block(const arma::mat &block, std::int32_t lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<std::int32_t> &segment_ids) {
    const arma::uword rows = block.n_rows, cols = block.n_cols;
    arma::mat out(rows, cols, arma::fill::zeros);
    if (rows == 0 || cols == 0)
        return out;

    const std::vector<arma::uword> starts = window_starts(rows, lookback_size, segment_ids);
    // Column by column, so every window is a contiguous run of the column-major storage; each cell still
    // adds its window rows oldest first, which fixes the rounding of the sum.
    for (arma::uword c = 0; c < cols; ++c) {
        const double *x = block.colptr(c);
        double *y = out.colptr(c);
        for (arma::uword i = 0; i < rows; ++i) {
            const arma::uword start = starts[i];
            double sum = 0.0, total = 0.0;
            for (arma::uword r = start; r <= i; ++r) {
                if (std::isnan(x[r]))
                    continue;
                const double w = weighting_linear ? static_cast<double>(r - start + 1) : 1.0;
                sum += w * x[r];
                total += w;
            }
            if (aggregate_mean)
                y[i] = total > 0.0 ? sum / total : arma::datum::nan;
            else
                y[i] = sum;
        }
    }
    return out;
}

arma::mat ema_block(const arma::mat &block, const std::vector<std::int32_t> &segment_ids, double alpha) {
    const arma::uword rows = block.n_rows, cols = block.n_cols;
    arma::mat out(rows, cols, arma::fill::zeros);
    if (rows == 0 || cols == 0)
        return out;

    // fmin/fmax return the other operand for a NaN, so a NaN alpha ends up as 1 (no smoothing).
    const double a = std::fmax(std::fmin(alpha, 1.0), 1e-6);
    const double b = 1.0 - a;
    const bool segmented = segments_in_use(segment_ids, rows);
    for (arma::uword c = 0; c < cols; ++c) {
        const double *x = block.colptr(c);
        double *y = out.colptr(c);
        y[0] = x[0];
        for (arma::uword i = 1; i < rows; ++i) {
            if (segmented && segment_ids[i] != segment_ids[i - 1]) {
                y[i] = x[i]; // a new segment starts from its own raw value, NaN included
                continue;
            }
            const double v = std::isnan(x[i]) ? y[i - 1] : x[i];
            y[i] = a * v + b * y[i - 1];
        }
    }
    return out;
}

} // namespace lumo
