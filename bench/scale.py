"""Throughput and memory of the connection pipeline over a partitioned corpus on Dask
(examples/scale_pipeline.py), with one worker process and with two.

    .venv/bin/python bench/scale.py                       # 2,000,000 lines, 512 MiB per worker
    .venv/bin/python bench/scale.py --lines 400000 --memory-limit 384MiB
    .venv/bin/python bench/scale.py --repeats 3           # the fastest of 3 runs of each, on a busy machine

The corpus is generated once into bench/out/ (again only when the settings change). Its connection
vectors are many times one worker's memory limit; a worker holds one block of them at a time. For a
quarter of the corpus and for the whole of it, and for 1 and 2 workers, a fresh LocalCluster (worker
processes, one thread each, the memory limit each) computes the reduced sums; the time runs from
submitting the graph to holding the result on the client (starting the cluster and importing the
modules on the workers are not timed). Each worker's peak resident memory is read from the kernel
(getrusage) after the run, with the CPU time the workers used during it: on a machine shared with
other work, a CPU share below 1 shows how long they waited for a core. A run in which a worker was
restarted (as the nanny does to a worker over its limit) is reported as such. Benchmarks report; they
never fail on speed.
"""

import argparse
import os
import platform
import resource
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from dask.utils import format_bytes, parse_bytes  # noqa: E402

from _lumo import adjacency  # noqa: E402
from corpus import CorpusSettings, data_files, plan_partitions  # noqa: E402
from scale_out import peak_memory, prepare_corpus, start_cluster  # noqa: E402
from scale_pipeline import Pooling, sums_graph  # noqa: E402


def processor():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def worker_state():
    """A worker's process id and the CPU seconds it has used; imports the pipeline's modules first, so
    that the first call happens before anything is timed."""
    import scale_pipeline  # noqa: F401

    used = resource.getrusage(resource.RUSAGE_SELF)
    return os.getpid(), used.ru_utime + used.ru_stime


def measure(partitions, codes, workers, memory_limit, pooling):
    """The lines, the seconds for their reduced sums on a fresh cluster, the CPU seconds each worker
    used meanwhile, the workers' peak memory, and whether every worker lasted the whole run."""
    cluster, client = start_cluster(workers, memory_limit)
    try:
        before = client.run(worker_state)
        graph = sums_graph(partitions, codes, pooling)
        start = time.perf_counter()
        sums = client.compute(graph).result()
        seconds = time.perf_counter() - start
        after = client.run(worker_state)
        peaks = list(client.run(peak_memory).values())
    finally:
        client.close()
        cluster.close()
    lasted = before.keys() == after.keys() and all(before[w][0] == after[w][0] for w in before)
    cpu = [after[w][1] - before[w][1] for w in before if w in after]
    return sums.lines, seconds, cpu, peaks, lasted


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--lines-per-file", type=int, default=20_000)
    parser.add_argument("--memory-limit", default="512MiB", help="per worker process")
    parser.add_argument("--corpus", default=str(ROOT / "bench" / "out" / "corpus"))
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs of each configuration; the fastest is shown (the peaks are the largest)")
    args = parser.parse_args(argv)

    settings = CorpusSettings(lines=args.lines, lines_per_file=args.lines_per_file)
    memory_limit = parse_bytes(args.memory_limit)
    cluster, client = start_cluster(2, memory_limit)
    try:
        prepare_corpus(args.corpus, settings, client)
    finally:
        client.close()
        cluster.close()

    codes = settings.codes
    connections = adjacency.n_connections(len(codes))
    partitions = plan_partitions(args.corpus)
    lines = sum(p.lines for p in partitions)
    on_disk = sum(f.stat().st_size for f in data_files(args.corpus))
    print(f"machine: {os.cpu_count()} cores, {processor()}, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    print(f"corpus: {lines:,} lines in {len(partitions)} partitions of whole conversations "
          f"({format_bytes(on_disk)} of Parquet); {len(codes)} codes, {connections} connections per line")
    print(f"  as a float64 table of codes: {format_bytes(lines * len(codes) * 8)} "
          f"({lines * len(codes) * 8 / memory_limit:.1f}x the memory limit); its connection vectors: "
          f"{format_bytes(lines * connections * 8)} ({lines * connections * 8 / memory_limit:.1f}x)")
    print(f"memory limit per worker: {format_bytes(memory_limit)}; pooling: lookback window of 4 lines")
    print()
    print("CPU share: the workers' CPU time over workers x seconds; below 1 the workers waited for a core")
    print()
    print(f"{'lines':>11} {'workers':>8} {'seconds':>8} {'lines/s':>10} {'speed-up':>9} {'CPU share':>10}  "
          "peak memory per worker")
    pooling = Pooling("lookback", lookback_size=4)
    for share in (4, 1):
        part = partitions[:max(1, len(partitions) // share)]
        runs = {1: [], 2: []}
        for _ in range(args.repeats):          # alternately, so that both see the same load
            for workers in runs:
                runs[workers].append(measure(part, codes, workers, memory_limit, pooling))
        single = min(r[1] for r in runs[1])
        for workers, measured in runs.items():
            n, seconds, cpu, peaks, lasted = min(measured, key=lambda r: r[1])
            note = "" if all(r[4] for r in measured) else "  (a worker was restarted)"
            peaks = [max(r[3][i] for r in measured) for i in range(len(peaks))]
            print(f"{n:>11,} {workers:>8} {seconds:>8.1f} {n / seconds:>10,.0f} {single / seconds:>8.2f}x "
                  f"{sum(cpu) / (workers * seconds):>10.2f}  {', '.join(format_bytes(p) for p in peaks)}{note}",
                  flush=True)


if __name__ == "__main__":
    main()
