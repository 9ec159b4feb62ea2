#include "normalization/normalization.hpp"

#include <cmath>

namespace lumo {

namespace {

// Armadillo's norm of a row is the square root of the sum of squares, recomputed as a * ||x / a|| with a
// the largest magnitude when that root is 0 or not finite. So a row of 1e-200s, whose squares underflow,
// or of 1e200s, whose squares overflow, still gets its true length, and an infinity or NaN gives NaN.
double row_norm(const arma::mat &x, arma::uword i) { return arma::norm(x.row(i)); }

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

} // namespace

arma::mat normalize_networks(arma::mat x) {
    if (x.n_cols == 0)
        return x;
    for (arma::uword i = 0; i < x.n_rows; ++i) {
        const double norm = row_norm(x, i);
        if (positive_finite(norm))
            x.row(i) /= norm;
        else
            x.row(i).zeros(); // a zero row stays zero; a row with a NaN or infinity has no direction
    }
    return x;
}

arma::mat scale_networks(arma::mat x) {
    double largest = 0.0;
    for (arma::uword i = 0; i < x.n_rows; ++i) {
        const double norm = row_norm(x, i);
        if (std::isfinite(norm) && norm > largest) // a NaN norm takes no part
            largest = norm;
    }
    if (largest > 0.0)
        x /= largest; // every row, also those whose norm took no part
    return x;
}

} // namespace lumo
