"""Derives every constant of src/numerics/elementary_coefficients.hpp with mpmath and prints that header.

    .venv/bin/python tools/numerics/elementary_coefficients.py > src/numerics/elementary_coefficients.hpp
    .venv/bin/python tools/numerics/elementary_coefficients.py --check   # the file is what this script prints

(Any environment with mpmath >= 1.3, such as .venv with the test extra; gmpy2, if installed, makes it
several times faster.)

Each polynomial is fitted by weighted least squares on Chebyshev nodes, which comes within a small factor of
the best (minimax) fit, and its degree is the smallest one whose coefficients, rounded to doubles, meet the
target error on a dense grid (checked with exact arithmetic on those rounded coefficients). The header lists
each fit's error next to its coefficients: the approximation error part of the functions' error bounds in
src/numerics/elementary.hpp. Everything is deterministic: the same mpmath gives the same file.
"""

import argparse
import sys
from pathlib import Path

import mpmath as mp

mp.mp.dps = 60
HEADER = Path(__file__).resolve().parents[2] / "src" / "numerics" / "elementary_coefficients.hpp"
TWO = mp.mpf(2)


# --- doubles ------------------------------------------------------------------------------------------------


def nearest_double(value):
    """value rounded to the nearest double (ties to even), as a Python float."""
    with mp.workprec(53):
        rounded = +mp.mpf(value)  # unary plus rounds to the context's precision, to nearest
    return float(rounded)


def on_grid(value, spacing):
    """value rounded to the nearest multiple of spacing (a power of two), as a Python float."""
    return float(mp.nint(mp.mpf(value) / spacing) * spacing)


def split(value):
    """A double hi and a double lo with hi + lo within 2^-106 |value| of value."""
    hi = nearest_double(value)
    return hi, nearest_double(mp.mpf(value) - hi)


def literal(x):
    """A C++ hexadecimal floating literal that holds x exactly."""
    return "0.0" if x == 0 else float(x).hex()


# --- fitting ------------------------------------------------------------------------------------------------


def chebyshev_nodes(a, b, count):
    """Chebyshev nodes of the first kind on [a, b]: never an end point, and never the centre for an even
    count, where several fitted functions have a removable singularity."""
    a, b = mp.mpf(a), mp.mpf(b)
    return [(a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (2 * k + 1) / (2 * count)) for k in range(count)]


def fit(function, weight, a, b, degree):
    """Coefficients c_0..c_degree (doubles) of sum c_i t^i approximating function on [a, b]: least squares
    of weight * (function - polynomial) on Chebyshev nodes. The coefficients are rounded one at a time from
    the constant term up, each time fitting the higher ones again to what the rounded ones leave, so that
    they make up for the rounding of the low ones (which alone would cost more than the fit's own error)."""
    nodes = chebyshev_nodes(a, b, 4 * (degree + 1) + 16)
    weights = [weight(t) for t in nodes]
    values = [function(t) for t in nodes]
    fixed = []
    for first in range(degree + 1):
        rows = mp.matrix(len(nodes), degree + 1 - first)
        rhs = mp.matrix(len(nodes), 1)
        for k, t in enumerate(nodes):
            done = sum(c * t**i for i, c in enumerate(fixed))
            for i in range(first, degree + 1):
                rows[k, i - first] = weights[k] * t**i
            rhs[k] = weights[k] * (values[k] - done)
        solution, _ = mp.qr_solve(rows, rhs)
        fixed.append(mp.mpf(nearest_double(solution[0])))
    return [float(c) for c in fixed]


def fit_error(function, weight, a, b, coefficients, points=1500):
    """The largest weight * |function - polynomial| over a dense grid of [a, b], the polynomial's doubles
    taken exactly."""
    worst = mp.mpf(0)
    for t in chebyshev_nodes(a, b, points):
        value = mp.polyval([mp.mpf(c) for c in reversed(coefficients)], t)
        worst = max(worst, abs(weight(t) * (function(t) - value)))
    return worst


