#include "numerics/elementary.hpp"

#include "numerics/elementary_coefficients.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace lumo::elementary {

namespace {

namespace k = coefficients;

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// --- Exact building blocks ------------------------------------------------------------------------------
//
// The results below need a few bits more than a double holds at the point where large terms meet, so they
// carry an unevaluated sum hi + lo there and round once at the end.

struct Double2 {
    double hi, lo;
};

// a + b as the rounded sum and its exact rounding error, for any a and b (Knuth's two-sum).
Double2 two_sum(double a, double b) {
    const double sum = a + b;
    const double a_part = sum - b;
    const double b_part = sum - a_part;
    return {sum, (a - a_part) + (b - b_part)};
}

// The same in three operations, for |a| >= |b| (Dekker's fast two-sum).
Double2 fast_two_sum(double a, double b) {
    const double sum = a + b;
    return {sum, b - (sum - a)};
}

// x with the low 27 bits of its significand cleared: at most 26 significant bits, and x minus it at most
// 27, so the partial products of two split numbers are (nearly) exact. Masking, unlike Veltkamp's
// splitting by 2^27 + 1, cannot overflow near the top of the range.
double high_part(double x) {
    constexpr std::uint64_t low_bits = (std::uint64_t{1} << 27) - 1;
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & ~low_bits);
}

// a * b as the rounded product and its rounding error (Dekker's product). The error is exact but for the
// last partial product of the two low parts, which rounds within 2^-105 |a b|; both need a b to stay in
// the normal range.
Double2 two_product(double a, double b) {
    const double product = a * b;
    const double a1 = high_part(a), a2 = a - a1;
    const double b1 = high_part(b), b2 = b - b1;
    return {product, (((a1 * b1 - product) + a1 * b2) + a2 * b1) + a2 * b2};
}

// hi + lo of a + b, for two pairs whose low parts need not be small against their high parts.
double sum_rounded(Double2 a, Double2 b) {
    const Double2 s = two_sum(a.hi, b.hi);
    return s.hi + (s.lo + (a.lo + b.lo));
}

Double2 negated(Double2 a) { return {-a.hi, -a.lo}; }

// c[0] + c[1] t + ... + c[N-1] t^(N-1) by Horner's rule, always in the same order.
template <std::size_t N> double polynomial(const double (&c)[N], double t) {
    double sum = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;)
        sum = sum * t + c[i];
    return sum;
}

// Whether x (finite or infinite) is a whole number: from 2^52 on, every double is.
bool is_integer(double x) {
    return !(x < 0x1p52 && x > -0x1p52) || static_cast<double>(static_cast<std::int64_t>(x)) == x;
}

// The same polynomial as the sum of its even and its odd part, each by Horner's rule in t^2: two chains of
// half the length, which the processor runs side by side.
template <std::size_t N> double polynomial_split(const double (&c)[N], double t) {
    static_assert(N >= 2);
    constexpr std::size_t top_even = N % 2 == 1 ? N - 1 : N - 2, top_odd = N % 2 == 0 ? N - 1 : N - 2;
    const double t2 = t * t;
    double even = c[top_even], odd = c[top_odd];
    for (std::size_t i = top_even; i >= 2; i -= 2)
        even = even * t2 + c[i - 2];
    for (std::size_t i = top_odd; i >= 3; i -= 2)
        odd = odd * t2 + c[i - 2];
    return even + t * odd;
}

// --- Scaling by a power of two, with gradual underflow ------------------------------------------------

// 2^exponent * (hi + lo), hi + lo not yet rounded.
struct Scaled {
    double hi, lo;
    int exponent;
};

// 2^exponent * (hi + lo) rounded once, for 1/2 <= hi + lo < 2^10 and exponent >= -1100. Rounding
// hi + lo first and scaling after would round twice for a subnormal result (to 53 bits, then to the
// subnormal spacing), which can miss the nearest subnormal.
double round_scaled(Scaled v) {
    if (v.exponent >= -1021) { // a normal result: scaling the rounded sum is exact
        const double sum = v.hi + v.lo;
        if (v.exponent > 1023) // 2^exponent is not a double; an overflow gives +inf, as it should
            return (sum * power_of_two(v.exponent - 1023)) * 0x1p1023;
        return sum * power_of_two(v.exponent);
    }
    // Scaled by 2^1022 the result is hi' + lo' below 2^10, and a subnormal result is below 1.
    const double scale = power_of_two(v.exponent + 1022);
    const double hi = v.hi * scale, lo = v.lo * scale; // exact: both stay normal
    const double sum = hi + lo;
    if (sum >= 1.0)
        return sum * 0x1p-1022;
    // Below 2 the spacing of doubles, 2^-52, is that of the subnormals scaled by 2^1022: with 1 added, the
    // one rounding of the sum below is the rounding to the nearest subnormal.
    const Double2 biased = two_sum(1.0, hi);
    const double rounded = biased.hi + (biased.lo + lo);
    return (rounded - 1.0) * 0x1p-1022; // both steps exact
}

