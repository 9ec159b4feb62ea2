// Codes that are (nearly) always coded together with another code, and codes with identical presence,
// from a table of coded lines (one row per line, one column per code).
#pragma once

#include <armadillo>

#include <cstdint>

namespace lumo {

struct NestingCandidates {
    arma::umat cooccurrence; // m x m; (i, i) lines with code i, (i, j) lines with both
    arma::umat pairs;        // k x 2; (sub, parent), by sub then parent
    arma::vec containment;   // k; cooccurrence(sub, parent) / cooccurrence(sub, sub)
    arma::umat duplicates;   // d x 2; (i, j), i < j, identical presence
};

NestingCandidates nesting_candidates(const arma::mat &codes, double threshold, std::int32_t min_rows);

} // namespace lumo
