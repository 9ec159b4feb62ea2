"""Measures the module's exp, log, log1p, lgamma, erfc and log_beta, and its incomplete beta function,
against mpmath at 50 digits, next to the C library's functions compiled the same way, and prints the
tables of docs/accuracy.md.

    .venv/bin/python tools/numerics/accuracy_sweep.py                    # 10^5 points per range
    .venv/bin/python tools/numerics/accuracy_sweep.py --points 1000000 --before b777ea0 > table.md

(Any environment with mpmath >= 1.3 and NumPy, such as .venv with the test extra; gmpy2, if installed,
makes mpmath several times faster.)

Each range is sampled densely: uniformly (or log-uniformly where it spans many binades) at random, plus its
end points and their neighbours, the powers of two inside it, and where they matter the doubles next to 1
and 2 (lgamma's zeros, log's). An error is in ulps of the exact value (the spacing of doubles at it, the
subnormal spacing below 2^-1022), or, near lgamma's zeros where the value itself goes to 0, also absolutely
in units of 2^-53. The tests (tests/test_elementary.py) check samples against the bounds stated in
src/numerics/elementary.hpp; this sweep is the dense measurement behind them, too slow for a test.

The incomplete beta table measures I_x(a, b) (modeling/distributions.cpp) in the far tail: x = p^(1/a)
puts I near p, down to 1e-300, for a up to 5e6 (df = 10^7). --before REV also builds that file as it was at
git revision REV (when the front factor still took lgamma(a + b) - lgamma(a) - lgamma(b)) for comparison.
"""

import argparse
import multiprocessing
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import mpmath as mp
import numpy as np

ROOT = Path(__file__).resolve().parents[2]
U = 2.0**-53
DBL_MAX = sys.float_info.max


# --- the native drivers ---------------------------------------------------------------------------------------


def native_flags():
    """The definitions and floating-point flags the module is compiled with (src/native_flags.txt)."""
    lines = (ROOT / "src" / "native_flags.txt").read_text(encoding="utf-8").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def compile_driver(directory, name, sources, compiler):
    executable = Path(directory) / name
    command = [compiler, "-std=c++20", "-O2", *native_flags(), f"-I{ROOT / 'src'}",
               *(str(s) for s in sources), "-o", str(executable)]
    subprocess.run(command, check=True)
    return executable


def run_driver(executable, lines):
    done = subprocess.run([str(executable)], input="".join(lines), capture_output=True, text=True, check=True)
    return done.stdout.split()


def bits(x):
    return f"{np.float64(x).view(np.uint64):016x}"


def call(executable, name, xs):
    """name(x) for every x, through the elementary driver, as doubles."""
    out = run_driver(executable, [f"{name} {bits(x)}\n" for x in xs])
    return np.array([int(o, 16) for o in out], dtype=np.uint64).view(np.float64)


# --- sampling -------------------------------------------------------------------------------------------------


def neighbours(x, count=4):
    """x and the count doubles on each side of it."""
    out, up, down = [x], x, x
    for _ in range(count):
        up, down = np.nextafter(up, np.inf), np.nextafter(down, -np.inf)
        out += [up, down]
    return out


def sample(lo, hi, points, rng, spread="uniform", special=()):
    """points doubles in [lo, hi]: random ones, the ends and their neighbours, the powers of two inside, and
    the neighbours of the given special points."""
    if spread == "uniform":
        random = rng.uniform(lo, hi, points)
    else:  # log-uniform in |x|, on the sign of the range
        sign = -1.0 if hi <= 0 else 1.0
        a, b = sorted((abs(lo), abs(hi)))
        random = sign * np.exp(rng.uniform(np.log(max(a, 5e-324)), np.log(b), points))
    extra = neighbours(lo) + neighbours(hi)
    low_power, high_power = -1074, 1023
    for e in range(low_power, high_power + 1):
        for p in (2.0**e, -(2.0**e)):
            if lo <= p <= hi:
                extra += neighbours(p, 1)
    for s in special:
        extra += neighbours(s, 8)
    values = np.concatenate([random, np.array(extra, dtype=np.float64)])
    values = values[(values >= lo) & (values <= hi)]
    return np.unique(values)


# --- references and errors -----------------------------------------------------------------------------------

REFERENCES = {
    "exp": mp.exp, "log": mp.log, "log1p": mp.log1p, "lgamma": mp.loggamma, "erfc": mp.erfc,
}


