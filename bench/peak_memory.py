"""Peak resident memory of one call on an input of about 2 GB, each function in a child process of its
own: how much the call holds beyond its argument and its result.

    .venv/bin/python bench/peak_memory.py                  # normalize_networks and nesting_candidates
    .venv/bin/python bench/peak_memory.py --gb 0.5 normalization.normalize_networks

The child builds the input in place (no temporaries), resets the kernel's high-water mark of its
resident memory (/proc/self/clear_refs), makes the call and reads the new high-water mark (VmHWM). What
the call held on top of its argument and result is that peak less the resident memory before the call
and less the result's size. Linux only. Memory is reported, never tested.
"""

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, sys
import numpy as np
import _lumo

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

qualname, gb = sys.argv[1], float(sys.argv[2])
submodule, name = qualname.split(".")
function = getattr(getattr(_lumo, submodule), name)
rng = np.random.default_rng(1)
if qualname == "normalization.normalize_networks":
    cols = 300
    x = np.empty((int(gb * 2**30 / 8 / cols), cols))
    for start in range(0, len(x), 65536):  # filled in slices, so no temporary of the input's size
        x[start:start + 65536] = rng.random((len(x[start:start + 65536]), cols))
    call = lambda: function(x)
    result_bytes = lambda r: r.nbytes
else:  # nesting.nesting_candidates: a sparse 0/1 table of 60 codes
    cols = 60
    x = np.empty((int(gb * 2**30 / 8 / cols), cols))
    for start in range(0, len(x), 65536):
        x[start:start + 65536] = rng.random((len(x[start:start + 65536]), cols)) < 0.05
    call = lambda: function(x)
    result_bytes = lambda r: sum(getattr(r, k).nbytes for k in ("cooccurrence", "pairs", "containment", "duplicates"))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark starts again from the current resident size
before = status("VmRSS")
result = call()
peak = status("VmHWM")
print(json.dumps({"function": qualname, "input_bytes": x.nbytes, "result_bytes": result_bytes(result),
                  "rss_before_call": before, "peak": peak,
                  # the result's pages are counted by its size, which may exceed what it has touched
                  "held_beyond_argument_and_result": max(0, peak - before - result_bytes(result))}))
"""


def mib(size):
    return f"{size / 2**20:,.1f} MiB"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("functions", nargs="*",
                        default=["normalization.normalize_networks", "nesting.nesting_candidates"])
    parser.add_argument("--gb", type=float, default=2.0, help="input size in GiB (default 2)")
    args = parser.parse_args(argv)
    for qualname in args.functions:
        child = subprocess.run([sys.executable, "-c", CHILD, qualname, str(args.gb)], capture_output=True,
                               text=True, check=True)
        r = json.loads(child.stdout)
        print(f"{r['function']}: input {mib(r['input_bytes'])}, result {mib(r['result_bytes'])}, resident "
              f"before the call {mib(r['rss_before_call'])}, peak {mib(r['peak'])}; held beyond argument "
              f"and result: {mib(r['held_beyond_argument_and_result'])}")


if __name__ == "__main__":
    main()
