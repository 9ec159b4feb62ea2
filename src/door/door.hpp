// Temporal pooling of a block of connection counts: one row per line in time order, one column per
// connection. Both forms keep history inside a segment, never carrying it across a change of segment id.
#pragma once

#include <armadillo>

#include <cstdint>
#include <vector>

namespace lumo {

// Each output row is the (linearly weighted) sum, or with aggregate_mean the mean, of the non-NaN cells of
// the last max(1, lookback_size) rows of its segment, the row itself included.
arma::mat lookback_block(const arma::mat &block, std::int32_t lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<std::int32_t> &segment_ids);

// Exponential moving average down each column, restarting from the raw row where the segment id changes
// and carrying the previous smoothed value over NaN cells. alpha is clamped to [1e-6, 1]; NaN acts as 1.
arma::mat ema_block(const arma::mat &block, const std::vector<std::int32_t> &segment_ids, double alpha);

} // namespace lumo