def smallest_fit(name, function, weight, a, b, target, degrees=range(2, 40)):
    """The fit of the smallest degree whose weighted error stays below target, and that error."""
    for degree in degrees:
        coefficients = fit(function, weight, a, b, degree)
        error = fit_error(function, weight, a, b, coefficients)
        if error < target:
            return coefficients, error
    raise RuntimeError(f"{name}: no degree reaches {target}")


def log2_of(error):
    return float(mp.log(error, 2)) if error > 0 else float("-inf")


# --- the functions' constants ---------------------------------------------------------------------------------

# exp: x = (k / 256) ln 2 + r, |r| <= ln2 / 512 (and a little more: k is the rounded product x * 256 / ln 2)
EXP_TABLE_BITS = 8
EXP_REDUCED = mp.log(2) / 2 ** (EXP_TABLE_BITS + 1) * (1 + mp.mpf(2) ** -20)
# log: x = 2^e f, f in [sqrt(1/2), sqrt(2)), and f * inverse_j - 1 = r, inverse_j ~ 1 / (j / 128)
LOG_TABLE_FIRST, LOG_TABLE_LAST = 91, 181
LOG_INVERSE_BITS = 20
LOG_GRID = TWO**-42  # hi parts of the logarithms: multiples of 2^-42, so e * ln2_hi + log_hi is exact
LOG_REDUCED = mp.mpf(1) / 2 / LOG_TABLE_FIRST + TWO ** -(LOG_INVERSE_BITS - 1)


def log_inverse(j):
    """1 / (j / 128) rounded to a multiple of 2^-20: a 21-bit number, so that its products with the
    halves of a split significand are exact."""
    return on_grid(mp.mpf(128) / j, TWO**-LOG_INVERSE_BITS)


def exp_section():
    lines = []
    ln2_over_n = mp.log(2) / 2**EXP_TABLE_BITS
    ln2_hi = on_grid(ln2_over_n, LOG_GRID)  # 34 bits: k * ln2_hi is exact for |k| < 2^19
    ln2_lo = nearest_double(ln2_over_n - ln2_hi)
    lines += [
        "// exp: e^x = 2^(k/256) e^r with k = round(x 256 / ln 2) and r = x - k ln2/256, |r| <= ln2/512.",
        f"inline constexpr int exp_table_bits = {EXP_TABLE_BITS};",
        f"inline constexpr double exp_k_per_unit = {literal(nearest_double(2**EXP_TABLE_BITS / mp.log(2)))};"
        " // 256 / ln 2",
        f"inline constexpr double exp_ln2_part_hi = {literal(ln2_hi)}; // ln2/256 on a 2^-42 grid: 34 bits",
        f"inline constexpr double exp_ln2_part_lo = {literal(ln2_lo)};",
    ]

    def exp_tail(r):  # (e^r - 1 - r) / r^2
        return (mp.expm1(r) - r) / r**2

    coefficients, error = smallest_fit("exp", exp_tail, lambda r: r * r, -EXP_REDUCED, EXP_REDUCED, TWO**-66)
    lines.append(f"// (e^r - 1 - r) / r^2 on |r| <= ln2/512; r^2 times its error: 2^{log2_of(error):.1f}")
    lines.append(array("exp_tail", coefficients))
    lines.append("// 2^(j/256) = hi + lo for j = 0..255, |lo| <= ulp(hi) / 2")
    entries = []
    for j in range(2**EXP_TABLE_BITS):
        hi, lo = split(TWO ** (mp.mpf(j) / 2**EXP_TABLE_BITS))
        entries.append(f"{{{literal(hi)}, {literal(lo)}}}")
    lines.append(table("ExpTableEntry", "exp_table", entries))
    return lines


