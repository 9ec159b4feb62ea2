// Per-dimension comparison of two groups of points (one row per unit, one column per dimension): the Welch
// t-test with Cohen's d and the Wilcoxon rank-sum test with the rank-biserial effect.
#pragma once

#include "numerics/views.hpp"

#include <cstddef>

namespace lumo {

// Where group_stats writes: seven vectors of n_dims entries and three 2 x n_dims matrices (row 0 group 1,
// row 1 group 2). Every entry is set, NaN where a degenerate case leaves a statistic undefined.
struct GroupStatsOut {
    VectorView t, df, pvalue_t, cohens_d;
    MatrixView means, sds;
    VectorView U, pvalue_u, effect_r;
    MatrixView medians;
};

struct RankSumTest {
    double U; // the rank sum of x less its minimum, nx * (nx + 1) / 2: R's W statistic
    double p; // two-sided, normal approximation with tie and continuity correction
};

// The dimensions are the columns of g1; g2 must have at least as many (extra columns are ignored) unless
// either group has no rows. The first dimension that cannot be compared decides the failure: a column
// missing from g2 (IndexError "Mat::col(): index out of bounds"), or a NaN in either group's column
// (RuntimeError "median(): detected NaN").
void group_stats(ConstMatrixView g1, ConstMatrixView g2, const GroupStatsOut &out);

// The rank-sum test of x (group 1) against y (group 2), both non-empty, free of NaN and sorted ascending:
// R's wilcox.test(x, y, exact = FALSE, correct = TRUE).
RankSumTest wilcoxon_rank_sum(const double *x, std::size_t nx, const double *y, std::size_t ny);

} // namespace lumo
