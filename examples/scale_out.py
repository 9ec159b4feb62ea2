"""The connection pipeline over a partitioned corpus, on a Dask cluster of worker processes.

    python examples/scale_out.py                          # a generated corpus of 300,000 lines, 2 workers
    python examples/scale_out.py --lines 2000000 --memory-limit 512MiB
    python examples/scale_out.py --corpus DIR             # a corpus of your own (layout: corpus.py)
    python examples/scale_out.py --scheduler tcp://HOST:8786 --corpus /shared/corpus   # a running cluster

It makes (once) a synthetic corpus with the demonstration's generator as a Parquet dataset, starts a
local cluster of worker processes with one thread and a memory limit each (or connects to the scheduler
of a cluster that runs already, whose workers must all read the corpus by the same path), plans
partitions that hold whole conversations from the files' footers, and computes on the workers,
partition by partition, the pooled connection sums per unit and per group and turn and the code
co-occurrence counts, added up in a tree (exactly, in integers). On the client it checks that the
co-occurrence counts equal one call on the whole table, then normalises the unit networks, compares the
groups on their unit points and fits and compares the groups' trajectories, and prints a summary.
"""

import argparse
import os
import resource
import sys
import time
from pathlib import Path

import dask
import numpy as np
import pyarrow.parquet as pq
from dask.distributed import Client, LocalCluster, progress
from dask.utils import format_bytes, parse_bytes

from _lumo import adjacency, nesting
from corpus import (CorpusSettings, code_columns, data_files, plan_partitions, read_settings, unreadable,
                    write_corpus)
from scale_pipeline import Pooling, analyse, sums_graph

HERE = Path(__file__).resolve().parent
# What the graph's tasks import from this folder (the scheduler unpickles the graph, the workers run it),
# each after the modules it imports.
WORKER_MODULES = ("corpus.py", "scale_pipeline.py")


class ClusterError(Exception):
    """Why a running cluster cannot run the pipeline, in one line."""


