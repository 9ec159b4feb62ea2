// Positions and kinematics of a 2-D curve given as two ascending monomial coefficient vectors (an
// empty vector is the zero polynomial; x and y may differ in length).
//
// Every value is the sum c_0 + c_1 t + c_2 t^2 + ... taken in ascending powers, each power the running
// product of the one before (1, t, t*t, ...), never a call to pow(). The loops run across many parameter
// values at once, but each value keeps exactly that order, so results do not depend on how many values
// are evaluated together or on the instruction set.
#pragma once

#include "numerics/views.hpp"

#include <cstddef>
#include <span>

namespace lumo {

using Coefficients = std::span<const double>;

// A curve's two coefficient vectors. Functions of two curves take them by reference: four views by value
// leave the last on the stack, which clang copies there as one 16-byte load of two 8-byte stores just made,
// a stalled store forward on every call.
struct PlaneCurve {
    Coefficients x;
    Coefficients y;
};

// The eight results of eval_derivatives, one entry per parameter value; t receives a copy of t_eval.
struct CurveDerivatives {
    VectorView t;
    VectorView vx;
    VectorView vy;
    VectorView speed;
    VectorView ax;
    VectorView ay;
    VectorView heading_rate; // vx*ay - ax*vy: the cross product, not the turning rate of the heading
    VectorView curvature;    // signed, positive when turning anticlockwise as t grows
};

// x[i] = cx(t[i]) and y[i] = cy(t[i]) for i < count: the one polynomial evaluator, shared by the curve
// positions and the curve distances. Allocates nothing.
void curve_values(Coefficients cx, Coefficients cy, const double *t, std::size_t count, double *x,
                  double *y) noexcept;

// out is m x 2: row i becomes (x(t_i), y(t_i)).
void eval_curve(Coefficients coeffs_x, Coefficients coeffs_y, ConstVectorView t_eval,
                MatrixView out) noexcept;

// Every member of out holds t_eval.size() entries.
void eval_derivatives(Coefficients coeffs_x, Coefficients coeffs_y, ConstVectorView t_eval,
                      const CurveDerivatives &out) noexcept;

} // namespace lumo
