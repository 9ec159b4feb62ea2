"""lumo_networks on a Dask cluster: Dask DataFrames and partitioned Parquet datasets accumulated partition by
partition against one process's accumulate of the same table (bit for bit where the counts are whole numbers, to
the rounding bound of a reordered sum where they are fractions), under several partitionings and trees; partitions
planned from the files' footers; a conversation split between partitions; a unit in two groups of two
partitions; keys that do not sort; a worker killed in the middle of a run; the progress bar; the example corpus;
and examples/scale_out.py on a cluster started with the `dask` command."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import suppress
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import lumo_networks as ln

# native: starts Dask clusters of worker processes, and a scheduler and workers with the `dask` command.
pytestmark = pytest.mark.native
dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from lumo_networks import _distributed  # noqa: E402
from lumo_networks._corpus import plan_partitions, write_example_corpus  # noqa: E402
from lumo_networks._distributed import accumulate_distributed, combine  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
DASK = Path(sys.executable).with_name("dask")   # the command line of the environment's Dask
STARTUP_SECONDS = 120                            # bounds every wait for a cluster's processes
U = np.finfo(np.float64).eps / 2                 # the unit roundoff of float64
CODES = ln.EXAMPLE_CODES
KEYS = dict(units=["site", "speaker"], conversations=["site", "conversation"], groups="group")
WHOLE = {  # options whose counts are whole numbers
    "context, time": dict(KEYS, codes=CODES, time="turn"),
    "window, whole conversation, time bins": dict(KEYS, codes=CODES, model="window", window=None, time_bins=4),
    "line, linear weights, order": dict(KEYS, codes=CODES, model="line", window=3, weighting="linear", order="line",
                                        time="turn"),
}
FRACTIONAL = {  # options whose counts are fractions, and the code values
    "line, mean": (dict(KEYS, codes=CODES, model="line", window=4, mean=True, time="turn"), "whole"),
    "line, moving average": (dict(KEYS, codes=CODES, model="line", window=None, ema_alpha=0.3, time_bins=3), "whole"),
    "line, fractional codes": (dict(KEYS, codes=CODES, model="line", window=4, time="turn"), "fractions"),
}


def with_fractional_codes(table):
    """The table with code values of 1, 4/3 or 5/3 where a code is marked."""
    scale = 1 + (table["line"] % 3) / 3
    return table.assign(**{code: table[code] * scale for code in CODES})


def lines_table():
    """The example table twice, at two sites: the same conversation and speaker ids at both, so that only
    two columns name a conversation or a unit; strings for ids; every speaker in two conversations (N01 and
    N07 of the example table are one speaker, N01); counts up to 3 in two code columns; the conversations in
    the order of their names."""
    north, south = ln.example_table(1), ln.example_table(2)
    table = pd.concat([north.assign(site="north"), south.assign(site="south")], ignore_index=True)
    number = (table["speaker"].str[1:].astype(int) - 1) % 6 + 1
    table["speaker"] = table["speaker"].str[0] + number.map("{:02d}".format)
    table = table.sort_values(["site", "conversation"], kind="stable", ignore_index=True)
    table["Cost"] *= 1 + table["line"] % 3
    table["Data"] *= 1 + table["turn"] % 2
    return table


def conversation_starts(table):
    keys = table[["site", "conversation"]].astype(str).agg("/".join, axis=1).to_numpy()
    return np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])


def in_partitions(table, conversations_per_partition):
    """A Dask DataFrame of the table's rows in order, each partition that many whole conversations (0: an
    empty partition)."""
    starts = [*conversation_starts(table), len(table)]
    bounds = np.r_[0, np.cumsum(conversations_per_partition)]
    assert bounds[-1] == len(starts) - 1
    pieces = [table.iloc[starts[a]:starts[b]] for a, b in zip(bounds[:-1], bounds[1:])]
    return dd.concat([dd.from_pandas(piece, npartitions=1, sort=False) for piece in pieces])


def frames(acc):
    found = {"counts": acc.counts, "code_counts": acc.code_counts, "lines": acc.lines, "groups": acc.groups,
             "time_counts": acc.time_counts, "time_code_counts": acc.time_code_counts}
    return {name: value for name, value in found.items() if value is not None}


def assert_same(acc, one):
    """The same Accumulation: labels, dtypes and settings, and every value the same bits."""
    mine, theirs = frames(acc), frames(one)
    assert mine.keys() == theirs.keys()
    for name in theirs:
        if isinstance(theirs[name], pd.DataFrame):
            pd.testing.assert_frame_equal(mine[name], theirs[name], check_exact=True, obj=name)
        else:
            pd.testing.assert_series_equal(mine[name], theirs[name], check_exact=True, obj=name)
        if name != "groups":
            a, b = mine[name].to_numpy(), theirs[name].to_numpy()
            assert a.dtype == b.dtype and np.array_equal(a.view(np.uint64 if a.dtype == np.float64 else a.dtype),
                                                         b.view(np.uint64 if b.dtype == np.float64 else b.dtype)), name
    assert acc.settings == one.settings


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit="1GiB",
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        yield client


@pytest.fixture(scope="module")
def table():
    return lines_table()


# ---------------------------------------------------------------------------------------------------------
# Dask DataFrames


PARTITIONINGS = {"one": [16], "one conversation each": [1] * 16, "uneven, one empty": [3, 0, 5, 8]}


@pytest.mark.parametrize("split_every", [2, 8])
@pytest.mark.parametrize("partitioning", PARTITIONINGS.values(), ids=PARTITIONINGS.keys())
@pytest.mark.parametrize("options", WHOLE.values(), ids=WHOLE.keys())
def test_whole_counts_of_a_dask_frame_are_one_process_bits(client, table, options, partitioning, split_every):
    lines = in_partitions(table, partitioning)
    acc = accumulate_distributed(lines, client=client, split_every=split_every, **options)
    one = ln.accumulate(lines.compute(), **options)
    assert_same(acc, one)
    # The same numbers as the pandas table's, whose id columns pandas holds as str, Dask as string.
    np.testing.assert_array_equal(acc.counts.to_numpy(), ln.accumulate(table, **options).counts.to_numpy())


def test_partitions_need_not_come_in_conversation_order(client, table):
    starts = [*conversation_starts(table), len(table)]
    pieces = [table.iloc[starts[9]:], table.iloc[:starts[3]], table.iloc[starts[3]:starts[9]]]
    lines = dd.concat([dd.from_pandas(piece, npartitions=1, sort=False) for piece in pieces])
    options = WHOLE["context, time"]
    assert_same(accumulate_distributed(lines, client=client, split_every=2, **options),
                ln.accumulate(lines.compute(), **options))


def gamma(n):
    """γ(n) = n·u / (1 − n·u)."""
    n = np.asarray(n, dtype=np.float64)
    return n * U / (1 - n * U)


def reordering_bound(one, lines):
    """How far a float sum of n terms may move when its terms are added in another order: each of the two
    orders is within γ(n−1)·Σ|xᵢ| of the exact sum (n − 1 additions, each rounding by a relative u at most),
    so they are within 2·γ(n−1)·Σ|xᵢ| of each other. The terms are pooled products of non-negative codes, not
    negative: Σ|xᵢ| is the exact sum, and the computed sum `one` is at least (1 − γ(n−1)) times it. `lines`
    (n per row) may count more terms than a row has, since γ grows with n."""
    g = gamma(np.maximum(np.asarray(lines) - 1, 0))[:, None]
    return 2 * g * one / (1 - g)


@pytest.mark.parametrize("partitioning", [[1] * 16, [5, 11]], ids=["one conversation each", "two"])
@pytest.mark.parametrize("options, values", FRACTIONAL.values(), ids=FRACTIONAL.keys())
def test_fractional_counts_differ_from_one_process_by_reordering_only(client, table, options, values, partitioning):
    lines = in_partitions(with_fractional_codes(table) if values == "fractions" else table, partitioning)
    acc = accumulate_distributed(lines, client=client, split_every=3, **options)
    one = ln.accumulate(lines.compute(), **options)
    counts = one.counts.to_numpy()
    assert np.any(counts != np.floor(counts)), "the counts must be fractions for the bound to be tested"

    pd.testing.assert_frame_equal(acc.code_counts, one.code_counts, check_exact=True)   # whole numbers
    pd.testing.assert_series_equal(acc.lines, one.lines, check_exact=True)
    pd.testing.assert_index_equal(acc.counts.index, one.counts.index, exact=True)
    assert np.all(np.abs(acc.counts.to_numpy() - counts) <= reordering_bound(counts, one.lines))
    pd.testing.assert_index_equal(acc.time_counts.index, one.time_counts.index, exact=True)
    unit_lines = one.lines.reindex(one.time_counts.index.droplevel(-1)).to_numpy()
    assert np.all(np.abs(acc.time_counts.to_numpy() - one.time_counts.to_numpy())
                  <= reordering_bound(one.time_counts.to_numpy(), unit_lines))


def split_conversation(table):
    """The table in two partitions cut in the middle of the north site's conversation E2."""
    starts = conversation_starts(table)
    middle = (starts[1] + starts[2]) // 2
    return dd.concat([dd.from_pandas(table.iloc[:middle], npartitions=1, sort=False),
                      dd.from_pandas(table.iloc[middle:], npartitions=1, sort=False)])


