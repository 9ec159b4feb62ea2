"""The connection pipeline over a partitioned corpus on a Dask cluster (examples/corpus.py and
examples/scale_pipeline.py) against one process running the same functions over the whole table.

With 0/1 codes and lookback sums every pooled value and every sum is an integer, and the distributed
run keeps them in int64: its sums must equal the whole-table sums exactly, however the corpus was cut
into files and row groups, and so must everything computed from them. With float pooled values (EMA, or
fractional codes) the per-line values are still identical, since every conversation is pooled whole by
the same call, but the sums add them in another order, so they are compared to the rounding bound of a
sum of n terms (derived at `order_bound`).

The same graph also runs on a cluster that a user started with the `dask` command (a scheduler and two
workers on 127.0.0.1), which the example reaches with `--scheduler`.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from contextlib import suppress
from pathlib import Path

import numpy as np
import pytest

from _lumo import adjacency, door, nesting

# native: starts Dask clusters of worker processes, and a scheduler and workers with the `dask` command.
# Where Dask or pyarrow is missing (an emulated run need not install them) the module skips, not fails to
# collect.
pytestmark = pytest.mark.native
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
dask_distributed = pytest.importorskip("dask.distributed")
Client, LocalCluster = dask_distributed.Client, dask_distributed.LocalCluster

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import corpus  # noqa: E402
import scale_out  # noqa: E402
import scale_pipeline as pipeline  # noqa: E402

STAGES = 8
U = np.finfo(np.float64).eps / 2   # unit roundoff of float64
DASK = Path(sys.executable).with_name("dask")   # the command line of the environment's Dask
STARTUP_SECONDS = 120                            # bounds every wait for the cluster's processes


def wait_for(what, ready, processes):
    """Polls `ready` until it returns a value, failing with the processes' logs if one of them exits or
    the time runs out."""
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline:
        value = ready()
        if value is not None:
            return value
        if any(p.poll() is not None for p, _ in processes):
            break
        time.sleep(0.1)
    logs = "\n".join(f"--- {log.name}:\n{log.read_text(errors='replace')}" for _, log in processes)
    pytest.fail(f"the cluster's processes did not start ({what})\n{logs}")


def stop(processes):
    """Stops the processes and what they started: each runs in a session of its own (a worker's nanny
    with its worker process), which is asked to end; what is left of it after a bounded wait is killed."""
    for process, _ in processes:
        with suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
    for process, _ in processes:
        with suppress(subprocess.TimeoutExpired):
            process.wait(timeout=20)
        with suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


@pytest.fixture(scope="module")
def running_cluster(tmp_path_factory):
    """The address of a scheduler and two workers started with the `dask` command as a user starts them
    (docs/scale-out.md), all listening on 127.0.0.1 only; they are stopped when the module's tests end,
    also after a failure."""
    directory = tmp_path_factory.mktemp("cluster")
    scheduler_file = directory / "scheduler.json"
    loopback = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]
    workers_environ = {**os.environ, "MALLOC_MMAP_THRESHOLD_": str(4 << 20)}
    processes = []

    def start(name, arguments, env=None):
        log = directory / f"{name}.log"
        with log.open("wb") as out:
            processes.append((subprocess.Popen([str(DASK), *arguments], stdout=out, stderr=subprocess.STDOUT,
                                               cwd=directory, env=env, start_new_session=True), log))

    def address():
        with suppress(OSError, ValueError, KeyError):
            return json.loads(scheduler_file.read_text())["address"]

    try:
        start("scheduler", ["scheduler", "--port", "0", "--scheduler-file", str(scheduler_file), *loopback])
        for i in range(2):
            start(f"worker-{i}", ["worker", "--scheduler-file", str(scheduler_file), "--nthreads", "1",
                                  "--memory-limit", "1GiB", "--local-directory", str(directory / f"worker-{i}"),
                                  *loopback], env=workers_environ)
        found = wait_for("the scheduler file", address, processes)
        with Client(found, timeout=STARTUP_SECONDS) as client:
            wait_for("two workers", lambda: len(client.scheduler_info()["workers"]) == 2 or None, processes)
        yield found
    finally:
        stop(processes)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit="1GiB",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def running_client(running_cluster):
    """A client of the running cluster, connected as the example connects to it."""
    with scale_out.connect(running_cluster) as client:
        yield client


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A generated corpus of about 4,000 lines in 8 files, 12 units, 16 codes."""
    path = tmp_path_factory.mktemp("corpus")
    corpus.write_corpus(path, corpus.CorpusSettings(lines=4000, lines_per_file=500, units_per_group=6,
                                                    extra_codes=4, seed=11))
    return path


