"""Accumulates a partitioned Parquet corpus on a Dask cluster of worker processes, and analyses the networks.

    python examples/scale_out.py                          # a generated corpus of 300,000 lines, 2 workers
    python examples/scale_out.py --lines 2000000 --memory-limit 512MiB
    python examples/scale_out.py --corpus DIR             # a corpus of your own (docs/scale-out.md)
    python examples/scale_out.py --scheduler tcp://HOST:8786 --corpus /shared/corpus   # a running cluster

It makes (once) a synthetic corpus with the package's example generator (`lumo_networks.write_example_corpus`),
starts a local cluster of worker processes with one thread and a memory limit each (or connects to the
scheduler of a cluster that runs already, whose workers must all read the corpus by the same path), and
accumulates the corpus there with `lumo_networks.accumulate`: partitions of whole conversations planned from the
files' footers, each accumulated on a worker, their networks added up in a tree. Up to --check-lines lines it
checks the result against one process's accumulate of the whole table; then it places the speakers in a space,
compares the groups and follows them over the turns, and prints a summary.
"""

import argparse
import json
import os
import resource
import sys
import time
from pathlib import Path

import dask
import numpy as np
import pandas as pd
import pyarrow.dataset as ds
from dask.distributed import Client, LocalCluster
from dask.utils import format_bytes, parse_bytes

import lumo_networks as ln

HERE = Path(__file__).resolve().parent
GENERATED = "_example_corpus.json"   # what write_example_corpus leaves beside its files: its arguments
EARLIER = "_corpus.json"             # what earlier versions of this example left beside theirs
# How to start a worker (docs/scale-out.md): the allocators' settings, as on the package's local cluster.
WORKER_ENVIRON = {"MALLOC_MMAP_THRESHOLD_": 32 << 20, "ARROW_DEFAULT_MEMORY_POOL": "system"}


class ClusterError(Exception):
    """Why the cluster cannot run the example, in one line."""


def peak_memory():
    """This process' peak resident memory in bytes (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def start_cluster(workers, memory_limit):
    """A local cluster of `workers` processes with one thread each, and a client for it.

    Dask starts its workers with MALLOC_TRIM_THRESHOLD_ set, so that they hand freed memory back to the
    system. Setting it also fixes glibc's threshold for serving an allocation by a fresh memory map at
    128 KiB, and every block's arrays (a few MiB) would then be mapped and zero-filled anew. The workers
    therefore also get MALLOC_MMAP_THRESHOLD_ of 32 MiB, and pyarrow the system's allocator, which hands
    back what reading a partition took: the settings of the package's own local cluster.
    """
    environ = {**dask.config.get("distributed.nanny.pre-spawn-environ"), **WORKER_ENVIRON}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               memory_limit=memory_limit, dashboard_address="127.0.0.1:0")
    return cluster, Client(cluster)


def connect(address, timeout=30):
    """A client of the running cluster whose scheduler is at `address`. Raises ClusterError."""
    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError) as e:
        raise ClusterError(f"cannot reach the scheduler at {address}: {e}") from None


def prepare_corpus(path, settings, client=None, regenerate=False):
    """Generates the corpus into `path` unless it holds that corpus already. A folder with Parquet files
    that the generator did not write is somebody's own corpus: it is used as it is, never replaced."""
    folder = Path(path)
    marker = folder / GENERATED
    if (folder / EARLIER).is_file():   # a corpus of an earlier version of this example, in other columns
        for old in folder.glob("*.parquet"):
            old.unlink()
        (folder / EARLIER).unlink()
    if folder.is_file() or folder.is_dir() and any(folder.rglob("*.parquet")) and not marker.is_file():
        return
    if regenerate or not marker.is_file() or json.loads(marker.read_text()) != settings:
        print(f"Generating a corpus of {settings['lines']:,} lines into {path} ...", flush=True)
        start = time.perf_counter()
        ln.write_example_corpus(path, client=client, **settings)
        print(f"  done in {time.perf_counter() - start:.1f} s")


def codes_of(path, keys):
    """The code columns of a corpus: every column but the keys."""
    return [name for name in ds.dataset(path, format="parquet").schema.names if name not in keys]


def run(client, path, options, progress=True):
    """The corpus' Accumulation on the cluster, and the seconds it took."""
    start = time.perf_counter()
    acc = ln.accumulate(path, client=client, progress=progress, **options)
    return acc, time.perf_counter() - start


def check(path, options, acc):
    """Whether one process's accumulate of the whole table gives the same counts, bit for bit."""
    table = pd.read_parquet(path)
    one = ln.accumulate(table, **options)
    pairs = [(acc.counts, one.counts), (acc.code_counts, one.code_counts), (acc.lines, one.lines)]
    if acc.time_counts is not None:
        pairs += [(acc.time_counts, one.time_counts), (acc.time_code_counts, one.time_code_counts)]
    return all(mine.index.equals(theirs.index) and np.array_equal(mine.to_numpy(), theirs.to_numpy())
               for mine, theirs in pairs)