@pytest.mark.parametrize("order, advice", [
    (None, "with a column that orders each conversation's lines, such as "
           "ddf.sort_values(['site', 'conversation', 'line']) for a column 'line', passed as order='line' too (a "
           "sort need not keep the lines' order)"),
    ("line", "and 'line', such as ddf.sort_values(['site', 'conversation', 'line'])"),
])
def test_a_conversation_in_two_partitions_is_named_with_how_to_sort(client, table, order, advice):
    lines = split_conversation(table)
    message = (f"conversation ('north', 'E2') of ['site', 'conversation'] has lines in partitions 0 and 1 of the "
               f"Dask DataFrame, but a conversation must lie in one partition, since its windows reach back over "
               f"its earlier lines. Sort the lines by conversation {advice}; or write them as a Parquet dataset "
               f"sorted by conversation (sort_corpus in docs/scale-out.md) and pass its path")
    with pytest.raises(ValueError, match=re.escape(message)):
        accumulate_distributed(lines, client=client, order=order, **WHOLE["context, time"])


def test_sorting_as_the_message_says_gives_one_process_counts(client, table):
    options = dict(WHOLE["context, time"], order="line")
    shuffled = table.sample(frac=1, random_state=3)
    lines = dd.from_pandas(shuffled, npartitions=5, sort=False).sort_values(["site", "conversation", "line"])
    assert lines.npartitions > 1
    acc = accumulate_distributed(lines, client=client, **options)
    np.testing.assert_array_equal(acc.counts.to_numpy(), ln.accumulate(table, **options).counts.to_numpy())


