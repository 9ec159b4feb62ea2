"""From a table of coded lines to one network per unit: the three window models, summed per unit (and per
unit and time), with what the later steps need beside them."""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

import numpy as np
import pandas as pd

from _lumo import adjacency, door, normalization

from . import _checks

MODELS = ("context", "window", "line")
WEIGHTINGS = ("uniform", "linear")
# The line model's connection vectors of one block of whole conversations: it bounds the memory of a call,
# and a block this small keeps the vectors and their pooled copy in the processor's caches.
BLOCK_BYTES = 1 << 22


@dataclass(frozen=True, repr=False)
class Accumulation:
    """The unit networks of a table of coded lines, as :func:`accumulate` makes them.

    Attributes
    ----------
    counts : pandas.DataFrame
        One row per unit, one float64 column per connection (named ``"A & B"``, in the module's pair order).
        The index holds the unit's values (a MultiIndex for several unit columns).
    code_counts : pandas.DataFrame
        One row per unit, one column per code: the number of the unit's lines that carry the code (a value
        above 0). These are the node weights of a unit's network.
    lines : pandas.Series
        The number of lines of each unit.
    groups : pandas.Series or None
        Each unit's group, when ``groups`` was given.
    time_counts : pandas.DataFrame or None
        The counts per unit and time, when ``time`` or ``time_bins`` was given: the index adds a last level,
        the time, to the unit's levels; only (unit, time) pairs with lines appear.
    time_code_counts : pandas.DataFrame or None
        The code counts per unit and time, indexed as ``time_counts``.
    settings : dict
        The arguments of the call that made it (model, window, columns, ...).
    """

    counts: pd.DataFrame
    code_counts: pd.DataFrame
    lines: pd.Series
    groups: pd.Series | None
    time_counts: pd.DataFrame | None
    time_code_counts: pd.DataFrame | None
    settings: Mapping[str, Any] = field(default_factory=dict)

    @property
    def codes(self) -> list[Hashable]:
        """The code columns, in the order of the table's code columns."""
        return list(self.code_counts.columns)

    @property
    def connections(self) -> list[str]:
        """The connection names, in the order of the columns of ``counts``."""
        return [str(c) for c in self.counts.columns]

    def networks(self) -> pd.DataFrame:
        """Each unit's network scaled to unit length (``normalization.normalize_networks``); a unit without
        any connection keeps a row of zeros."""
        values = normalization.normalize_networks(self.counts.to_numpy(dtype=np.float64))
        return pd.DataFrame(values, index=self.counts.index, columns=self.counts.columns)

    def mean_networks(self) -> pd.DataFrame:
        """Each group's mean network: its units' normalised networks (``networks()``) averaged, one row per
        group. Needs ``groups``."""
        if self.groups is None:
            raise ValueError("mean_networks needs each unit's group: accumulate with groups=<column>")
        networks = self.networks()
        means = networks.groupby(self.groups.to_numpy(), sort=True).mean()
        means.index.name = self.groups.name
        return means

    def __repr__(self) -> str:
        s = self.settings
        window = "whole conversation" if s.get("window") is None else f"window {s.get('window')}"
        extra = f", {self.groups.nunique()} groups" if self.groups is not None else ""
        return (f"<Accumulation: {len(self.counts)} units, {len(self.codes)} codes, {int(self.lines.sum())} "
                f"lines; model {s.get('model')!r}, {window}{extra}>")


