#include "modeling/group_stats.hpp"

#include "modeling/distributions.hpp"

#include <cmath>
#include <limits>

namespace lumo {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double sqrt_two = 1.4142135623730951;

GroupStats nan_filled(const arma::mat &g1, const arma::mat &g2) {
    const arma::uword dims = g1.n_cols;
    const auto vector = [dims] { return arma::vec(dims, arma::fill::value(nan)); };
    const auto pair_of_rows = [dims] { return arma::mat(2, dims, arma::fill::value(nan)); };
    GroupStats s;
    s.n1 = static_cast<std::int32_t>(g1.n_rows);
    s.n2 = static_cast<std::int32_t>(g2.n_rows);
    s.t = vector();
    s.df = vector();
    s.pvalue_t = vector();
    s.cohens_d = vector();
    s.means = pair_of_rows();
    s.sds = pair_of_rows();
    s.U = vector();
    s.pvalue_u = vector();
    s.effect_r = vector();
    s.medians = pair_of_rows();
    return s;
}

// The sample standard deviation (denominator n - 1), or NaN for a single value.
double sample_sd(const arma::subview_col<double> &v) { return v.n_elem >= 2 ? arma::stddev(v) : nan; }

} // namespace

RankSumTest wilcoxon_rank_sum(const arma::subview_col<double> &x, const arma::subview_col<double> &y) {
    const arma::uword nx = x.n_elem;
    // Pooled entry k comes from x exactly when k < nx.
    const arma::vec pooled = arma::join_cols(x, y);
    const arma::uvec order = arma::sort_index(pooled);
    const arma::uword n = pooled.n_elem;

    double rank_sum_x = 0.0; // half-integers: the sum is exact
    double ties = 0.0;       // the sum of k * (k^2 - 1) over runs of k tied values
    for (arma::uword start = 0; start < n;) {
        arma::uword end = start; // extend the run while a value equals its predecessor; -0.0 ties with +0.0
        while (end + 1 < n && pooled[order[end + 1]] == pooled[order[end]])
            ++end;
        const double mid_rank = static_cast<double>(start + end) / 2.0 + 1.0;
        for (arma::uword k = start; k <= end; ++k)
            if (order[k] < nx)
                rank_sum_x += mid_rank;
        const double run = static_cast<double>(end - start + 1);
        ties += run * (run * run - 1.0);
        start = end + 1;
    }

    const double dnx = static_cast<double>(nx), dny = static_cast<double>(n - nx);
    const double dn = static_cast<double>(n);
    const double U = rank_sum_x - dnx * (dnx + 1.0) / 2.0;
    const double mu = dnx * dny / 2.0;
    double variance = (dnx * dny / 12.0) * ((dn + 1.0) - (n >= 2 ? ties / (dn * (dn - 1.0)) : 0.0));
    if (variance < 0.0) // rounding, when nearly every value is tied
        variance = 0.0;
    if (variance == 0.0) // every value tied: U can only be its mean
        return {U, U == mu ? 1.0 : 0.0};

    const double z = std::fmax((std::fabs(U - mu) - 0.5) / std::sqrt(variance), 0.0);
    return {U, std::fmin(std::erfc(z / sqrt_two), 1.0)};
}

GroupStats group_stats(const arma::mat &g1, const arma::mat &g2) {
    GroupStats s = nan_filled(g1, g2);
    if (g1.n_rows == 0 || g2.n_rows == 0 || g1.n_cols == 0)
        return s;

    const double n1 = static_cast<double>(g1.n_rows), n2 = static_cast<double>(g2.n_rows);
    for (arma::uword i = 0; i < g1.n_cols; ++i) {
        const auto x = g1.col(i);
        const auto y = g2.col(i); // the matrix library's bounds check refuses a g2 with fewer columns

        const double m1 = arma::mean(x), m2 = arma::mean(y);
        s.means(0, i) = m1;
        s.means(1, i) = m2;
        s.medians(0, i) = arma::median(x); // the matrix library refuses a NaN here
        s.medians(1, i) = arma::median(y);

        const double s1 = sample_sd(x), s2 = sample_sd(y);
        s.sds(0, i) = s1;
        s.sds(1, i) = s2;

        // Both SDs are finite only with at least two units in each group and no infinite value.
        if (std::isfinite(s1) && std::isfinite(s2)) {
            const double q1 = s1 * s1 / n1, q2 = s2 * s2 / n2, sum = q1 + q2;
            if (sum > 0.0) { // two constant groups have no t statistic
                const double t = (m1 - m2) / std::sqrt(sum);
                const double df = sum * sum / (q1 * q1 / (n1 - 1.0) + q2 * q2 / (n2 - 1.0));
                s.t[i] = t;
                s.df[i] = df;
                s.pvalue_t[i] =
                    std::isfinite(t) && df > 0.0 ? incomplete_beta(df / 2.0, 0.5, df / (t * t + df)) : nan;
            }
            const double pooled = ((n1 - 1.0) * s1 * s1 + (n2 - 1.0) * s2 * s2) / (n1 + n2 - 2.0);
            s.cohens_d[i] = pooled > 0.0 ? (m1 - m2) / std::sqrt(pooled) : 0.0;
        }

        const RankSumTest rank_sum = wilcoxon_rank_sum(x, y);
        s.U[i] = rank_sum.U;
        s.pvalue_u[i] = rank_sum.p;
        s.effect_r[i] = 1.0 - 2.0 * rank_sum.U / (n1 * n2);
    }
    return s;
}

} // namespace lumo
