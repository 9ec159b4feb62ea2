"""The timing harness: each case's _lumo call and its competitors timed alternately, after the check that they
agree, and what the report says of the machine."""

import gc
import math
import os
import platform
import statistics
import time
from dataclasses import dataclass

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits


def per_call(fn, arg, number):
    start = time.perf_counter()
    for _ in range(number):
        fn(arg)
    return (time.perf_counter() - start) / number


def calls_per_sample(fn, arg, sample_time):
    once = per_call(fn, arg, 1)  # also the warm-up
    return max(1, min(10_000, math.ceil(sample_time / max(once, 1e-9))))


def time_alternately(functions, arg, repeats, sample_time):
    """Median seconds per call of each function, sampled in turn (the order rotates every repeat), so
    that a change in the machine's load falls on all of them alike."""
    numbers = [calls_per_sample(fn, arg, sample_time) for fn in functions]
    samples = [[] for _ in functions]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeats):
            for k in range(len(functions)):
                side = (k + r) % len(functions)
                samples[side].append(per_call(functions[side], arg, numbers[side]))
    finally:
        if gc_was_enabled:
            gc.enable()
    return [statistics.median(s) for s in samples]


@dataclass
class Timing:
    lumo: float
    competitors: dict            # name -> seconds per call with one BLAS thread
    best: str                    # the fastest competitor
    best_default_threads: float  # its time with the BLAS's default thread count
    floor: float | None = None   # numpy.copy of the input, for bulk kernels

    @property
    def speedup(self):
        return self.competitors[self.best] / self.lumo


def run_case(case, size, repeats, sample_time, seed=2026, default_threads=True):
    arg = case.setup(np.random.default_rng(seed), size)
    result = case.lumo(arg)
    for name, competitor in case.competitors.items():
        try:
            case.check(arg, result, competitor(arg))
        except AssertionError as error:
            raise AssertionError(f"{name}: {error}") from None
    names = list(case.competitors)
    functions = [case.lumo] + [case.competitors[n] for n in names]
    if case.floor is not None:
        functions.append(case.floor)
    with threadpool_limits(limits=1):
        times = time_alternately(functions, arg, repeats, sample_time)
    competitors = dict(zip(names, times[1:1 + len(names)]))
    best = min(competitors, key=competitors.get)
    best_default = float("nan")
    if default_threads:
        best_default = time_alternately([case.competitors[best]], arg, max(3, repeats // 2), sample_time)[0]
    return Timing(times[0], competitors, best, best_default, times[-1] if case.floor is not None else None)


def blas_threads():
    """The default thread count of the BLAS libraries loaded in this process (NumPy's and _lumo's)."""
    return {f"{i['internal_api']} ({os.path.basename(i['filepath'])})": i["num_threads"] for i in threadpool_info()}


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(), "numpy": np.__version__}
