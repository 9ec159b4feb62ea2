"""The connection pipeline over a partitioned corpus: a map over partitions, an exact reduction of the
sums, and the analysis of the reduced sums.

Per partition (on a worker; `partition_sums`), in blocks of whole conversations:

1. every line's connection vector (`adjacency.code_connections`),
2. pooled within its conversation (`door.lookback_block`, or `door.ema_block`),
3. summed per unit, and per group and turn (the line's place in its conversation, cut into `stages`),
4. the code co-occurrence counts of the block (`nesting.nesting_candidates(...).cooccurrence`).

The partitions' `Sums` are then added up in a tree (`combine`). When the pooled values are integers,
as lookback sums of 0/1 flags or counts are, every sum is kept in int64 and the reduction is exact:
the result does not depend on how the corpus was partitioned or in which order the sums meet. Float
pooled values (EMA, fractional codes) are summed in float64, whose rounding depends on that order.

On the client (`analyse`): the unit networks are normalised (`normalization.normalize_networks`) and
projected onto their first two principal directions (the unit points), the groups are compared
(`modeling.group_stats`), and each group's mean point per turn is fitted with a curve
(`trajectory.fit_poly`) and the two curves compared (`trajectory.integrated_distance`).

Dask is needed only by `sums_graph`; everything else runs in any process.
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

import lumo_networks as ln
from _lumo import adjacency, door, modeling, nesting, normalization, trajectory
from corpus import read_partition

# The connection vectors of one block of lines. It bounds a worker's memory, and a block this small keeps
# the vectors, their pooled copy and their sums in the processor's caches: on the development machine a
# partition takes half the time it takes in blocks of 16 MiB.
BLOCK_BYTES = 1 << 20
EXACT_LIMIT = 2.0 ** 53   # integers up to this are exact in float64


@dataclass(frozen=True)
class Pooling:
    """How connection counts are pooled within a conversation: a lookback window of `lookback_size`
    lines (summed), or an exponential moving average with `alpha`."""
    kind: str = "lookback"
    lookback_size: int = 4
    alpha: float = 0.1

    def __post_init__(self):
        if self.kind not in ("lookback", "ema"):
            raise ValueError(f"pooling must be 'lookback' or 'ema', not {self.kind!r}")

    def __call__(self, vectors, segments):
        if self.kind == "lookback":
            return door.lookback_block(vectors, lookback_size=self.lookback_size, segment_ids=segments)
        return door.ema_block(vectors, alpha=self.alpha, segment_ids=segments)

    def exact_for(self, codes):
        """Whether pooling these lines' codes, and summing the pooled vectors of any of them, stays in
        integers that float64 holds exactly: lookback sums of finite integer codes, whose largest
        product times the window times the number of lines stays below 2^53."""
        if self.kind != "lookback" or not np.all(np.isfinite(codes)) or not np.array_equal(codes, np.trunc(codes)):
            return False
        largest = float(np.abs(codes).max(initial=0.0))
        return largest * largest * max(1, self.lookback_size) * len(codes) < EXACT_LIMIT


@dataclass
class Sums:
    """Sums of pooled connection vectors over a set of lines, and what is needed to add two of them."""
    codes: tuple              # code names, in column order
    stages: int               # turns per conversation
    units: np.ndarray         # (k,) sorted unit ids
    unit_groups: np.ndarray   # (k,) each unit's group
    unit_lines: np.ndarray    # (k,) int64 lines per unit
    unit_sums: np.ndarray     # (k, connections) int64 when exact, else float64
    groups: np.ndarray        # (g,) sorted group labels
    stage_lines: np.ndarray   # (g, stages) int64 lines per group and turn
    stage_sums: np.ndarray    # (g, stages, connections), as unit_sums
    cooccurrence: np.ndarray  # (codes, codes) int64
    lines: int

    @property
    def exact(self):
        return self.unit_sums.dtype == np.int64


def _sum_by(keys, values, count):
    """Row sums of `values` per key (0 … count − 1) and the number of rows per key."""
    order = np.argsort(keys, kind="stable")
    keys = keys[order]
    starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
    present = keys[starts]
    sums = np.zeros((count,) + values.shape[1:], values.dtype)
    sums[present] = np.add.reduceat(values[order], starts, axis=0)
    lines = np.zeros(count, np.int64)
    lines[present] = np.diff(np.r_[starts, len(keys)])
    return sums, lines


def _one_label_each(owners, labels, what):
    """The label of each owner (sorted unique owners, an index per row), refusing owners with two."""
    pairs = np.unique(np.stack([owners, labels]), axis=1)
    if np.any(pairs[0, 1:] == pairs[0, :-1]):
        raise ValueError(f"a {what} belongs to more than one group")
    return pairs[1]


def partition_sums(lines, codes, pooling=Pooling(), stages=8, block_bytes=BLOCK_BYTES):
    """The Sums of a partition's lines (a corpus.Lines, sorted by conversation and line order)."""
    n, width = lines.codes.shape
    connections = adjacency.n_connections(width)
    exact = pooling.exact_for(lines.codes)

    # Conversations: local segment ids, and each line's turn from its place in its conversation.
    starts = np.flatnonzero(np.r_[n > 0, lines.conversations[1:] != lines.conversations[:-1]])
    lengths = np.diff(np.r_[starts, n])
    segments = np.repeat(np.arange(len(starts)), lengths)
    rank = np.arange(n) - np.repeat(starts, lengths)
    stage = rank * stages // np.repeat(lengths, lengths)

    units, unit_index = np.unique(lines.units, return_inverse=True)
    groups, group_index = np.unique(lines.groups, return_inverse=True)
    unit_groups = groups[_one_label_each(unit_index, group_index, "unit")] if n else groups
    keys_stage = group_index * stages + stage

    dtype = np.int64 if exact else np.float64
    unit_sums = np.zeros((len(units), connections), dtype)
    unit_lines = np.zeros(len(units), np.int64)
    stage_sums = np.zeros((len(groups) * stages, connections), dtype)
    stage_lines = np.zeros(len(groups) * stages, np.int64)
    cooccurrence = np.zeros((width, width), np.int64)

    # Blocks of whole conversations, each of about block_bytes of connection vectors.
    per_block = max(1, block_bytes // max(1, 8 * connections))
    cuts = [0]
    for s in starts[1:]:
        if s - cuts[-1] >= per_block:
            cuts.append(int(s))
    cuts.append(n)
    for a, b in zip(cuts[:-1], cuts[1:]):
        if a == b:
            continue
        block = lines.codes[a:b]
        vectors = np.empty((b - a, connections))
        for i, line in enumerate(block):
            vectors[i] = adjacency.code_connections(line)
        pooled = pooling(vectors, segments[a:b])
        del vectors
        # Sums of integers below 2^53 are exact in float64 (exact_for); they move to int64 per block.
        sums, counts = _sum_by(unit_index[a:b], pooled, len(units))
        unit_sums += sums.astype(dtype)
        unit_lines += counts
        sums, counts = _sum_by(keys_stage[a:b], pooled, len(groups) * stages)
        stage_sums += sums.astype(dtype)
        stage_lines += counts
        cooccurrence += nesting.nesting_candidates(block).cooccurrence

    return Sums(codes=tuple(codes), stages=stages, units=units, unit_groups=unit_groups, unit_lines=unit_lines,
                unit_sums=unit_sums, groups=groups, stage_lines=stage_lines.reshape(len(groups), stages),
                stage_sums=stage_sums.reshape(len(groups), stages, connections), cooccurrence=cooccurrence,
                lines=n)


def process_partition(partition, codes, pooling=Pooling(), stages=8, block_bytes=BLOCK_BYTES):
    """One task: read a partition and sum it."""
    return partition_sums(read_partition(partition, codes), codes, pooling, stages, block_bytes)


def _merge(a_keys, b_keys):
    keys = np.union1d(a_keys, b_keys)
    return keys, np.searchsorted(keys, a_keys), np.searchsorted(keys, b_keys)


def combine(a, b):
    """The Sums of the lines of a and b together. Integer sums are added exactly; a float sum on either
    side makes the result float."""
    if a.codes != b.codes or a.stages != b.stages:
        raise ValueError("the sums being combined are over different codes or turns")
    units, ia, ib = _merge(a.units, b.units)
    unit_groups = np.empty(len(units), dtype=np.result_type(a.unit_groups, b.unit_groups))
    unit_groups[ia] = a.unit_groups
    shared = np.isin(b.units, a.units)
    if np.any(unit_groups[ib[shared]] != b.unit_groups[shared]):
        raise ValueError("a unit belongs to more than one group")
    unit_groups[ib] = b.unit_groups
    dtype = np.result_type(a.unit_sums, b.unit_sums)
    unit_sums = np.zeros((len(units), a.unit_sums.shape[1]), dtype)
    unit_sums[ia] += a.unit_sums
    unit_sums[ib] += b.unit_sums
    unit_lines = np.zeros(len(units), np.int64)
    unit_lines[ia] += a.unit_lines
    unit_lines[ib] += b.unit_lines

    groups, ga, gb = _merge(a.groups, b.groups)
    stage_sums = np.zeros((len(groups),) + a.stage_sums.shape[1:], dtype)
    stage_sums[ga] += a.stage_sums
    stage_sums[gb] += b.stage_sums
    stage_lines = np.zeros((len(groups), a.stages), np.int64)
    stage_lines[ga] += a.stage_lines
    stage_lines[gb] += b.stage_lines
    return Sums(codes=a.codes, stages=a.stages, units=units, unit_groups=unit_groups, unit_lines=unit_lines,
                unit_sums=unit_sums, groups=groups, stage_lines=stage_lines, stage_sums=stage_sums,
                cooccurrence=a.cooccurrence + b.cooccurrence, lines=a.lines + b.lines)


def combine_all(parts):
    total = parts[0]
    for part in parts[1:]:
        total = combine(total, part)
    return total


def sums_graph(partitions, codes, pooling=Pooling(), stages=8, split_every=8, block_bytes=BLOCK_BYTES):
    """The lazy Dask computation of the corpus' Sums: one task per partition, then a tree of
    `combine_all` tasks, each adding up to `split_every` Sums, so that no task holds more than that."""
    import dask

    parts = [dask.delayed(process_partition, pure=True)(p, codes, pooling, stages, block_bytes,
                                                        dask_key_name=f"partition-{i}")
             for i, p in enumerate(partitions)]
    level = 0
    while len(parts) > 1:
        parts = [dask.delayed(combine_all, pure=True)(parts[i:i + split_every],
                                                     dask_key_name=f"combine-{level}-{i // split_every}")
                 for i in range(0, len(parts), split_every)]
        level += 1
    return parts[0]


# ---------------------------------------------------------------------------------------------------
# The analysis of the reduced sums, on the client


@dataclass
class Analysis:
    groups: np.ndarray        # the two groups compared, in order
    networks: np.ndarray      # (units, connections) normalised unit networks
    points: np.ndarray        # (units, 2) unit points on the first two principal directions
    stats: object             # modeling.GroupStatsResult of the unit points, groups[0] vs groups[1]
    mean_points: list         # per group: (stages, 2) the mean point of each turn
    fits: list                # per group: trajectory.fit_poly's dict
    distance: float           # trajectory.integrated_distance between the two groups' curves


def analyse(sums, max_degree=3):
    """Unit points, the comparison of the two groups and their trajectories, from the reduced sums."""
    if len(sums.groups) != 2:
        raise ValueError(f"the comparison needs exactly two groups, the corpus has {len(sums.groups)}")
    connections = adjacency.connection_names(list(sums.codes))
    counts = pd.DataFrame(sums.unit_sums.astype(np.float64), index=sums.units, columns=connections)
    space = ln.Space(n_dims=2).fit(counts, codes=list(sums.codes))
    networks = normalization.normalize_networks(counts.to_numpy())
    points = space.points_.to_numpy()
    stats = modeling.group_stats(points[sums.unit_groups == sums.groups[0]],
                                 points[sums.unit_groups == sums.groups[1]])
    mean_points = [space.transform(pd.DataFrame(turns.astype(np.float64), columns=connections)).to_numpy()
                   for turns in sums.stage_sums]
    fits = [trajectory.fit_poly(p, max_degree=max_degree) for p in mean_points]
    distance = trajectory.integrated_distance(fits[0]["coeffs_x"], fits[0]["coeffs_y"],
                                              fits[1]["coeffs_x"], fits[1]["coeffs_y"])
    return Analysis(groups=sums.groups, networks=networks, points=points, stats=stats,
                    mean_points=mean_points, fits=fits, distance=distance)