def ulp_error(value, exact):
    if exact == 0:
        return 0.0 if value == 0 else float("inf")
    if not np.isfinite(value):
        return float("inf")
    exponent = max(mp.frexp(exact)[1] - 1, -1022)  # |exact| in [2^exponent, 2^(exponent + 1))
    return float(mp.ldexp(abs(mp.mpf(value) - exact), 52 - exponent))


def absolute_error(value, exact):
    return float(mp.ldexp(abs(mp.mpf(value) - exact), 53))


def worst_errors(job):
    """For one chunk: the largest error of each computation and the argument where it occurs."""
    function, xs, results, metric = job
    mp.mp.dps = 50
    measure = ulp_error if metric == "ulp" else absolute_error
    worst = [(0.0, None) for _ in results]
    for i, x in enumerate(xs):
        exact = REFERENCES[function](mp.mpf(float(x)))
        for k, values in enumerate(results):
            error = measure(float(values[i]), exact)
            if error > worst[k][0]:
                worst[k] = (error, float(x))
    return worst


# name, lo, hi, spread, metrics, special points
RANGES = [
    ("exp", -745.1332191019411, -708.3964185322641, "uniform", ["ulp"], ()),  # subnormal results
    ("exp", -708.3964185322641, -1.0, "uniform", ["ulp"], ()),
    ("exp", -1.0, 1.0, "uniform", ["ulp"], ()),
    ("exp", 2.0**-60, 2.0**-8, "log", ["ulp"], ()),
    ("exp", 1.0, 709.782712893384, "uniform", ["ulp"], ()),
    ("log", 5e-324, 2.0**-1022, "log", ["ulp"], ()),  # subnormal arguments
    ("log", 2.0**-1022, 0.5, "log", ["ulp"], ()),
    ("log", 0.5, 2.0, "uniform", ["ulp"], (1.0,)),
    ("log", 1.0 - 2.0**-20, 1.0 + 2.0**-20, "uniform", ["ulp"], (1.0,)),
    ("log", 2.0, DBL_MAX, "log", ["ulp"], ()),
    ("log1p", -1.0 + 2.0**-52, -0.5, "uniform", ["ulp"], ()),
    ("log1p", -0.5, -1e-300, "log", ["ulp"], ()),
    ("log1p", 1e-300, 0.5, "log", ["ulp"], ()),
    ("log1p", 0.5, 1e300, "log", ["ulp"], ()),
    ("lgamma", 5e-324, 0.5, "log", ["ulp"], ()),
    ("lgamma", 0.5, 0.75, "uniform", ["ulp"], ()),
    ("lgamma", 0.75, 1.25, "uniform", ["ulp", "abs"], (1.0,)),
    ("lgamma", 1.25, 1.75, "uniform", ["ulp"], (1.4616321449683622,)),
    ("lgamma", 1.75, 2.25, "uniform", ["ulp", "abs"], (2.0,)),
    ("lgamma", 2.25, 2.5, "uniform", ["ulp"], ()),
    ("lgamma", 2.5, 8.0, "uniform", ["ulp"], (3.0, 4.0, 5.0, 6.0, 7.0)),
    ("lgamma", 8.0, 1e6, "log", ["ulp"], ()),
    ("lgamma", 1e6, 2.5e305, "log", ["ulp"], ()),
    ("erfc", -6.0, -0.5, "uniform", ["ulp"], ()),
    ("erfc", -0.5, 0.5, "uniform", ["ulp"], (0.0,)),
    ("erfc", 0.5, 4.0, "uniform", ["ulp"], ()),
    ("erfc", 4.0, 26.5, "uniform", ["ulp"], ()),
    ("erfc", 26.5, 27.25, "uniform", ["ulp"], ()),  # subnormal results
]


def describe(lo, hi):
    def show(v):
        return f"{v:.6g}" if abs(v) >= 1e-4 or v == 0 else f"{v:.3g}"

    return f"[{show(lo)}, {show(hi)}]"