def with_a_unit_in_two_groups(table):
    """The table with the south site's expert E01 a novice in the later of its two conversations (E3, the
    11th; the other is E1, the 9th)."""
    changed = table.copy()
    starts = conversation_starts(changed)
    later = changed.index[starts[10]:starts[11]]
    changed.loc[later[changed.loc[later, "speaker"] == "E01"], "group"] = "novices"
    return changed


def test_a_unit_in_two_groups_of_two_partitions_is_refused_as_in_one_process(client, table):
    lines = in_partitions(with_a_unit_in_two_groups(table), [9, 7])
    with pytest.raises(ValueError) as one:
        ln.accumulate(lines.compute(), **WHOLE["context, time"])
    assert "has lines in two groups" in str(one.value)
    with pytest.raises(ValueError, match=f"^{re.escape(str(one.value))}$"):
        accumulate_distributed(lines, client=client, **WHOLE["context, time"])


def mixed_keys_table(table):
    """The north site with speakers named by numbers in the first half of its conversations and by strings in
    the second: keys that sort within each half, but not together."""
    north = table[table["site"] == "north"].copy()
    starts = conversation_starts(north)
    # Numbered downwards, so that the order of their first lines is not their sorted order.
    numbers = {name: 100 - k for k, name in enumerate(sorted(north["speaker"].unique()))}
    speakers = north["speaker"].astype(object)
    first = north.index[:starts[4]]
    speakers[first] = [numbers[s] for s in speakers[first]]
    return north.assign(speaker=speakers)


def test_keys_that_do_not_sort_come_in_the_order_of_their_first_lines(client, table):
    mixed = mixed_keys_table(table)
    options = dict(codes=CODES, units="speaker", conversations="conversation", groups="group", time="turn")
    with dask.config.set({"dataframe.convert-string": False}):   # Dask would make the numbers strings
        lines = in_partitions(mixed, [4, 4])
        acc = accumulate_distributed(lines, client=client, **options)
    one = ln.accumulate(mixed, **options)
    assert [type(u) for u in one.counts.index[:2]] == [int, int] and isinstance(one.counts.index[-1], str)
    assert_same(acc, one)


# ---------------------------------------------------------------------------------------------------------
# Parquet datasets


