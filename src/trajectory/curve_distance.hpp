// Distances between two curves along the parameter, integrated with one fixed 32-point
// Gauss-Legendre rule, a table of constants shared by every call.
#pragma once

#include "trajectory/curve_eval.hpp"
#include "trajectory/gauss_legendre_rule.hpp"

#include <array>

namespace lumo {

// Nodes ascending in (-1, 1), symmetric (each negative node the exact negative of a positive one, with
// the same weight), positive weights in node order summing to 2; exact up to degree 63.
struct QuadratureRule {
    std::array<double, gauss_legendre_points> nodes;
    std::array<double, gauss_legendre_points> weights;
};

// The rule as correctly rounded constants (tools/numerics/gauss_legendre.py derives them), so it needs no
// construction and cannot fail.
const QuadratureRule &gauss_legendre_rule() noexcept;

// Integral of |A(t) - B(t)| over [t_start, t_end]; 0 for an empty or reversed interval.
double integrated_distance(const PlaneCurve &A, const PlaneCurve &B, double t_start, double t_end);

// Mean over t in [lag, 1] of |F(t) - L(t - lag)|; 0 for lag outside [0, 0.999).
double lagged_distance(const PlaneCurve &F, const PlaneCurve &L, double lag);

} // namespace lumo
