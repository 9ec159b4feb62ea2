// Per-dimension comparison of two groups of points (one row per unit, one column per dimension): the Welch
// t-test with Cohen's d and the Wilcoxon rank-sum test with the rank-biserial effect.
#pragma once

#include <armadillo>

#include <cstdint>

namespace lumo {

// Every statistic starts as NaN; an entry that a degenerate case leaves unset stays NaN.
struct GroupStats {
    std::int32_t n1 = 0, n2 = 0;
    arma::vec t, df, pvalue_t, cohens_d; // n_dims each
    arma::mat means, sds;                // 2 x n_dims: row 0 group 1, row 1 group 2
    arma::vec U, pvalue_u, effect_r;     // n_dims each
    arma::mat medians;                   // 2 x n_dims
};

struct RankSumTest {
    double U; // the rank sum of x less its minimum, nx * (nx + 1) / 2: R's W statistic
    double p; // two-sided, normal approximation with tie and continuity correction
};

// The dimensions are the columns of g1; g2 must have at least as many (extra columns are ignored) unless
// either group has no rows. A NaN in a compared column is refused by the matrix library's median.
GroupStats group_stats(const arma::mat &g1, const arma::mat &g2);

// The rank-sum test of x (group 1) against y (group 2), both non-empty and free of NaN: R's
// wilcox.test(x, y, exact = FALSE, correct = TRUE).
RankSumTest wilcoxon_rank_sum(const arma::subview_col<double> &x, const arma::subview_col<double> &y);

} // namespace lumo
