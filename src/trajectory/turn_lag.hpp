// How closely trajectory A follows trajectory B shifted by a signed lag: each point of A at time t is
// compared with the point where B stood at time t - lag (the last B time at or before it).
#pragma once

#include "numerics/views.hpp"

#include <cstddef>
#include <cstdint>

namespace lumo {

struct TurnLag {
    double mean_distance; // 0.0 when nothing matched
    std::int32_t valid_count;
};

// One entry per lag -L ... +L, written by sweep_signed_turn_lags. Lags and counts are whole numbers held
// as doubles, the form in which they are handed out.
struct TurnLagSweepArrays {
    VectorView lags;
    VectorView mean_distances;
    VectorView valid_counts;
};

struct TurnLagSweep {
    std::int32_t best_lag;
    double min_mean_distance;
};

// Points are rows (column 0 x, column 1 y, further columns ignored); times hold one entry per row.
TurnLag signed_turn_lag(ConstMatrixView pts_a, ConstMatrixView pts_b, ConstVectorView times_a,
                        ConstVectorView times_b, std::int32_t delta);

// The number of lags a sweep covers: 2 max(1, max_lag) + 1.
std::size_t sweep_length(std::int32_t max_lag);

// Every lag from -max(1, max_lag) to +max(1, max_lag) into out (each array sweep_length(max_lag) long);
// the best lag is the first strictly closest one among the lags that matched any point.
TurnLagSweep sweep_signed_turn_lags(ConstMatrixView pts_a, ConstMatrixView pts_b, ConstVectorView times_a,
                                    ConstVectorView times_b, std::int32_t max_lag,
                                    const TurnLagSweepArrays &out);

} // namespace lumo