// --- exp ------------------------------------------------------------------------------------------------

// e^(x + tail) as 2^exponent (hi + lo), hi = 2^(j/256) in [1, 2) and |lo| < hi / 256, for |x| <= 746 and
// |tail| <= 2^-40.
//
// x = (k / 256) ln 2 + r with k an integer and |r| <= ln2 / 512, so e^x = 2^(k >> 8) 2^(j/256) e^r with
// j = k & 255, 2^(j/256) from a table (as hi + lo) and e^r - 1 from a short polynomial. ln2/256 is split
// into a 34-bit high part, whose products with k (|k| < 2^19) are exact, and a low part, so that r keeps
// its accuracy: r = x - k hi is exact, and only k lo rounds, far below r's last bit. The result's error is
// the one final rounding plus the three roundings in 2^(j/256) (e^r - 1), which is below 1/512 of the
// result: at most 0.003 ulp more. (A table of 128 entries would double that, to the C library's level.)
Scaled exp_parts(double x, double tail) {
    constexpr int table_mask = (1 << k::exp_table_bits) - 1;
    constexpr double round_to_integer = 0x1.8p52; // x + 1.5 * 2^52 has no bits below 1, for |x| < 2^51
    const double kd = (x * k::exp_k_per_unit + round_to_integer) - round_to_integer;
    const int index = static_cast<int>(kd);
    const double r_hi = x - kd * k::exp_ln2_part_hi;
    const Double2 r = two_sum(r_hi, tail - kd * k::exp_ln2_part_lo);
    const double expm1_r = r.hi + (r.lo + r.hi * r.hi * polynomial(k::exp_tail, r.hi));
    const k::ExpTableEntry &power = k::exp_table[index & table_mask];
    return {power.hi, power.lo + power.hi * expm1_r, index >> k::exp_table_bits};
}

// --- log ------------------------------------------------------------------------------------------------

// The bits of sqrt(1/2): subtracting them from x's bits moves x's exponent field so that the rest of the
// bits is a significand f in [sqrt(1/2), sqrt(2)), without a branch.
constexpr std::uint64_t sqrt_half_bits = 0x3fe6a09e667f3bcd;

