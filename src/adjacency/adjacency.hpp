// Connection vectors over code pairs in the column-wise upper-triangle order: pairs (r, c) by column c
// ascending, then row r ascending, with or without the diagonal. It is the order in which the
// column-major linear indices of an upper triangle run.
#pragma once

#include <armadillo>

#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

// n(n-1)/2, formed in 32-bit signed arithmetic (wrapping), exact for -46340 <= n <= 46341.
std::int32_t choose_two(std::int32_t n);
// n(n-1)/2, or n(n+1)/2 with the diagonal, in the same 32-bit arithmetic.
std::int32_t n_connections(std::int32_t n, bool diagonal);

// 2 x k index pairs [r; c] for row == -1, the r (row == 0) or c (row == 1) alone as 1 x k, zeros for any
// other row. Fails rather than return a short or wrong array when the 32-bit count cannot hold k.
arma::umat connection_indices(std::int32_t len, std::int32_t row, bool diagonal);

arma::vec code_connections(const arma::vec &v);
arma::vec fold_directed_network(const arma::vec &v, bool diagonal);
arma::vec network_to_vector(const arma::mat &x, bool full, bool diagonal);

std::vector<std::string> connection_names(const std::vector<std::string> &names, bool diagonal);

} // namespace lumo
