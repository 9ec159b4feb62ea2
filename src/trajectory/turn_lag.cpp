#include "trajectory/turn_lag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace lumo {

namespace {

constexpr arma::uword no_match = std::numeric_limits<arma::uword>::max();

bool nothing_to_compare(const arma::mat &pts_a, const arma::mat &pts_b) {
    return pts_a.n_rows < 1 || pts_b.n_rows == 0;
}

// One time is read per row of A and up to one per row of B; a shorter time array would be read past its
// end, so it is refused instead.
void check_times(const char *function, const arma::mat &pts_a, const arma::mat &pts_b,
                 const arma::vec &times_a, const arma::vec &times_b) {
    if (times_a.n_elem < pts_a.n_rows)
        throw std::invalid_argument(std::string(function) +
                                    ": times_a must have at least as many entries as pts_a has rows");
    if (times_b.n_elem < pts_b.n_rows)
        throw std::invalid_argument(std::string(function) +
                                    ": times_b must have at least as many entries as pts_b has rows");
}

// Whether the first n times are non-decreasing and free of NaN, the case in which a binary search finds
// the same match as the scan.
bool sorted_without_nan(const arma::vec &times, arma::uword n) {
    const double *t = times.memptr();
    for (arma::uword p = 0; p < n; ++p) {
        if (std::isnan(t[p]) || (p > 0 && t[p - 1] > t[p]))
            return false;
    }
    return true;
}

// The match rule: walk B's times from the start while they are <= target; the last one passed is the
// match. A NaN time fails the comparison and so ends the walk, as does a NaN target at once, which is
// why unsorted or NaN-holding times must keep this scan.
arma::uword scan_match(const double *times_b, arma::uword n_b, double target) {
    arma::uword p = 0;
    while (p < n_b && times_b[p] <= target)
        ++p;
    return p == 0 ? no_match : p - 1;
}

// On sorted NaN-free times the first entry > target is exactly where the scan stops. A NaN target passes
// no entry in the scan, but would pass them all here, so it is answered first.
arma::uword search_match(const double *times_b, arma::uword n_b, double target) {
    if (std::isnan(target))
        return no_match;
    const auto p = static_cast<arma::uword>(std::upper_bound(times_b, times_b + n_b, target) - times_b);
    return p == 0 ? no_match : p - 1;
}

TurnLag turn_lag(const arma::mat &pts_a, const arma::mat &pts_b, const arma::vec &times_a,
                 const arma::vec &times_b, std::int32_t delta, bool times_b_sorted) {
    const double d = static_cast<double>(delta);
    const arma::uword n_b = pts_b.n_rows;
    const double *tb = times_b.memptr();
    double sum = 0.0;
    std::int32_t count = 0;
    for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
        const double target = times_a[j] - d;
        const arma::uword k = times_b_sorted ? search_match(tb, n_b, target) : scan_match(tb, n_b, target);
        if (k == no_match)
            continue;
        // Bounds-checked access: a point set with fewer than two columns fails here, and only once a
        // point has matched.
        const double dx = pts_a(j, 0) - pts_b(k, 0);
        const double dy = pts_a(j, 1) - pts_b(k, 1);
        sum += std::sqrt(dx * dx + dy * dy);
        ++count;
    }
    if (count == 0)
        return {0.0, 0};
    return {sum / static_cast<double>(count), count};
}

} // namespace

TurnLag signed_turn_lag(const arma::mat &pts_a, const arma::mat &pts_b, const arma::vec &times_a,
                        const arma::vec &times_b, std::int32_t delta) {
    if (nothing_to_compare(pts_a, pts_b))
        return {0.0, 0};
    check_times("signed_turn_lag", pts_a, pts_b, times_a, times_b);
    return turn_lag(pts_a, pts_b, times_a, times_b, delta, sorted_without_nan(times_b, pts_b.n_rows));
}

TurnLagSweep sweep_signed_turn_lags(const arma::mat &pts_a, const arma::mat &pts_b, const arma::vec &times_a,
                                    const arma::vec &times_b, std::int32_t max_lag) {
    const std::int64_t length = std::max<std::int32_t>(1, max_lag);
    const auto n_lags = static_cast<arma::uword>(2 * length + 1);
    TurnLagSweep sweep{0, 0.0, arma::Col<arma::sword>(n_lags), arma::vec(n_lags, arma::fill::zeros),
                       arma::Col<arma::sword>(n_lags, arma::fill::zeros)};
    const bool comparable = !nothing_to_compare(pts_a, pts_b);
    if (comparable)
        check_times("sweep_signed_turn_lags", pts_a, pts_b, times_a, times_b);
    const bool sorted = comparable && sorted_without_nan(times_b, pts_b.n_rows);

    double best = arma::datum::inf;
    for (arma::uword i = 0; i < n_lags; ++i) {
        const auto lag = static_cast<std::int32_t>(-length + static_cast<std::int64_t>(i));
        const TurnLag one =
            comparable ? turn_lag(pts_a, pts_b, times_a, times_b, lag, sorted) : TurnLag{0.0, 0};
        sweep.lags[i] = lag;
        sweep.mean_distances[i] = one.mean_distance;
        sweep.valid_counts[i] = one.valid_count;
        // Strictly closer only: ties stay with the more negative lag, NaN never wins, and a lag without
        // any match (mean 0.0) is never chosen.
        if (one.valid_count > 0 && one.mean_distance < best) {
            best = one.mean_distance;
            sweep.best_lag = lag;
        }
    }
    sweep.min_mean_distance = best == arma::datum::inf ? 0.0 : best;
    return sweep;
}

} // namespace lumo
