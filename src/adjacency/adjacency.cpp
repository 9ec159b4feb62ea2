#include "adjacency/adjacency.hpp"

#include <algorithm>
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

std::size_t connection_index_count(std::int32_t len, bool diagonal) {
    const std::int64_t k = pair_count32(len, diagonal);
    // A count that wrapped negative is a size no matrix can have. One that wrapped to a positive value
    // smaller than the number of pairs would run the enumeration off the end of the result; it is refused
    // up front with the bounds error that the enumeration would reach, before anything is allocated.
    if (k < 0)
        throw std::logic_error("Mat::init(): requested size is too large");
    if (k != true_pair_count(len, diagonal))
        throw std::out_of_range("Mat::operator(): index out of bounds");
    return static_cast<std::size_t>(k);
}

void connection_indices(std::int32_t len, std::int32_t row, bool diagonal, std::int64_t *out, std::size_t k) {
    const std::size_t size = row == -1 ? 2 * k : k;
    // Any other row has only zeros, and so does a negative len, whose count is positive but which has
    // no pairs to enumerate. Otherwise the enumeration writes every element once: its count is exact.
    if ((row != -1 && row != 0 && row != 1) || len < 1) {
        std::fill_n(out, size, std::int64_t{0});
        return;
    }
    std::int64_t *rows = row == 1 ? nullptr : out;
    std::int64_t *cols = row == -1 ? out + k : row == 1 ? out : nullptr;
    std::size_t l = 0;
    for (std::int64_t c = 0; c < len; ++c) {
        const auto run = static_cast<std::size_t>(diagonal ? c + 1 : c);
        if (rows)
            for (std::size_t r = 0; r < run; ++r)
                rows[l + r] = static_cast<std::int64_t>(r);
        if (cols)
            std::fill_n(cols + l, run, c);
        l += run;
    }
}

std::size_t code_connection_count(std::size_t n) {
    if (n > max_codes(false))
        throw std::length_error("code_connections: at most 46341 codes are supported "
                                "(the number of pairs is a 32-bit count)");
    return static_cast<std::size_t>(pair_count32(static_cast<std::int32_t>(n), false));
}

void code_connections(ConstVectorView v, VectorView out) {
    std::size_t l = 0;
    for (std::size_t c = 1; c < v.size(); ++c) {
        const double vc = v[c];
        double *run = out.data() + l;
        for (std::size_t r = 0; r < c; ++r)
            run[r] = v[r] * vc;
        l += c;
    }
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

std::size_t connection_name_count(std::size_t n, bool diagonal) {
    if (n > max_codes(diagonal))
        throw std::length_error(diagonal ? "connection_names: at most 46340 names are supported with "
                                           "diagonal=True (the number of pairs is a 32-bit count)"
                                         : "connection_names: at most 46341 names are supported "
                                           "(the number of pairs is a 32-bit count)");
    return static_cast<std::size_t>(pair_count32(static_cast<std::int32_t>(n), diagonal));
}

} // namespace lumo
