"""Times every public function of _lumo against the ways a competent NumPy/SciPy user would compute the
same thing, on inputs of realistic size, after checking that they all give the same answer.

    .venv/bin/python bench/bench.py               # every case, then how the above-linear ones scale
    .venv/bin/python bench/bench.py -k door       # only cases whose name contains "door"
    .venv/bin/python bench/bench.py --quick       # fewer repeats, no scaling section
    .venv/bin/python bench/bench.py --json out.json   # also write every figure as JSON
    .venv/bin/python bench/bench.py --plot out.png    # also draw them (needs matplotlib)

Each case is one row of CASES (bench/cases.py): a name (the function it times), what the size parameter
counts, a base size, a setup that builds the inputs for a size, the _lumo call, its competitors (one
NumPy/SciPy call, or a dict of named ones: the batched forms included; bench/competitors.py), and a check
that compares results (bench/checks.py): exactly where both are exact, else within the rounding bounds
that the tests use (bench/bounds.py), computed from the inputs. _lumo and every competitor are timed
alternately (bench/timing.py), several calls per sample; the table shows the median time per call of
_lumo and of the fastest competitor, and the speed-up (competitor time divided by _lumo time; above 1
means _lumo is faster). _lumo runs on the caller's thread, so the competitors run with one BLAS thread
(threadpoolctl) for the speed-up; the fastest competitor's time with the BLAS's default thread count is
shown beside it. Bulk row kernels also show their time over a plain numpy.copy of their input, the floor
that memory traffic sets. Cases marked `grows` cost more than linearly in their size and are timed again
at twice and four times their size. A case whose _lumo function is not built yet is listed as skipped.
Benchmarks report; they never fail on speed. The exit status is 1 only when a check found different
answers. --plot draws the run (bench/plot.py).
"""

import argparse
import json
import sys

from cases import CASES, LOOKBACK_WINDOWS, window_name
from plot import plot
from timing import blas_threads, machine, run_case


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def window_growth(report):
    """How lookback_block's time grows with the window length: for each kind of values, its time and the
    cumsum way's at each window over their times at the shortest window. Printed, and kept in the report."""
    prefix, windows = "door.lookback_block: ", [window_name(length) for length in LOOKBACK_WINDOWS]
    kinds = {}
    for entry in report["cases"]:
        if entry["case"].startswith(prefix) and ", window of " in entry["case"]:
            kind, window = entry["case"][len(prefix):].split(", window of ")
            kinds.setdefault(kind, {})[window] = entry
    growth = {}
    for kind, entries in kinds.items():
        if windows[0] not in entries:
            continue
        shortest = entries[windows[0]]
        growth[kind] = {window: {"lumo": entries[window]["lumo"] / shortest["lumo"],
                                 "cumsum per segment": entries[window]["competitors"]["cumsum per segment"]
                                 / shortest["competitors"]["cumsum per segment"]}
                        for window in windows if window in entries}
    if not growth:
        return
    print(f"\nlookback_block: time at each window length over the time at a window of {windows[0]} "
          "(_lumo, then cumsum per segment):")
    print(f"{'values':<12}" + "".join(f"{window:>22}" for window in windows))
    for kind, ratios in growth.items():
        print(f"{kind:<12}" + "".join(f"{ratios[w]['lumo']:>11.2f}x {ratios[w]['cumsum per segment']:>8.2f}x"
                                      if w in ratios else f"{'':>22}" for w in windows), flush=True)
    report["lookback_window_growth"] = growth


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="pattern", default="", help="only cases whose name contains this text")
    parser.add_argument("--repeats", type=int, default=7, help="timed samples per side (default 7)")
    parser.add_argument("--sample-time", type=float, default=0.05,
                        help="seconds one sample should last at least (default 0.05)")
    parser.add_argument("--quick", action="store_true", help="3 repeats, short samples, no scaling section")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    parser.add_argument("--plot", metavar="FILE", help="also draw the speed-ups and the times over a copy into "
                        "FILE (PNG; needs matplotlib, the plot extra)")
    args = parser.parse_args(argv)
    if args.quick:
        args.repeats, args.sample_time = 3, 0.01

    report = {"machine": machine(), "blas_default_threads": blas_threads(), "cases": []}
    print(f"{report['machine']['cpu']}, {report['machine']['cores']} cores; competitors timed with one BLAS "
          f"thread, as _lumo runs; 'default threads' is the fastest competitor with the BLAS's default "
          f"({', '.join(f'{k}: {v}' for k, v in report['blas_default_threads'].items())}).")
    cases = [c for c in CASES if args.pattern in c.name]
    mismatches, skipped, growing = [], [], []
    name_width = max(len(c.name) for c in CASES) + 2
    print(f"{'case':<{name_width}}{'size':<40}{'_lumo':>11}{'fastest competitor':>34}{'speed-up':>9}"
          f"{'default threads':>16}{'vs copy':>9}")
    for case in cases:
        if not case.built:
            skipped.append(case.function)
            continue
        size = f"{case.size:,} {case.unit}"
        try:
            t = run_case(case, case.size, args.repeats, args.sample_time)
        except AssertionError as error:
            mismatches.append(case.name)
            print(f"{case.name:<{name_width}}{size:<40}  MISMATCH: {str(error).strip().splitlines()[0]}")
            continue
        competitor = f"{fmt_time(t.competitors[t.best])} {t.best[:20]:<20}"
        floor = f"{t.lumo / t.floor:8.2f}x" if t.floor else ""
        print(f"{case.name:<{name_width}}{size:<40}{fmt_time(t.lumo):>11}{competitor:>34}{t.speedup:>8.2f}x"
              f"{fmt_time(t.best_default_threads):>16}{floor:>9}", flush=True)
        report["cases"].append({"case": case.name, "size": case.size, "unit": case.unit, "lumo": t.lumo,
                                "competitors": t.competitors, "best": t.best, "speedup": t.speedup,
                                "best_default_threads": t.best_default_threads, "copy": t.floor})
        if case.grows:
            growing.append(case)
    if skipped:
        print(f"\nskipped, not built yet: {', '.join(sorted(set(skipped)))}")
    window_growth(report)

    if growing and not args.quick:
        print("\nHow time grows when the input doubles (time at 2x and 4x the size over the time at 1x;"
              " competitor: the fastest at 1x):")
        print(f"{'case':<{name_width}}{'size at 1x':<40}{'_lumo 2x':>10}{'4x':>7}{'ref 2x':>10}{'4x':>7}")
        entries = {entry["case"]: entry for entry in report["cases"]}
        for case in growing:
            times = [run_case(case, case.size * f, max(3, args.repeats - 2), args.sample_time,
                              default_threads=False) for f in (1, 2, 4)]
            best = times[0].best
            lumo_t, ref_t = [t.lumo for t in times], [t.competitors[best] for t in times]
            print(f"{case.name:<{name_width}}{f'{case.size:,} {case.unit}':<40}"
                  f"{lumo_t[1] / lumo_t[0]:>9.1f}x{lumo_t[2] / lumo_t[0]:>6.1f}x"
                  f"{ref_t[1] / ref_t[0]:>9.1f}x{ref_t[2] / ref_t[0]:>6.1f}x", flush=True)
            entries[case.name]["growth"] = {"lumo": [t / lumo_t[0] for t in lumo_t],
                                            best: [t / ref_t[0] for t in ref_t]}

    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    if args.plot:
        plot(report, args.plot)
    if mismatches:
        print(f"\nresults differ from the reference for: {', '.join(mismatches)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