def write_layout(table, folder, layout):
    """The table as a Parquet dataset: one file with a row group per conversation, files of whole
    conversations named out of their order, or five files two of which end inside a conversation, in row
    groups of 100 rows (a row group that held both sites would have a range over all conversations)."""
    folder.mkdir()
    starts = [*conversation_starts(table), len(table)]
    if layout == "row groups":
        with pq.ParquetWriter(folder / "all.parquet", pa.Table.from_pandas(table.iloc[:0]).schema) as writer:
            for a, b in zip(starts[:-1], starts[1:]):
                writer.write_table(pa.Table.from_pandas(table.iloc[a:b]))
        return 16
    if layout == "files":
        for i, (a, b) in enumerate(zip(starts[:-1:2], starts[2::2])):
            table.iloc[a:b].to_parquet(folder / f"{(7 * i) % 8}-chats.parquet")
        return 8
    cuts = [0, (starts[3] + starts[4]) // 2, starts[8], (starts[11] + starts[12]) // 2, starts[13], len(table)]
    for i, (a, b) in enumerate(zip(cuts[:-1], cuts[1:])):
        table.iloc[a:b].to_parquet(folder / f"part-{i}.parquet", row_group_size=100)
    return None


@pytest.mark.parametrize("options", WHOLE.values(), ids=WHOLE.keys())
@pytest.mark.parametrize("layout", ["row groups", "files", "cut inside conversations"])
def test_whole_counts_of_a_parquet_dataset_are_one_process_bits(client, table, tmp_path, layout, options):
    folder = tmp_path / "lines"
    expected_partitions = write_layout(table, folder, layout)
    plan = plan_partitions(folder, options["conversations"])
    if expected_partitions is None:
        # Two files that share a conversation stay together, in one partition of fewer than there are files.
        partition = plan["partition"].groupby(level="file").agg(["first", "last"])
        partition.index = [Path(f).name for f in partition.index]
        assert partition.loc["part-0.parquet", "last"] == partition.loc["part-1.parquet", "first"]
        assert partition.loc["part-2.parquet", "last"] == partition.loc["part-3.parquet", "first"]
        assert 2 <= plan["partition"].nunique() < 5
    else:
        assert plan["partition"].nunique() == expected_partitions
    acc = accumulate_distributed(folder, client=client, split_every=3, **options)
    assert_same(acc, ln.accumulate(pd.read_parquet(folder), **options))


def test_a_parquet_file_and_a_path_given_as_str_are_sources_too(client, table, tmp_path):
    file = tmp_path / "lines.parquet"
    table.to_parquet(file, row_group_size=200)
    options = WHOLE["context, time"]
    assert_same(accumulate_distributed(str(file), client=client, **options),
                ln.accumulate(pd.read_parquet(file), **options))


def test_a_unit_in_two_groups_of_two_files_is_refused_as_in_one_process(client, table, tmp_path):
    # The file of conversation E3 comes before that of E1 in path order: there, the novice comes first.
    write_layout(with_a_unit_in_two_groups(table), tmp_path / "lines", "files")
    with pytest.raises(ValueError) as one:
        ln.accumulate(pd.read_parquet(tmp_path / "lines"), **WHOLE["context, time"])
    with pytest.raises(ValueError, match=f"^{re.escape(str(one.value))}$"):
        accumulate_distributed(tmp_path / "lines", client=client, **WHOLE["context, time"])


def test_the_example_corpus_accumulates_as_in_one_process(client, tmp_path):
    codes = write_example_corpus(tmp_path / "corpus", 6000, lines_per_file=1000, speakers_per_group=5,
                                 extra_codes=3, seed=7)
    options = dict(codes=codes, units="speaker", conversations="conversation", groups="group", time="turn",
                   order="line")
    acc = accumulate_distributed(tmp_path / "corpus", client=client, **options)
    assert_same(acc, ln.accumulate(pd.read_parquet(tmp_path / "corpus"), **options))
    assert len(acc.counts) == 10 and acc.lines.sum() >= 6000


def write_pieces(path, files, **options):
    """Files whose row groups hold the given conversation ids: files = [[row group ids, ...], ...]."""
    path.mkdir()
    for i, row_groups in enumerate(files):
        schema = pa.schema([("unit", pa.int32()), ("conversation", pa.array(row_groups[0]).type),
                            ("A", pa.uint8()), ("B", pa.uint8())])
        with pq.ParquetWriter(path / f"f{i}.parquet", schema, **options) as writer:
            for ids in row_groups:
                n = len(ids)
                writer.write_table(pa.table({"unit": pa.array([0] * n, pa.int32()), "conversation": ids,
                                             "A": pa.array([1] * n, pa.uint8()), "B": pa.array([1] * n, pa.uint8())},
                                            schema=schema))
    return path


@pytest.mark.parametrize("files, min_lines, expected", [
    ([[[0, 1]], [[2, 3]], [[4]]], None, [[(0, 0)], [(1, 0)], [(2, 0)]]),
    # Conversation 2 straddles two files: they stay together.
    ([[[0, 1, 2]], [[2, 3]], [[4, 5]]], None, [[(0, 0), (1, 0)], [(2, 0)]]),
    # Files in any order are put in the order of their conversations.
    ([[[4, 5]], [[0, 1]], [[2, 3]]], None, [[(1, 0)], [(2, 0)], [(0, 0)]]),
    # Interleaved ranges cannot be cut even where no single id is shared.
    ([[[0, 2]], [[1, 3]], [[5]]], None, [[(0, 0), (1, 0)], [(2, 0)]]),
    # Row groups of one file are pieces of their own.
    ([[[0, 0, 1], [2, 3], [3, 4], [5]]], None, [[(0, 0)], [(0, 1), (0, 2)], [(0, 3)]]),
    ([[["a", "b"], ["b"]], [["c"]]], None, [[(0, 0), (0, 1)], [(1, 0)]]),
    # At least min_lines lines per partition, cut only where it is safe.
    ([[[0], [1], [2, 2], [3]]], 2, [[(0, 0), (0, 1)], [(0, 2)], [(0, 3)]]),
], ids=["separate", "straddling", "unordered files", "interleaved", "row groups", "string ids", "min lines"])
def test_partitions_never_split_a_conversation(tmp_path, files, min_lines, expected):
    path = write_pieces(tmp_path / "data", files)
    plan = plan_partitions(path, "conversation", min_lines=min_lines)
    found = [[(int(Path(f).stem[1:]), g) for f, g in rows.index] for _, rows in plan.groupby("partition")]
    assert found == expected
    sizes = {(f, g): len(files[f][g]) for f in range(len(files)) for g in range(len(files[f]))}
    assert plan["lines"].tolist() == [sizes[key] for part in expected for key in part]
    # first_row numbers the rows as pandas.read_parquet reads them: files in path order, row groups in order.
    offsets = np.cumsum([0] + [sizes[key] for key in sorted(sizes)])
    assert plan["first_row"].tolist() == [offsets[sorted(sizes).index(key)] for part in expected for key in part]


@pytest.mark.parametrize("rows, partitions, low, high", [
    (2, [0, 1, 2, 3], [("a", 1), ("a", 3), ("b", 1), ("b", 5)], [("a", 2), ("a", 9), ("b", 2), ("b", 6)]),
    # The second row group holds (a, 9) and (b, 1): as far as its footer shows, any conversation from (a, 1)
    # to (b, 9), which the other two reach into.
    (3, [0, 0, 0], [("a", 1), ("a", 1), ("b", 5)], [("a", 3), ("b", 9), ("b", 6)]),
], ids=["row groups of one site", "a row group of two sites"])
def test_several_conversation_columns_cut_between_ranges_of_their_tuples(tmp_path, rows, partitions, low, high):
    path = tmp_path / "data"
    path.mkdir()
    table = pd.DataFrame({"site": list("aaaabbbb"), "chat": [1, 2, 3, 9, 1, 2, 5, 6], "A": 1, "B": 0})
    table.to_parquet(path / "x.parquet", row_group_size=rows)
    plan = plan_partitions(path, ["site", "chat"])
    assert plan["partition"].tolist() == partitions
    assert plan["conversation_min"].tolist() == low
    assert plan["conversation_max"].tolist() == high


def test_partitions_need_the_conversation_statistics(tmp_path):
    path = write_pieces(tmp_path / "data", [[[0, 1]], [[2]]], write_statistics=False)
    message = (f"{path / 'f0.parquet'}, row group 0: its footer has no statistics of the conversation column "
               "'conversation', so nothing shows which conversations it holds; write the file again with "
               "statistics (pyarrow and pandas write them by default)")
    with pytest.raises(ValueError, match=re.escape(message)):
        plan_partitions(path, "conversation")


def test_every_file_needs_the_named_columns(client, tmp_path):
    path = write_pieces(tmp_path / "data", [[[0, 1]], [[2]]])
    pq.write_table(pq.read_table(path / "f1.parquet").drop_columns(["B"]), path / "f1.parquet")
    message = (f"{path / 'f1.parquet'} has no column 'B': every file of the dataset needs the columns that the "
               "call names")
    with pytest.raises(ValueError, match=re.escape(message)):
        accumulate_distributed(path, client=client, codes=["A", "B"], units="unit", conversations="conversation")


def test_conversation_values_that_do_not_compare_are_refused(tmp_path):
    path = tmp_path / "data"
    path.mkdir()
    pd.DataFrame({"chat": [1, 2], "A": 1}).to_parquet(path / "a.parquet")
    pd.DataFrame({"chat": ["x", "y"], "A": 1}).to_parquet(path / "b.parquet")
    message = ("the conversation columns 'chat' hold values of kinds that do not compare between row groups (int, "
               "str): give each column one type in every file")
    with pytest.raises(ValueError, match=re.escape(message)):
        plan_partitions(path, "chat")


# ---------------------------------------------------------------------------------------------------------
# Checks at the door


@pytest.mark.parametrize("change, options", [
    (lambda t: t, dict(WHOLE["context, time"], units=["site", "speakr"])),
    (lambda t: t.assign(Cost=t["Cost"].astype(str)), WHOLE["context, time"]),
    (lambda t: t, dict(WHOLE["context, time"], window=0)),
    (lambda t: t, dict(WHOLE["context, time"], time_bins=4)),
], ids=["misspelt column", "text code column", "window 0", "time and time_bins"])
@pytest.mark.parametrize("kind", ["dask", "parquet"])
def test_what_one_process_refuses_is_refused_before_any_work_with_its_message(client, table, tmp_path, kind, change,
                                                                              options):
    changed = change(table)
    if kind == "dask":
        source = dd.from_pandas(changed, npartitions=2, sort=False)
        reference = source.compute()
    else:
        changed.to_parquet(tmp_path / "lines.parquet")
        source = tmp_path / "lines.parquet"
        reference = pd.read_parquet(source)
    with pytest.raises(ValueError) as one:
        ln.accumulate(reference, **options)
    with pytest.raises(ValueError, match=f"^{re.escape(str(one.value))}$"):
        accumulate_distributed(source, client=client, **options)


@pytest.mark.parametrize("arguments, error, message", [
    (dict(client="tcp://127.0.0.1:8786"), TypeError, "client must be a distributed.Client or None, not str"),
    (dict(progress="yes"), TypeError, "progress must be True, False or None, not 'yes'"),
    (dict(split_every=1), ValueError, "split_every must be at least 2, not 1"),
    (dict(split_every=2.0), TypeError, "split_every must be an int of at least 2, not float 2.0"),
    (dict(workers=0), ValueError, "workers must be a positive int or None, not 0"),
    (dict(min_partition_lines=100), ValueError, "min_partition_lines plans the partitions of a Parquet dataset; a "
                                                "Dask DataFrame has its own (repartition it to change them)"),
])
def test_run_options_are_checked(table, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        accumulate_distributed(dd.from_pandas(table, npartitions=1), **WHOLE["context, time"], **arguments)


def test_a_source_of_another_kind_is_a_type_error():
    message = ("source must be a pandas DataFrame, a Dask DataFrame or the path of a Parquet dataset (str or "
               "pathlib.Path), not list")
    with pytest.raises(TypeError, match=re.escape(message)):
        accumulate_distributed([1, 2], **WHOLE["context, time"])


def test_a_dataset_without_lines_is_refused_as_an_empty_table(client, table, tmp_path):
    table.iloc[:0].to_parquet(tmp_path / "empty.parquet")
    with pytest.raises(ValueError, match="^the table has no rows$"):
        accumulate_distributed(tmp_path, client=client, **WHOLE["context, time"])


def test_a_path_without_parquet_files_is_not_found(tmp_path):
    with pytest.raises(FileNotFoundError, match=re.escape(f"the folder {str(tmp_path)!r} holds no .parquet files")):
        accumulate_distributed(tmp_path, **WHOLE["context, time"])
    with pytest.raises(FileNotFoundError, match=re.escape(f"there is no Parquet file or folder "
                                                          f"{str(tmp_path / 'nothing')!r}")):
        accumulate_distributed(tmp_path / "nothing", **WHOLE["context, time"])


def test_workers_with_the_default_client_is_an_error_naming_it(table):
    with distributed.Client(processes=False, n_workers=1, dashboard_address="127.0.0.1:0") as client:
        with pytest.raises(ValueError, match=re.escape(f"workers=2 sizes a local cluster, but the run goes to the "
                                                       f"cluster of {client}: leave workers out")):
            accumulate_distributed(dd.from_pandas(table, npartitions=1), workers=2, **WHOLE["context, time"])


# ---------------------------------------------------------------------------------------------------------
# Where it runs


def test_without_a_client_a_local_cluster_runs_it_and_is_closed(table):
    with pytest.raises(ValueError, match="No global client found"):
        distributed.get_client()   # no client to find
    options = WHOLE["context, time"]
    lines = in_partitions(table, [8, 8])
    acc = accumulate_distributed(lines, workers=2, **options)
    assert_same(acc, ln.accumulate(lines.compute(), **options))
    with pytest.raises(ValueError, match="No global client found"):
        distributed.get_client()   # and none is left behind


def test_the_default_client_runs_it(table):
    options = WHOLE["context, time"]
    with distributed.Client(processes=False, n_workers=1, dashboard_address="127.0.0.1:0") as client:
        lines = in_partitions(table, [8, 8])
        acc = accumulate_distributed(lines, **options)
        assert "lumo-accumulate" in client.run_on_scheduler(task_prefixes)
    assert_same(acc, ln.accumulate(lines.compute(), **options))


def task_prefixes(dask_scheduler):
    return [str(prefix) for prefix in dask_scheduler.task_prefixes]


def tiled_corpus(folder, copies):
    """A generated corpus of 24,000 lines, and `copies` of it side by side in one folder, their conversations
    renumbered: its counts are those of the corpus times `copies`."""
    codes = write_example_corpus(folder / "one", 24_000, lines_per_file=4000, speakers_per_group=20, seed=5)
    (folder / "tiled").mkdir()
    for file in sorted((folder / "one").glob("*.parquet")):
        piece = pq.read_table(file)
        conversation = piece.column("conversation").to_numpy()
        for k in range(copies):
            renumbered = piece.set_column(piece.schema.get_field_index("conversation"), "conversation",
                                          pa.array(conversation + k * 10_000_000))
            pq.write_table(renumbered, folder / "tiled" / f"{k:03d}-{file.name}")
    return codes


@pytest.fixture
def two_workers():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit="2GiB",
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        yield client


def test_a_worker_killed_in_the_middle_of_a_run_changes_no_result(two_workers, tmp_path):
    client, copies = two_workers, 25
    codes = tiled_corpus(tmp_path, copies)
    # The line model of 40 codes, some 12 µs a line: 600,000 lines keep two workers busy for seconds.
    options = dict(codes=codes, units="speaker", conversations="conversation", groups="group", time="turn",
                   model="line", window=4)
    pids = client.run(os.getpid)
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(accumulate_distributed, tmp_path / "tiled", client=client, **options)
        victim = wait_for_accumulations(client, running)
        os.kill(pids[victim], signal.SIGKILL)
        acc = running.result(timeout=600)
    assert set(client.run(os.getpid).values()) != set(pids.values()), "the worker was killed and started again"

    one = ln.accumulate(pd.read_parquet(tmp_path / "one"), **options)
    assert np.array_equal(one.counts.to_numpy(), np.floor(one.counts.to_numpy()))
    mine, theirs = frames(acc), frames(one)
    assert mine.pop("groups").equals(theirs.pop("groups"))
    for name in theirs:
        assert mine[name].index.equals(theirs[name].index), name
        assert np.array_equal(mine[name].to_numpy(), copies * theirs[name].to_numpy()), name


def wait_for_accumulations(client, running):
    """Once some partitions are accumulated and the next ones are running: a worker that is computing."""
    deadline = time.monotonic() + STARTUP_SECONDS
    while time.monotonic() < deadline and not running.done():
        done = [key for keys in client.has_what().values() for key in keys if "lumo-accumulate-" in str(key)]
        busy = {worker: keys for worker, keys in client.processing().items() if keys}
        if len(done) >= 2 and busy:
            return next(iter(busy))
        time.sleep(0.05)
    pytest.fail("the run ended, or did not start, before a worker could be killed in the middle of it")


# ---------------------------------------------------------------------------------------------------------
# The progress bar


@pytest.mark.parametrize("progress, long, watched, shown", [
    (True, False, False, True), (False, True, True, False),
    (None, True, True, True), (None, True, False, False), (None, False, True, False),
], ids=["on", "off", "long and watched", "long, nobody watching", "short"])
def test_the_progress_bar_shows_when_asked_or_on_a_long_watched_run(client, table, capsys, monkeypatch, progress, long,
                                                                    watched, shown):
    monkeypatch.setattr(_distributed, "_done_within", lambda futures, seconds: not long)
    monkeypatch.setattr(_distributed, "_watched", lambda: watched)
    accumulate_distributed(in_partitions(table, [8, 8]), client=client, progress=progress, **WHOLE["context, time"])
    assert ("100% Completed" in capsys.readouterr().out) == shown


# ---------------------------------------------------------------------------------------------------------
# combine


def test_combine_adds_accumulations_of_parts_into_that_of_the_whole(table):
    options = WHOLE["context, time"]
    parts = [table[table["site"] == "south"], table[table["site"] == "north"]]
    assert_same(combine([ln.accumulate(part, **options) for part in parts]), ln.accumulate(table, **options))


def test_combine_puts_keys_that_do_not_sort_in_the_order_of_the_arguments(table):
    mixed = mixed_keys_table(table)
    options = dict(codes=CODES, units="speaker", conversations="conversation", groups="group")
    starts = conversation_starts(mixed)
    parts = [ln.accumulate(mixed.iloc[:starts[4]], **options), ln.accumulate(mixed.iloc[starts[4]:], **options)]
    assert_same(combine(parts), ln.accumulate(mixed, **options))


@pytest.mark.parametrize("arguments, error, message", [
    ([], ValueError, "combine needs at least one Accumulation"),
    (["counts"], TypeError, "combine adds up Accumulations; argument 0 is a str"),
])
def test_combine_refuses_what_is_not_accumulations(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        combine(arguments)


def test_combine_refuses_accumulations_of_other_settings(table):
    options = WHOLE["context, time"]
    parts = [ln.accumulate(table, **options), ln.accumulate(table, **dict(options, window=3))]
    with pytest.raises(ValueError, match=re.escape("the accumulations were made with different settings (window: 4 "
                                                   "and 3): only results of one call's settings add up")):
        combine(parts)
    with pytest.raises(TypeError, match=re.escape("combine takes a list of Accumulations, not one")):
        combine(parts[0])


def test_combine_refuses_a_unit_in_two_groups_naming_the_accumulations(table):
    options = dict(codes=CODES, units="speaker", conversations="conversation", groups="group")
    north = table[table["site"] == "north"]
    renamed = north.assign(group=north["group"].map({"novices": "experts", "experts": "novices"}))
    message = ("unit 'E01' has lines in two groups of 'group': 'experts' (accumulation 0) and 'novices' "
               "(accumulation 1)")
    with pytest.raises(ValueError, match=re.escape(message)):
        combine([ln.accumulate(north, **options), ln.accumulate(renamed, **options)])


# ---------------------------------------------------------------------------------------------------------
# The example corpus


def test_the_example_corpus_is_the_same_for_the_same_arguments(tmp_path):
    arguments = dict(lines_per_file=700, speakers_per_group=6, extra_codes=2, seed=3)
    codes = write_example_corpus(tmp_path / "a", 2000, **arguments)
    write_example_corpus(tmp_path / "b", 2000, **arguments)
    first, second = pd.read_parquet(tmp_path / "a"), pd.read_parquet(tmp_path / "b")
    pd.testing.assert_frame_equal(first, second)
    assert list(first.columns) == ["group", "speaker", "conversation", "turn", "line", *codes]
    assert codes == ln.EXAMPLE_CODES + ["Topic.01", "Topic.02"]
    assert set(first["speaker"]) <= {f"{g}{k:02d}" for g in "NE" for k in range(1, 7)}
    # Every file holds whole conversations: a partition each.
    assert plan_partitions(tmp_path / "a", "conversation")["partition"].tolist() == [0, 1, 2]
    assert json.loads((tmp_path / "a" / "_example_corpus.json").read_text()) == {"lines": 2000, **arguments}


def test_the_example_corpus_replaces_its_own_files_and_nobody_elses(tmp_path):
    write_example_corpus(tmp_path / "corpus", 3000, lines_per_file=1000)
    write_example_corpus(tmp_path / "corpus", 1000, lines_per_file=1000)
    assert [f.name for f in (tmp_path / "corpus").glob("*.parquet")] == ["part-00000.parquet"]
    own = tmp_path / "own"
    own.mkdir()
    pd.DataFrame({"x": [1]}).to_parquet(own / "data.parquet")
    message = f"the folder {str(own)!r} holds Parquet files that write_example_corpus did not write"
    with pytest.raises(FileExistsError, match=re.escape(message)):
        write_example_corpus(own, 1000)
    assert [f.name for f in own.iterdir()] == ["data.parquet"]


# ---------------------------------------------------------------------------------------------------------
# examples/scale_out.py on a cluster that a user started


def environment():
    """This process' environment with its PYTHONPATH made absolute, for processes started elsewhere."""
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environ = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    return {**environ, "PYTHONPATH": os.pathsep.join(paths)} if paths else environ


def wait_for(what, ready, processes):
    """Polls `ready` until it returns a value, failing with the processes' logs if one of them exits or the time
    runs out."""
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
    """Stops the processes and what they started: each runs in a session of its own (a worker's nanny with its
    worker process), which is asked to end; what is left of it after a bounded wait is killed."""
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
    """The address of a scheduler and two workers started with the `dask` command as docs/scale-out.md starts
    them, all listening on 127.0.0.1 only; stopped when the module's tests end, also after a failure."""
    directory = tmp_path_factory.mktemp("cluster")
    scheduler_file = directory / "scheduler.json"
    loopback = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]
    workers_environ = {**environment(), "MALLOC_MMAP_THRESHOLD_": str(32 << 20), "ARROW_DEFAULT_MEMORY_POOL": "system"}
    processes = []

    def start(name, arguments, env):
        log = directory / f"{name}.log"
        with log.open("wb") as out:
            processes.append((subprocess.Popen([str(DASK), *arguments], stdout=out, stderr=subprocess.STDOUT,
                                               cwd=directory, env=env, start_new_session=True), log))

    def address():
        with suppress(OSError, ValueError, KeyError):
            return json.loads(scheduler_file.read_text())["address"]

    try:
        start("scheduler", ["scheduler", "--port", "0", "--scheduler-file", str(scheduler_file), *loopback],
              environment())
        for i in range(2):
            start(f"worker-{i}", ["worker", "--scheduler-file", str(scheduler_file), "--nthreads", "1",
                                  "--memory-limit", "1GiB", "--local-directory", str(directory / f"worker-{i}"),
                                  *loopback], workers_environ)
        found = wait_for("the scheduler file", address, processes)
        with distributed.Client(found, timeout=STARTUP_SECONDS) as client:
            wait_for("two workers", lambda: len(client.scheduler_info()["workers"]) == 2 or None, processes)
        yield found
    finally:
        stop(processes)


def run_example(scheduler, corpus, prefix=()):
    """examples/scale_out.py on the running cluster, generating a small corpus into `corpus`."""
    return subprocess.run([*prefix, sys.executable, str(EXAMPLES / "scale_out.py"), "--scheduler", scheduler,
                           "--corpus", str(corpus), "--lines", "3000", "--lines-per-file", "500",
                           "--speakers-per-group", "6", "--extra-codes", "4"],
                          capture_output=True, text=True, timeout=300, env=environment())


def test_the_example_runs_on_a_running_cluster_and_leaves_it_running(running_cluster, tmp_path):
    done = run_example(running_cluster, tmp_path / "corpus")
    assert done.returncode == 0, done.stderr
    assert "Run: 2 worker process(es), 1 thread each" in done.stdout
    assert "Partitions: 6, planned from the files' footers" in done.stdout
    assert "Check: one process's accumulate of the whole table gives the same counts, bit for bit" in done.stdout
    with distributed.Client(running_cluster, timeout=STARTUP_SECONDS) as client:
        assert len(client.scheduler_info()["workers"]) == 2


def private_mount():
    """The command prefix that runs a command in a mount namespace of its own, or None where this process
    cannot make one."""
    prefix = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode:
        return None
    return prefix


def test_the_example_stops_in_one_line_when_a_worker_cannot_read_the_corpus(running_cluster, tmp_path):
    # The example runs in a mount namespace in which an empty file system covers `private`: it writes the corpus
    # there, on a disk of its own, as a client writes to a local disk that the workers do not share.
    prefix = private_mount()
    if prefix is None:
        pytest.skip("needs `unshare --mount` (root) or user namespaces to hide a folder from the workers")
    private = tmp_path / "private"
    private.mkdir()
    mount = [*prefix, "sh", "-c", 'mount -t tmpfs lumo-test "$0" || exit 77; exec "$@"', str(private)]
    done = run_example(running_cluster, private / "corpus", prefix=mount)
    if done.returncode == 77:
        pytest.skip(f"cannot mount a file system in a mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 1
    assert re.fullmatch(r"scale_out\.py: 2 of 2 Dask worker\(s\) cannot read the dataset \(tcp://127\.0\.0\.1:\d+: "
                        + re.escape(str(private / "corpus" / "part-00000.parquet")) + r": [^\n]+\): every worker "
                        r"must read its files by the path this process gives, such as on a file system mounted at "
                        r"the same place on every host", done.stderr.strip()), done.stderr
    assert not any(private.iterdir())