def accumulate(table: Any, *, codes: Sequence[Hashable], units: Hashable | Sequence[Hashable],
               conversations: Hashable | Sequence[Hashable], window: int | None = 4, model: str = "context",
               order: Hashable | None = None, groups: Hashable | Sequence[Hashable] | None = None,
               time: Hashable | None = None, time_bins: int | None = None, weighting: str = "uniform",
               mean: bool = False, ema_alpha: float | None = None, client: Any = None, workers: int | None = None,
               progress: bool | None = None, min_partition_lines: int | None = None,
               split_every: int = 8) -> Accumulation:
    """Accumulates the coded lines of a table into one network per unit.

    Every line is linked to its window, the lines just before it in its conversation, and what it adds is
    credited to the line's unit. Line i's window W(i) holds the ``window`` most recent lines of line i's
    conversation up to and including line i, in table order (or in the order of the ``order`` column).
    Conversations may interleave in the table. A code is present on a line when its value is above 0.

    The models, for a pair of codes (a, b) and line i:

    - ``"context"``: 1 when a and b are both present in W(i) and at least one of them is present on line i;
      a line's codes are linked to each other and to its recent context.
    - ``"window"``: 1 when a and b are both present anywhere in W(i).
    - ``"line"``: the products of the code values of each line of W(i), summed over W(i) (or weighted,
      averaged or smoothed, see ``weighting``, ``mean`` and ``ema_alpha``).

    Parameters
    ----------
    table : pandas.DataFrame, dask.dataframe.DataFrame, or str or path-like
        One row per line, in time order unless ``order`` names a column that gives it. A Dask DataFrame, or
        the path of a Parquet file or of a folder of them, is accumulated on a Dask cluster (the ``scale``
        extra), partition by partition: each partition must hold whole conversations.
    codes : list of column names
        The code columns: 0/1 flags, counts or bools, none missing or negative. At least two.
    units : column name or list of column names
        Whom a network belongs to: a unit is the set of rows with equal values in all of these columns.
    conversations : column name or list of column names
        The segments within which a window looks back; a window never crosses from one into another.
    window : int or None, default 4
        The window's length in lines, the line itself included; None for the whole conversation so far.
    model : {"context", "window", "line"}, default "context"
    order : column name, optional
        A column whose ascending values put each conversation's lines in time order (ties keep table
        order).
    groups : column name or list of column names, optional
        A unit's group: the value on its lines. A unit whose lines carry two values is an error.
    time : column name, optional
        A column whose values (turns, stages, dates) make the counts per unit and time, ``time_counts``.
    time_bins : int, optional
        Instead of ``time``: each line's place in its conversation cut into this many equal bins, the first
        line in bin 0 and the last in bin ``time_bins - 1``.
    weighting : {"uniform", "linear"}, default "uniform"
        Line model only: with "linear" the oldest line of a window weighs 1 and line i the window's length.
    mean : bool, default False
        Line model only: the (weighted) mean over the window instead of the sum.
    ema_alpha : float in (0, 1], optional
        Line model only: an exponential moving average down each conversation instead of a window (pass
        ``window=None`` with it).
    client : dask.distributed.Client, optional
        On a Dask cluster: the client of the cluster to run on; by default the client Dask finds, else a local
        cluster of `workers` processes (default: the processors), started for the call and closed after it.
    workers : int, optional
    progress : bool, optional
        On a Dask cluster: Dask's progress bar; by default shown once a run has lasted 2 seconds and the output
        is a terminal or a notebook.
    min_partition_lines : int, optional
        For a Parquet path: the fewest lines of a partition planned from the files' footers.
    split_every : int, default 8
        On a Dask cluster: how many partial results one task adds up.

    Returns
    -------
    Accumulation
        ``counts`` (units x connections), ``code_counts``, ``lines``, ``groups``, ``time_counts`` and the
        ``settings``.

    Raises
    ------
    ValueError
        A column that is missing; a code column that is not numeric, or holds a missing, infinite or negative
        value; a missing value in a unit, conversation, group, order or time column; a unit in two groups; a
        window, model or option out of range.
    TypeError
        ``table`` is not a DataFrame, or an option has the wrong type.

    Examples
    --------
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> table = pd.DataFrame({"speaker": ["A", "B", "A"], "chat": [1, 1, 1],
    ...                       "Cost": [1, 0, 0], "Testing": [0, 1, 0], "Design": [0, 0, 1]})
    >>> acc = ln.accumulate(table, codes=["Cost", "Testing", "Design"], units="speaker",
    ...                     conversations="chat", window=2)
    >>> acc.counts
    connection  Cost & Testing  Cost & Design  Testing & Design
    speaker
    A                      0.0            0.0               1.0
    B                      1.0            0.0               0.0
    """
    from . import _distributed  # here, not at the top: it imports this module

    if _distributed.is_distributed_source(table):
        return _distributed.accumulate_distributed(
            table, codes=codes, units=units, conversations=conversations, window=window, model=model, order=order,
            groups=groups, time=time, time_bins=time_bins, weighting=weighting, mean=mean, ema_alpha=ema_alpha,
            client=client, workers=workers, progress=progress, min_partition_lines=min_partition_lines,
            split_every=split_every)
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"table must be a pandas DataFrame, a Dask DataFrame or the path of a Parquet dataset, "
                        f"not {type(table).__name__}")
    given = [name for name, value in (("client", client), ("workers", workers), ("progress", progress),
                                      ("min_partition_lines", min_partition_lines)) if value is not None]
    if given or split_every != 8:
        raise ValueError(f"{', '.join(given or ['split_every'])} applies to a run on a Dask cluster (a Dask "
                         "DataFrame or a Parquet path), not to a pandas DataFrame")
    plan = _plan(table, codes, units, conversations, window, model, order, groups, time, time_bins, weighting,
                 mean, ema_alpha)
    lines = _Lines.of(table, plan)
    return _accumulate_lines(lines, plan)


