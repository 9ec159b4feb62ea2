#include "adjacency/adjacency.hpp"

#include <cmath>
#include <stdexcept>

namespace lumo {

namespace {

// The 32-bit pair count is the contract, so the product wraps exactly as 32-bit hardware arithmetic
// does (unsigned multiplication, then the modular conversion back to signed); the wrapped product is
// still even, so halving it is exact.
std::int32_t pair_count32(std::int32_t n, bool diagonal) {
    const auto un = static_cast<std::uint32_t>(n);
    const std::uint32_t product = diagonal ? un * (un + 1u) : un * (un - 1u);
    return static_cast<std::int32_t>(product) / 2;
}

std::int64_t true_pair_count(std::int64_t n, bool diagonal) {
    return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

// The most codes whose pair count still fits the 32-bit count.
std::size_t max_codes(bool diagonal) { return diagonal ? 46340 : 46341; }

} // namespace

std::int32_t choose_two(std::int32_t n) { return pair_count32(n, false); }

std::int32_t n_connections(std::int32_t n, bool diagonal) { return pair_count32(n, diagonal); }

arma::umat connection_indices(std::int32_t len, std::int32_t row, bool diagonal) {
    const std::int64_t k = pair_count32(len, diagonal);
    // A count that wrapped to a positive value smaller than the number of pairs would let the
    // enumeration run off the end of the index matrix; refuse it up front with the bounds error that
    // the enumeration would reach, instead of allocating and filling gigabytes first. A count that
    // wrapped negative is refused by the matrix library's own size check below.
    if (k >= 0 && k != true_pair_count(len, diagonal))
        throw std::out_of_range("Mat::operator(): index out of bounds");

    const auto cols = static_cast<arma::uword>(k);
    arma::umat pairs(2, cols, arma::fill::zeros);
    arma::umat single(1, cols, arma::fill::zeros);
    arma::uword l = 0;
    for (std::int32_t c = 0; c < len; ++c) {
        const std::int32_t last_row = diagonal ? c : c - 1;
        for (std::int32_t r = 0; r <= last_row; ++r, ++l) {
            pairs(0, l) = static_cast<arma::uword>(r);
            pairs(1, l) = static_cast<arma::uword>(c);
            if (row == 1)
                single(0, l) = static_cast<arma::uword>(c);
            else if (row == 0)
                single(0, l) = static_cast<arma::uword>(r);
        }
    }
    return row == -1 ? pairs : single;
}

arma::vec code_connections(const arma::vec &v) {
    if (v.n_elem > max_codes(false))
        throw std::length_error("code_connections: at most 46341 codes are supported "
                                "(the number of pairs is a 32-bit count)");
    const auto n = static_cast<arma::uword>(v.n_elem);
    arma::vec out(static_cast<arma::uword>(pair_count32(static_cast<std::int32_t>(n), false)),
                  arma::fill::zeros);
    arma::uword l = 0;
    for (arma::uword c = 1; c < n; ++c)
        for (arma::uword r = 0; r < c; ++r, ++l)
            out[l] = v[r] * v[c];
    return out;
}

arma::vec fold_directed_network(const arma::vec &v, bool diagonal) {
    const auto n = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(v.n_elem))));
    // reshape of the 1 x L row takes elements column by column, zero-fills a short vector and drops a
    // surplus, so M(r, c) = v[c*n + r].
    const arma::mat directed = arma::reshape(arma::rowvec(v.t()), n, n);
    arma::mat folded = directed + directed.t();
    if (diagonal)
        folded.diag() = directed.diag(); // a self-connection is counted once, not twice
    return folded.elem(arma::trimatu_ind(arma::size(folded), diagonal ? 0 : 1));
}

arma::vec network_to_vector(const arma::mat &x, bool full, bool diagonal) {
    if (full)
        return arma::vectorise(x);
    if (diagonal)
        return x.elem(arma::trimatu_ind(arma::size(x), 0));
    // The strict upper triangle exists only for a square matrix of at least 2 x 2; trimatu enforces both
    // with its own messages. Elements below the diagonal are never read into the result.
    const arma::mat upper = arma::trimatu(x, 1);
    return upper.elem(arma::trimatu_ind(arma::size(upper), 1));
}

std::vector<std::string> connection_names(const std::vector<std::string> &names, bool diagonal) {
    if (names.size() > max_codes(diagonal))
        throw std::length_error(diagonal ? "connection_names: at most 46340 names are supported with "
                                           "diagonal=True (the number of pairs is a 32-bit count)"
                                         : "connection_names: at most 46341 names are supported "
                                           "(the number of pairs is a 32-bit count)");
    const auto n = static_cast<std::int32_t>(names.size());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(pair_count32(n, diagonal)));
    for (std::int32_t c = 0; c < n; ++c) {
        const std::int32_t last_row = diagonal ? c : c - 1;
        for (std::int32_t r = 0; r <= last_row; ++r)
            out.push_back(names[r] + " & " + names[c]);
    }
    return out;
}

} // namespace lumo
