// Student t and incomplete beta functions behind the p-values and confidence intervals of `modeling`.
//
// Plain double arithmetic and the module's own elementary functions (numerics/elementary), which give the
// same bits on every machine: no matrix library and no allocation, so a test can compile this file with
// numerics/elementary.cpp alone and compare it with R's and SciPy's t distribution at any (also fractional)
// df.
#pragma once

namespace lumo {

// The regularised incomplete beta function I_x(a, b), for a > 0 and b > 0 (not validated): 0 for x <= 0,
// 1 for x >= 1. With a = df/2, b = 0.5 and x = df / (t*t + df) it is the two-sided tail P(|T| >= |t|) of
// Student's t with df degrees of freedom.
double incomplete_beta(double a, double b, double x);

// The continued fraction of I_x(a, b) by the modified Lentz method, at most 200 iterations; after the last
// one the current value is returned as it stands.
double beta_continued_fraction(double a, double b, double x);

// The p-quantile of Student's t with df (not necessarily integer) degrees of freedom: -inf for p <= 0,
// +inf for p >= 1, 0 for p = 0.5 and +inf for df <= 0 (without a sign, whatever p).
double t_quantile(double p, double df);

} // namespace lumo