@dataclass(frozen=True)
class _Plan:
    """The checked arguments of a call."""
    codes: list[Hashable]
    units: list[Hashable]
    conversations: list[Hashable]
    window: int | None
    model: str
    order: Hashable | None
    groups: list[Hashable]
    time: Hashable | None
    time_bins: int | None
    weighting: str
    mean: bool
    ema_alpha: float | None

    def settings(self) -> dict[str, Any]:
        def one(names: list[Hashable]) -> Any:
            return names[0] if len(names) == 1 else list(names)

        return {"model": self.model, "window": self.window, "codes": list(self.codes), "units": one(self.units),
                "conversations": one(self.conversations), "order": self.order,
                "groups": one(self.groups) if self.groups else None, "time": self.time,
                "time_bins": self.time_bins, "weighting": self.weighting, "mean": self.mean,
                "ema_alpha": self.ema_alpha}


def _plan(table: pd.DataFrame, codes: Any, units: Any, conversations: Any, window: Any, model: Any, order: Any,
          groups: Any, time: Any, time_bins: Any, weighting: Any, mean: Any, ema_alpha: Any) -> _Plan:
    """Checks every argument against the table, in the order of the signature, before anything is done."""
    if isinstance(codes, (str, bytes)) or not isinstance(codes, Sequence) and not isinstance(codes, pd.Index):
        raise TypeError("codes must be a list of column names (one per code)")
    code_names = _checks.column_list(list(codes), "codes")
    if len(code_names) < 2:
        raise ValueError(f"codes: a network needs at least two codes, got {len(code_names)}")
    unit_names = _checks.column_list(units, "units")
    conversation_names = _checks.column_list(conversations, "conversations")
    window = _checks.positive_int_or_none(window, "window")
    model = _checks.one_of(model, MODELS, "model")
    group_names = _checks.column_list(groups, "groups")
    if time is not None and time_bins is not None:
        raise ValueError("give time or time_bins, not both")
    time_bins = _checks.positive_int_or_none(time_bins, "time_bins")
    weighting = _checks.one_of(weighting, WEIGHTINGS, "weighting")
    if not isinstance(mean, (bool, np.bool_)):
        raise TypeError(f"mean must be True or False, not {mean!r}")
    if ema_alpha is not None:
        if isinstance(ema_alpha, bool) or not isinstance(ema_alpha, (int, float, np.number)):
            raise TypeError(f"ema_alpha must be a float in (0, 1] or None, not {ema_alpha!r}")
        if not 0 < ema_alpha <= 1:
            raise ValueError(f"ema_alpha must be in (0, 1], not {ema_alpha}")
        if window is not None:
            raise ValueError("ema_alpha smooths over the whole conversation so far: pass window=None with it")
        if weighting != "uniform" or mean:
            raise ValueError("ema_alpha is a pooling of its own: it takes neither weighting nor mean")
    if model != "line" and (weighting != "uniform" or mean or ema_alpha is not None):
        raise ValueError(f"weighting, mean and ema_alpha apply to the line model, not to model={model!r}")

    _checks.require_columns(table, code_names, "codes")
    _checks.require_columns(table, unit_names, "units")
    _checks.require_columns(table, conversation_names, "conversations")
    for name, what in ((order, "order"), (time, "time")):
        if name is not None:
            _checks.require_columns(table, [name], what)
    _checks.require_columns(table, group_names, "groups")
    if len(table) == 0:
        raise ValueError("the table has no rows")
    return _Plan(code_names, unit_names, conversation_names, window, model, order, group_names, time, time_bins,
                 weighting, bool(mean), None if ema_alpha is None else float(ema_alpha))