def log_section():
    lines = []
    ln2_hi = on_grid(mp.log(2), LOG_GRID)
    lines += [
        "// log: x = 2^e f with f in [sqrt(1/2), sqrt(2)), j = round(128 f), r = f inverse_j - 1, and",
        "// log x = e ln2 - log(inverse_j) + log1p(r).",
        f"inline constexpr double log_ln2_hi = {literal(ln2_hi)}; // on a 2^-42 grid: e * ln2_hi is exact",
        f"inline constexpr double log_ln2_lo = {literal(nearest_double(mp.log(2) - ln2_hi))};",
        f"inline constexpr int log_table_first = {LOG_TABLE_FIRST};",
    ]

    def log_tail(r):  # (log1p(r) - r + r^2/2) / r^3
        return (mp.log1p(r) - r + r * r / 2) / r**3

    coefficients, error = smallest_fit(
        "log", log_tail, lambda r: r**3 / abs(mp.log1p(r)), -LOG_REDUCED, LOG_REDUCED, TWO**-62
    )
    lines.append(f"// (log1p(r) - r + r^2/2) / r^3 on |r| <= {float(LOG_REDUCED):.6f}; relative error of")
    lines.append(f"// log1p: 2^{log2_of(error):.1f}")
    lines.append(array("log_tail", coefficients))
    lines.append(f"// j = {LOG_TABLE_FIRST}..{LOG_TABLE_LAST}: inverse_j ~ 128 / j (21 bits), "
                 "-log(inverse_j) = hi + lo,")
    lines.append("// hi on the 2^-42 grid")
    entries = []
    for j in range(LOG_TABLE_FIRST, LOG_TABLE_LAST + 1):
        inverse = log_inverse(j)
        value = -mp.log(mp.mpf(inverse))
        hi = on_grid(value, LOG_GRID)
        entries.append(f"{{{literal(inverse)}, {literal(hi)}, {literal(nearest_double(value - hi))}}}")
    lines.append(table("LogTableEntry", "log_table", entries))
    return lines


def lgamma_section():
    lines = []
    # lgamma(2 + t) = t (c1 + t (c2 + t Q(t))), |t| <= 1/2: relative error of the whole
    c1, c2 = 1 - mp.euler, (mp.zeta(2) - 1) / 2
    c1_hi, c1_lo = split(c1)
    c2_hi, c2_lo = split(c2)

    def near_two(t):
        return (mp.loggamma(2 + t) - c1 * t - c2 * t * t) / t**3

    q, q_error = smallest_fit(
        "lgamma near 2", near_two, lambda t: t**3 / abs(mp.loggamma(2 + t)), -0.5, 0.5, TWO**-58
    )
    lines += [
        "// lgamma(2 + t) = t (c1 + t (c2 + t Q(t))) for |t| <= 1/2, c1 = 1 - Euler's gamma = hi + lo,",
        "// c2 = (zeta(2) - 1) / 2 = hi + lo",
        f"inline constexpr double lgamma_c1_hi = {literal(c1_hi)};",
        f"inline constexpr double lgamma_c1_lo = {literal(c1_lo)};",
        f"inline constexpr double lgamma_c2_hi = {literal(c2_hi)};",
        f"inline constexpr double lgamma_c2_lo = {literal(c2_lo)};",
        f"// Q; relative error of lgamma(2 + t): 2^{log2_of(q_error):.1f}",
        array("lgamma_near_two", q),
    ]
    # lgamma(3/2 + s) = y0 + a1 s + s^2 R(s), |s| <= 1/4, a1 = digamma(3/2)
    three_halves = mp.mpf(3) / 2
    y0, a1 = mp.loggamma(three_halves), mp.digamma(three_halves)
    y0_hi, y0_lo = split(y0)
    a1_hi, a1_lo = split(a1)

    def near_minimum(s):
        return (mp.loggamma(three_halves + s) - y0 - a1 * s) / s**2

    r, r_error = smallest_fit(
        "lgamma near 3/2", near_minimum, lambda s: s * s / abs(mp.loggamma(three_halves + s)), -0.25, 0.25,
        TWO**-58,
    )
    lines += [
        "// lgamma(3/2 + s) = y0 + s (a1 + s R(s)) for |s| <= 1/4, y0 = lgamma(3/2) = hi + lo,",
        "// a1 = digamma(3/2) = hi + lo",
        f"inline constexpr double lgamma_y0_hi = {literal(y0_hi)};",
        f"inline constexpr double lgamma_y0_lo = {literal(y0_lo)};",
        f"inline constexpr double lgamma_a1_hi = {literal(a1_hi)};",
        f"inline constexpr double lgamma_a1_lo = {literal(a1_lo)};",
        f"// R; relative error of lgamma(3/2 + s): 2^{log2_of(r_error):.1f}",
        array("lgamma_near_minimum", r),
    ]
    # Stirling: lgamma(x) = (x - 1/2) log x - x + log(2 pi)/2 + S(x), S(x) = z sigma(z^2), z = 1/x, x >= 8
    half_log_two_pi = mp.log(2 * mp.pi) / 2
    h_hi, h_lo = split(half_log_two_pi)

    def sigma(w):
        x = 1 / mp.sqrt(w)
        return (mp.loggamma(x) - (x - mp.mpf(1) / 2) * mp.log(x) + x - half_log_two_pi) * x

    s, s_error = smallest_fit("Stirling", sigma, lambda w: mp.sqrt(w), mp.mpf(2) ** -40, mp.mpf(1) / 64, TWO**-61)
    lines += [
        "// log(2 pi) / 2 = hi + lo",
        f"inline constexpr double half_log_two_pi_hi = {literal(h_hi)};",
        f"inline constexpr double half_log_two_pi_lo = {literal(h_lo)};",
        "// Stirling's remainder lgamma(x) - (x - 1/2) log x + x - log(2 pi)/2 = z sigma(z^2), z = 1/x, for",
        f"// x >= 8; sigma on [0, 1/64], absolute error of the remainder: 2^{log2_of(s_error):.1f}",
        array("stirling_sigma", s),
    ]
    return lines


