// Temporal pooling of a block of connection counts: one row per line in time order, one column per
// connection. Both forms keep history inside a segment, never carrying it across a change of segment id.
#pragma once

#include "numerics/views.hpp"

#include <cstdint>
#include <vector>

namespace lumo {

// Each output row is the (linearly weighted) sum, or with aggregate_mean the mean, of the non-NaN cells of
// the last max(1, lookback_size) rows of its segment, the row itself included, written into out (same
// shape as block), with the bits of sums taken oldest first. Whole-number columns (counts) go by running
// sums, at a cost independent of the window length; other cells are summed window by window.
void lookback_block(ConstMatrixView block, std::int32_t lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<std::int32_t> &segment_ids, MatrixView out);

// Exponential moving average down each column into out, restarting from the raw row where the segment id
// changes and carrying the previous smoothed value over NaN cells. alpha is clamped to [1e-6, 1]; NaN acts
// as 1.
void ema_block(ConstMatrixView block, const std::vector<std::int32_t> &segment_ids, double alpha,
               MatrixView out);

} // namespace lumo