def factorize(table: pd.DataFrame, names: list[Hashable]) -> tuple[np.ndarray, pd.Index]:
    """An integer code per row for the combination of values in `names`, and the distinct combinations
    (sorted where the values can be sorted, else in order of appearance) as an Index or MultiIndex."""
    keys: pd.Index = (pd.Index(table[names[0]], name=names[0]) if len(names) == 1
                      else pd.MultiIndex.from_frame(table[names]))
    try:
        codes, uniques = pd.factorize(keys, sort=True)
    except TypeError:  # values of kinds that do not compare, such as strings and numbers
        codes, uniques = pd.factorize(keys, sort=False)
    if not isinstance(uniques, pd.MultiIndex):
        uniques = pd.Index(uniques, name=names[0])
    else:
        uniques.names = names
    return np.asarray(codes, dtype=np.int64), uniques


@dataclass
class _Lines:
    """The table's lines in conversation order: each conversation's lines together, in time order. Place p
    of that order holds table row order[p] (order empty: row p), and the code columns stay in table order,
    as the table holds them."""
    columns: list[np.ndarray]   # the code columns, one array each, in table row order
    order: np.ndarray           # (n,) int64, or empty when the table is in conversation order
    starts: np.ndarray          # int64 place at which each conversation begins
    units: np.ndarray           # (n,) int64 unit of each place
    unit_index: pd.Index
    unit_groups: pd.Series | None
    times: np.ndarray | None    # (n,) int64 time of each place
    time_index: pd.Index | None

    @classmethod
    def of(cls, table: pd.DataFrame, plan: _Plan) -> _Lines:
        columns = _checks.code_columns(table, plan.codes, _native_fault_finder())
        for names, what in ((plan.units, "unit"), (plan.conversations, "conversation"),
                            ([plan.order] if plan.order is not None else [], "order"), (plan.groups, "group"),
                            ([plan.time] if plan.time is not None else [], "time")):
            _checks.require_no_missing(table, names, what)
        units, unit_index = factorize(table, plan.units)
        unit_groups = _unit_groups(table, plan.groups, units, unit_index) if plan.groups else None
        conversations = _codes_by_appearance(table, plan.conversations)
        order = _conversation_order(table, plan.order, conversations)
        placed = conversations[order] if len(order) else conversations
        starts = np.flatnonzero(np.r_[True, placed[1:] != placed[:-1]]).astype(np.int64)
        times, time_index = None, None
        if plan.time is not None:
            times, time_index = factorize(table, [plan.time])
            times = times[order] if len(order) else times
        elif plan.time_bins is not None:
            times = _place_bins(starts, len(placed), plan.time_bins)
            time_index = pd.RangeIndex(plan.time_bins, name="time")
        return cls(columns=columns, order=order, starts=starts, units=units[order] if len(order) else units,
                   unit_index=unit_index, unit_groups=unit_groups, times=times, time_index=time_index)

    def values(self) -> np.ndarray:
        """The code values as one float64 array, lines in conversation order (for the NumPy paths)."""
        values = np.empty((len(self.units), len(self.columns)))
        for j, column in enumerate(self.columns):
            values[:, j] = column[self.order] if len(self.order) else column
        return values

    def segments(self) -> np.ndarray:
        """Each place's conversation, as ids that change where a conversation begins."""
        ids = np.zeros(len(self.units), dtype=np.int32)
        ids[self.starts[1:]] = 1
        return np.cumsum(ids, dtype=np.int32)


def _native_fault_finder() -> _checks.FaultFinder | None:
    kernels = _native_kernels()
    return None if kernels is None else kernels.find_code_faults


def _native_kernels() -> ModuleType | None:
    """The package's native kernels, or None in a source tree that was never built (the NumPy paths then
    compute the same counts, more slowly)."""
    try:
        from . import _kernels
    except ImportError:
        return None
    return _kernels


def _codes_by_appearance(table: pd.DataFrame, names: list[Hashable]) -> np.ndarray:
    """An integer per row for the combination of values in `names`, numbered in order of appearance: the
    numbers never fall in a table whose conversations each stand together."""
    keys = table[names[0]] if len(names) == 1 else pd.MultiIndex.from_frame(table[names])
    codes, _ = pd.factorize(keys, sort=False)
    return np.asarray(codes, dtype=np.int64)