// log x as hi + lo with |lo| <= ulp(hi) / 2, within about 0.02 ulp of hi, for finite x > 0.
//
// x = 2^e f with f in [sqrt(1/2), sqrt(2)), and f = (1 + r) / inverse_j where inverse_j is a 21-bit
// approximation of 128 / j, j = round(128 f), from a table that also holds -log(inverse_j). Then
// log x = e ln2 - log(inverse_j) + log1p(r) with |r| < 0.0055. r is exact as two parts: f is split into
// halves whose products with the short inverse_j are exact, and f_high * inverse_j - 1 is exact (it is
// near 1). The high parts of e ln2 and of the table's logarithm lie on a 2^-42 grid, so their sum is exact
// too; adding r's high part to it is the only large rounding before the last, and its error is carried
// along. What is left, -r^2/2 + r^3 P(r) and the low parts, is small (below r^2/2), so its roundings cost
// at most 0.02 ulp.
Double2 log_parts(double x) {
    int e = 0;
    if (x < 0x1p-1022) { // subnormal: make it normal first
        x *= 0x1p54;
        e = -54;
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::int64_t shifted = static_cast<std::int64_t>(bits - sqrt_half_bits) >> 52;
    e += static_cast<int>(shifted);
    const double f = std::bit_cast<double>(bits - (static_cast<std::uint64_t>(shifted) << 52));
    const int j = static_cast<int>(f * 128.0 + 0.5);
    const k::LogTableEntry &entry = k::log_table[j - k::log_table_first];
    // For j = 128 (inverse 1) f - 1 is exact as it stands. Split, its two parts could nearly cancel, and
    // near x = 1, where nothing else is added to r, the sum of the small terms below would lose the result.
    const double f_high = j == 128 ? f : high_part(f);
    const double r_high = f_high * entry.inverse - 1.0, r_low = (f - f_high) * entry.inverse; // exact
    const double r = r_high + r_low;

    const double de = e;
    // |e ln2 - log(inverse_j)| >= log(129/128) > |r| unless it is 0: the fast two-sum is exact
    const Double2 head = fast_two_sum(de * k::log_ln2_hi + entry.log_hi, r_high);
    const double r2 = r * r;
    const double log1p_rest = r2 * (-0.5 + r * polynomial_split(k::log_tail, r));
    const double low_parts = r_low + (de * k::log_ln2_lo + entry.log_lo);
    return fast_two_sum(head.hi, head.lo + (log1p_rest + low_parts));
}

// log of v.hi + v.lo (|v.lo| far below v.hi), as a pair.
Double2 log_of_pair(Double2 v) {
    const Double2 l = log_parts(v.hi);
    return {l.hi, l.lo + v.lo / v.hi};
}

// --- lgamma ---------------------------------------------------------------------------------------------

// lgamma(2 + t) for |t| <= 1/2 as t (c1 + t (c2 + t Q(t))), c1 = 1 - Euler's gamma: written around the
// zero at 2, it keeps its relative accuracy as t -> 0. The terms beyond c1 t are up to 40 % of the result
// (and more where lgamma(x) = lgamma(2 + t) - log(x) cancels near 1), so the three outer steps are carried
// as pairs and only Q(t) rounds, its error weighted by |t|^3 <= 1/8. The pair's low part is not small.
Double2 lgamma_near_two(double t) {
    const Double2 inner = two_product(t, polynomial_split(k::lgamma_near_two, t));
    const Double2 second = two_sum(k::lgamma_c2_hi, inner.hi);
    const Double2 middle = two_product(t, second.hi);
    const Double2 first = two_sum(k::lgamma_c1_hi, middle.hi);
    const Double2 outer = two_product(t, first.hi);
    const double second_lo = second.lo + (inner.lo + k::lgamma_c2_lo);
    const double first_lo = first.lo + ((middle.lo + t * second_lo) + k::lgamma_c1_lo);
    return {outer.hi, outer.lo + t * first_lo};
}

// lgamma(x) for 1.25 <= x < 1.75, written around 3/2 as y0 + s (a1 + s R(s)): near the minimum
// (1.4616...) an expansion around 1 or 2 would cancel, one around 3/2 hardly does. Still, s (a1 + s R) is
// up to 40 % of the result, so the two outer steps are carried as pairs and only R(s) rounds (its error
// weighs s^2 < 1/16).
double lgamma_near_minimum(double x) {
    const double s = x - 1.5; // exact
    const Double2 inner = two_product(s, polynomial_split(k::lgamma_near_minimum, s));
    const Double2 slope = two_sum(k::lgamma_a1_hi, inner.hi);
    const Double2 outer = two_product(s, slope.hi);
    const double outer_lo = outer.lo + s * (slope.lo + (inner.lo + k::lgamma_a1_lo));
    const Double2 total = two_sum(k::lgamma_y0_hi, outer.hi);
    return total.hi + (total.lo + (k::lgamma_y0_lo + outer_lo));
}

// lgamma(x) for 2.5 <= x < 8: lgamma(x - n) + log((x - 1)(x - 2)...(x - n)) with x - n in [1.5, 2.5). The
// product (below 5040) is kept as a pair, so that its logarithm, the larger term, is nearly exact.
double lgamma_shifted(double x) {
    const int n = static_cast<int>(x - 0.5) - 1;
    Double2 product{x - 1.0, 0.0};
    for (int i = 2; i <= n; ++i) {
        const double factor = x - i; // exact, as are all the differences here
        const Double2 p = two_product(product.hi, factor);
        product = {p.hi, p.lo + product.lo * factor};
    }
    return sum_rounded(lgamma_near_two(x - (n + 2)), log_of_pair(product));
}

// Stirling's remainder lgamma(x) - [(x - 1/2) log x - x + log(2 pi)/2] for x >= 8: z sigma(z^2), z = 1/x,
// within 2^-64 absolutely.
double stirling_remainder(double x) {
    const double z = 1.0 / x;
    return z * polynomial(k::stirling_sigma, z * z);
}

// lgamma(x) for x >= 8 by Stirling's series, with (x - 1/2) log x - x written as x (log x - 1) - log(x)/2:
// x - 1/2 would round for x >= 2^52, log x - 1 does not (log x > 2), and the product with x is carried as a
// pair, so the only large rounding is the last one.
double lgamma_stirling(double x) {
    const Double2 l = log_parts(x);
    const Double2 main = two_product(x, l.hi - 1.0);
    if (main.hi == infinity) // the result overflows too: it exceeds x (log x - 1) - log(x)/2
        return infinity;
    const Double2 minus_half_log = two_sum(main.hi, -0.5 * l.hi);
    const Double2 sum = two_sum(minus_half_log.hi, k::half_log_two_pi_hi);
    const double low_parts = (main.lo + (x * l.lo - 0.5 * l.lo)) + minus_half_log.lo;
    const double small_terms = stirling_remainder(x) + k::half_log_two_pi_lo;
    return sum.hi + (sum.lo + (low_parts + small_terms));
}

// lgamma(x) for finite x > 0.
double lgamma_positive(double x) {
    if (x < 0x1p-54) // lgamma(x) = -log(x) - gamma x + ..., and gamma x is below 2^-60 of log(x)
        return -log_parts(x).hi;
    if (x < 0.5) { // lgamma(x) = lgamma(2 + x) - log(x (1 + x)), no cancellation (both terms positive)
        const Double2 square = two_product(x, x);
        const Double2 x_times_next = fast_two_sum(x, square.hi);
        const Double2 product{x_times_next.hi, x_times_next.lo + square.lo};
        return sum_rounded(lgamma_near_two(x), negated(log_of_pair(product)));
    }
    if (x < 1.25) // lgamma(x) = lgamma(2 + (x - 1)) - log(x); both exact to far below the result near 1
        return sum_rounded(lgamma_near_two(x - 1.0), negated(log_parts(x)));
    if (x < 1.75)
        return lgamma_near_minimum(x);
    if (x < 2.5) {
        const Double2 v = lgamma_near_two(x - 2.0);
        return v.hi + v.lo;
    }
    if (x < 8.0)
        return lgamma_shifted(x);
    return lgamma_stirling(x);
}

// lgamma(q + p) - lgamma(q) for q >= 8 and p > 0, from Stirling's series for both:
// (q - 1/2) log1p(p/q) + p (log(p + q) - 1) + S(p + q) - S(q), whose terms are of the size of the result
// (about p log q), not of lgamma(q).
double lgamma_increment(double p, double q) {
    const double shift = (q - 0.5) * log1p(p / q);
    const double growth = p * (log_parts(p + q).hi - 1.0);
    return (shift + growth) + (stirling_remainder(p + q) - stirling_remainder(q));
}

// log B(p, q) for 8 <= p <= q from Stirling's series for all three terms:
// log(2 pi)/2 - log(q)/2 - (p - 1/2) log1p(q/p) - q log1p(p/q) + S(p) + S(q) - S(p + q), all of whose large
// terms have the same sign.
double log_beta_large(double p, double q) {
    const double remainders = (stirling_remainder(p) + stirling_remainder(q)) - stirling_remainder(p + q);
    const double logs = (p - 0.5) * log1p(q / p) + q * log1p(p / q);
    return ((k::half_log_two_pi_hi - 0.5 * log_parts(q).hi) - logs) + remainders;
}

// |x| < 1/2: erfc(x) = 1 - x (c0 + u P(u)), u = x^2; c0 x is carried as a pair, so 1 - erf(x) loses nothing
// to the cancellation (erfc(x) > 0.47 here).
double erfc_near_zero(double x) {
    const Double2 leading = two_product(k::erf_c0_hi, x);
    const double u = x * x;
    const double rest = leading.lo + (k::erf_c0_lo * x + x * (u * polynomial(k::erf_near_zero, u)));
    const Double2 difference = two_sum(1.0, -leading.hi);
    return difference.hi + (difference.lo - rest);
}

// erfcx(x) = e^(x^2) erfc(x) for 1/2 <= x < 4, from the piece of width 1/4 that holds x:
// g0 + s P(s) around the piece's centre, as the pair {g0_hi, g0_lo + s P(s)}.
Double2 erfcx_piece(double x) {
    const k::ErfcPiece &piece = k::erfc_pieces[static_cast<int>((x - 0.5) * 4.0)];
    const double s = x - piece.centre; // exact
    return {piece.g0_hi, piece.g0_lo + s * polynomial_split(piece.p, s)};
}

// erfcx(x) for 4 <= x <= 27.3: (h0 + u P(u)) / x with u = 1/x^2. 1/x is carried as a pair (its rounding
// error, from the exact residual 1 - x z), so the quotient does not add a rounding.
Double2 erfcx_asymptotic(double x) {
    const double z = 1.0 / x;
    const Double2 xz = two_product(x, z);
    const double z_lo = ((1.0 - xz.hi) - xz.lo) * z;
    const double u = z * z;
    const double h_lo = k::erfc_h0_lo + u * polynomial_split(k::erfc_asymptotic, u);
    const Double2 leading = two_product(z, k::erfc_h0_hi);
    return {leading.hi, leading.lo + (z * h_lo + z_lo * k::erfc_h0_hi)};
}

// erfc(x) = e^(-x^2) erfcx(x) for 1/2 <= x <= 27.3, unrounded. x^2 is exact as a pair and e^(-x^2) takes
// both parts: the rounding of x^2 alone would cost up to x^2 2^-53 relatively (2^-43 at x = 27). The
// product of the two pairs is again a pair, scaled by 64 so that its high part is at least 1.
Scaled erfc_tail(double x) {
    const Double2 square = two_product(x, x);
    const Scaled e = exp_parts(-square.hi, -square.lo);
    const Double2 g = x < 4.0 ? erfcx_piece(x) : erfcx_asymptotic(x);
    const Double2 p = two_product(e.hi, g.hi);
    const double lo = p.lo + (e.hi * g.lo + e.lo * (g.hi + g.lo));
    return {p.hi * 64.0, lo * 64.0, e.exponent - 6};
}

} // namespace