def erfc_section():
    lines = []
    c0 = 2 / mp.sqrt(mp.pi)
    c0_hi, c0_lo = split(c0)

    def erf_tail(u):  # (erf(x)/x - c0) / u, u = x^2
        x = mp.sqrt(u)
        return (mp.erf(x) / x - c0) / u

    def erf_weight(u):  # error of erfc from the tail: x u error(P) / erfc(x)
        x = mp.sqrt(u)
        return x * u / mp.erfc(x)

    p, p_error = smallest_fit("erf", erf_tail, erf_weight, TWO**-40, mp.mpf(1) / 4, TWO**-58)
    lines += [
        "// erfc(x) = 1 - x (c0 + u P(u)) for |x| < 1/2, u = x^2, c0 = 2/sqrt(pi) = hi + lo",
        f"inline constexpr double erf_c0_hi = {literal(c0_hi)};",
        f"inline constexpr double erf_c0_lo = {literal(c0_lo)};",
        f"// P; relative error of erfc: 2^{log2_of(p_error):.1f}",
        array("erf_near_zero", p),
    ]

    def scaled(x):  # erfcx(x) = e^(x^2) erfc(x)
        return mp.erfc(x) * mp.exp(x * x)

    lines.append("// erfc(x) = e^(-x^2) G(x) for 1/2 <= x < 4, G(x) = e^(x^2) erfc(x), on 14 pieces of width 1/4:")
    lines.append("// G(centre + s) = g0 + s P(s), |s| <= 1/8, g0 = hi + lo")
    pieces, worst = [], mp.mpf(0)
    degree_max = 0
    for i in range(ERFC_PIECES):
        centre = mp.mpf(1) / 2 + (mp.mpf(i) + mp.mpf(1) / 2) / 4
        g0 = scaled(centre)
        hi, lo = split(g0)
        # smallest_fit uses the functions up within this iteration: they see this piece's centre and g0.
        piece, error = smallest_fit(
            f"erfc piece {i}", lambda s: (scaled(centre + s) - g0) / s,  # noqa: B023
            lambda s: s / scaled(centre + s), -mp.mpf(1) / 8, mp.mpf(1) / 8, TWO**-58,  # noqa: B023
        )
        worst = max(worst, error)
        degree_max = max(degree_max, len(piece) - 1)
        pieces.append((float(centre), hi, lo, piece))
    lines.append(f"// relative error of G: 2^{log2_of(worst):.1f} at most; each P padded with zeros to degree "
                 f"{degree_max}")
    entries = []
    for centre, hi, lo, piece in pieces:
        padded = piece + [0.0] * (degree_max + 1 - len(piece))
        coefficients = ", ".join(literal(c) for c in padded)
        entries.append(f"{{{literal(centre)}, {literal(hi)}, {literal(lo)}, {{{coefficients}}}}}")
    lines.append(f"inline constexpr int erfc_piece_degree = {degree_max};")
    lines.append("struct ErfcPiece {\n    double centre, g0_hi, g0_lo;\n    double p[erfc_piece_degree + 1];\n};")
    lines.append(table("ErfcPiece", "erfc_pieces", entries))

    # x >= 4: x erfcx(x) = h0 + u P(u), u = 1/x^2, up to where erfc(x) < 2^-1075 (rounds to 0)
    h0 = 1 / mp.sqrt(mp.pi)
    h_hi, h_lo = split(h0)
    assert mp.erfc(ERFC_ZERO) < TWO**-1075 and ERFC_ZERO**2 < 746

    def asymptotic(u):
        x = 1 / mp.sqrt(u)
        return (x * scaled(x) - h0) / u

    q, q_error = smallest_fit(
        "erfc asymptotic", asymptotic, lambda u: u / (mp.sqrt(u) ** -1 * scaled(1 / mp.sqrt(u))),
        1 / mp.mpf(ERFC_ZERO) ** 2, mp.mpf(1) / 16, TWO**-59,
    )
    lines += [
        f"// erfc(x) = e^(-x^2) (h0 + u P(u)) / x for 4 <= x <= {ERFC_ZERO}, u = 1/x^2, h0 = 1/sqrt(pi) = hi + lo;",
        f"// beyond {ERFC_ZERO}, erfc(x) < 2^-1075 rounds to 0",
        f"inline constexpr double erfc_zero_beyond = {literal(ERFC_ZERO)};",
        f"inline constexpr double erfc_h0_hi = {literal(h_hi)};",
        f"inline constexpr double erfc_h0_lo = {literal(h_lo)};",
        f"// P; relative error of x erfcx(x): 2^{log2_of(q_error):.1f}",
        array("erfc_asymptotic", q),
    ]
    return lines


