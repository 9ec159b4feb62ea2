#include "trajectory/turn_lag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace lumo {

namespace {

bool nothing_to_compare(ConstMatrixView pts_a, ConstMatrixView pts_b) {
    return pts_a.rows < 1 || pts_b.rows == 0;
}

// One time is read per row of A and up to one per row of B; a shorter time array would be read past its
// end, so it is refused instead.
void check_times(const char *function, ConstMatrixView pts_a, ConstMatrixView pts_b, ConstVectorView times_a,
                 ConstVectorView times_b) {
    if (times_a.size() < pts_a.rows)
        throw std::invalid_argument(std::string(function) +
                                    ": times_a must have at least as many entries as pts_a has rows");
    if (times_b.size() < pts_b.rows)
        throw std::invalid_argument(std::string(function) +
                                    ": times_b must have at least as many entries as pts_b has rows");
}

// The match rule is a scan: walk B's times from the start while they are <= the target; the last one passed
// is the match. A NaN time fails the comparison and so ends every scan. Each row's match is found in one of
// three ways, all giving exactly the scan's answer:
enum class Walk {
    // A's times, NaN apart, never decrease, and so neither do the targets of one lag. A scan for a larger
    // target passes every entry that a scan for a smaller one passed, so the walk carries on from where the
    // previous row stopped, whatever the order of B's times: O(nA + nB) a lag.
    merge,
    // A's times are in no order, but B's never decrease up to their first NaN (which no scan passes): the
    // entries a scan passes are those of that prefix that are <= the target, and a binary search counts them.
    search,
    // Neither: every row scans from the start.
    scan,
};

// Whether the times that are not NaN never decrease.
bool non_decreasing(const double *t, std::size_t n) {
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(t[i]))
            continue;
        if (t[i] < last)
            return false;
        last = t[i];
    }
    return true;
}

struct TimesB {
    const double *t;
    std::size_t count;     // rows of B
    std::size_t reachable; // entries before the first NaN, where every scan stops
};

// The number of B times a scan passes for target, starting with `passed` of them already passed.
std::size_t scan_from(const TimesB &b, double target, std::size_t passed) {
    while (passed < b.count && b.t[passed] <= target)
        ++passed;
    return passed;
}

struct Matcher {
    Walk walk;
    TimesB b;

    // The number of B times the scan passes for a non-NaN target; walking by merge, passed_before is the
    // count for the previous, smaller or equal, target.
    std::size_t passed(double target, std::size_t passed_before) const {
        switch (walk) {
        case Walk::merge:
            return scan_from(b, target, passed_before);
        case Walk::search:
            return static_cast<std::size_t>(std::upper_bound(b.t, b.t + b.reachable, target) - b.t);
        case Walk::scan:
            break;
        }
        return scan_from(b, target, 0);
    }
};

Matcher matcher_for(ConstVectorView times_a, std::size_t rows_a, ConstVectorView times_b,
                    std::size_t rows_b) {
    const double *tb = times_b.data();
    const auto reachable =
        static_cast<std::size_t>(std::find_if(tb, tb + rows_b, [](double t) { return std::isnan(t); }) - tb);
    const Walk walk = non_decreasing(times_a.data(), rows_a) ? Walk::merge
                      : non_decreasing(tb, reachable)        ? Walk::search
                                                             : Walk::scan;
    return {walk, {tb, rows_b, reachable}};
}

TurnLag turn_lag(ConstMatrixView pts_a, ConstMatrixView pts_b, ConstVectorView times_a,
                 const Matcher &matcher, std::int32_t delta) {
    const double d = static_cast<double>(delta);
    double sum = 0.0;
    std::int32_t count = 0;
    std::size_t passed = 0;
    for (std::size_t j = 0; j < pts_a.rows; ++j) {
        const double target = times_a[j] - d;
        if (std::isnan(target)) // no time is at or before it: the scan passes nothing
            continue;
        passed = matcher.passed(target, passed);
        if (passed == 0)
            continue;
        // The matrix library's bounds error, and only once a point has matched.
        if (pts_a.cols < 2 || pts_b.cols < 2)
            throw std::out_of_range("Mat::operator(): index out of bounds");
        const double *a = pts_a.row(j), *b = pts_b.row(passed - 1);
        const double dx = a[0] - b[0], dy = a[1] - b[1];
        sum += std::sqrt(dx * dx + dy * dy); // in row order
        ++count;
    }
    if (count == 0)
        return {0.0, 0};
    return {sum / static_cast<double>(count), count};
}

std::int64_t sweep_reach(std::int32_t max_lag) { return std::max<std::int32_t>(1, max_lag); }

} // namespace

TurnLag signed_turn_lag(ConstMatrixView pts_a, ConstMatrixView pts_b, ConstVectorView times_a,
                        ConstVectorView times_b, std::int32_t delta) {
    if (nothing_to_compare(pts_a, pts_b))
        return {0.0, 0};
    check_times("signed_turn_lag", pts_a, pts_b, times_a, times_b);
    return turn_lag(pts_a, pts_b, times_a, matcher_for(times_a, pts_a.rows, times_b, pts_b.rows), delta);
}

std::size_t sweep_length(std::int32_t max_lag) {
    return static_cast<std::size_t>(2 * sweep_reach(max_lag) + 1);
}

TurnLagSweep sweep_signed_turn_lags(ConstMatrixView pts_a, ConstMatrixView pts_b, ConstVectorView times_a,
                                    ConstVectorView times_b, std::int32_t max_lag,
                                    const TurnLagSweepArrays &out) {
    const std::int64_t reach = sweep_reach(max_lag);
    const auto lag_at = [&](std::size_t i) {
        return static_cast<std::int32_t>(-reach + static_cast<std::int64_t>(i));
    };
    if (nothing_to_compare(pts_a, pts_b)) {
        for (std::size_t i = 0; i < out.lags.size(); ++i) {
            out.lags[i] = lag_at(i);
            out.mean_distances[i] = out.valid_counts[i] = 0.0;
        }
        return {0, 0.0};
    }
    check_times("sweep_signed_turn_lags", pts_a, pts_b, times_a, times_b);
    const Matcher matcher = matcher_for(times_a, pts_a.rows, times_b, pts_b.rows);

    TurnLagSweep sweep{0, 0.0};
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < out.lags.size(); ++i) {
        const std::int32_t lag = lag_at(i);
        const TurnLag one = turn_lag(pts_a, pts_b, times_a, matcher, lag);
        out.lags[i] = lag;
        out.mean_distances[i] = one.mean_distance;
        out.valid_counts[i] = one.valid_count;
        // Strictly closer only: ties stay with the more negative lag, NaN never wins, and a lag without any
        // match (mean 0.0) is never chosen.
        if (one.valid_count > 0 && one.mean_distance < best) {
            best = one.mean_distance;
            sweep.best_lag = lag;
        }
    }
    sweep.min_mean_distance = best == std::numeric_limits<double>::infinity() ? 0.0 : best;
    return sweep;
}

} // namespace lumo