double exp(double x) {
    if (x != x)
        return x + x;
    if (x > 709.79) // e^709.79 > DBL_MAX: +inf (the general path would give it too, from 709.7828)
        return infinity;
    if (x < -745.2) // e^-745.2 < 2^-1075, half the smallest subnormal: rounds to +0
        return 0.0;
    return round_scaled(exp_parts(x, 0.0));
}

double log(double x) {
    if (x > 0.0 && x < infinity)
        return log_parts(x).hi;
    if (x == 0.0)
        return -infinity;
    if (x == infinity || x != x)
        return x + x;
    return nan;
}

// log(1 + x) = log(u) + log(1 + d/u) with u + d = 1 + x exactly (u the rounded sum): d/u is below 2^-53
// and replaces log1p(d/u) within 2^-106.
double log1p(double x) {
    if (x != x)
        return x + x;
    if (x <= -1.0)
        return x == -1.0 ? -infinity : nan;
    if (x == infinity)
        return x;
    if (x < 0x1p-54 && x > -0x1p-54) // log1p(x) = x - x^2/2 + ..., and x^2/2 is below half an ulp of x
        return x;
    const Double2 u = two_sum(1.0, x);
    const Double2 l = log_parts(u.hi);
    return l.hi + (l.lo + u.lo / u.hi);
}