def _conversation_order(table: pd.DataFrame, order_column: Hashable | None, conversations: np.ndarray) -> np.ndarray:
    """The rows in conversation order (each conversation's lines together, in table order or in the order
    of `order_column`, ties kept in table order), or an empty array when that is the table's own order."""
    if order_column is None:
        if np.all(conversations[1:] >= conversations[:-1]):
            return np.empty(0, dtype=np.int64)
        return np.argsort(conversations, kind="stable").astype(np.int64)
    rank = table[order_column].rank(method="first").to_numpy()
    order = np.lexsort((rank, conversations)).astype(np.int64)
    return np.empty(0, dtype=np.int64) if np.array_equal(order, np.arange(len(order))) else order


def _unit_groups(table: pd.DataFrame, names: list[Hashable], units: np.ndarray, unit_index: pd.Index) -> pd.Series:
    """Each unit's group (`units` in table order), refusing a unit whose lines carry two."""
    group_codes, group_index = factorize(table, names)
    _, first_row = np.unique(units, return_index=True)  # every unit has a line: indexed by unit
    first = group_codes[first_row]
    other = np.flatnonzero(group_codes != first[units])
    if other.size:
        i = int(other[0])
        u = int(units[i])
        unit, a, b = unit_index[u], group_index[first[u]], group_index[group_codes[i]]
        column = names[0] if len(names) == 1 else names
        raise ValueError(f"unit {_checks.describe_key(unit)} has lines in two groups of {column!r}: "
                         f"{_checks.describe_key(a)} ({_checks.describe_row(table, int(first_row[u]))}) and "
                         f"{_checks.describe_key(b)} ({_checks.describe_row(table, i)})")
    if isinstance(group_index, pd.MultiIndex):  # a group named by several columns is a tuple of values
        return pd.Series(group_index[first].to_flat_index(), index=unit_index, name=tuple(names))
    return pd.Series(group_index[first], index=unit_index, name=names[0])