def sorted_table(path):
    table = pq.read_table(path)
    return table.take(np.lexsort((table.column("line").to_numpy(), table.column("conversation").to_numpy())))


def rewrite(table, path, cuts, row_group_size=None, shuffle=None):
    """Writes `table` as one file per slice between `cuts`, rows optionally shuffled within each file."""
    path.mkdir()
    bounds = [0, *cuts, table.num_rows]
    for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        piece = table.slice(a, b - a)
        if shuffle is not None:
            piece = piece.take(shuffle.permutation(piece.num_rows))
        pq.write_table(piece, path / f"piece-{i}.parquet", row_group_size=row_group_size)
    return path


def layout(name, written, tmp_path):
    """The generated corpus as written, or the same lines laid out otherwise."""
    if name == "files":
        return written
    table = sorted_table(written)
    conversations = table.column("conversation").to_numpy()
    starts = np.flatnonzero(np.r_[True, conversations[1:] != conversations[:-1]])
    if name == "row groups of one file":
        # One file, each row group five whole conversations: partitions are cut within the file.
        return row_groups_of_conversations(table, starts, tmp_path / name)
    if name == "cut inside conversations":
        # Five files, two of the four cuts through the middle of a conversation, rows shuffled within
        # each file and written in row groups of 150 rows: only some cuts may become partition cuts.
        inside = [(starts[k] + starts[k + 1]) // 2 for k in (len(starts) // 5, 3 * len(starts) // 5)]
        clean = [starts[2 * len(starts) // 5], starts[4 * len(starts) // 5]]
        return rewrite(table, tmp_path / name, sorted(inside + clean), row_group_size=150,
                       shuffle=np.random.default_rng(3))
    raise ValueError(name)


def row_groups_of_conversations(table, starts, path):
    path.mkdir()
    with pq.ParquetWriter(path / "all.parquet", table.schema) as writer:
        bounds = [*starts[::5], table.num_rows]
        for a, b in zip(bounds[:-1], bounds[1:]):
            writer.write_table(table.slice(a, b - a), row_group_size=b - a)
    return path


def fractional(written, tmp_path):
    """The generated corpus with fractional code values (1, 4/3 or 5/3 where a code is marked)."""
    table = pq.read_table(written)
    scale = 1 + (table.column("line").to_numpy() % 3) / 3
    for name in corpus.code_columns(written):
        i = table.schema.get_field_index(name)
        table = table.set_column(i, name, pa.array(table.column(name).to_numpy() * scale))
    return rewrite(table, tmp_path / "fractional", [1000, 2500])


def distributed(client, path, pooling):
    """The reduced sums on the cluster, in blocks of one or two conversations and a tree of threes, so
    that sums meet at many places; and the partitions."""
    codes = corpus.code_columns(path)
    partitions = corpus.plan_partitions(path)
    graph = pipeline.sums_graph(partitions, codes, pooling, STAGES, split_every=3, block_bytes=32 << 10)
    return client.compute(graph).result(), partitions


def whole_table(path, pooling):
    """One process, the whole table at once: one pooling call over all lines, sums per unit and per group
    and turn by masks, one co-occurrence call."""
    table = sorted_table(path)
    codes = corpus.code_columns(path)
    values = np.column_stack([table.column(c).to_numpy().astype(np.float64) for c in codes])
    units = table.column("unit").to_numpy()
    groups = table.column("group").to_numpy(zero_copy_only=False).astype(str)
    conversations = table.column("conversation").to_numpy()

    vectors = np.array([adjacency.code_connections(line) for line in values])
    segments = np.unique(conversations, return_inverse=True)[1].tolist()
    if pooling.kind == "lookback":
        pooled = door.lookback_block(vectors, lookback_size=pooling.lookback_size, segment_ids=segments)
    else:
        pooled = door.ema_block(vectors, alpha=pooling.alpha, segment_ids=segments)

    first = np.searchsorted(conversations, conversations, side="left")
    length = np.searchsorted(conversations, conversations, side="right") - first
    stage = (np.arange(len(conversations)) - first) * STAGES // length

    unit_ids, group_ids = np.unique(units), np.unique(groups)
    unit_masks = [units == u for u in unit_ids]
    stage_masks = [[(groups == g) & (stage == s) for s in range(STAGES)] for g in group_ids]
    return pipeline.Sums(
        codes=tuple(codes), stages=STAGES, units=unit_ids,
        unit_groups=np.array([groups[m][0] for m in unit_masks]),
        unit_lines=np.array([m.sum() for m in unit_masks]),
        unit_sums=np.array([pooled[m].sum(axis=0) for m in unit_masks]),
        groups=group_ids,
        stage_lines=np.array([[m.sum() for m in row] for row in stage_masks]),
        stage_sums=np.array([[pooled[m].sum(axis=0) for m in row] for row in stage_masks]),
        cooccurrence=nesting.nesting_candidates(values).cooccurrence, lines=len(values)), \
        (np.array([np.abs(pooled[m]).sum(axis=0) for m in unit_masks]),
         np.array([[np.abs(pooled[m]).sum(axis=0) for m in row] for row in stage_masks]))


def partition_units(partitions, codes):
    return [set(corpus.read_partition(p, codes).units.tolist()) for p in partitions]


def assert_same_analysis(a, b):
    np.testing.assert_array_equal(a.groups, b.groups)
    for name in ("networks", "points"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    for name in ("n1", "n2", "t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r", "means", "sds",
                 "medians"):
        np.testing.assert_array_equal(getattr(a.stats, name), getattr(b.stats, name), err_msg=name)
    for mine, theirs in zip(a.mean_points, b.mean_points, strict=True):
        np.testing.assert_array_equal(mine, theirs)
    for mine, theirs in zip(a.fits, b.fits, strict=True):
        assert mine.keys() == theirs.keys()
        for key in mine:
            np.testing.assert_array_equal(mine[key], theirs[key], err_msg=key)
    assert a.distance == b.distance


@pytest.mark.parametrize("cluster", ["client", "running_client"], ids=["local cluster", "running cluster"])
@pytest.mark.parametrize("name", ["files", "row groups of one file", "cut inside conversations"])
def test_integer_counts_equal_the_whole_table_exactly(request, cluster, written, tmp_path, name):
    path = layout(name, written, tmp_path)
    pooling = pipeline.Pooling("lookback", lookback_size=4)
    sums, partitions = distributed(request.getfixturevalue(cluster), path, pooling)
    reference, _ = whole_table(path, pooling)

    # The corpus is one that can go wrong: several partitions, units with lines in more than one, and
    # (where files cut conversations) fewer partitions than files.
    units_seen = partition_units(partitions, sums.codes)
    assert len(partitions) >= 3
    assert sum(len(a & b) for i, a in enumerate(units_seen) for b in units_seen[i + 1:]) > 0
    if name == "cut inside conversations":
        assert len(partitions) == 3 and len(corpus.data_files(path)) == 5

    assert sums.exact and sums.lines == reference.lines
    for field in ("units", "unit_groups", "unit_lines", "groups", "stage_lines", "unit_sums", "stage_sums"):
        np.testing.assert_array_equal(getattr(sums, field), getattr(reference, field), err_msg=field)
    # Co-occurrence counts add up over lines: the partitions' matrices sum to one call on the whole table.
    np.testing.assert_array_equal(sums.cooccurrence, reference.cooccurrence)
    assert_same_analysis(pipeline.analyse(sums), pipeline.analyse(reference))


def gamma(n):
    """γ_n = n·u / (1 − n·u): |computed − exact| ≤ γ_(n−1) · Σ|x_i| for a float sum of n terms, whatever
    the order and grouping of its additions (each of the n − 1 additions rounds once, by at most u)."""
    n = np.asarray(n, dtype=np.float64)
    return n * U / (1 - n * U)


def order_bound(n, abs_sum):
    """Two float sums of the same n terms in different orders are each within γ_(n−1)·Σ|x_i| of the exact
    sum, so within 2·γ_(n−1)·Σ|x_i| of each other. Σ|x_i| itself is computed by a float sum, at least
    (1 − γ_(n−1)) times the exact one."""
    g = gamma(np.maximum(n - 1, 0))[..., None]
    return 2 * g * abs_sum / (1 - g)


@pytest.mark.parametrize("pooling, corpus_of", [
    (pipeline.Pooling("ema", alpha=0.3), lambda written, tmp_path: written),
    (pipeline.Pooling("lookback", lookback_size=4), fractional),
], ids=["EMA of 0/1 codes", "lookback of fractional codes"])
def test_float_sums_differ_from_the_whole_table_by_rounding_only(client, written, tmp_path, pooling, corpus_of):
    path = corpus_of(written, tmp_path)
    sums, _ = distributed(client, path, pooling)
    reference, (unit_abs, stage_abs) = whole_table(path, pooling)

    assert not sums.exact, "non-integer pooled values must not be cut to integers"
    for field in ("units", "unit_groups", "unit_lines", "groups", "stage_lines", "cooccurrence"):
        np.testing.assert_array_equal(getattr(sums, field), getattr(reference, field), err_msg=field)
    assert np.all(np.abs(sums.unit_sums - reference.unit_sums) <= order_bound(reference.unit_lines, unit_abs))
    assert np.all(np.abs(sums.stage_sums - reference.stage_sums) <= order_bound(reference.stage_lines, stage_abs))

    # Normalised networks. The pooled values are not negative, so each unit's two sums are within a
    # relative η = γ_(n−1) of the exact sum s, entry by entry: ŝ = s(1 + θ), |θ| ≤ η. Then the exact
    # normalisations differ by a factor within ((1 + η)/(1 − η))^±2, and each computed one is within a
    # relative ρ of its exact value: the norm of c entries (c squares, c − 1 additions, a square root)
    # and one division, ρ = γ_(c+3). So |N₁ − N₂| ≤ τ·|N₂| with τ = ((1+η)/(1−η))² · (1+ρ)/(1−ρ) − 1.
    eta = gamma(np.maximum(reference.unit_lines - 1, 0))[:, None]
    rho = gamma(sums.unit_sums.shape[1] + 3)
    tau = ((1 + eta) / (1 - eta)) ** 2 * (1 + rho) / (1 - rho) - 1
    mine, theirs = pipeline.analyse(sums).networks, pipeline.analyse(reference).networks
    assert np.all(np.abs(mine - theirs) <= tau * np.abs(theirs))


def run_example(scheduler, corpus_path, prefix=()):
    """examples/scale_out.py on the running cluster, generating a small corpus into `corpus_path`."""
    return subprocess.run([*prefix, sys.executable, str(EXAMPLES / "scale_out.py"), "--scheduler", scheduler,
                           "--corpus", str(corpus_path), "--lines", "3000", "--lines-per-file", "500",
                           "--units-per-group", "6", "--extra-codes", "4"],
                          capture_output=True, text=True, timeout=300)


def test_example_runs_on_a_running_cluster_and_leaves_it_running(running_cluster, tmp_path):
    done = run_example(running_cluster, tmp_path / "corpus")
    assert done.returncode == 0, done.stderr
    assert "Run: 2 worker process(es), 1 thread each" in done.stdout
    assert "partitions' matrices equals one call on the whole table" in done.stdout
    with Client(running_cluster, timeout=STARTUP_SECONDS) as client:
        assert len(client.scheduler_info()["workers"]) == 2


def private_mount():
    """The command prefix that runs a command in a mount namespace of its own, or None where this
    process cannot make one."""
    prefix = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode:
        return None
    return prefix


def test_example_stops_when_a_worker_cannot_read_the_corpus(running_cluster, tmp_path):
    # The example runs in a mount namespace in which an empty file system covers `private`: it writes
    # the corpus there, on a disk of its own, as a client writes to a local disk that the workers do
    # not share.
    prefix = private_mount()
    if prefix is None:
        pytest.skip("needs `unshare --mount` (root) or user namespaces to hide a directory from the workers")
    private = tmp_path / "private"
    private.mkdir()
    mount = [*prefix, "sh", "-c", 'mount -t tmpfs lumo-test "$0" || exit 77; exec "$@"', str(private)]
    done = run_example(running_cluster, private / "corpus", prefix=mount)
    if done.returncode == 77:
        pytest.skip(f"cannot mount a file system in a mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 1
    assert re.fullmatch(r"scale_out\.py: 2 of 2 worker\(s\) cannot read the corpus \(tcp://127\.0\.0\.1:\d+: "
                        + re.escape(str(private / "corpus" / "part-00000.parquet")) + r": [^\n]+\); "
                        r"with --scheduler, --corpus must be a path that every worker can read",
                        done.stderr.strip()), done.stderr
    assert not any(private.iterdir())


def write_pieces(path, files, **options):
    """Files whose row groups hold the given conversation ids: files = [[row group ids, ...], ...]."""
    path.mkdir()
    for i, row_groups in enumerate(files):
        schema = pa.schema([("group", pa.string()), ("unit", pa.int32()),
                            ("conversation", pa.array(row_groups[0]).type), ("line", pa.int32()), ("A", pa.uint8())])
        with pq.ParquetWriter(path / f"f{i}.parquet", schema, **options) as writer:
            for ids in row_groups:
                n = len(ids)
                writer.write_table(pa.table({"group": ["x"] * n, "unit": pa.array([0] * n, pa.int32()),
                                             "conversation": ids, "line": pa.array(range(n), pa.int32()),
                                             "A": pa.array([1] * n, pa.uint8())}, schema=schema))
    return path


@pytest.mark.parametrize("files, min_lines, expected", [
    ([[[0, 1]], [[2, 3]], [[4]]], 0, [[(0, [0])], [(1, [0])], [(2, [0])]]),
    # Conversation 2 straddles two files: they stay together.
    ([[[0, 1, 2]], [[2, 3]], [[4, 5]]], 0, [[(0, [0]), (1, [0])], [(2, [0])]]),
    # Files in any order are put in the order of their conversations.
    ([[[4, 5]], [[0, 1]], [[2, 3]]], 0, [[(1, [0])], [(2, [0])], [(0, [0])]]),
    # Interleaved ranges cannot be cut even where no single id is shared.
    ([[[0, 2]], [[1, 3]], [[5]]], 0, [[(0, [0]), (1, [0])], [(2, [0])]]),
    # Row groups of one file are pieces of their own.
    ([[[0, 0, 1], [2, 3], [3, 4], [5]]], 0, [[(0, [0])], [(0, [1, 2])], [(0, [3])]]),
    ([[["a", "b"], ["b"]], [["c"]]], 0, [[(0, [0, 1])], [(1, [0])]]),
    # At least min_lines lines per partition, cut only where it is safe.
    ([[[0], [1], [2, 2], [3]]], 2, [[(0, [0, 1])], [(0, [2])], [(0, [3])]]),
], ids=["separate", "straddling", "unordered files", "interleaved", "row groups", "string ids", "min lines"])
def test_partitions_never_split_a_conversation(tmp_path, files, min_lines, expected):
    path = write_pieces(tmp_path / "data", files)
    planned = corpus.plan_partitions(path, min_lines=min_lines)
    assert [[(int(Path(f).stem[1:]), list(groups)) for f, groups in p.pieces] for p in planned] == expected
    assert [p.lines for p in planned] == [sum(len(files[f][g]) for f, gs in p for g in gs) for p in expected]


def test_partitions_need_the_conversation_statistics(tmp_path):
    path = write_pieces(tmp_path / "data", [[[0, 1]], [[2]]], write_statistics=False)
    with pytest.raises(ValueError, match="no statistics of the conversation column"):
        corpus.plan_partitions(path)
