// Codes that are (nearly) always coded together with another code, and codes with identical presence,
// from a table of coded lines (one row per line, one column per code).
//
// The co-occurrence counts are an m x m row-major matrix of int64 (m codes): (i, i) is the number of lines
// on which code i is present, (i, j) the number of lines on which both are. The nesting pairs and the
// duplicates are read off those counts twice: once to size their arrays, once to fill them.
#pragma once

#include "numerics/views.hpp"

#include <cstddef>
#include <cstdint>

namespace lumo {

// The two refusals, in this order: a threshold outside (0, 1] (NaN included), then a negative min_rows.
void check_nesting_arguments(double threshold, std::int32_t min_rows);

// Writes the m x m co-occurrence counts of the table (lines x m codes).
void count_cooccurrence(ConstMatrixView codes, std::int64_t *counts);

// What makes a nesting pair: the sub is present on at least min_rows lines (and on one at least), at least
// `threshold` of them also carry the parent, and the parent is present on more lines than the two share.
struct NestingRules {
    double threshold;
    std::int32_t min_rows;
};

struct CandidateCounts {
    std::size_t pairs;      // k
    std::size_t duplicates; // d
};

// The number of nesting pairs and of duplicates that the counts of m codes hold.
CandidateCounts count_candidates(const std::int64_t *counts, std::size_t m, NestingRules rules);

// Writes the pairs (k x 2, row-major: sub, parent) by sub then parent, their containment (k), and the
// duplicates (d x 2: i < j, codes present on exactly the same lines) by i then j.
void list_candidates(const std::int64_t *counts, std::size_t m, NestingRules rules, std::int64_t *pairs,
                     double *containment, std::int64_t *duplicates);

} // namespace lumo
