// Row-wise L2 normalisation of connection vectors stored as the rows of a matrix (one row per network).
#pragma once

#include "numerics/views.hpp"

#include <cstddef>

namespace lumo {

// The Euclidean length of n values. The plain sum of squares is used when its root is positive and
// finite; otherwise the length is recomputed as a * sqrt(sum (x_j / a)^2) with a the largest magnitude, so
// that values whose squares underflow or overflow still get their true length, and a NaN or an infinity
// gives NaN.
double row_norm(const double *x, std::size_t n);

// Every row of x divided by its own norm into out (same shape); a row whose norm is zero or not finite
// becomes all zeros.
void normalize_networks(ConstMatrixView x, MatrixView out);

// All of x divided by the largest finite row norm into out, or x unchanged when no row has a positive
// finite norm.
void scale_networks(ConstMatrixView x, MatrixView out);

} // namespace lumo
