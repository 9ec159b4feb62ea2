#include "module/convert.hpp"
#include "trajectory/dist_correlation.hpp"
#include "trajectory/turn_lag.hpp"

namespace lumo {

using namespace nb::literals;

namespace {

// Lags and counts are whole numbers but are handed out as float64 arrays.
VectorResult whole_numbers_to_array(const arma::Col<arma::sword> &v) {
    return vector_to_array(arma::conv_to<arma::vec>::from(v));
}

} // namespace

void register_lag_functions(nb::module_ &m) {
    m.def(
        "signed_turn_lag",
        [](const MatrixArg &pts_a, const MatrixArg &pts_b, const VectorArg &times_a, const VectorArg &times_b,
           std::int32_t delta) {
            const TurnLag r = signed_turn_lag(matrix_from_array(pts_a), matrix_from_array(pts_b),
                                              vector_from_array(times_a), vector_from_array(times_b), delta);
            nb::dict out;
            out["mean_distance"] = r.mean_distance;
            out["valid_count"] = r.valid_count;
            return out;
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a);

    m.def(
        "sweep_signed_turn_lags",
        [](const MatrixArg &pts_a, const MatrixArg &pts_b, const VectorArg &times_a, const VectorArg &times_b,
           std::int32_t max_lag) {
            const TurnLagSweep r =
                sweep_signed_turn_lags(matrix_from_array(pts_a), matrix_from_array(pts_b),
                                       vector_from_array(times_a), vector_from_array(times_b), max_lag);
            nb::dict out;
            out["best_lag"] = r.best_lag;
            out["min_mean_distance"] = r.min_mean_distance;
            out["lags"] = whole_numbers_to_array(r.lags);
            out["mean_distances"] = vector_to_array(r.mean_distances);
            out["valid_counts"] = whole_numbers_to_array(r.valid_counts);
            return out;
        },
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);

    m.def(
        "dist_dist_correlation",
        [](const MatrixArg &x, const MatrixArg &y) {
            return dist_dist_correlation(matrix_from_array(x), matrix_from_array(y));
        },
        "X"_a, "Y"_a);
}

} // namespace lumo
