#include "modeling/distributions.hpp"

#include "numerics/elementary.hpp"

#include <cmath>
#include <limits>

namespace lumo {

namespace {

// The smallest normal double divided by the machine epsilon: a Lentz denominator below it in magnitude
// would overflow its reciprocal, so the floor and its reciprocal stand in for it.
constexpr double lentz_floor = 0x1p-970;
constexpr double lentz_floor_reciprocal = 0x1p970;
constexpr double epsilon = 0x1p-52;
constexpr int max_fraction_iterations = 200;

constexpr int max_quantile_iterations = 100;
constexpr double quantile_tolerance = 1e-13;
constexpr double smallest_start = 1e-12;
constexpr double largest_start = 0.999999999999;
constexpr double log_density_floor = -700.0;

constexpr double infinity = std::numeric_limits<double>::infinity();

// 1/d, or the floor's reciprocal when d is too small to invert.
double lentz_reciprocal(double d) { return std::fabs(d) < lentz_floor ? lentz_floor_reciprocal : 1.0 / d; }

double lentz_floored(double g) { return std::fabs(g) < lentz_floor ? lentz_floor : g; }

// Acklam's rational approximation of the standard normal quantile, for u >= 0.5 only: its central region
// up to the break point, its upper-tail region beyond. It is only the starting value of the t quantile's
// search, so its own error of about 1e-9 affects the number of iterations, not the result.
double normal_quantile_upper_half(double u) {
    constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                            1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                            6.680131188771972e+01, -1.328068155211027e+01};
    constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                            -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                            3.754408661907416e+00};
    constexpr double break_point = 0.97575;

    if (u <= break_point) {
        const double w = u - 0.5, w2 = w * w;
        return w * (((((a[0] * w2 + a[1]) * w2 + a[2]) * w2 + a[3]) * w2 + a[4]) * w2 + a[5]) /
               (((((b[0] * w2 + b[1]) * w2 + b[2]) * w2 + b[3]) * w2 + b[4]) * w2 + 1.0);
    }
    const double w = std::sqrt(-2.0 * elementary::log(1.0 - u)); // 1 - u is exact here
    return -(((((c[0] * w + c[1]) * w + c[2]) * w + c[3]) * w + c[4]) * w + c[5]) /
           ((((d[0] * w + d[1]) * w + d[2]) * w + d[3]) * w + 1.0);
}

// I_x(a, b) given log x, log(1 - x) and log B(a, b), for 0 < x < 1: the front factor
// x^a (1 - x)^b / B(a, b) comes from one exponential of a sum whose terms are all of the size of the
// result's logarithm. lgamma(a + b) - lgamma(a) - lgamma(b) would instead add terms as large as a log a
// and lose their rounding errors (about a log(a) 2^-53) to the cancellation, which limited the far tail at
// large degrees of freedom.
double incomplete_beta_from_logs(double a, double b, double x, double log_x, double log_1mx,
                                 double log_beta) {
    const double front = elementary::exp((a * log_x + b * log_1mx) - log_beta);
    // The fraction converges fast only below the mean of the beta distribution; above it the symmetry
    // I_x(a, b) = 1 - I_{1-x}(b, a) is used instead. A NaN x fails the test and takes the second branch.
    if (x < (a + 1.0) / (a + b + 2.0))
        return front * beta_continued_fraction(a, b, x) / a;
    return 1.0 - front * beta_continued_fraction(b, a, 1.0 - x) / b;
}

} // namespace

double beta_continued_fraction(double a, double b, double x) {
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double g = 1.0;
    double d = lentz_reciprocal(1.0 - qab * x / qap);
    double h = d;
    for (int m = 1; m <= max_fraction_iterations; ++m) {
        const double m2 = 2.0 * m;

        const double even = (b - m) * m * x / ((qam + m2) * (a + m2));
        d = 1.0 + even * d;
        g = lentz_floored(1.0 + even / g);
        d = lentz_reciprocal(d);
        h *= d * g;

        const double odd = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + odd * d;
        g = lentz_floored(1.0 + odd / g);
        d = lentz_reciprocal(d);
        const double delta = d * g;
        h *= delta;

        if (std::fabs(delta - 1.0) <= epsilon)
            break;
    }
    return h;
}

double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0)
        return 0.0;
    if (x >= 1.0)
        return 1.0;
    return incomplete_beta_from_logs(a, b, x, elementary::log(x), elementary::log1p(-x),
                                     elementary::log_beta(a, b));
}

double t_quantile(double p, double df) {
    if (p <= 0.0)
        return -infinity;
    if (p >= 1.0)
        return infinity;
    if (p == 0.5)
        return 0.0;
    if (df <= 0.0)
        return infinity;

    const double u = p < 0.5 ? 1.0 - p : p;
    const double target = 2.0 * (1.0 - u); // the two-sided tail beyond the wanted |t|

    // Normal quantile, then the first term of the Cornish-Fisher expansion towards the t distribution.
    const double z = normal_quantile_upper_half(u);
    const double t0 = z + (z * z * z + z) / (4.0 * df);

    // The search runs on x = df / (t*t + df), where the tail is the incomplete beta I_x(df/2, 1/2): it is
    // monotone in x on [0, 1] and its derivative is the beta density, so Newton steps can be kept inside a
    // bracket that only shrinks.
    double x = df / (t0 * t0 + df);
    x = x > largest_start ? largest_start : x;
    x = x < smallest_start ? smallest_start : x;

    // B(a, 1/2) and, at each step, log x and log(1 - x) serve both the tail and its derivative.
    const double a = 0.5 * df;
    const double log_beta = elementary::log_beta(a, 0.5);
    double lo = 0.0, hi = 1.0;
    for (int iteration = 0; iteration < max_quantile_iterations; ++iteration) {
        const double log_x = elementary::log(x), log_1mx = elementary::log1p(-x);
        const double f = incomplete_beta_from_logs(a, 0.5, x, log_x, log_1mx, log_beta) - target;
        if (f < 0.0)
            lo = x;
        else
            hi = x;
        const double log_density = ((a - 1.0) * log_x - 0.5 * log_1mx) - log_beta;
        const double density = log_density > log_density_floor ? elementary::exp(log_density) : 0.0;
        double r = (lo + hi) / 2.0;
        if (density > 0.0) {
            const double newton = x - f / density;
            if (newton > lo && newton < hi)
                r = newton;
        }
        if (std::fabs(r - x) < quantile_tolerance * x)
            break; // the result is formed from x, without the last step
        x = r;
    }
    const double t = std::sqrt(df * (1.0 - x) / x);
    return p < 0.5 ? -t : t;
}

} // namespace lumo
