/*
 * Exposes the turn-lag and distance-correlation functions to Python through nanobind. Each lambda
 * turns its array arguments into views with view_of, calls the C++ function of the same name and
 * hands back its result, as a dict for the two lag functions and directly for the correlation.
 */
#include "module/convert.hpp"
#include "trajectory/dist_correlation.hpp"
#include "trajectory/turn_lag.hpp"

namespace lumo {

using namespace nb::literals;

void register_lag_functions(nb::module_ &m) {
    m.def(
        "signed_turn_lag",
        [](const MatrixArg &pts_a, const MatrixArg &pts_b, const VectorArg &times_a, const VectorArg &times_b,
           std::int32_t delta) {
            const TurnLag r =
                signed_turn_lag(view_of(pts_a), view_of(pts_b), view_of(times_a), view_of(times_b), delta);
            // Built on the first call and kept for later ones; values are matched to keys by
            // position, so both lists must stay in the same order.
            static const DictKeys keys("mean_distance", "valid_count");
            return keys.dict(r.mean_distance, r.valid_count);
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a);

    m.def(
        "sweep_signed_turn_lags",
        [](const MatrixArg &pts_a, const MatrixArg &pts_b, const VectorArg &times_a, const VectorArg &times_b,
           std::int32_t max_lag) {
            // The length must be known first, because the sweep writes its per-lag results into
            // arrays allocated here and returns only the best lag and its distance.
            const std::size_t n = sweep_length(max_lag);
            VectorOut lags(n), mean_distances(n), valid_counts(n);
            const TurnLagSweep r =
                sweep_signed_turn_lags(view_of(pts_a), view_of(pts_b), view_of(times_a), view_of(times_b),
                                       max_lag, {lags.view(), mean_distances.view(), valid_counts.view()});
            static const DictKeys keys("best_lag", "min_mean_distance", "lags", "mean_distances",
                                       "valid_counts");
            return keys.dict(r.best_lag, r.min_mean_distance, lags.to_numpy(), mean_distances.to_numpy(),
                             valid_counts.to_numpy());
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);

    m.def(
        "dist_dist_correlation",
        [](const MatrixArg &x, const MatrixArg &y) { return dist_dist_correlation(view_of(x), view_of(y)); },
        "X"_a, "Y"_a);
}

} // namespace lumo
