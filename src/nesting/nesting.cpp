#include "nesting/nesting.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace lumo {

namespace {

// A count of 3 is present once; NaN, infinities, zero and negatives are absent.
bool is_present(double value) { return std::isfinite(value) && value > 0.0; }

void validate(double threshold, std::int32_t min_rows) {
    // Written so that a NaN threshold fails the test.
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0)
        throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");
}

// Visits each line once and pairs only the codes present on it, so sparse tables cost lines x present^2
// rather than lines x codes^2. A line is a strided row of the column-major table; consecutive lines share
// cache lines, which made this faster than transposing the table first.
arma::umat count_cooccurrence(const arma::mat &codes) {
    const arma::uword n = codes.n_rows, m = codes.n_cols;
    arma::umat counts(m, m, arma::fill::zeros);
    if (n == 0 || m == 0)
        return counts;
    std::vector<arma::uword> present;
    present.reserve(m);
    for (arma::uword i = 0; i < n; ++i) {
        const double *line = codes.memptr() + i;
        present.clear();
        for (arma::uword j = 0; j < m; ++j)
            if (is_present(line[j * n]))
                present.push_back(j);
        for (std::size_t p = 0; p < present.size(); ++p) {
            // Only the lower triangle is counted here (rows b > a of column a, a contiguous run);
            // the upper one is mirrored from it afterwards.
            arma::uword *column = counts.colptr(present[p]);
            ++column[present[p]];
            for (std::size_t q = p + 1; q < present.size(); ++q)
                ++column[present[q]];
        }
    }
    for (arma::uword a = 0; a < m; ++a)
        for (arma::uword b = a + 1; b < m; ++b)
            counts.at(a, b) = counts.at(b, a);
    return counts;
}

arma::umat index_pairs(const std::vector<std::pair<arma::uword, arma::uword>> &list) {
    arma::umat out(list.size(), 2);
    for (arma::uword r = 0; r < list.size(); ++r) {
        out.at(r, 0) = list[r].first;
        out.at(r, 1) = list[r].second;
    }
    return out;
}

} // namespace

NestingCandidates nesting_candidates(const arma::mat &codes, double threshold, std::int32_t min_rows) {
    validate(threshold, min_rows);
    const arma::uword m = codes.n_cols;
    NestingCandidates result;
    result.cooccurrence = count_cooccurrence(codes);
    const arma::umat &co = result.cooccurrence;

    // Equal counts on both diagonals and on the shared entry mean the same lines. A code that never
    // occurs is nobody's duplicate, not even of another code that never occurs.
    std::vector<std::pair<arma::uword, arma::uword>> duplicates;
    arma::Mat<unsigned char> duplicate_mask(m, m, arma::fill::zeros);
    for (arma::uword i = 0; i < m; ++i) {
        if (co.at(i, i) == 0)
            continue;
        for (arma::uword j = i + 1; j < m; ++j) {
            if (co.at(i, j) == co.at(i, i) && co.at(i, j) == co.at(j, j)) {
                duplicates.emplace_back(i, j);
                duplicate_mask.at(i, j) = 1;
                duplicate_mask.at(j, i) = 1;
            }
        }
    }

    // Duplicates are never nested pairs; they would also fail the strictly-more-lines test below.
    std::vector<std::pair<arma::uword, arma::uword>> pairs;
    std::vector<double> containment;
    const auto min_lines = static_cast<arma::uword>(min_rows);
    for (arma::uword i = 0; i < m; ++i) {
        const arma::uword s = co.at(i, i);
        if (s == 0 || s < min_lines)
            continue;
        const auto s_f = static_cast<double>(s);
        for (arma::uword j = 0; j < m; ++j) {
            if (j == i || duplicate_mask.at(i, j))
                continue;
            const arma::uword shared = co.at(i, j);
            const double ratio = static_cast<double>(shared) / s_f;
            // A plain comparison: 19 of 20 lines meets 0.95 exactly, with no tolerance either way.
            if (!(ratio >= threshold) || !(co.at(j, j) > shared))
                continue;
            pairs.emplace_back(i, j);
            containment.push_back(ratio);
        }
    }

    result.pairs = index_pairs(pairs);
    result.containment = arma::vec(containment);
    result.duplicates = index_pairs(duplicates);
    return result;
}

} // namespace lumo
