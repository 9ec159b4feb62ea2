// How closely trajectory A follows trajectory B shifted by a signed lag: each point of A at time t is
// compared with the point where B stood at time t - lag (the last B time at or before it).
#pragma once

#include <armadillo>

#include <cstdint>

namespace lumo {

struct TurnLag {
    double mean_distance; // 0.0 when nothing matched
    std::int32_t valid_count;
};

struct TurnLagSweep {
    std::int32_t best_lag;
    double min_mean_distance;
    arma::Col<arma::sword> lags; // -L ... +L
    arma::vec mean_distances;
    arma::Col<arma::sword> valid_counts;
};

// Points are rows (column 0 x, column 1 y, further columns ignored); times hold one entry per row.
TurnLag signed_turn_lag(const arma::mat &pts_a, const arma::mat &pts_b, const arma::vec &times_a,
                        const arma::vec &times_b, std::int32_t delta);

// Every lag from -max(1, max_lag) to +max(1, max_lag); the best lag is the first strictly closest one
// among the lags that matched any point.
TurnLagSweep sweep_signed_turn_lags(const arma::mat &pts_a, const arma::mat &pts_b, const arma::vec &times_a,
                                    const arma::vec &times_b, std::int32_t max_lag);

} // namespace lumo
