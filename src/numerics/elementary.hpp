// The module's own exp, log, log1p, lgamma, log_beta and erfc, which give the same bits on every machine.
//
// The C library's versions round their last bits differently from one library version, processor or
// compiler to the next, and with them every p-value built on them. These use nothing but IEEE double
// +, -, *, / in a fixed order, exact bit manipulations and tables of exact constants
// (numerics/elementary_coefficients.hpp, derived by tools/numerics/elementary_coefficients.py): no long
// double, no fused multiply-add (the module is built with -ffp-contract=off; contraction would change the
// bits), no call into the C library. They assume what the whole module assumes: round to nearest, no flush
// to zero. They neither read nor set errno or the floating-point exception flags.
//
// Error bounds, in units in the last place (ulp) of the exact result (the subnormal spacing below 2^-1022),
// from each function's error analysis (in numerics/elementary.cpp); docs/accuracy.md has the errors measured
// against mpmath next to the C library's (tools/numerics/accuracy_sweep.py), and tests/test_elementary.py
// checks samples against these bounds:
//   exp(x)      0.52 ulp for every finite x, subnormal results included
//   log(x)      0.52 ulp for x > 0, subnormal x included
//   log1p(x)    0.7 ulp for x > -1
//   lgamma(x)   1 ulp for x > 0; near its zeros, |x - 1| <= 1/4 and |x - 2| <= 1/4, also within
//               0.25 * 2^-53 absolutely
//   erfc(x)     1 ulp for every x, subnormal results included
//   log_beta    absolutely within 8 u M (u = 2^-53; p <= q the arguments), M = |lgamma(p)| + |lgamma(q)| +
//               |lgamma(p + q)| + 1 for q < 8 (the 1 for the rounding of p + q and of the sums, where all
//               three terms are near 0), else M = |lgamma(p)| + p |log(p + q)| + p + 1: for q >= 8 the
//               large lgamma terms, whose rounding a plain sum of three lgamma would keep, are never formed
#pragma once

#include <bit>
#include <cstdint>

namespace lumo::elementary {

// 2^n for -1022 <= n <= 1023, built from its bits: exact, and no library call.
inline double power_of_two(int n) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52);
}

// e^x: +inf above ln(DBL_MAX) (and for +inf), subnormal below about -708.4, +0 below about -745.13 (and
// for -inf).
double exp(double x);

// The natural logarithm: -inf at +-0, NaN below 0, +inf at +inf.
double log(double x);

// log(1 + x), accurate also where 1 + x would round: -inf at -1, NaN below -1, x itself for |x| < 2^-54
// (keeping the sign of a zero).
double log1p(double x);

// The logarithm of the gamma function's magnitude, for x > 0: +inf at 0 and at every negative integer
// (-0.0 and -inf included), +inf for x above about 2.556e305. The module's callers only pass positive
// arguments, so at a negative non-integer it returns NaN rather than carry a reflection formula that nothing
// would use.
double lgamma(double x);

// log B(a, b) = lgamma(a) + lgamma(b) - lgamma(a + b) for a, b > 0, computed so that a large argument does
// not cost accuracy: when one argument is 8 or more, the large lgamma terms are never formed, only their
// differences (Stirling's series, with log1p). +inf when an argument is 0, -inf when one is +inf and the
// other finite and positive, NaN for a negative argument.
double log_beta(double a, double b);

// The complementary error function 1 - erf(x): 2 below -6, +0 above 27.3 (where it is below half the
// smallest subnormal), subnormal between about 26.55 and 27.3.
double erfc(double x);

} // namespace lumo::elementary
