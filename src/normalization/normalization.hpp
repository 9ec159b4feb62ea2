// Row-wise L2 normalisation of connection vectors stored as the rows of a matrix (one row per network).
#pragma once

#include <armadillo>

namespace lumo {

// Each computation takes its matrix by value: the caller moves in its private copy of the argument, which
// is rescaled in place and moved out as the result, so no second matrix is allocated.

// Every row divided by its own L2 norm; a row whose norm is zero or not finite becomes all zeros.
arma::mat normalize_networks(arma::mat x);

// The whole matrix divided by the largest finite row norm, unless no row has a positive finite norm.
arma::mat scale_networks(arma::mat x);

} // namespace lumo