def peak_memory():
    """This process' peak resident memory in bytes (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def start_cluster(workers, memory_limit):
    """A local cluster of `workers` processes with one thread each, and a client for it.

    Dask starts its workers with MALLOC_TRIM_THRESHOLD_ set, so that they hand freed memory back to
    the system. Setting it also fixes glibc's threshold for serving an allocation by a fresh memory
    map at 128 KiB, and every block's arrays (about 1 MiB each) would then be mapped and zero-filled
    anew, which doubles a partition's time. The workers therefore also get MALLOC_MMAP_THRESHOLD_ of
    4 MiB: blocks reuse the heap, and the larger arrays of a partition are still mapped and returned.
    """
    environ = {**dask.config.get("distributed.nanny.pre-spawn-environ"), "MALLOC_MMAP_THRESHOLD_": 4 << 20}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               memory_limit=memory_limit, dashboard_address=None)
    return cluster, Client(cluster)


def connect(address, timeout=30):
    """A client of the running cluster whose scheduler is at `address`, once a worker has joined it.

    The scheduler and the workers need only the installed module and the scale extra: they are sent the
    example's modules (so is every worker that joins later), which they import at once, so that a
    process without the module fails here rather than at the graph (the scheduler unpickles it too) or
    in a task. Raises ClusterError."""
    try:
        client = Client(address, timeout=timeout)
    except OSError as e:
        raise ClusterError(f"cannot reach the scheduler at {address}: {e}") from None
    try:
        client.wait_for_workers(1, timeout=timeout)
        for name in WORKER_MODULES:
            client.upload_file(str(HERE / name))
    except TimeoutError:
        client.close()
        raise ClusterError(f"no worker joined the scheduler at {address} within {timeout} s") from None
    except ImportError as e:
        client.close()
        raise ClusterError(f"the scheduler or a worker cannot import the example's modules ({e}); install "
                           "the wheel and the scale extra on the scheduler's and every worker's host") from None
    return client


def check_readable(client, path):
    """Raises ClusterError unless every worker can open every data file of the corpus by its path here."""
    found = client.run(unreadable, [str(f) for f in data_files(path)])
    failed = {worker: reason for worker, reason in found.items() if reason is not None}
    if failed:
        worker, reason = next(iter(failed.items()))
        raise ClusterError(f"{len(failed)} of {len(found)} worker(s) cannot read the corpus ({worker}: {reason}); "
                           "with --scheduler, --corpus must be a path that every worker can read")


def prepare_corpus(path, settings, client, regenerate=False):
    """Generates the corpus into `path` unless it holds that corpus already. A directory with Parquet
    files that the generator did not write is somebody's own corpus: it is used as it is, never
    replaced. Returns whether the corpus is a generated one."""
    own = data_files(path) if Path(path).is_dir() else []
    previous = read_settings(path)
    if own and previous is None:
        return False
    if regenerate or previous != settings:
        print(f"Generating a corpus of {settings.lines:,} lines into {path} ...", flush=True)
        start = time.perf_counter()
        write_corpus(path, settings, client)
        print(f"  done in {time.perf_counter() - start:.1f} s")
    return True


def whole_table_codes(path, codes):
    """The code columns of every line as one float64 table: what a single process would hold."""
    tables = [pq.read_table(f, columns=list(codes)) for f in data_files(path)]
    n = sum(t.num_rows for t in tables)
    values = np.empty((n, len(codes)))
    row = 0
    for t in tables:
        for j, name in enumerate(codes):
            values[row:row + t.num_rows, j] = t.column(name).to_numpy()
        row += t.num_rows
    return values


def run(client, path, pooling, stages):
    """Plans the partitions, computes the reduced Sums on the cluster with a progress bar, and returns
    them with the partitions and the seconds the computation took."""
    codes = code_columns(path)
    partitions = plan_partitions(path)
    graph = sums_graph(partitions, codes, pooling, stages)
    start = time.perf_counter()
    future = client.compute(graph)
    progress(future)
    sums = future.result()
    return sums, partitions, time.perf_counter() - start


def summarise(path, sums, partitions, seconds, workers, peaks, cooccurrence_check, analysis):
    """Prints the run's summary; `workers` are the scheduler's records of the workers that ran it."""
    codes = len(sums.codes)
    connections = adjacency.n_connections(codes)
    files = data_files(path)
    on_disk = sum(f.stat().st_size for f in files)
    vectors = sums.lines * connections * 8
    limits = [w["memory_limit"] for w in workers]
    threads = sorted({w["nthreads"] for w in workers})
    each = " or ".join(map(str, threads)) + (" thread each" if threads == [1] else " threads each")
    print(f"Corpus: {sums.lines:,} lines in {len(files)} Parquet file(s) ({format_bytes(on_disk)}), "
          f"{codes} codes -> {connections} connections per line")
    if all(limits):
        print(f"  its connection vectors: {format_bytes(vectors)}, {vectors / min(limits):.1f}x one worker's "
              f"memory limit of {format_bytes(min(limits))}")
    else:
        print(f"  its connection vectors: {format_bytes(vectors)}; a worker runs without a memory limit")
    largest = max(p.lines for p in partitions)
    print(f"Partitions: {len(partitions)}, planned from the files' footers, each holding whole conversations "
          f"(largest {largest:,} lines)")
    print(f"Run: {len(workers)} worker process(es), {each}: {seconds:.1f} s, {sums.lines / seconds:,.0f} lines/s; "
          f"peak memory per worker: {', '.join(format_bytes(p) for p in peaks)}")
    print(f"  {len(sums.units)} units in {len(sums.groups)} groups; reduction of the sums: "
          + ("exact (integer counts)" if sums.exact else "in float64 (its rounding depends on the order)"))
    print()
    if cooccurrence_check is None:
        print("Co-occurrence: the whole table is too large to check against one call here (--check-lines)")
    else:
        equal, found = cooccurrence_check
        print(f"Co-occurrence: the sum of the {len(partitions)} partitions' matrices "
              f"{'equals' if equal else 'DIFFERS FROM'} one call on the whole table ({codes} x {codes})")
        for (sub, parent), share in zip(found.pairs, found.containment):
            print(f"  {sums.codes[sub]} is nested in {sums.codes[parent]} ({share:.0%} of its lines)")
        for first, second in found.duplicates:
            print(f"  {sums.codes[first]} and {sums.codes[second]} are marked on exactly the same lines")
    print()
    stats = analysis.stats
    g1, g2 = analysis.groups
    print(f"Group comparison on unit points ({stats.n1} {g1} vs {stats.n2} {g2}):")
    print("  dim   mean 1   mean 2    Welch t     p(t)      U     p(U)")
    for d in range(len(stats.t)):
        print(f"  {d + 1:>3} {stats.means[0, d]:8.3f} {stats.means[1, d]:8.3f}   {stats.t[d]:8.3f} "
              f"{stats.pvalue_t[d]:8.2g} {stats.U[d]:6.0f} {stats.pvalue_u[d]:8.2g}")
    print()
    print(f"Trajectories of the group means over the {sums.stages} turns of a conversation:")
    for group, fit in zip(analysis.groups, analysis.fits):
        print(f"  {group}: degree {fit['degree']} curve (leave-one-out error {fit['cv_error']:.4f})")
    print(f"  mean distance between the curves: {analysis.distance:.4f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(HERE / "out" / "corpus"),
                        help="the corpus directory; generated there unless it holds a corpus of your own")
    parser.add_argument("--lines", type=int, default=300_000, help="lines of the generated corpus")
    parser.add_argument("--lines-per-file", type=int, default=20_000)
    parser.add_argument("--units-per-group", type=int, default=40)
    parser.add_argument("--extra-codes", type=int, default=28, help="background codes beside the twelve planted")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--regenerate", action="store_true", help="generate the corpus even if it is there")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the cluster of this Dask scheduler (tcp://host:port) instead of a local "
                             "one; its workers must read --corpus by the same path")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--memory-limit", default="1GiB", help="per worker process of the local cluster")
    parser.add_argument("--pooling", choices=("lookback", "ema"), default="lookback")
    parser.add_argument("--lookback", type=int, default=4, help="window length in lines (lookback pooling)")
    parser.add_argument("--alpha", type=float, default=0.1, help="smoothing factor (EMA pooling)")
    parser.add_argument("--stages", type=int, default=8, help="turns a conversation is cut into")
    parser.add_argument("--check-lines", type=int, default=2_000_000,
                        help="check the co-occurrence against one call on the whole table up to this many lines")
    args = parser.parse_args(argv)

    settings = CorpusSettings(lines=args.lines, lines_per_file=args.lines_per_file,
                              units_per_group=args.units_per_group, extra_codes=args.extra_codes, seed=args.seed)
    pooling = Pooling(args.pooling, lookback_size=args.lookback, alpha=args.alpha)
    # The workers read the files by the paths planned here, whatever their working directory.
    path = os.path.abspath(args.corpus)
    try:
        if args.scheduler:
            cluster, client = None, connect(args.scheduler)
        else:
            cluster, client = start_cluster(args.workers, parse_bytes(args.memory_limit))
        try:
            # A running cluster's workers may be on other hosts: the corpus is generated here, where it is
            # planned, and the workers must then read it by the same path.
            prepare_corpus(path, settings, None if cluster is None else client, args.regenerate)
            if cluster is None:
                check_readable(client, path)
            workers = list(client.scheduler_info()["workers"].values())
            print(f"Computing on {len(workers)} worker(s):", flush=True)
            sums, partitions, seconds = run(client, path, pooling, args.stages)
            print()
            peaks = list(client.run(peak_memory).values())
        finally:
            client.close()   # a running cluster is left running
            if cluster is not None:
                cluster.close()
    except ClusterError as e:
        sys.exit(f"scale_out.py: {e}")

    check = None
    if sums.lines <= args.check_lines:
        found = nesting.nesting_candidates(whole_table_codes(path, sums.codes))
        check = (np.array_equal(found.cooccurrence, sums.cooccurrence), found)
    analysis = analyse(sums)
    print()
    summarise(path, sums, partitions, seconds, workers, peaks, check, analysis)
    if check is not None and not check[0]:
        sys.exit(1)


if __name__ == "__main__":
    main()
