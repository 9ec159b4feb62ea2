"""The package on a Dask cluster: a Dask DataFrame, or a partitioned Parquet dataset, accumulated partition by
partition on the workers, each partition by the single-process :func:`accumulate`, and the partial results
added up in a tree (:func:`combine`) into the Accumulation that one process gives for the whole table.

A partition must hold whole conversations, since a window reaches back over the earlier lines of its
conversation and time bins are places in a whole conversation. A Parquet dataset's partitions are planned
from its footers so that they do (``plan_partitions``); a Dask DataFrame's are checked before anything is
accumulated.

Dask is imported only when a run starts; :func:`combine` needs only pandas.
"""

from __future__ import annotations

import importlib
import os
import sys
import time
import uuid
from collections.abc import Hashable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd

from . import _accumulate, _checks, _corpus
from ._accumulate import Accumulation, accumulate

if TYPE_CHECKING:
    from distributed import Client

# Partial results are added up to this many at a time, so that no task holds more than that many.
SPLIT_EVERY = 8
# A run still going after this many seconds shows Dask's progress bar, where somebody can see it.
PROGRESS_AFTER = 2.0
# How long a run waits for a first worker to join a cluster that has none.
WORKER_WAIT = 30.0
# The place of a line of a Dask DataFrame: its partition's number times this plus its row in the partition,
# which sorts as the rows of the whole table (a partition holds fewer than 2^40 lines).
PARTITION_STRIDE = 1 << 40
# The environment of the workers of a local cluster. Dask starts its workers with MALLOC_TRIM_THRESHOLD_ set,
# which also fixes glibc's threshold for serving an allocation by a fresh memory map at 128 KiB: the arrays of
# every block of lines (a few MiB each) would then be mapped and zero-filled anew, at twice the time or more.
# Above this threshold blocks reuse the heap, and a partition's larger arrays are still mapped and handed back.
# pyarrow's own allocator keeps what it reserved while reading a partition (some 50 MiB a worker): the
# system's allocator hands it back too.
WORKER_ENVIRON = {"MALLOC_MMAP_THRESHOLD_": 32 << 20, "ARROW_DEFAULT_MEMORY_POOL": "system"}
NO_ROWS = "the table has no rows"
# A distributed.Client inside this module: Dask does not type all of its methods, which mypy would refuse.
DaskClient = Any


def _module(name: str) -> Any:
    """A module of Dask (or IPython's display), imported when a run needs it: the rest of the package works
    without Dask."""
    return importlib.import_module(name)


def is_distributed_source(source: object) -> bool:
    """Whether :func:`accumulate` runs on a Dask cluster for `source`: the path of a Parquet dataset (a str or
    a path-like) or a Dask DataFrame. Imports nothing: a Dask DataFrame exists only once Dask is imported."""
    if isinstance(source, (str, os.PathLike)):
        return True
    dataframes = sys.modules.get("dask.dataframe")
    return dataframes is not None and isinstance(source, dataframes.DataFrame)


