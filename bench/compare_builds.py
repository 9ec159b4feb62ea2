"""Compares two builds of _lumo, case by case, on the calls of bench/bench.py: for instance the build from
source against an installed binary wheel.

    .venv/bin/python bench/compare_builds.py .venv/bin/python build/wheel-venv/cp312-x86_64/bin/python
    .venv/bin/python bench/compare_builds.py A B -k network_to_vector --rounds 8

Each argument is an interpreter whose environment holds one build. On a shared or virtual machine the
speed drifts by tens of percent within minutes, so two runs of bench.py one after the other compare
badly. Here every case is measured in short processes that alternate between the two builds, round after
round, and each side keeps its fastest call: drift that lasts longer than a round then touches both sides
alike. Only the _lumo call is timed, on the same inputs as in bench.py (same seed). The table gives both
times and their ratio (B over A: above 1 means B is slower). Benchmarks report; they never fail on speed.
"""

import argparse
import json
import subprocess
import sys
import time


def measure(pattern, budget):
    """The fastest time of each matching case's _lumo call in this interpreter, as JSON on stdout."""
    import numpy as np
    from cases import CASES

    fastest = {}
    for case in CASES:
        if pattern not in case.name or not case.built:
            continue
        inputs = case.setup(np.random.default_rng(0), case.size)
        case.lumo(inputs)  # warm: first-call imports and caches
        start = time.perf_counter()
        case.lumo(inputs)
        once = time.perf_counter() - start
        best = once
        for _ in range(max(5, int(budget / max(once, 1e-7)))):
            start = time.perf_counter()
            case.lumo(inputs)
            best = min(best, time.perf_counter() - start)
        fastest[case.name] = best
    json.dump(fastest, sys.stdout)


def run_side(python, pattern, budget):
    done = subprocess.run([python, __file__, "--measure", pattern, "--budget", str(budget)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("a", nargs="?", help="interpreter of build A")
    parser.add_argument("b", nargs="?", help="interpreter of build B")
    parser.add_argument("-k", default="", metavar="PATTERN", help="only cases whose name contains this text")
    parser.add_argument("--rounds", type=int, default=5, help="alternations of the two builds (default 5)")
    parser.add_argument("--budget", type=float, default=0.5, help="seconds of calls per case and round")
    parser.add_argument("--measure", metavar="PATTERN", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure is not None:
        measure(args.measure, args.budget)
        return
    if not (args.a and args.b):
        parser.error("give the interpreters of both builds")
    cases = [run_side(side, args.k, args.budget) for side in (args.a, args.b)]
    names = [name for name in cases[0] if name in cases[1]]
    best = [dict(cases[0]), dict(cases[1])]
    for _ in range(args.rounds - 1):
        for side, python in enumerate((args.a, args.b)):
            for name, seconds in run_side(python, args.k, args.budget).items():
                best[side][name] = min(best[side][name], seconds)
    print(f"{'case':64} {'A':>12} {'B':>12}  B/A")
    for name in names:
        a, b = best[0][name], best[1][name]
        print(f"{name[:64]:64} {a * 1e6:9.1f} us {b * 1e6:9.1f} us  {b / a:4.2f}")


if __name__ == "__main__":
    main()
