"""Throughput and memory of `lumo_networks.accumulate` over a partitioned Parquet corpus on Dask, with one worker
process and with two.

    .venv/bin/python bench/scale.py                       # 2,000,000 lines, 512 MiB per worker
    .venv/bin/python bench/scale.py --lines 400000 --memory-limit 384MiB
    .venv/bin/python bench/scale.py --repeats 3           # the fastest of 3 runs of each, on a busy machine
    .venv/bin/python bench/scale.py --models line         # only the line model

The corpus (the package's example generator, 40 codes) is generated once into bench/out/ (again only when the
settings change). Its connection vectors are many times one worker's memory limit; a worker holds one partition's
table and one block of them at a time. For a quarter of the corpus (its first quarter of files) and for the
whole of it, for each model and for 1 and 2 workers, a fresh LocalCluster (worker processes, one thread each, the
memory limit each, the allocator setting of examples/scale_out.py) accumulates it: every speaker's network and
its networks per turn, the lines in `line` order, windows of 4 lines. The time runs from the call to holding the
result on the client, planning the partitions from the footers included (starting the cluster and importing the
package on the workers are not timed). Each worker's peak resident memory is read from the kernel (getrusage)
after the run, with the CPU time the workers used during it: on a machine shared with other work, a CPU share
below 1 shows how long they waited for a core. A run in which a worker was restarted (as the nanny does to a
worker over its limit) is reported as such. Benchmarks report; they never fail on speed.
"""

import argparse
import importlib.util
import os
import platform
import resource
import time
from pathlib import Path

import pyarrow.dataset as ds
from dask.utils import format_bytes, parse_bytes

import lumo_networks as ln

ROOT = Path(__file__).resolve().parents[1]


def example(name):
    """examples/<name>.py as a module. The benchmark starts its clusters and generates its corpus as the
    example does, and the example stays a program of its own for its readers, importing nothing of bench/."""
    found = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


scale_out = example("scale_out")

KEYS = {"units": "speaker", "conversations": "conversation", "groups": "group", "time": "turn", "order": "line"}


def processor():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def worker_state():
    """A worker's process id, the CPU seconds it has used and its peak resident memory in bytes (Linux
    reports KiB); imports the package first, so that the first call happens before anything is timed."""
    import lumo_networks  # noqa: F401

    used = resource.getrusage(resource.RUSAGE_SELF)
    return os.getpid(), used.ru_utime + used.ru_stime, used.ru_maxrss * 1024


def measure(path, options, workers, memory_limit):
    """The lines, the seconds for their Accumulation on a fresh cluster, the CPU seconds each worker used
    meanwhile, the workers' peak memory, and whether every worker lasted the whole run."""
    cluster, client = scale_out.start_cluster(workers, memory_limit)
    try:
        before = client.run(worker_state)
        start = time.perf_counter()
        acc = ln.accumulate(str(path), client=client, progress=False, **options)
        seconds = time.perf_counter() - start
        after = client.run(worker_state)
    finally:
        client.close()
        cluster.close()
    lasted = before.keys() == after.keys() and all(before[w][0] == after[w][0] for w in before)
    cpu = [after[w][1] - before[w][1] for w in before if w in after]
    peaks = [state[2] for state in after.values()]
    return int(acc.lines.sum()), seconds, cpu, peaks, lasted


def quarter(corpus, files):
    """A folder of links to the first quarter of the corpus' files."""
    folder = corpus.parent / f"{corpus.name}-quarter"
    folder.mkdir(exist_ok=True)
    for old in folder.glob("*.parquet"):
        old.unlink()
    for file in files[:max(1, len(files) // 4)]:
        (folder / Path(file).name).symlink_to(file)
    return folder


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--lines-per-file", type=int, default=20_000)
    parser.add_argument("--memory-limit", default="512MiB", help="per worker process")
    parser.add_argument("--corpus", default=str(ROOT / "bench" / "out" / "example-corpus"))
    parser.add_argument("--models", default="context,line", help="the models to run, separated by commas")
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs of each configuration; the fastest is shown (the peaks are the largest)")
    args = parser.parse_args(argv)

    settings = {"lines": args.lines, "lines_per_file": args.lines_per_file, "speakers_per_group": 40,
                "extra_codes": 28, "seed": 2026}
    memory_limit = parse_bytes(args.memory_limit)
    corpus = Path(args.corpus)
    cluster, client = scale_out.start_cluster(2, memory_limit)
    try:
        scale_out.prepare_corpus(corpus, settings, client)
    finally:
        client.close()
        cluster.close()

    files = sorted(ds.dataset(corpus, format="parquet").files)
    codes = scale_out.codes_of(corpus, set(KEYS.values()))
    connections = ln.adjacency.n_connections(len(codes))
    lines = ds.dataset(corpus, format="parquet").count_rows()
    on_disk = sum(os.path.getsize(f) for f in files)
    print(f"machine: {os.cpu_count()} cores, {processor()}, load average {os.getloadavg()[0]:.1f} at the start")
    print(f"corpus: {lines:,} lines in {len(files)} files ({format_bytes(on_disk)} of Parquet); {len(codes)} codes, "
          f"{connections} connections per line")
    print(f"  as a float64 table of codes: {format_bytes(lines * len(codes) * 8)} "
          f"({lines * len(codes) * 8 / memory_limit:.1f}x the memory limit); its connection vectors: "
          f"{format_bytes(lines * connections * 8)} ({lines * connections * 8 / memory_limit:.1f}x)")
    print(f"memory limit per worker: {format_bytes(memory_limit)}; windows of 4 lines")
    print()
    print("CPU share: the workers' CPU time over workers x seconds; below 1 the workers waited for a core")
    print()
    print(f"{'model':>8} {'lines':>11} {'workers':>8} {'seconds':>8} {'lines/s':>10} {'per worker':>11} "
          f"{'speed-up':>9} {'CPU share':>10}  peak memory per worker")
    for model in args.models.split(","):
        options = {"codes": codes, **KEYS, "model": model, "window": 4}
        for path in (quarter(corpus, files), corpus):
            runs = {1: [], 2: []}
            for _ in range(args.repeats):          # alternately, so that both see the same load
                for workers in runs:
                    runs[workers].append(measure(path, options, workers, memory_limit))
            single = min(r[1] for r in runs[1])
            for workers, measured in runs.items():
                n, seconds, cpu, peaks, lasted = min(measured, key=lambda r: r[1])
                note = "" if all(r[4] for r in measured) else "  (a worker was restarted)"
                peaks = [max(r[3][i] for r in measured) for i in range(len(peaks))]
                share = sum(cpu) / (workers * seconds)
                print(f"{model:>8} {n:>11,} {workers:>8} {seconds:>8.1f} {n / seconds:>10,.0f} "
                      f"{n / seconds / workers:>11,.0f} {single / seconds:>8.2f}x {share:>10.2f}  "
                      f"{', '.join(format_bytes(p) for p in peaks)}{note}", flush=True)


if __name__ == "__main__":
    main()