def accumulate_distributed(source: Any, *, codes: Sequence[Hashable], units: Hashable | Sequence[Hashable],
                           conversations: Hashable | Sequence[Hashable], window: int | None = 4,
                           model: str = "context", order: Hashable | None = None,
                           groups: Hashable | Sequence[Hashable] | None = None, time: Hashable | None = None,
                           time_bins: int | None = None, weighting: str = "uniform", mean: bool = False,
                           ema_alpha: float | None = None, client: Client | None = None, workers: int | None = None,
                           progress: bool | None = None, min_partition_lines: int | None = None,
                           split_every: int = SPLIT_EVERY) -> Accumulation:
    """Accumulates a Dask DataFrame or a partitioned Parquet dataset on a Dask cluster, partition by partition.

    The result is the Accumulation that :func:`accumulate` gives for the whole table in one process: every
    partition, which holds whole conversations, is accumulated on a worker by :func:`accumulate`, and the
    partial results are added up in a tree, `split_every` at a time. Whole-number counts (the context and window
    models, and the line model of whole code values summed over windows) are the same bits as one process's,
    however the lines are partitioned; fractional ones (``mean``, ``ema_alpha``, fractional code values) add
    the same terms in another order, and differ by rounding only: a sum of n terms by at most
    2·γ(n−1)·Σ|xᵢ|, γ(k) = k·u / (1 − k·u), u = 2⁻⁵³.

    Parameters
    ----------
    source : dask.dataframe.DataFrame, str or pathlib.Path
        A Dask DataFrame whose partitions each hold whole conversations (checked first: each partition's
        conversations are read and compared), or a Parquet file or folder of them (found recursively; names
        starting with ``_`` or ``.`` are not data), partitioned from the files' footers (``plan_partitions``).
        A Parquet dataset's rows are numbered and ordered as ``pandas.read_parquet`` reads them; a categorical
        (dictionary) column is read as its values.
    codes, units, conversations, window, model, order, groups, time, time_bins, weighting, mean, ema_alpha
        As :func:`accumulate`.
    client : distributed.Client, optional
        The cluster to run on. Without one, the client that Dask finds (``distributed.get_client()``), and
        without that a local cluster of `workers` processes of one thread each, started for the call and closed
        after it.
    workers : int, optional
        The local cluster's worker processes (default: one per core, at most one per partition). Only for a
        local cluster.
    progress : bool, optional
        Shows Dask's progress bar: True from the start, False never; None (the default) when the run takes
        longer than two seconds and the output is a terminal or a notebook.
    min_partition_lines : int, optional
        A Parquet dataset's partitions hold at least this many lines where the footers allow a cut (None: cut
        wherever they do).
    split_every : int, default 8
        How many partial results one task adds up.

    Returns
    -------
    Accumulation
        The same as ``accumulate(table, ...)`` for the whole table: ``source.compute()``, or
        ``pandas.read_parquet(source)``.

    Raises
    ------
    ValueError
        Everything :func:`accumulate` refuses, with its message; a conversation in two partitions of a Dask
        DataFrame (naming it and them, and saying how to sort); a Parquet file without a column that the call
        names, or without statistics of the conversation columns; an option out of range.
    TypeError
        A source that is neither, or an option of the wrong type.
    FileNotFoundError
        A path that holds no Parquet file.
    OSError
        A worker of the client's cluster that cannot read the dataset's files by this process' paths.
    TimeoutError
        A cluster to which no worker joins within 30 seconds.

    See Also
    --------
    accumulate : the same for a pandas DataFrame, in this process.
    combine : adds up Accumulations of parts of a table.

    Examples
    --------
    >>> import dask.dataframe as dd
    >>> from distributed import Client
    >>> import lumo_networks as ln
    >>> from lumo_networks._distributed import accumulate_distributed
    >>> table = ln.example_table()
    >>> lines = dd.from_pandas(table, npartitions=4, sort=False)   # 4 partitions of 2 conversations each
    >>> with Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address="127.0.0.1:0") as client:
    ...     acc = accumulate_distributed(lines, codes=ln.EXAMPLE_CODES, units="speaker",
    ...                                  conversations="conversation", groups="group", client=client)
    >>> one = ln.accumulate(table, codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
    ...                     groups="group")
    >>> bool((acc.counts.to_numpy() == one.counts.to_numpy()).all()), acc.counts.shape
    (True, (24, 66))
    """
    options: dict[str, Any] = {"codes": codes, "units": units, "conversations": conversations, "window": window,
                               "model": model, "order": order, "groups": groups, "time": time,
                               "time_bins": time_bins, "weighting": weighting, "mean": mean, "ema_alpha": ema_alpha}
    _check_run_options(client, workers, progress, split_every)
    data = _source(source, options, min_partition_lines)
    with _cluster(client, workers, data.partitions) as (dask_client, local):
        partial = data.run(dask_client, local, options, split_every, progress)
    if partial is None:
        raise ValueError(NO_ROWS)
    return _finish(partial)