def _place_bins(starts: np.ndarray, n: int, bins: int) -> np.ndarray:
    """Each line's place in its conversation cut into `bins` equal bins (the lines of a conversation
    together, from each of `starts` on)."""
    lengths = np.diff(np.r_[starts, n])
    rank = np.arange(n) - np.repeat(starts, lengths)
    return np.asarray((rank * bins) // np.repeat(lengths, lengths), dtype=np.int64)


def _accumulate_lines(lines: _Lines, plan: _Plan) -> Accumulation:
    n_units = len(lines.unit_index)
    keyings = [(lines.units, n_units)]
    unit_times = None
    if lines.times is not None and lines.time_index is not None:
        keys, unit_times = _present_pairs(lines.units * len(lines.time_index) + lines.times)
        keyings.append((keys, len(unit_times)))

    kernels = _native_kernels()
    if kernels is not None and plan.ema_alpha is None and not plan.mean:
        window = _window_length(lines, plan.window)
        whole = window >= _longest_conversation(lines)  # a window as long as any conversation so far
        results = kernels.accumulate(lines.columns, lines.order, lines.starts, [k for k, _ in keyings],
                                     [n for _, n in keyings], 0 if whole else window, plan.model,
                                     plan.weighting == "linear")
        sums, code_sums = [r[0] for r in results], [r[1] for r in results]
    else:
        sums, code_sums = _numpy_sums(lines, plan, keyings)

    connections = pd.Index(adjacency.connection_names([str(c) for c in plan.codes]), name="connection")
    code_columns = pd.Index(plan.codes, name="code")
    # The sums are fresh arrays of this call: the tables take them without a copy.
    counts = pd.DataFrame(sums[0], index=lines.unit_index, columns=connections, copy=False)
    code_counts = pd.DataFrame(code_sums[0], index=lines.unit_index, columns=code_columns, copy=False)
    line_counts = pd.Series(np.bincount(lines.units, minlength=n_units), index=lines.unit_index, name="lines")

    time_counts = time_code_counts = None
    if unit_times is not None and lines.time_index is not None:
        index = unit_time_index(lines.unit_index, lines.time_index, unit_times)
        time_counts = pd.DataFrame(sums[1], index=index, columns=connections, copy=False)
        time_code_counts = pd.DataFrame(code_sums[1], index=index, columns=code_columns, copy=False)
    return Accumulation(counts=counts, code_counts=code_counts, lines=line_counts, groups=lines.unit_groups,
                        time_counts=time_counts, time_code_counts=time_code_counts, settings=plan.settings())


def _present_pairs(combined: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Keys 0 ... k - 1 for the k distinct values of `combined` (a unit and a time in one number), in their
    ascending order, and those values: only the (unit, time) pairs that have lines get a row."""
    codes, distinct = pd.factorize(combined, sort=False)
    ranks = np.empty(len(distinct), dtype=np.int64)
    ranks[np.argsort(distinct, kind="stable")] = np.arange(len(distinct))
    return ranks[codes], np.sort(np.asarray(distinct, dtype=np.int64))


def _numpy_sums(lines: _Lines, plan: _Plan,
                keyings: list[tuple[np.ndarray, int]]) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """The sums by NumPy and the core's calls, for the line model's mean and EMA (which the native kernel
    leaves to the core's pooling) and for a source tree whose kernels were never built."""
    values = lines.values()
    if plan.model == "line":
        sums = _line_model_sums(values, lines.segments(), plan, keyings)
    else:
        sums = _presence_model_sums(values, lines.segments(), plan, keyings)
    presence = (values > 0).astype(np.int64)
    return sums, [_key_sums(presence, keys, n) for keys, n in keyings]


def _longest_conversation(lines: _Lines) -> int:
    return int(np.diff(np.r_[lines.starts, len(lines.units)]).max())


def unit_time_index(unit_index: pd.Index, time_index: pd.Index, keys: np.ndarray) -> pd.MultiIndex:
    """The index of counts per unit and time: the unit's levels, then the time, for keys unit * times + time."""
    units, times = np.divmod(keys, len(time_index))
    if isinstance(unit_index, pd.MultiIndex):
        arrays = [unit_index.get_level_values(k)[units] for k in range(unit_index.nlevels)]
        names = list(unit_index.names)
    else:
        arrays, names = [unit_index[units]], [unit_index.name]
    time_name = time_index.name if time_index.name is not None else "time"
    return pd.MultiIndex.from_arrays(arrays + [time_index[times]], names=names + [time_name])


def _window_length(lines: _Lines, window: int | None) -> int:
    """The lookback length in lines; for the whole conversation so far, the longest conversation's length."""
    return _longest_conversation(lines) if window is None else window


def _presence_model_sums(values: np.ndarray, segments: np.ndarray, plan: _Plan,
                         keyings: list[tuple[np.ndarray, int]]) -> list[np.ndarray]:
    """The context and window models. P_i, the codes present in line i's window, comes from pooling the
    line's own presence p_i over the window. Their pair counts are whole numbers, so each key's sum of
    code_connections(P_i) is its Gram matrix PᵀP read in pair order, exact in float64 whatever the order of
    the additions; the context model takes away the pairs present in the window but on neither of line i's
    codes, code_connections(P_i - p_i)."""
    presence = (values > 0).astype(np.float64)
    pooled = door.lookback_block(presence, lookback_size=_segment_window(segments, plan.window),
                                 segment_ids=segments.tolist())
    in_window = (pooled > 0).astype(np.float64)
    context_only = in_window - presence if plan.model == "context" else None
    rows, cols = adjacency.connection_indices(len(plan.codes))
    return [_gram_sums(in_window, context_only, keys, n, rows, cols) for keys, n in keyings]


def _gram_sums(present: np.ndarray, taken: np.ndarray | None, keys: np.ndarray, n_keys: int, rows: np.ndarray,
               cols: np.ndarray) -> np.ndarray:
    """Per key, the sum over its lines of the pair products of `present` minus those of `taken`."""
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])
    ends = np.r_[starts[1:], len(keys)]
    present = present[order]
    taken = None if taken is None else taken[order]
    sums = np.zeros((n_keys, len(rows)))
    for start, end in zip(starts, ends):
        block = present[start:end]
        gram = block.T @ block
        if taken is not None:
            block = taken[start:end]
            gram -= block.T @ block
        sums[sorted_keys[start]] = gram[rows, cols]
    return sums


def _line_model_sums(values: np.ndarray, segments: np.ndarray, plan: _Plan,
                     keyings: list[tuple[np.ndarray, int]]) -> list[np.ndarray]:
    """The line model: each line's code products (code_connections), pooled within its conversation
    (lookback_block or ema_block) and added to its key's sum. Blocks of whole conversations bound the memory;
    a window never leaves its conversation, so a block's pooled rows are those of the whole table."""
    rows, cols = adjacency.connection_indices(len(plan.codes))
    sums = [np.zeros((n, len(rows))) for _, n in keyings]
    length = _segment_window(segments, plan.window)
    add = _add_by_key if _pooled_sums_are_exact(values, plan, length) else _add_in_line_order
    for a, b in _conversation_blocks(segments, len(rows)):
        block = values[a:b]
        # A product of two doubles rounds the same way everywhere: these are code_connections' values.
        products = block[:, rows] * block[:, cols]
        ids = segments[a:b].tolist()
        if plan.ema_alpha is not None:
            pooled = door.ema_block(products, alpha=plan.ema_alpha, segment_ids=ids)
        else:
            pooled = door.lookback_block(products, lookback_size=length, aggregate_mean=plan.mean,
                                         weighting_linear=plan.weighting == "linear", segment_ids=ids)
        for (keys, _), total in zip(keyings, sums):
            add(total, keys[a:b], pooled)
    return sums


def _pooled_sums_are_exact(values: np.ndarray, plan: _Plan, length: int) -> bool:
    """Whether every pooled value and every sum of them is a whole number below 2^53, which float64 adds
    exactly in any order: whole code values, summed (not averaged or smoothed) over windows, whose largest
    product times the largest total weight of a window times the number of lines stays below that."""
    if plan.mean or plan.ema_alpha is not None or not np.array_equal(values, np.floor(values)):
        return False
    weight = length * (length + 1) / 2 if plan.weighting == "linear" else length
    largest = float(values.max(initial=0.0))
    return largest * largest * weight * len(values) < 2.0 ** 53


def _add_by_key(totals: np.ndarray, keys: np.ndarray, rows: np.ndarray) -> None:
    """totals[k] += the rows of key k, in whatever order is fastest: for sums that are exact."""
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])
    totals[sorted_keys[starts]] += np.add.reduceat(rows[order], starts, axis=0)


