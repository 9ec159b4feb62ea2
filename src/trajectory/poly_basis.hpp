// Design bases for the polynomial curve fit: plain powers ("raw") or the polynomials that are
// orthonormal over the sample parameter values ("orthogonal", built exactly as R's poly() builds them,
// with the alpha and norm2 vectors that let a caller rebuild the basis at new values). Whatever the
// basis, the monomial transform T turns design coefficients beta into ascending monomial
// coefficients T * beta, so consumers of a fit only ever see monomials in the raw parameter.
#pragma once

#include <armadillo>

#include <string>

namespace lumo {

struct DesignBasis {
    arma::mat B;     // n x (d+1), column 0 all ones
    arma::vec alpha; // d recurrence centres (orthogonal), empty (raw)
    arma::vec norm2; // d+2 squared norms led by 1 (orthogonal), empty (raw)
    arma::mat T;     // (d+1) x (d+1) upper-triangular monomial transform: B = vandermonde(t, d) * T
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

// Throws std::invalid_argument "basis must be 'orthogonal' or 'raw'." for any other name.
DesignBasis design_matrix(const arma::vec &t, int d, const std::string &basis);

arma::mat vandermonde(const arma::vec &t, int d);

// Throws std::invalid_argument when t has no more than d distinct values or is numerically too
// degenerate for degree d, and std::logic_error "unique(): detected NaN" when t holds a NaN.
OrthopolyBasis orthopoly_basis(const arma::vec &t, int d);

arma::mat orthopoly_eval(const arma::vec &t, int d, const arma::vec &alpha, const arma::vec &norm2);

arma::mat orthopoly_to_monomial(int d, const arma::vec &alpha, const arma::vec &norm2);

GramSchmidtQR gram_schmidt_qr(const arma::mat &X);

} // namespace lumo