def combine(accumulations: Iterable[Accumulation]) -> Accumulation:
    """Adds up Accumulations of parts of a table, each holding whole conversations, into that of the table.

    The parts' units are aligned (and their units and times): counts, code counts and lines are added. The
    units come in the order that one call on the whole table gives them, sorted where they sort (else in order
    of their first appearance among the arguments), and so do the times.

    Parameters
    ----------
    accumulations : iterable of Accumulation
        Results of :func:`accumulate` with the same settings, on tables that share no conversation.

    Returns
    -------
    Accumulation
        Whole-number counts are those of one call on the whole table, bit for bit; fractional ones differ
        by the rounding of a sum of their terms in another order.

    Raises
    ------
    ValueError
        No accumulation, accumulations made with different settings, or a unit in two groups.
    TypeError
        An argument that is not an Accumulation.

    See Also
    --------
    accumulate : a table's Accumulation, also of a Dask DataFrame or a Parquet dataset on a Dask cluster.

    Examples
    --------
    >>> import lumo_networks as ln
    >>> from lumo_networks._distributed import combine
    >>> table = ln.example_table()
    >>> options = dict(codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation", groups="group")
    >>> novices, experts = (table[table["group"] == g] for g in ("novices", "experts"))
    >>> both = combine([ln.accumulate(experts, **options), ln.accumulate(novices, **options)])
    >>> both.counts.equals(ln.accumulate(table, **options).counts)
    True
    >>> list(both.groups.index[:3])
    ['E01', 'E02', 'E03']
    """
    if isinstance(accumulations, Accumulation):
        raise TypeError("combine takes a list of Accumulations, not one")
    given = list(accumulations)
    for i, acc in enumerate(given):
        if not isinstance(acc, Accumulation):
            raise TypeError(f"combine adds up Accumulations; argument {i} is a {type(acc).__name__}")
    if not given:
        raise ValueError("combine needs at least one Accumulation")
    merged = _merge(*(_Partial.of_accumulation(acc, i) for i, acc in enumerate(given)))
    assert merged is not None
    return _finish(merged)


# ---------------------------------------------------------------------------------------------------------
# Partial results and their sum


@dataclass(frozen=True)
class _Partial:
    """The sums over some lines, and what adding them to others needs. Units and times are in the order of
    their first lines; ``*_seen`` are the places of those lines, which sort as the whole table's rows, and
    ``unit_rows`` say where they are ("row 5"), for a unit found in two groups."""
    template: Accumulation          # without rows: the columns, names, dtypes and settings
    units: pd.Index
    unit_seen: np.ndarray
    unit_rows: np.ndarray
    groups: pd.Series | None        # by position, aligned with units
    counts: np.ndarray
    code_counts: np.ndarray
    lines: np.ndarray
    times: pd.Index | None
    time_seen: np.ndarray | None
    time_pairs: np.ndarray | None   # (k, 2): the positions of each (unit, time) pair in units and times
    time_counts: np.ndarray | None
    time_code_counts: np.ndarray | None

    @classmethod
    def of(cls, acc: Accumulation, unit_seen: np.ndarray, unit_rows: np.ndarray, times: pd.Index | None,
           time_seen: np.ndarray | None) -> _Partial:
        """`acc` with the places of its units' (and times') first lines, aligned with its rows."""
        units = acc.counts.index
        pairs = None
        if acc.time_counts is not None and times is not None:
            index = cast(pd.MultiIndex, acc.time_counts.index)
            pairs = np.stack([units.get_indexer(index.droplevel(-1)), times.get_indexer(index.get_level_values(-1))],
                             axis=1).astype(np.int64)
        template = Accumulation(
            counts=acc.counts.iloc[:0], code_counts=acc.code_counts.iloc[:0], lines=acc.lines.iloc[:0],
            groups=None if acc.groups is None else acc.groups.iloc[:0],
            time_counts=None if acc.time_counts is None else acc.time_counts.iloc[:0],
            time_code_counts=None if acc.time_code_counts is None else acc.time_code_counts.iloc[:0],
            settings=dict(acc.settings))
        return cls(template=template, units=units, unit_seen=np.asarray(unit_seen, dtype=np.int64),
                   unit_rows=np.asarray(unit_rows, dtype=object),
                   groups=None if acc.groups is None else acc.groups.reset_index(drop=True),
                   counts=acc.counts.to_numpy(), code_counts=acc.code_counts.to_numpy(), lines=acc.lines.to_numpy(),
                   times=times, time_seen=None if time_seen is None else np.asarray(time_seen, dtype=np.int64),
                   time_pairs=pairs, time_counts=None if acc.time_counts is None else acc.time_counts.to_numpy(),
                   time_code_counts=None if acc.time_code_counts is None else acc.time_code_counts.to_numpy())

    @classmethod
    def of_table(cls, acc: Accumulation, table: pd.DataFrame, places: np.ndarray) -> _Partial:
        """`acc`, the Accumulation of `table`, whose rows lie at `places` among the whole table's rows."""
        settings = acc.settings
        first = _first_rows(_keys(table, _checks.column_list(settings["units"], "units")), acc.counts.index)
        rows = np.array([_checks.describe_row(table, int(i)) for i in first], dtype=object)
        times, time_seen = None, None
        if settings["time"] is not None:
            codes, times = pd.factorize(pd.Index(table[settings["time"]]))
            times = times.rename(settings["time"])
            time_seen = places[np.unique(codes, return_index=True)[1]]
        elif settings["time_bins"] is not None:
            times = pd.RangeIndex(settings["time_bins"], name="time")
            time_seen = np.arange(settings["time_bins"])
        return cls.of(acc, places[first], rows, times, time_seen)

    @classmethod
    def of_accumulation(cls, acc: Accumulation, number: int) -> _Partial:
        """`acc` as argument `number` of a call: its units and times come after those of earlier arguments."""
        base = number * PARTITION_STRIDE
        times, time_seen = None, None
        if acc.time_counts is not None:
            times = pd.Index(pd.unique(acc.time_counts.index.get_level_values(-1)))
            time_seen = base + np.arange(len(times))
        return cls.of(acc, base + np.arange(len(acc.counts)), np.full(len(acc.counts), f"accumulation {number}"),
                      times, time_seen)