def _add_in_line_order(totals: np.ndarray, keys: np.ndarray, rows: np.ndarray) -> None:
    """totals[k] += each row of key k, one row after the other in line order, as a loop over the lines
    would add them (and as ``pooled[units == u].sum(axis=0)`` does over the whole table): for fractional
    values the sums then do not depend on where the blocks were cut, nor on NumPy's order of summation."""
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])
    present = sorted_keys[starts]
    # Each key's running total goes first in its run, then its rows; a cumulative sum adds them in order.
    slots = starts + np.arange(len(present))
    stacked = np.empty((len(rows) + len(present), rows.shape[1]))
    stacked[slots] = totals[present]
    is_row = np.ones(len(stacked), dtype=bool)
    is_row[slots] = False
    stacked[is_row] = rows[order]
    ends = np.r_[slots[1:], len(stacked)]
    for key, start, end in zip(present, slots, ends):
        totals[key] = np.add.accumulate(stacked[start:end], axis=0)[-1]


def _segment_window(segments: np.ndarray, window: int | None) -> int:
    """The lookback length in lines; for the whole conversation so far, the longest conversation's length."""
    if window is not None:
        return window
    starts = np.flatnonzero(np.r_[True, segments[1:] != segments[:-1]])
    return int(np.diff(np.r_[starts, len(segments)]).max())


def _conversation_blocks(segments: np.ndarray, width: int) -> list[tuple[int, int]]:
    """Row ranges of whole conversations, each of about BLOCK_BYTES of connection vectors (a longer
    conversation is a block of its own)."""
    n = len(segments)
    per_block = max(1, BLOCK_BYTES // max(1, 8 * width))
    starts = np.flatnonzero(np.r_[True, segments[1:] != segments[:-1]])
    cuts = [0]
    for s in starts[1:]:
        if s - cuts[-1] >= per_block:
            cuts.append(int(s))
    cuts.append(n)
    return list(zip(cuts[:-1], cuts[1:]))


def _key_sums(values: np.ndarray, keys: np.ndarray, n_keys: int) -> np.ndarray:
    """Per key, the sum of the rows of `values`, line after line."""
    sums = np.zeros((n_keys, values.shape[1]), dtype=values.dtype)
    np.add.at(sums, keys, values)
    return sums