def summarise(path, acc, seconds, workers, peaks, checked, options):
    """Prints the run's summary; `workers` are the scheduler's records of the workers that ran it."""
    files = list(ds.dataset(path, format="parquet").files)
    on_disk = sum(os.path.getsize(f) for f in files)
    lines = int(acc.lines.sum())
    codes, connections = len(acc.codes), len(acc.connections)
    partitions = ln.plan_partitions(path, options["conversations"]).groupby("partition")["lines"].sum()
    threads = sorted({w["nthreads"] for w in workers})
    each = " or ".join(map(str, threads)) + (" thread each" if threads == [1] else " threads each")
    print(f"Corpus: {lines:,} lines in {len(files)} Parquet file(s) ({format_bytes(on_disk)}), {codes} codes -> "
          f"{connections} connections")
    print(f"Partitions: {len(partitions)}, planned from the files' footers, each holding whole conversations "
          f"(largest {partitions.max():,} lines)")
    print(f"Run: {len(workers)} worker process(es), {each}: {seconds:.1f} s, {lines / seconds:,.0f} lines/s; "
          f"peak memory per worker: {', '.join(format_bytes(p) for p in peaks)}")
    print(f"  {len(acc.counts)} units in {acc.groups.nunique()} groups; model {options['model']!r}, window "
          f"{options['window']}")
    if checked is None:
        print("Check: the whole table is too large to accumulate in this process too (--check-lines)")
    else:
        print("Check: one process's accumulate of the whole table gives "
              + ("the same counts, bit for bit" if checked else "OTHER COUNTS"))
    print()
    space = ln.Space(n_dims=2).fit(acc)
    stats = ln.compare_groups(space.points_, acc.groups)
    a, b = stats.attrs["between"]
    print(f"Group comparison on the speakers' points ({stats['n'][a].iloc[0]} {a} vs {stats['n'][b].iloc[0]} {b}):")
    print(f"  {'':6} {'mean ' + str(a):>14} {'mean ' + str(b):>14}  Welch t     p(t)      U     p(U)")
    for dim, row in stats.iterrows():
        print(f"  {dim:6} {row[('mean', a)]:14.3f} {row[('mean', b)]:14.3f} {row[('t', '')]:8.3f} "
              f"{row[('p_t', '')]:8.2g} {row[('U', '')]:6.0f} {row[('p_U', '')]:8.2g}")
    if acc.time_counts is not None:
        found = ln.trajectories(acc, space)
        print()
        print(f"Trajectories of the groups' networks over the times ({options['time']!r}):")
        for group, fit in found.fits.iterrows():
            print(f"  {group}: degree {int(fit['degree'])} curve (leave-one-out error {fit['cv_error']:.4f})")
        print(f"  mean distance between the curves: {found.distances['integrated']:.4f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(HERE / "out" / "corpus"),
                        help="the corpus folder; generated there unless it holds a corpus of your own")
    parser.add_argument("--lines", type=int, default=300_000, help="lines of the generated corpus")
    parser.add_argument("--lines-per-file", type=int, default=20_000)
    parser.add_argument("--speakers-per-group", type=int, default=40)
    parser.add_argument("--extra-codes", type=int, default=28, help="background codes beside the twelve planted")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--regenerate", action="store_true", help="generate the corpus even if it is there")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the cluster of this Dask scheduler (tcp://host:port) instead of a local "
                             "one; its workers must read --corpus by the same path")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--memory-limit", default="1GiB", help="per worker process of the local cluster")
    parser.add_argument("--units", default="speaker", help="the corpus' unit column")
    parser.add_argument("--conversations", default="conversation", help="its conversation column")
    parser.add_argument("--groups", default="group", help="its group column")
    parser.add_argument("--time", default="turn", help="its time column ('' for none)")
    parser.add_argument("--order", default="line", help="the column that orders a conversation's lines ('' for "
                                                        "the table's order); every other column is a code")
    parser.add_argument("--model", choices=("context", "window", "line"), default="context")
    parser.add_argument("--window", type=int, default=4, help="the window's length in lines (0: the whole "
                                                              "conversation so far)")
    parser.add_argument("--check-lines", type=int, default=2_000_000,
                        help="check the result against one process's accumulate up to this many lines")
    args = parser.parse_args(argv)

    settings = {"lines": args.lines, "lines_per_file": args.lines_per_file,
                "speakers_per_group": args.speakers_per_group, "extra_codes": args.extra_codes, "seed": args.seed}
    keys = {"units": args.units, "conversations": args.conversations, "groups": args.groups,
            "time": args.time or None, "order": args.order or None}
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
            options = {"codes": codes_of(path, set(filter(None, keys.values()))), **keys, "model": args.model,
                       "window": args.window or None}
            print(f"Accumulating on {len(client.scheduler_info()['workers'])} worker(s):", flush=True)
            acc, seconds = run(client, path, options)
            workers = list(client.scheduler_info()["workers"].values())
            peaks = list(client.run(peak_memory).values())
        finally:
            client.close()   # a running cluster is left running
            if cluster is not None:
                cluster.close()
    except (ClusterError, OSError, TimeoutError) as e:
        sys.exit(f"scale_out.py: {e}")

    checked = check(path, options, acc) if acc.lines.sum() <= args.check_lines else None
    print()
    summarise(path, acc, seconds, workers, peaks, checked, options)
    if checked is False:
        sys.exit(1)


if __name__ == "__main__":
    main()