def _keys(table: pd.DataFrame, names: list[Hashable]) -> pd.Index:
    keys: pd.Index = pd.Index(table[names[0]]) if len(names) == 1 else pd.MultiIndex.from_frame(table[names])
    return keys


def _first_rows(keys: pd.Index, wanted: pd.Index) -> np.ndarray:
    """The position of the first row of each of `wanted` among `keys`."""
    codes, uniques = pd.factorize(keys)
    first = np.unique(codes, return_index=True)[1]
    return np.asarray(first[uniques.get_indexer(wanted)], dtype=np.int64)


def _merge(*partials: _Partial | None) -> _Partial | None:
    """The partial result of the lines of all of `partials` (None for a part without lines)."""
    present = [p for p in partials if p is not None]
    if len(present) <= 1:
        return present[0] if present else None
    _require_same_settings([p.template.settings for p in present])
    units, unit_seen, where = _union([p.units for p in present], [p.unit_seen for p in present])
    entries = _Entries.of(present, where)
    groups = _merged_groups(present, units, entries)
    times = time_seen = pairs = time_counts = time_code_counts = None
    if all(p.times is not None and p.time_pairs is not None for p in present):
        times, time_seen, when = _union([p.times for p in present if p.times is not None],
                                        [p.time_seen for p in present if p.time_seen is not None])
        keys = [w[p.time_pairs[:, 0]] * len(times) + t[p.time_pairs[:, 1]]
                for p, w, t in zip(present, where, when) if p.time_pairs is not None]
        present_keys, inverse = np.unique(np.concatenate(keys), return_inverse=True)
        at = np.split(inverse, np.cumsum([len(k) for k in keys])[:-1])
        pairs = np.column_stack(np.divmod(present_keys, len(times))).astype(np.int64)
        time_counts = _added([p.time_counts for p in present], at, len(present_keys))
        time_code_counts = _added([p.time_code_counts for p in present], at, len(present_keys))
    return _Partial(template=present[0].template, units=units, unit_seen=unit_seen, unit_rows=entries.first_rows(),
                    groups=groups, counts=_added([p.counts for p in present], where, len(units)),
                    code_counts=_added([p.code_counts for p in present], where, len(units)),
                    lines=_added([p.lines for p in present], where, len(units)), times=times, time_seen=time_seen,
                    time_pairs=pairs, time_counts=time_counts, time_code_counts=time_code_counts)


def _require_same_settings(settings: list[Any]) -> None:
    for other in settings[1:]:
        for key in settings[0]:
            if other.get(key) != settings[0][key]:
                raise ValueError(f"the accumulations were made with different settings ({key}: "
                                 f"{settings[0][key]!r} and {other.get(key)!r}): only results of one call's "
                                 "settings add up")


