// Distances between two curves along the parameter, integrated with one fixed 32-point
// Gauss-Legendre rule that is built once per process and shared by every call.
#pragma once

#include "trajectory/curve_eval.hpp"

#include <armadillo>

namespace lumo {

// Nodes ascending in (-1, 1), positive weights in node order summing to 2; exact up to degree 63.
struct QuadratureRule {
    arma::vec nodes;
    arma::vec weights;
};

// Built on first use (thread-safe); a failed build leaves it unbuilt so the next call retries.
// Throws std::out_of_range "Mat::row(): index out of bounds" when the eigen-solver fails.
const QuadratureRule &gauss_legendre_rule();

// Integral of |A(t) - B(t)| over [t_start, t_end]; 0 for an empty or reversed interval.
double integrated_distance(const PlaneCurve &A, const PlaneCurve &B, double t_start, double t_end);

// Mean over t in [lag, 1] of |F(t) - L(t - lag)|; 0 for lag outside [0, 0.999).
double lagged_distance(const PlaneCurve &F, const PlaneCurve &L, double lag);

} // namespace lumo