ERFC_PIECES = 14
ERFC_ZERO = 27.3


def array(name, coefficients):
    body = ", ".join(literal(c) for c in coefficients)
    return f"inline constexpr double {name}[] = {{{body}}};"


def table(kind, name, entries):
    body = ",\n".join(f"    {e}" for e in entries)
    return f"inline constexpr {kind} {name}[] = {{\n{body},\n}};"


PROLOGUE = """\
// Generated by tools/numerics/elementary_coefficients.py from mpmath; do not edit by hand (run the script).
//
// The constants of the module's own exp, log, lgamma and erfc (numerics/elementary.cpp): tables and
// polynomial coefficients as exact hexadecimal doubles, so every compiler reads the same bits. A
// polynomial's coefficients are listed from the constant term up.
//
// The layout is the script's, one table entry a line; clang-format would re-flow the long lines and the file
// would no longer be what the script prints (its --check), so it leaves this file alone.
// clang-format off
#pragma once

namespace lumo::elementary::coefficients {

struct ExpTableEntry {
    double hi, lo;
};

struct LogTableEntry {
    double inverse, log_hi, log_lo;
};
"""


def render():
    text = [PROLOGUE]
    for section in (exp_section, log_section, lgamma_section, erfc_section):
        text.append("\n".join(section()) + "\n")
    text.append("} // namespace lumo::elementary::coefficients\n")
    return "\n".join(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="fail unless the header is what this prints")
    args = parser.parse_args()
    text = render()
    if args.check:
        if HEADER.read_text() != text:
            sys.exit(f"{HEADER} differs from what {Path(__file__).name} derives")
        print(f"{HEADER.name} is up to date")
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