def _union(indexes: list[pd.Index], seen: list[np.ndarray]) -> tuple[pd.Index, np.ndarray, list[np.ndarray]]:
    """The keys of all `indexes` once each, in the order of their first places (`seen`), those first places,
    and where each index's keys went."""
    every = indexes[0].append(indexes[1:])
    codes, uniques = pd.factorize(every)
    first = np.full(len(uniques), np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(first, codes, np.concatenate(seen))
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    where = np.split(rank[codes], np.cumsum([len(i) for i in indexes])[:-1])
    union: pd.Index = uniques[order].set_names(indexes[0].names)
    return union, first[order], where


@dataclass(frozen=True)
class _Entries:
    """Every unit of every partial result, in one row each: its position among the merged units, the place of
    its first line, where that line is, and (in `earliest`) the entry of each merged unit's first line."""
    position: np.ndarray
    seen: np.ndarray
    rows: np.ndarray
    earliest: np.ndarray

    @classmethod
    def of(cls, partials: list[_Partial], where: list[np.ndarray]) -> _Entries:
        position, seen = np.concatenate(where), np.concatenate([p.unit_seen for p in partials])
        in_order = np.lexsort((seen, position))
        firsts = np.flatnonzero(np.r_[True, position[in_order][1:] != position[in_order][:-1]])
        return cls(position, seen, np.concatenate([p.unit_rows for p in partials]), in_order[firsts])

    def first_rows(self) -> np.ndarray:
        return np.asarray(self.rows[self.earliest], dtype=object)


def _merged_groups(partials: list[_Partial], units: pd.Index, entries: _Entries) -> pd.Series | None:
    """Each merged unit's group, refusing a unit whose parts have two, as one call on the whole table refuses
    it: naming the unit's first line and the first line after it in another group."""
    if partials[0].groups is None:
        return None
    values = pd.concat([p.groups for p in partials if p.groups is not None], ignore_index=True)
    every = values.to_numpy(dtype=object)
    first = every[entries.earliest]
    differs = np.fromiter((bool(a != b) for a, b in zip(every, first[entries.position])), dtype=bool,
                          count=len(every))
    if differs.any():
        candidates = np.flatnonzero(differs)
        other = int(candidates[np.argmin(entries.seen[candidates])])
        unit = int(entries.position[other])
        one = int(entries.earliest[unit])
        names = partials[0].template.settings["groups"]
        raise ValueError(f"unit {_checks.describe_key(units[unit])} has lines in two groups of {names!r}: "
                         f"{_checks.describe_key(every[one])} ({entries.rows[one]}) and "
                         f"{_checks.describe_key(every[other])} ({entries.rows[other]})")
    return values.iloc[entries.earliest].reset_index(drop=True)


def _added(arrays: Sequence[np.ndarray | None], where: list[np.ndarray], size: int) -> np.ndarray:
    """The rows of `arrays` added up at their places `where` in a result of `size` rows. Each array's places
    differ, so every row of the result is a sum of the arrays' rows in argument order."""
    present = [a for a in arrays if a is not None]
    total = np.zeros((size,) + present[0].shape[1:], dtype=np.result_type(*present))
    for values, at in zip(present, where):
        total[at] += values
    return total


def _finish(partial: _Partial) -> Accumulation:
    """The Accumulation of a partial result, units and times in the order that one call gives them."""
    template = partial.template
    unit_index, unit_order = _one_call_order(partial.units)
    by_unit = np.argsort(unit_order)
    groups = None
    if partial.groups is not None and template.groups is not None:
        groups = pd.Series(partial.groups.iloc[by_unit].array, index=unit_index, name=template.groups.name)
    time_counts = time_code_counts = None
    if (partial.times is not None and partial.time_pairs is not None and partial.time_counts is not None
            and partial.time_code_counts is not None and template.time_counts is not None
            and template.time_code_counts is not None):
        time_index, time_order = _one_call_order(partial.times)
        if template.settings["time_bins"] is not None:
            time_index = pd.RangeIndex(template.settings["time_bins"], name="time")
        keys = unit_order[partial.time_pairs[:, 0]] * len(time_index) + time_order[partial.time_pairs[:, 1]]
        by_pair = np.argsort(keys)
        index = _accumulate.unit_time_index(unit_index, time_index, keys[by_pair])
        time_counts = pd.DataFrame(partial.time_counts[by_pair], index=index, columns=template.time_counts.columns)
        time_code_counts = pd.DataFrame(partial.time_code_counts[by_pair], index=index,
                                        columns=template.time_code_counts.columns)
    return Accumulation(
        counts=pd.DataFrame(partial.counts[by_unit], index=unit_index, columns=template.counts.columns),
        code_counts=pd.DataFrame(partial.code_counts[by_unit], index=unit_index, columns=template.code_counts.columns),
        lines=pd.Series(partial.lines[by_unit], index=unit_index, name=template.lines.name), groups=groups,
        time_counts=time_counts, time_code_counts=time_code_counts, settings=dict(template.settings))


def _one_call_order(keys: pd.Index) -> tuple[pd.Index, np.ndarray]:
    """The keys as one call on the whole table indexes them (sorted where they sort, else in the order given,
    which is that of their first lines), and the position of each given key in that index."""
    frame = keys.to_frame(index=False)
    names = list(frame.columns)
    index = pd.Index(frame[names[0]], name=names[0]) if len(names) == 1 else pd.MultiIndex.from_frame(frame)
    try:
        codes, uniques = pd.factorize(index, sort=True)
    except TypeError:  # values of kinds that do not compare, such as strings and numbers
        codes, uniques = pd.factorize(index, sort=False)
    if isinstance(uniques, pd.MultiIndex):
        uniques.names = names
    else:
        uniques = pd.Index(uniques, name=names[0])
    return uniques, np.asarray(codes, dtype=np.int64)


# ---------------------------------------------------------------------------------------------------------
# What the workers run


def _accumulate_table(table: pd.DataFrame, options: dict[str, Any], places: np.ndarray) -> _Partial | None:
    if len(table) == 0:
        return None
    return _Partial.of_table(accumulate(table, **options), table, places)


def _accumulate_partition(table: pd.DataFrame, options: dict[str, Any], number: int) -> _Partial | None:
    """One partition of a Dask DataFrame, the `number`-th."""
    return _accumulate_table(table, options, number * PARTITION_STRIDE + np.arange(len(table), dtype=np.int64))


def _accumulate_pieces(pieces: list[_corpus.Piece], columns: list[Hashable],
                       options: dict[str, Any]) -> _Partial | None:
    """One partition of a Parquet dataset: its rows are labelled, and placed, by their numbers in the dataset."""
    table = _corpus.read_pieces(pieces, columns)
    return _accumulate_table(table, options, table.index.to_numpy(dtype=np.int64))


def _conversation_keys(table: pd.DataFrame) -> pd.DataFrame:
    return table.drop_duplicates().dropna()


# ---------------------------------------------------------------------------------------------------------
# The sources


def _source(source: Any, options: dict[str, Any], min_partition_lines: int | None) -> _Parquet | _DaskFrame:
    if isinstance(source, (str, os.PathLike)):
        return _Parquet.plan(source, options, min_partition_lines)
    if is_distributed_source(source):
        if min_partition_lines is not None:
            raise ValueError("min_partition_lines plans the partitions of a Parquet dataset; a Dask DataFrame has "
                             "its own (repartition it to change them)")
        _check_table(source._meta, options)
        return _DaskFrame(source)
    raise TypeError(f"source must be a pandas DataFrame, a Dask DataFrame or the path of a Parquet dataset (str or "
                    f"pathlib.Path), not {type(source).__name__}")


def _check_table(empty: pd.DataFrame, options: dict[str, Any]) -> None:
    """Everything that :func:`accumulate` checks before it reads a line, against the columns and dtypes."""
    try:
        accumulate(empty, **options)
    except ValueError as e:
        if str(e) != NO_ROWS:
            raise
    _checks.code_values(empty, list(options["codes"]))


def _needed_columns(options: dict[str, Any]) -> list[Hashable]:
    names: list[Hashable] = []
    for what in ("codes", "units", "conversations", "order", "groups", "time"):
        names += _checks.column_list(list(options[what]) if what == "codes" else options[what], what)
    return list(dict.fromkeys(names))


@dataclass(frozen=True)
class _Parquet:
    """A Parquet dataset and its partitions."""
    files: list[str]
    parts: list[list[_corpus.Piece]]
    columns: list[Hashable]

    @classmethod
    def plan(cls, path: str | os.PathLike[str], options: dict[str, Any], min_lines: int | None) -> _Parquet:
        min_lines = _checks.positive_int_or_none(min_lines, "min_partition_lines")
        _check_table(_corpus.empty_table(path), options)
        columns = _needed_columns(options)
        conversations = _checks.column_list(options["conversations"], "conversations")
        parts = _corpus.partitions(path, conversations, columns, min_lines or 0)
        return cls([str(f) for f in _corpus.data_files(path)], parts, columns)

    @property
    def partitions(self) -> int:
        return len(self.parts)

    def run(self, client: DaskClient, local: bool, options: dict[str, Any], split_every: int,
            progress: bool | None) -> _Partial | None:
        if not local:
            _require_readable(client, self.files)
        delayed, token = _module("dask").delayed, uuid.uuid4().hex
        parts = [delayed(_accumulate_pieces)(part, self.columns, options, dask_key_name=f"lumo-accumulate-{token}-{i}")
                 for i, part in enumerate(self.parts)]
        return _added_up(client, parts, split_every, progress, token)


@dataclass(frozen=True)
class _DaskFrame:
    """A Dask DataFrame, whose partitions are checked to hold whole conversations before it is accumulated."""
    frame: Any

    @property
    def partitions(self) -> int:
        return int(self.frame.npartitions)

    def run(self, client: DaskClient, local: bool, options: dict[str, Any], split_every: int,
            progress: bool | None) -> _Partial | None:
        delayed = _module("dask").delayed
        names = _checks.column_list(options["conversations"], "conversations")
        token = uuid.uuid4().hex
        keys = client.compute([delayed(_conversation_keys)(part, dask_key_name=f"lumo-conversations-{token}-{i}")
                               for i, part in enumerate(self.frame[names].to_delayed())])
        _require_whole_conversations(_gathered(client, keys, progress), names, options["order"])
        parts = [delayed(_accumulate_partition)(part, options, i, dask_key_name=f"lumo-accumulate-{token}-{i}")
                 for i, part in enumerate(self.frame.to_delayed())]
        return _added_up(client, parts, split_every, progress, token)


def _require_whole_conversations(keys: list[pd.DataFrame], names: list[Hashable], order: Hashable | None) -> None:
    """Refuses a conversation found in two partitions, naming it and the partitions, and saying how to sort."""
    every = pd.concat(keys, ignore_index=True)
    partition = np.repeat(np.arange(len(keys)), [len(k) for k in keys])
    codes, conversations = pd.factorize(_keys(every, names))
    split = np.flatnonzero(np.bincount(codes, minlength=len(conversations)) > 1)
    if not split.size:
        return
    earliest = np.full(len(conversations), len(keys))
    np.minimum.at(earliest, codes, partition)
    first = int(split[np.argmin(earliest[split])])
    found = [str(p) for p in np.unique(partition[codes == first])]
    shown = names[0] if len(names) == 1 else names
    if order is None:
        sort = (f"with a column that orders each conversation's lines, such as ddf.sort_values({[*names, 'line']!r}) "
                "for a column 'line', passed as order='line' too (a sort need not keep the lines' order)")
    else:
        sort = f"and {order!r}, such as ddf.sort_values({[*names, order]!r})"
    raise ValueError(f"conversation {_checks.describe_key(conversations[first])} of {shown!r} has lines in partitions "
                     f"{', '.join(found[:-1])} and {found[-1]} of the Dask DataFrame, but a conversation must lie in "
                     f"one partition, since its windows reach back over its earlier lines. Sort the lines by "
                     f"conversation {sort}; or write them as a Parquet dataset sorted by conversation (sort_corpus in "
                     "docs/scale-out.md) and pass its path")


# ---------------------------------------------------------------------------------------------------------
# The cluster


def _check_run_options(client: Any, workers: Any, progress: Any, split_every: Any) -> None:
    if client is not None:
        if not isinstance(client, _module("distributed").Client):
            raise TypeError(f"client must be a distributed.Client or None, not {type(client).__name__}")
    _checks.positive_int_or_none(workers, "workers")
    if progress is not None and not isinstance(progress, (bool, np.bool_)):
        raise TypeError(f"progress must be True, False or None, not {progress!r}")
    if isinstance(split_every, bool) or not isinstance(split_every, (int, np.integer)):
        raise TypeError(f"split_every must be an int of at least 2, not {type(split_every).__name__} {split_every!r}")
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, not {split_every}")


@contextmanager
def _cluster(client: DaskClient | None, workers: int | None, partitions: int) -> Iterator[tuple[DaskClient, bool]]:
    """The client to run on, and whether it is of a local cluster started here (closed on leaving)."""
    if client is None:
        try:
            client = _module("distributed").get_client()
        except ValueError:  # no client: a local cluster of our own
            with _local_cluster(workers or max(1, min(_cores(), partitions))) as local:
                yield local, True
            return
    if workers is not None:
        raise ValueError(f"workers={workers} sizes a local cluster, but the run goes to the cluster of {client}: "
                         "leave workers out (or close that client)")
    _require_a_worker(client)
    yield client, False


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


@contextmanager
def _local_cluster(workers: int) -> Iterator[DaskClient]:
    """A local cluster of `workers` processes of one thread each: the core computes holding the interpreter
    lock, so that threads of one process would wait for each other while processes compute side by side."""
    config, distributed = _module("dask").config, _module("distributed")
    environ = {**config.get("distributed.nanny.pre-spawn-environ"), **WORKER_ENVIRON}
    with config.set({"distributed.nanny.pre-spawn-environ": environ}):
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False})
    with cluster, distributed.Client(cluster, set_as_default=False) as client:
        yield client