def elementary_table(executable, points, pool, rng):
    rows = []
    for function, lo, hi, spread, metrics, special in RANGES:
        xs = sample(lo, hi, points, rng, spread, special)
        results = [call(executable, function, xs), call(executable, "libm_" + function, xs)]
        for metric in metrics:
            chunks = np.array_split(np.arange(len(xs)), max(1, len(xs) // 2000))
            jobs = [(function, xs[c], [r[c] for r in results], metric) for c in chunks]
            worst = [(0.0, None), (0.0, None)]
            for chunk_worst in pool.imap_unordered(worst_errors, jobs):
                worst = [max(w, c, key=lambda e: e[0]) for w, c in zip(worst, chunk_worst)]
            unit = "ulp" if metric == "ulp" else "2^-53 abs."
            rows.append((function, describe(lo, hi), len(xs), unit, worst[0], worst[1]))
            print(f"  {function} {describe(lo, hi)} {unit}: {worst[0][0]:.3f} (C library {worst[1][0]:.3f})",
                  file=sys.stderr, flush=True)
    return rows


# --- log_beta -------------------------------------------------------------------------------------------------


def log_beta_bound_scale(a, b):
    """The magnitude M in log_beta's stated bound (src/numerics/elementary.hpp): its absolute error is within
    8 u M."""
    p, q = min(a, b), max(a, b)
    if q < 8:
        return abs(mp.loggamma(p)) + abs(mp.loggamma(q)) + abs(mp.loggamma(p + q)) + 1
    return abs(mp.loggamma(p)) + p * abs(mp.log(p + q)) + p + 1


def log_beta_errors(job):
    pairs, values = job
    mp.mp.dps = 50
    worst_abs, worst_scaled = (0.0, None), (0.0, None)
    for (a, b), value in zip(pairs, values):
        a_, b_ = mp.mpf(float(a)), mp.mpf(float(b))
        exact = mp.loggamma(a_) + mp.loggamma(b_) - mp.loggamma(a_ + b_)
        error = abs(mp.mpf(float(value)) - exact)
        worst_abs = max(worst_abs, (float(error / U), (float(a), float(b))), key=lambda e: e[0])
        scaled = float(error / (U * log_beta_bound_scale(a_, b_)))
        worst_scaled = max(worst_scaled, (scaled, (float(a), float(b))), key=lambda e: e[0])
    return worst_abs, worst_scaled


def log_beta_table(executable, points, pool, rng):
    rows = []
    for name, lo, hi in [("both below 8", 1e-3, 8.0), ("one below 8", 1e-3, 1e7), ("both 8 or more", 8.0, 1e12)]:
        a = np.exp(rng.uniform(np.log(lo), np.log(hi), points))
        b = np.exp(rng.uniform(np.log(lo), np.log(hi if name != "one below 8" else 8.0), points))
        if name == "one below 8":
            b[::7] = 0.5  # the t distribution's b
        pairs = list(zip(a, b))
        out = run_driver(executable, [f"log_beta {bits(x)} {bits(y)}\n" for x, y in pairs])
        values = np.array([int(o, 16) for o in out], dtype=np.uint64).view(np.float64)
        chunks = np.array_split(np.arange(len(pairs)), max(1, len(pairs) // 2000))
        worst_abs, worst_scaled = (0.0, None), (0.0, None)
        for chunk_abs, chunk_scaled in pool.imap_unordered(
                log_beta_errors, [([pairs[i] for i in c], values[c]) for c in chunks]):
            worst_abs = max(worst_abs, chunk_abs, key=lambda e: e[0])
            worst_scaled = max(worst_scaled, chunk_scaled, key=lambda e: e[0])
        rows.append((name, f"[{lo:g}, {hi:g}]", len(pairs), worst_abs, worst_scaled))
        print(f"  log_beta {name}: {worst_scaled[0]:.3f} u M", file=sys.stderr, flush=True)
    return rows


# --- the incomplete beta function's far tail ----------------------------------------------------------------------


TAILS = (1e-1, 1e-10, 1e-30, 1e-100, 1e-300)


def beta_cases():
    """(a, b, x, p) with x = p^(1/a), which puts I_x(a, b) near p (for b = 1/2, a t distribution with 2a
    degrees of freedom, a two-sided p-value near p)."""
    cases = []
    for a in (0.5, 5.0, 50.0, 500.0, 5e3, 5e4, 5e5, 5e6):
        for b in (0.5, 1.0, 5.0):
            for p in TAILS:
                x = float(mp.mpf(p) ** (1 / mp.mpf(a)))
                if 0 < x < 1:
                    cases.append((a, b, x, p))
    return cases


def beta_reference(case):
    a, b, x, _ = case
    mp.mp.dps = 50
    return mp.betainc(a, b, 0, x, regularized=True)


def beta_table(executables, pool):
    """The largest relative error over b in {1/2, 1, 5}, per a and tail p, of each build."""
    cases = beta_cases()
    exact = pool.map(beta_reference, cases)
    lines = [f"i {a!r} {b!r} {x!r}\n" for a, b, x, _ in cases]
    columns = {label: [float(v) for v in run_driver(exe, lines)] for label, exe in executables.items()}
    worst = {}
    for i, (a, _, _, p) in enumerate(cases):
        errors = [float(abs(mp.mpf(columns[label][i]) - exact[i]) / exact[i]) / U for label in columns]
        previous = worst.get((a, p), [0.0] * len(errors))
        worst[(a, p)] = [max(e, w) for e, w in zip(errors, previous)]
    return list(columns), worst


# --- main -------------------------------------------------------------------------------------------------


def error_cell(worst):
    error, where = worst
    return f"{error:.3f}" if where is None else f"{error:.3f} (x = {where:.17g})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=100_000, help="random points per range (default 10^5)")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--compiler", default="g++")
    parser.add_argument("--before", metavar="REV", help="also measure distributions.cpp as of this revision")
    parser.add_argument("--processes", type=int, default=2)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    mp.mp.dps = 50

    with tempfile.TemporaryDirectory() as tmp, multiprocessing.Pool(args.processes) as pool:
        elementary = compile_driver(tmp, "elementary_driver",
                                    [ROOT / "tests/native/elementary_driver.cpp", ROOT / "src/numerics/elementary.cpp"],
                                    args.compiler)
        distributions = {"module": compile_driver(
            tmp, "distributions_driver",
            [ROOT / "tests/native/distributions_driver.cpp", ROOT / "src/modeling/distributions.cpp",
             ROOT / "src/numerics/elementary.cpp"], args.compiler)}
        if args.before:
            old = Path(tmp) / "before" / "modeling"
            old.mkdir(parents=True)
            for name in ("distributions.cpp", "distributions.hpp"):
                text = subprocess.run(["git", "-C", str(ROOT), "show", f"{args.before}:src/modeling/{name}"],
                                      capture_output=True, text=True, check=True).stdout
                (old / name).write_text(text)
            shutil.copy(ROOT / "tests/native/distributions_driver.cpp", old / "driver.cpp")
            command = [args.compiler, "-std=c++20", "-O2", *native_flags(), f"-I{old.parent}", f"-I{ROOT / 'src'}",
                       str(old / "driver.cpp"), str(old / "distributions.cpp"),
                       str(ROOT / "src/numerics/elementary.cpp"),
                       "-o", str(Path(tmp) / "before_driver")]
            subprocess.run(command, check=True)
            distributions[f"as of {args.before}"] = Path(tmp) / "before_driver"

        print("| function | range | points | unit | module: max error (at) | C library: max error (at) |")
        print("| --- | --- | --- | --- | --- | --- |")
        for function, where, count, unit, mine, library in elementary_table(elementary, args.points, pool, rng):
            print(f"| {function} | {where} | {count} | {unit} | {error_cell(mine)} | {error_cell(library)} |")
        print()
        print("| log_beta(a, b) | a, b in | pairs | max error / 2^-53 | max error / (2^-53 M) |")
        print("| --- | --- | --- | --- | --- |")
        for name, where, count, worst_abs, worst_scaled in log_beta_table(elementary, args.points // 10, pool, rng):
            print(f"| {name} | {where} | {count} | {worst_abs[0]:.3g} | {worst_scaled[0]:.3f} |")
        print()
        labels, worst = beta_table(distributions, pool)
        print("| I_x(a, b): a | " + " | ".join(f"I near {p:g}" for p in TAILS) + " |")
        print("| --- | " + " | ".join("---" for _ in TAILS) + " |")
        for a in sorted({a for a, _ in worst}):
            cells = [" / ".join(f"{e:.3g}" for e in worst[(a, p)]) if (a, p) in worst else "" for p in TAILS]
            print(f"| {a:g} | " + " | ".join(cells) + " |")
        print()
        print("Largest relative error over b in {0.5, 1, 5}, in units of 2^-53: " + " / ".join(labels) + ".")


if __name__ == "__main__":
    main()
