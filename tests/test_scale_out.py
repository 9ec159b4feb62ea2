"""The connection pipeline over a partitioned corpus on a Dask cluster (examples/corpus.py and
examples/scale_pipeline.py) against one process running the same functions over the whole table.

With 0/1 codes and lookback sums every pooled value and every sum is an integer, and the distributed
run keeps them in int64: its sums must equal the whole-table sums exactly, however the corpus was cut
into files and row groups, and so must everything computed from them. With float pooled values (EMA, or
fractional codes) the per-line values are still identical, since every conversation is pooled whole by
the same call, but the sums add them in another order, so they are compared to the rounding bound of a
sum of n terms (derived at `order_bound`).
"""

import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from dask.distributed import Client, LocalCluster

from _lumo import adjacency, door, nesting

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import corpus  # noqa: E402
import scale_pipeline as pipeline  # noqa: E402

STAGES = 8
U = np.finfo(np.float64).eps / 2   # unit roundoff of float64


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit="1GiB",
                      dashboard_address=None) as cluster, Client(cluster) as client:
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


@pytest.mark.parametrize("name", ["files", "row groups of one file", "cut inside conversations"])
def test_integer_counts_equal_the_whole_table_exactly(client, written, tmp_path, name):
    path = layout(name, written, tmp_path)
    pooling = pipeline.Pooling("lookback", lookback_size=4)
    sums, partitions = distributed(client, path, pooling)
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
