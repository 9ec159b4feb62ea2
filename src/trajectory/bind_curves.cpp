#include "module/convert.hpp"
#include "trajectory/curve_distance.hpp"
#include "trajectory/curve_eval.hpp"
#include "trajectory/curve_fit.hpp"

#include <nanobind/stl/string.h>

namespace lumo {

using namespace nb::literals;

namespace {

nb::dict poly_fit_to_dict(const PolyFit &fit) {
    nb::dict d;
    d["degree"] = fit.degree;
    d["coeffs_x"] = vector_to_array(fit.coeffs_x);
    d["coeffs_y"] = vector_to_array(fit.coeffs_y);
    d["basis"] = fit.basis;
    d["basis_alpha"] = vector_to_array(fit.basis_alpha);
    d["basis_norm2"] = vector_to_array(fit.basis_norm2);
    d["cv_error"] = fit.cv_error;
    d["aic"] = fit.aic;
    d["t"] = vector_to_array(fit.t);
    d["fitted_points"] = matrix_to_array(fit.fitted_points);
    return d;
}

nb::dict derivatives_to_dict(const CurveDerivatives &r) {
    nb::dict d;
    d["t"] = vector_to_array(r.t);
    d["vx"] = vector_to_array(r.vx);
    d["vy"] = vector_to_array(r.vy);
    d["speed"] = vector_to_array(r.speed);
    d["ax"] = vector_to_array(r.ax);
    d["ay"] = vector_to_array(r.ay);
    d["heading_rate"] = vector_to_array(r.heading_rate);
    d["curvature"] = vector_to_array(r.curvature);
    return d;
}

} // namespace

void register_curve_functions(nb::module_ &m) {
    m.def(
        "fit_poly",
        [](const MatrixArg &points, const VectorArg &t, std::int32_t max_degree, std::int32_t fixed_degree,
           const std::string &criterion, const std::string &basis) {
            return poly_fit_to_dict(fit_poly_loocv2d(matrix_from_array(points), vector_from_array(t),
                                                     max_degree, fixed_degree, criterion, basis));
        },
        "points"_a, nb::arg("t").none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
        "criterion"_a = "loocv", "basis"_a = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

    m.def(
        "eval_curve",
        [](const VectorArg &coeffs_x, const VectorArg &coeffs_y, const VectorArg &t_eval) {
            return matrix_to_array(eval_curve(vector_from_array(coeffs_x), vector_from_array(coeffs_y),
                                              vector_from_array(t_eval)));
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

    m.def(
        "eval_derivatives",
        [](const VectorArg &coeffs_x, const VectorArg &coeffs_y, const VectorArg &t_eval) {
            return derivatives_to_dict(eval_derivatives(
                vector_from_array(coeffs_x), vector_from_array(coeffs_y), vector_from_array(t_eval)));
        },
        "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

    m.def(
        "integrated_distance",
        [](const VectorArg &coeffs_ax, const VectorArg &coeffs_ay, const VectorArg &coeffs_bx,
           const VectorArg &coeffs_by, double t_start, double t_end) {
            return integrated_distance(vector_from_array(coeffs_ax), vector_from_array(coeffs_ay),
                                       vector_from_array(coeffs_bx), vector_from_array(coeffs_by), t_start,
                                       t_end);
        },
        "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0, "t_end"_a = 1.0);

    m.def(
        "lagged_distance",
        [](const VectorArg &coeffs_fol_x, const VectorArg &coeffs_fol_y, const VectorArg &coeffs_ldr_x,
           const VectorArg &coeffs_ldr_y, double lag) {
            return lagged_distance(vector_from_array(coeffs_fol_x), vector_from_array(coeffs_fol_y),
                                   vector_from_array(coeffs_ldr_x), vector_from_array(coeffs_ldr_y), lag);
        },
        "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);
}

} // namespace lumo