double lgamma(double x) {
    if (x != x)
        return x + x;
    if (x <= 0.0) // the poles, or a negative non-integer (see the header)
        return is_integer(x) ? infinity : nan;
    if (x == infinity)
        return x;
    return lgamma_positive(x);
}

double log_beta(double a, double b) {
    if (a != a || b != b)
        return a + b;
    const double p = a < b ? a : b, q = a < b ? b : a;
    if (!(p > 0.0))
        return p == 0.0 ? infinity : nan;
    if (q == infinity)
        return -infinity;
    if (q < 8.0)
        return (lgamma_positive(p) + lgamma_positive(q)) - lgamma_positive(p + q);
    if (p < 8.0)
        return lgamma_positive(p) - lgamma_increment(p, q);
    return log_beta_large(p, q);
}

double erfc(double x) {
    if (x != x)
        return x + x;
    if (x < 0.5) {
        if (x > -0.5)
            return erfc_near_zero(x);
        if (x < -6.0) // erfc(-6) is 2 - 2.2e-17, within half an ulp of 2
            return 2.0;
        // 2 - erfc(-x): erfc(-x) is a normal number here, so its pair scales exactly
        const Scaled tail = erfc_tail(-x);
        const double scale = power_of_two(tail.exponent);
        const Double2 difference = two_sum(2.0, -(tail.hi * scale));
        return difference.hi + (difference.lo - tail.lo * scale);
    }
    if (x > k::erfc_zero_beyond)
        return 0.0;
    return round_scaled(erfc_tail(x));
}

} // namespace lumo::elementary
