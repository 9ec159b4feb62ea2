"""lumo_networks.accumulate against the best composition of the core's calls, model by model: lines per
second and the peak resident memory of the call, each in a child process of its own.

    .venv/bin/python bench/accumulate.py                     # 100,000 lines of 40 codes, window 4
    .venv/bin/python bench/accumulate.py --lines 400000 --rounds 3

The table: `lines` lines of `codes` 0/1 codes (each marked on a line with chance 0.15), 2,000 units,
conversations of 200 lines, each of four speakers (at the default size) who take turns at random. The
composition is what a NumPy user writes with the core alone, from the same DataFrame: the code columns as
one float64 array, the lines sorted by conversation, the connections of every line (`code_connections` line
by line, the README's form, or all lines at once as one product of two column selections, the vectorised
form: the faster of the two is shown), `door.lookback_block` within the conversations, and the sums per
unit with `np.add.reduceat` over the lines sorted by unit. The presence models pool the codes' presence
first (`lookback_block` on the codes) and make the connections of what is present in each window. Both
sides are checked to give the same counts before anything is timed. Memory is the child's high-water mark
of resident memory during the call (the table built before it is left out).
Benchmarks report; they never fail on speed.
"""

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import pandas as pd
import lumo_networks as ln
from _lumo import adjacency, door

side, model, lines, n_codes, window, rounds = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
flags = np.bool_ if len(sys.argv) > 7 and sys.argv[7] == "bool" else np.uint8
units_total, conversation_length = 2000, 200

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

def table_of(rng):
    conversations = np.arange(lines) // conversation_length
    speakers_per = max(1, units_total * conversation_length // lines)
    units = conversations * speakers_per % units_total + rng.integers(0, speakers_per, lines)
    codes = {}
    for j in range(n_codes):  # in slices, so that no float64 temporary of the table's length is made
        column = np.empty(lines, dtype=flags)
        for start in range(0, lines, 1 << 20):
            column[start:start + (1 << 20)] = rng.random(len(column[start:start + (1 << 20)])) < 0.15
        codes[f"code{j:02d}"] = column
    return pd.DataFrame({"unit": units, "conversation": conversations, **codes}), list(codes)

def connections_per_line(values):
    return np.array([adjacency.code_connections(v) for v in values])

def connections_at_once(values):
    rows, cols = adjacency.connection_indices(values.shape[1])
    return values[:, rows] * values[:, cols]

def composition(table, codes, connections=connections_per_line):
    conversation = table["conversation"].to_numpy()
    order = np.argsort(conversation, kind="stable")
    values = table[codes].to_numpy(dtype=np.float64)[order]
    segments = conversation[order].tolist()
    if model == "line":
        pooled = door.lookback_block(connections(values), lookback_size=window, segment_ids=segments)
    else:
        present = (values > 0).astype(np.float64)
        in_window = (door.lookback_block(present, lookback_size=window, segment_ids=segments) > 0) * 1.0
        pooled = connections(in_window)
        if model == "context":
            pooled -= connections(in_window - present)
    units = table["unit"].to_numpy()[order]
    by_unit = np.argsort(units, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(units[by_unit]) != 0])
    return np.add.reduceat(pooled[by_unit], starts, axis=0)

def package(table, codes):
    return ln.accumulate(table, codes=codes, units="unit", conversations="conversation", window=window,
                         model=model).counts.to_numpy()

table, codes = table_of(np.random.default_rng(1))
if side == "check":
    same = np.array_equal(composition(table, codes), package(table, codes))
    print(json.dumps({"same": bool(same)}))
    sys.exit(0)
run = {"composition": composition, "package": package,
       "vectorised": lambda table, codes: composition(table, codes, connections_at_once)}[side]
times = []
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
for _ in range(rounds):
    start = time.perf_counter()
    run(table, codes)
    times.append(time.perf_counter() - start)
table_bytes = int(table.memory_usage(index=True, deep=True).sum())
print(json.dumps({"seconds": min(times), "peak_above_table": status("VmHWM") - before, "table_bytes": table_bytes,
                  "resident_before": before, "peak": status("VmHWM")}))
"""


def child(side, model, args, lines=None, kind="uint8", rounds=None):
    done = subprocess.run([sys.executable, "-c", CHILD, side, model, str(lines or args.lines), str(args.codes),
                           str(args.window), str(rounds or args.rounds), kind], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def gib(size):
    return f"{size / 2**30:.2f} GiB"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--codes", type=int, default=40)
    parser.add_argument("--window", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3, help="calls per side; the fastest is shown")
    parser.add_argument("--models", nargs="*", default=["context", "window", "line"])
    parser.add_argument("--growth", type=int, default=1_000_000, metavar="LINES",
                        help="the context model's time at LINES, 2 x LINES and 4 x LINES lines (0: skip)")
    parser.add_argument("--memory", type=int, default=10_000_000, metavar="LINES",
                        help="peak memory of the context model on LINES lines of bool columns (0: skip)")
    args = parser.parse_args(argv)
    print(f"{args.lines:,} lines of {args.codes} codes, 2,000 units, conversations of 200 lines, "
          f"window {args.window}; fastest of {args.rounds} calls, peak resident memory above the table")
    print(f"{'model':8} {'fastest composition':>37} {'lumo_networks.accumulate':>30} {'speed-up':>9}")
    status = 0
    for model in args.models:
        if not json.loads(subprocess.run([sys.executable, "-c", CHILD, "check", model, str(args.lines),
                                          str(args.codes), str(args.window), "1"], capture_output=True,
                                         text=True, check=True).stdout)["same"]:
            print(f"{model}: the package and the composition give different counts")
            status = 1
            continue
        loop, vectorised, b = (child(side, model, args) for side in ("composition", "vectorised", "package"))
        a = min(loop, vectorised, key=lambda r: r["seconds"])
        form = "per line" if a is loop else "vectorised"

        def rate(r):
            return f"{args.lines / r['seconds']:>10,.0f} lines/s"

        def mib(r):
            return f"{r['peak_above_table'] / 2**20:>7,.0f} MiB"

        print(f"{model:8} {rate(a)} {mib(a)} {form:>10}     {rate(b)} {mib(b)} "
              f"{a['seconds'] / b['seconds']:>8.1f}x")
    if args.growth:
        print(f"\nlumo_networks.accumulate, context model, as the table grows (fastest of {args.rounds} calls):")
        first = None
        for factor in (1, 2, 4):
            r = child("package", "context", args, lines=factor * args.growth)
            first = first or r["seconds"]
            print(f"  {factor * args.growth:>12,} lines  {r['seconds']:8.3f} s  "
                  f"{factor * args.growth / r['seconds']:>12,.0f} lines/s  time {r['seconds'] / first:4.2f}x the first")
    if args.memory:
        r = child("package", "context", args, lines=args.memory, kind="bool", rounds=1)
        print(f"\nlumo_networks.accumulate, context model, {args.memory:,} lines of {args.codes} bool columns: table "
              f"{gib(r['table_bytes'])}, resident before the call {gib(r['resident_before'])}, peak "
              f"{gib(r['peak'])}: {gib(r['peak_above_table'])} above the resident table; {r['seconds']:.2f} s, "
              f"{args.memory / r['seconds']:,.0f} lines/s")
    return status


if __name__ == "__main__":
    sys.exit(main())
