/*
 * Exposes the curve fit, evaluation and distance routines to Python through nanobind. In each
 * binding the array arguments become views and a C++ routine does the numerical work. Where
 * results are arrays, the binding sizes the output buffers first, the routine fills them through
 * views, and only then are they turned into NumPy arrays or a dict. The two distance bindings
 * return a plain double instead.
 */
#include "module/convert.hpp"
#include "trajectory/curve_distance.hpp"
#include "trajectory/curve_eval.hpp"
#include "trajectory/curve_fit.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>

namespace lumo {

using namespace nb::literals;

namespace {

// A small vector result that the matrix library computes as a whole (a fitted coefficient vector), copied
// out once: a handful of values.
VectorResult vector_to_array(const arma::vec &v) {
    // The copy is needed because the vector belongs to a PolyFit local to the binding, which is
    // gone once the call returns.
    VectorOut out(v.n_elem);
    std::copy(v.begin(), v.end(), out.data());
    return out.to_numpy();
}

nb::dict poly_fit_to_dict(const PolyFit &fit, VectorOut &t, MatrixOut &fitted_points) {
    // Built on the first call and reused afterwards. Names and values are matched by position, so
    // a new entry must go in the same place in both lists.
    static const DictKeys keys("degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
                               "cv_error", "aic", "t", "fitted_points");
    return keys.dict(fit.degree, vector_to_array(fit.coeffs_x), vector_to_array(fit.coeffs_y), fit.basis,
                     vector_to_array(fit.basis_alpha), vector_to_array(fit.basis_norm2), fit.cv_error,
                     fit.aic, t.to_numpy(), fitted_points.to_numpy());
}

// The eight result arrays of eval_derivatives, written by the computation and handed out in this order.
struct DerivativeArrays {
    explicit DerivativeArrays(std::size_t m)
        : t(m), vx(m), vy(m), speed(m), ax(m), ay(m), heading_rate(m), curvature(m) {}

    // Matched to CurveDerivatives by position: speed comes before ax and ay, and a swapped pair
    // would put results under the wrong key.
    CurveDerivatives views() const {
        return {t.view(),  vx.view(), vy.view(),           speed.view(),
                ax.view(), ay.view(), heading_rate.view(), curvature.view()};
    }

    nb::dict to_dict() {
        static const DictKeys keys("t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature");
        return keys.dict(t.to_numpy(), vx.to_numpy(), vy.to_numpy(), speed.to_numpy(), ax.to_numpy(),
                         ay.to_numpy(), heading_rate.to_numpy(), curvature.to_numpy());
    }

    VectorOut t, vx, vy, speed, ax, ay, heading_rate, curvature;
};

} // namespace

void register_curve_functions(nb::module_ &m) {
    m.def(
        "fit_poly",
        [](const MatrixArg &points, const VectorArg &t, std::int32_t max_degree, std::int32_t fixed_degree,
           std::string_view criterion, std::string_view basis) {
            const ConstMatrixView p = view_of(points);
            // The parameter values used and the fitted points: n rows, or none when no degree is fitted.
            const std::size_t rows = fitted_rows(p, max_degree, fixed_degree);
            VectorOut t_used(rows);
            MatrixOut fitted(rows, rows == 0 ? 0 : 2);
            // Fills t_used and fitted through their views and returns the rest in fit, so it has
            // to run before either buffer is converted.
            const PolyFit fit = fit_poly_loocv2d(p, view_of(t), max_degree, fixed_degree, criterion, basis,
                                                 t_used.view(), fitted.view());
            return poly_fit_to_dict(fit, t_used, fitted);
        },
        "points"_a, nb::arg("t").none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
        "criterion"_a = "loocv", "basis"_a = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

    m.def(
        "eval_curve",
        [](const VectorArg &coeffs_x, const VectorArg &coeffs_y, const VectorArg &t_eval) {
            const ConstVectorView t = view_of(t_eval);
            // One row per parameter value, x then y. Coefficients run from the constant term up
            // and the two lists may differ in length: x = {1, 2}, y = {0, 0, 1} at t = 3 gives the
            // row (7, 9).
            MatrixOut out(t.size(), 2);
            eval_curve(view_of(coeffs_x), view_of(coeffs_y), t, out.view());
            return out.to_numpy();
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

    m.def(
        "eval_derivatives",
        [](const VectorArg &coeffs_x, const VectorArg &coeffs_y, const VectorArg &t_eval) {
            const ConstVectorView t = view_of(t_eval);
            // For x = {0, 1}, y = {0, 0, 1} at t = 0, velocity is (1, 0) and acceleration (0, 2),
            // so speed is 1, heading_rate, the cross product vx ay - ax vy, is 2, and curvature is
            // 2.
            DerivativeArrays out(t.size());
            eval_derivatives(view_of(coeffs_x), view_of(coeffs_y), t, out.views());
            return out.to_dict();
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

    m.def(
        "integrated_distance",
        [](const VectorArg &coeffs_ax, const VectorArg &coeffs_ay, const VectorArg &coeffs_bx,
           const VectorArg &coeffs_by, double t_start, double t_end) {
            // An integral, not a mean: curves a constant (3, 4) apart give 5 over [0, 1] but 10
            // over [0, 2].
            return integrated_distance({view_of(coeffs_ax), view_of(coeffs_ay)},
                                       {view_of(coeffs_bx), view_of(coeffs_by)}, t_start, t_end);
        },
        "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0, "t_end"_a = 1.0);

    m.def(
        "lagged_distance",
        [](const VectorArg &coeffs_fol_x, const VectorArg &coeffs_fol_y, const VectorArg &coeffs_ldr_x,
           const VectorArg &coeffs_ldr_y, double lag) {
            // The follower goes first, since only the second curve is read at the earlier
            // parameter. With lag = 0.25 the follower runs over [0.25, 1] and the leader over [0,
            // 0.75], and the integral is divided by 0.75.
            return lagged_distance({view_of(coeffs_fol_x), view_of(coeffs_fol_y)},
                                   {view_of(coeffs_ldr_x), view_of(coeffs_ldr_y)}, lag);
        },
        "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);
}

} // namespace lumo