def _require_a_worker(client: DaskClient) -> None:
    try:
        client.wait_for_workers(1, timeout=WORKER_WAIT)
    except TimeoutError:
        raise TimeoutError(f"no Dask worker has joined the scheduler at {client.scheduler.address} within "
                           f"{WORKER_WAIT:g} s") from None


def _require_readable(client: DaskClient, files: list[str]) -> None:
    """Refuses a run unless every worker opens every file of the dataset by this process' path."""
    found = client.run(_corpus.unreadable, files)
    failed = {worker: reason for worker, reason in found.items() if reason is not None}
    if failed:
        worker, reason = next(iter(failed.items()))
        raise OSError(f"{len(failed)} of {len(found)} Dask worker(s) cannot read the dataset ({worker}: {reason}): "
                      "every worker must read its files by the path this process gives, such as on a file system "
                      "mounted at the same place on every host")


def _added_up(client: DaskClient, parts: list[Any], split_every: int, progress: bool | None,
              token: str) -> _Partial | None:
    """The partial results (delayed) added up in a tree of tasks, `split_every` at a time. The tree goes to the
    scheduler as one graph, whose order adds partial results up as soon as they are there, so that a worker
    holds few of them at a time."""
    if not parts:
        return None
    delayed = _module("dask").delayed
    level = 0
    while len(parts) > 1:
        parts = [delayed(_merge)(*parts[i:i + split_every], dask_key_name=f"lumo-combine-{token}-{level}-{i}")
                 for i in range(0, len(parts), split_every)]
        level += 1
    result: _Partial | None = _gathered(client, [client.compute(parts[0])], progress)[0]
    return result


def _gathered(client: DaskClient, futures: list[Any], progress: bool | None) -> list[Any]:
    """The futures' results, with Dask's progress bar where `progress` asks for it."""
    try:
        if progress is None:
            progress = not _done_within(futures, PROGRESS_AFTER) and _watched()
        if progress:
            _show(_module("distributed").progress(futures, scheduler=client.scheduler.address))
        return list(client.gather(futures))
    finally:
        client.cancel(futures)


def _done_within(futures: list[Any], seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    for future in futures:
        try:
            future.result(timeout=max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            return False
        except Exception:  # noqa: BLE001 - a task failed: gathering the results raises its error
            return True
    return True


def _watched() -> bool:
    """Whether somebody sees this process' output: a terminal, or a notebook's kernel."""
    return bool(getattr(sys.stdout, "isatty", lambda: False)()) or "ipykernel" in sys.modules


def _show(widget: Any) -> None:
    """In a notebook the bar is a widget, which shows once displayed (in a terminal it has drawn itself)."""
    if widget is not None:
        _module("IPython.display").display(widget)
