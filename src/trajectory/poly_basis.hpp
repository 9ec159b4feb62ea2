// Design bases for the polynomial curve fit: plain powers ("raw") or the polynomials that are
// orthonormal over the sample parameter values ("orthogonal", built exactly as R's poly() builds them,
// with the alpha and norm2 vectors that let a caller rebuild the basis at new values). Whatever the
// basis, the monomial transform T turns design coefficients beta into ascending monomial
// coefficients T * beta, so consumers of a fit only ever see monomials in the raw parameter.
//
// Every design column depends only on the columns before it: powers are running products, and the
// Gram-Schmidt orthogonalisation and the three-term recurrence only look back. So the design matrix of
// degree d is the first d + 1 columns of the design matrix of any higher degree, and its alpha and norm2
// are the first d and d + 2 entries of that degree's. A fit over several degrees builds the columns once,
// for its highest degree.
#pragma once

#include "numerics/views.hpp"

#include <armadillo>

#include <cstddef>
#include <string_view>

namespace lumo {

inline constexpr const char *too_few_unique_times =
    "orthogonal polynomial degree must be less than number of unique time points.";

struct DesignColumns {
    int degree = 0;  // D: the highest degree whose columns were built
    arma::mat B;     // n x (D+1) (at least), column 0 all ones
    arma::vec alpha; // D recurrence centres (orthogonal), empty (raw)
    arma::vec norm2; // D+2 squared norms led by 1 (orthogonal), empty (raw)
};

struct OrthopolyBasis {
    arma::mat P; // n x d: the normalised polynomials P_1 ... P_d at the sample values
    arma::vec alpha;
    arma::vec norm2;
};

struct GramSchmidtQR {
    bool ok = false; // false when a residual column norm is at or below the absolute tolerance 1e-12
    arma::mat Q;
    arma::mat R;
};

// The design columns of every degree up to max_degree (>= 1) for the basis named "orthogonal" or "raw";
// any other name throws std::invalid_argument "basis must be 'orthogonal' or 'raw'.". The orthogonal
// basis stops before the first degree that the parameter values cannot carry (no more distinct values
// than the degree, or a Gram-Schmidt residual at or below 1e-12), so `degree` may fall short of
// max_degree, down to 0; it throws std::logic_error "unique(): detected NaN" when t holds a NaN.
DesignColumns design_columns(ConstVectorView t, int max_degree, std::string_view basis);

// The number of distinct values of t; throws std::logic_error "unique(): detected NaN" when t holds a NaN.
// Sorts a copy only when t is not already in order.
std::size_t distinct_count(ConstVectorView t);

arma::mat vandermonde(const arma::vec &t, int d);

// Throws std::invalid_argument when t has no more than d distinct values or is numerically too
// degenerate for degree d, and std::logic_error "unique(): detected NaN" when t holds a NaN.
OrthopolyBasis orthopoly_basis(const arma::vec &t, int d);

// Reads alpha and norm2 up to degree d only, so those of a higher degree serve as well.
arma::mat orthopoly_to_monomial(int d, const arma::vec &alpha, const arma::vec &norm2);

GramSchmidtQR gram_schmidt_qr(const arma::mat &X);

} // namespace lumo
