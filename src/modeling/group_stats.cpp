#include "modeling/group_stats.hpp"

#include "modeling/column_stats.hpp"
#include "modeling/distributions.hpp"
#include "numerics/elementary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace lumo {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double sqrt_two = 1.4142135623730951;

void fill_nan(const GroupStatsOut &out) {
    for (VectorView v : {out.t, out.df, out.pvalue_t, out.cohens_d, out.U, out.pvalue_u, out.effect_r})
        std::fill(v.begin(), v.end(), nan);
    for (MatrixView m : {out.means, out.sds, out.medians})
        std::fill_n(m.data, m.size(), nan);
}

bool column_has_nan(ConstMatrixView x, std::size_t c) {
    for (std::size_t r = 0; r < x.rows; ++r)
        if (std::isnan(x(r, c)))
            return true;
    return false;
}

// Dimension by dimension, the first one that cannot be compared fails the call: a column missing from g2
// is found before a NaN in the same dimension. A NaN gives its column a NaN mean, so only those columns
// are searched.
void check_comparable(ConstMatrixView g1, ConstMatrixView g2, std::size_t dims, const std::vector<double> &m1,
                      const std::vector<double> &m2) {
    const std::size_t missing = std::min(g2.cols, dims);
    for (std::size_t i = 0; i < missing; ++i) {
        if ((std::isnan(m1[i]) && column_has_nan(g1, i)) || (std::isnan(m2[i]) && column_has_nan(g2, i)))
            throw std::logic_error("median(): detected NaN");
    }
    if (missing < dims)
        throw std::out_of_range("Mat::col(): index out of bounds");
}

// Welch's t-test and Cohen's d of one dimension, both only for two finite standard deviations (two or
// more units in each group, no infinite value).
void parametric(std::size_t i, double n1, double n2, double m1, double m2, double s1, double s2,
                const GroupStatsOut &out) {
    if (!(std::isfinite(s1) && std::isfinite(s2)))
        return;
    const double q1 = s1 * s1 / n1, q2 = s2 * s2 / n2, sum = q1 + q2;
    if (sum > 0.0) { // two constant groups have no t statistic
        const double t = (m1 - m2) / std::sqrt(sum);
        const double df = sum * sum / (q1 * q1 / (n1 - 1.0) + q2 * q2 / (n2 - 1.0));
        out.t[i] = t;
        out.df[i] = df;
        out.pvalue_t[i] =
            std::isfinite(t) && df > 0.0 ? incomplete_beta(df / 2.0, 0.5, df / (t * t + df)) : nan;
    }
    const double pooled = ((n1 - 1.0) * s1 * s1 + (n2 - 1.0) * s2 * s2) / (n1 + n2 - 2.0);
    out.cohens_d[i] = pooled > 0.0 ? (m1 - m2) / std::sqrt(pooled) : 0.0;
}

} // namespace

RankSumTest wilcoxon_rank_sum(const double *x, std::size_t nx, const double *y, std::size_t ny) {
    // Merging the two sorted groups walks the pooled values in ascending order; a run of equal values
    // (-0.0 ties with +0.0, an infinity with itself) shares the mid-rank of the positions it occupies.
    double rank_sum_x = 0.0; // half-integers: the sum is exact
    double ties = 0.0;       // the sum of k * (k^2 - 1) over runs of k tied values
    std::size_t i = 0, j = 0;
    while (i < nx || j < ny) {
        const double value = j == ny || (i < nx && x[i] < y[j]) ? x[i] : y[j];
        const std::size_t start = i + j;
        std::size_t run_x = 0;
        while (i < nx && x[i] == value)
            ++i, ++run_x;
        while (j < ny && y[j] == value)
            ++j;
        const std::size_t end = i + j - 1;
        const double mid_rank = static_cast<double>(start + end) / 2.0 + 1.0;
        rank_sum_x += static_cast<double>(run_x) * mid_rank;
        const double run = static_cast<double>(end - start + 1);
        ties += run * (run * run - 1.0);
    }

    const double dnx = static_cast<double>(nx), dny = static_cast<double>(ny);
    const double dn = dnx + dny;
    const double U = rank_sum_x - dnx * (dnx + 1.0) / 2.0;
    const double mu = dnx * dny / 2.0;
    double variance = (dnx * dny / 12.0) * ((dn + 1.0) - (dn >= 2.0 ? ties / (dn * (dn - 1.0)) : 0.0));
    if (variance < 0.0) // rounding, when nearly every value is tied
        variance = 0.0;
    if (variance == 0.0) // every value tied: U can only be its mean
        return {U, U == mu ? 1.0 : 0.0};

    const double z = std::fmax((std::fabs(U - mu) - 0.5) / std::sqrt(variance), 0.0);
    return {U, std::fmin(elementary::erfc(z / sqrt_two), 1.0)};
}

void group_stats(ConstMatrixView g1, ConstMatrixView g2, const GroupStatsOut &out) {
    fill_nan(out);
    const std::size_t dims = g1.cols;
    if (g1.rows == 0 || g2.rows == 0 || dims == 0)
        return;

    const std::vector<double> m1 = column_means(g1, dims), m2 = column_means(g2, std::min(g2.cols, dims));
    check_comparable(g1, g2, dims, m1, m2);
    const std::vector<double> s1 = column_sds(g1, dims, m1), s2 = column_sds(g2, dims, m2);

    const double n1 = static_cast<double>(g1.rows), n2 = static_cast<double>(g2.rows);
    std::vector<double> xs(column_block * g1.rows), ys(column_block * g2.rows);
    std::vector<std::uint64_t> sort_scratch(2 * std::max(g1.rows, g2.rows));
    for (std::size_t first = 0; first < dims; first += column_block) {
        const std::size_t count = std::min(column_block, dims - first);
        gather_columns(g1, first, count, xs.data());
        gather_columns(g2, first, count, ys.data());
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = first + k;
            double *x = xs.data() + k * g1.rows, *y = ys.data() + k * g2.rows;
            sort_values(x, g1.rows, sort_scratch.data());
            sort_values(y, g2.rows, sort_scratch.data());

            out.means(0, i) = m1[i];
            out.means(1, i) = m2[i];
            out.medians(0, i) = median_of_sorted(x, g1.rows);
            out.medians(1, i) = median_of_sorted(y, g2.rows);
            // A single unit has no sample standard deviation.
            out.sds(0, i) = g1.rows >= 2 ? s1[i] : nan;
            out.sds(1, i) = g2.rows >= 2 ? s2[i] : nan;
            parametric(i, n1, n2, m1[i], m2[i], out.sds(0, i), out.sds(1, i), out);

            const RankSumTest rank_sum = wilcoxon_rank_sum(x, g1.rows, y, g2.rows);
            out.U[i] = rank_sum.U;
            out.pvalue_u[i] = rank_sum.p;
            out.effect_r[i] = 1.0 - 2.0 * rank_sum.U / (n1 * n2);
        }
    }
}

} // namespace lumo
