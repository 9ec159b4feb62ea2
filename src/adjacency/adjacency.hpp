// Connection vectors over code pairs in the column-wise upper-triangle order: pairs (r, c) by column c
// ascending, then row r ascending, with or without the diagonal. It is the order in which the
// column-major linear indices of an upper triangle run.
//
// Each array result is made in two steps: a size function that refuses what cannot be computed (with the
// messages the matrix library gives for the same refusals), then a kernel that writes every element of
// storage of that size exactly once. The binding allocates the result in between.
#pragma once

#include "numerics/views.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// n(n-1)/2, exact for every 32-bit n: the product is formed in 64 bits, where |n(n-1)| < 2^63. Inside
// -46340 <= n <= 46341 this is also the 32-bit count that sizes the module's arrays.
std::int64_t choose_two(std::int32_t n);
// n(n-1)/2, or n(n+1)/2 with the diagonal, exact in the same way.
std::int64_t n_connections(std::int32_t n, bool diagonal);

// The number of index pairs k, refusing a 32-bit count that cannot hold them: "Mat::init(): requested
// size is too large" (a logic error) when it is negative, "Mat::operator(): index out of bounds" (out of
// range) when it wrapped to a smaller positive count.
std::size_t connection_index_count(std::int32_t len, bool diagonal);
// Writes the k index pairs as a 2 x k row-major array [r; c] for row == -1, the r (row == 0) or c
// (row == 1) alone as 1 x k, zeros for any other row. A negative len enumerates nothing.
void connection_indices(std::int32_t len, std::int32_t row, bool diagonal, std::int64_t *out, std::size_t k);

// The number of products of n codes; more than 46341 codes are refused (a length error).
std::size_t code_connection_count(std::size_t n);
void code_connections(ConstVectorView v, VectorView out);

// The length of the folded vector of a flat directed vector of length `length`; without the diagonal a
// network of fewer than two codes is refused as the matrix library's trimatu_ind does.
std::size_t folded_length(std::size_t length, bool diagonal);
void fold_directed_network(ConstVectorView v, bool diagonal, VectorView out);

// The length of the vector of a p x q matrix; the strict upper triangle refuses a matrix that is not
// square or smaller than 2 x 2, with the messages of the matrix library's trimatu.
std::size_t network_vector_length(std::size_t rows, std::size_t cols, bool full, bool diagonal);
void network_to_vector(ConstMatrixView x, bool full, bool diagonal, VectorView out);

// The number of pair names of n names; lists longer than the 32-bit count can hold are refused (a length
// error).
std::size_t connection_name_count(std::size_t n, bool diagonal);

// Calls emit(name) with "<name r> & <name c>" for every pair in the column-wise upper-triangle order. The
// name is a view of a buffer that the next call overwrites, so no pair name is kept on this side.
template <typename Emit>
void for_each_connection_name(const std::vector<std::string> &names, bool diagonal, Emit &&emit) {
    constexpr std::string_view separator = " & ";
    std::size_t longest = 0;
    for (const std::string &n : names)
        longest = std::max(longest, n.size());
    // A buffer of its own, which starts where the allocator aligns it: Python decodes aligned ASCII text a
    // word at a time, and a short std::string may keep its characters at an odd address in the object.
    std::vector<char> name(2 * longest + separator.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
        const std::string &second = names[c];
        const std::size_t pairs = diagonal ? c + 1 : c;
        for (std::size_t r = 0; r < pairs; ++r) {
            const std::string &first = names[r];
            char *at = name.data();
            std::memcpy(at, first.data(), first.size());
            at += first.size();
            std::memcpy(at, separator.data(), separator.size());
            at += separator.size();
            std::memcpy(at, second.data(), second.size());
            emit(std::string_view(name.data(), first.size() + separator.size() + second.size()));
        }
    }
}

} // namespace lumo
