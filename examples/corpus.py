"""A corpus of coded lines as a Parquet dataset: its layout, a generator of synthetic corpora of any size,
and the partitions that a distributed run reads, each holding whole conversations.

Layout. A directory of Parquet files (found recursively, `*.parquet`; names starting with "_" or "."
are not data) with the columns

    group         the unit's group (string)
    unit          the unit that wrote the line (integer)
    conversation  the segment within which windows pool (integer or string)
    line          the line's order within its conversation (integer)

and one column per code (0/1 flags or counts), in codebook order. Rows may come in any order; a
conversation's lines are put in `line` order when they are read.

Partitions. A conversation must never be split between partitions: its windows reach back over its
earlier lines, and its turns are counted over its whole length. `plan_partitions` proves this from
the row groups' statistics of the `conversation` column alone (the files' footers; no data is read):
it cuts only between row groups whose ranges of conversation values do not overlap, so a conversation
that straddles two files or row groups keeps them in one partition.
"""

import json
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from lumo_networks._example import GROUPS, LINES_PER_TURN, TURNS, code_rates, codebook, draw_line

KEYS = ("group", "unit", "conversation", "line")
SETTINGS = "_corpus.json"   # the generator's settings, beside the data


# ---------------------------------------------------------------------------------------------------
# Generating a synthetic corpus


@dataclass(frozen=True)
class CorpusSettings:
    """What `write_corpus` generates: about `lines` lines in files of about `lines_per_file` lines."""
    lines: int
    lines_per_file: int = 20_000
    units_per_group: int = 40
    extra_codes: int = 28          # background codes beside the twelve planted ones (40 codes in all)
    seed: int = 2026

    @property
    def files(self):
        return max(1, math.ceil(self.lines / self.lines_per_file))

    @property
    def codes(self):
        return codebook(self.extra_codes)


def conversation_lines(rng, rates, participants):
    """The lines of one conversation: at each turn every participant writes LINES_PER_TURN lines."""
    rows, units = [], []
    for turn in range(TURNS):
        for unit in participants:
            for _ in range(LINES_PER_TURN):
                rows.append(draw_line(rng, rates[turn]))
                units.append(unit)
    return rows, units


def generate_file(settings, index):
    """The table of file `index`: whole conversations of two to four units of one group, each drawn with
    the demonstration's rates. Every file has a random stream of its own, so files can be made in any
    order and in parallel; its conversation numbers come from a range of its own."""
    root = np.random.SeedSequence(settings.seed)
    extra_rates = np.random.default_rng(root.spawn(1)[0]).uniform(0.05, 0.3, settings.extra_codes)
    rng = np.random.default_rng(np.random.SeedSequence(settings.seed, spawn_key=(1, index)))
    rates = {group: [code_rates(group, turn, extra_rates=extra_rates) for turn in range(TURNS)]
             for group in GROUPS}
    wanted = min(settings.lines_per_file, settings.lines - index * settings.lines_per_file)
    first_conversation = index * settings.lines_per_file   # a conversation has at least one line
    rows, groups, units, conversations, lines = [], [], [], [], []
    conversation = first_conversation
    while len(rows) < wanted:
        g = int(rng.integers(len(GROUPS)))
        participants = g * settings.units_per_group + rng.choice(settings.units_per_group,
                                                                 int(rng.integers(2, 5)), replace=False)
        drawn, speakers = conversation_lines(rng, rates[GROUPS[g]], participants)
        rows += drawn
        units += speakers
        groups += [GROUPS[g]] * len(drawn)
        conversations += [conversation] * len(drawn)
        lines += range(len(drawn))
        conversation += 1
    codes = np.array(rows, dtype=np.uint8)
    columns = {"group": pa.array(groups).dictionary_encode(), "unit": pa.array(units, pa.int32()),
               "conversation": pa.array(conversations, pa.int64()), "line": pa.array(lines, pa.int32())}
    columns.update({name: codes[:, j] for j, name in enumerate(settings.codes)})
    return pa.table(columns)


def write_file(path, settings, index):
    table = generate_file(settings, index)
    pq.write_table(table, Path(path) / f"part-{index:05d}.parquet")
    return table.num_rows


def write_corpus(path, settings, client=None):
    """Writes the corpus into the directory `path` (replacing the files of an earlier corpus there) and
    returns the number of lines. With a Dask client the files are made on its workers."""
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    for old in path.glob("*.parquet"):
        old.unlink()
    (path / SETTINGS).unlink(missing_ok=True)
    indices = range(settings.files)
    if client is None:
        written = [write_file(path, settings, i) for i in indices]
    else:
        written = client.gather(client.map(write_file, [str(path)] * len(indices), [settings] * len(indices),
                                           indices, pure=False))
    (path / SETTINGS).write_text(json.dumps(vars(settings)))
    return sum(written)


def read_settings(path):
    """The settings a corpus in `path` was generated with, or None."""
    try:
        return CorpusSettings(**json.loads((Path(path) / SETTINGS).read_text()))
    except (OSError, ValueError, TypeError):
        return None


# ---------------------------------------------------------------------------------------------------
# Reading


def data_files(path):
    path = Path(path)
    if path.is_file():
        return [path]
    return sorted(f for f in path.rglob("*.parquet")
                  if not any(part.startswith(("_", ".")) for part in f.relative_to(path).parts))


def unreadable(files):
    """The first of `files` that this process cannot open for reading, with the reason, or None. Run on
    every worker of a cluster, it shows whether they all reach the corpus by the client's paths."""
    for file in files:
        try:
            with open(file, "rb"):
                pass
        except OSError as e:
            return f"{file}: {e.strerror}"
    return None


def code_columns(path):
    """The code columns of a corpus: every column of its first file other than the four keys."""
    files = data_files(path)
    if not files:
        raise FileNotFoundError(f"no Parquet files in {path}")
    names = pq.read_schema(files[0]).names
    missing = [k for k in KEYS if k not in names]
    if missing:
        raise ValueError(f"{files[0]}: the corpus needs the columns {', '.join(KEYS)}; missing {missing}")
    return [n for n in names if n not in KEYS]


@dataclass(frozen=True)
class Partition:
    """Row groups read together: ((file, (row group, ...)), ...), and how many lines they hold."""
    pieces: tuple
    lines: int


def plan_partitions(path, min_lines=0):
    """Partitions of the corpus that never split a conversation, from the files' footers alone.

    Every row group is a piece with the range [low, high] of its conversation values. Sorted by low,
    a cut between two neighbouring pieces is safe when every piece before it ends below every piece
    after it begins. Pieces are cut at every safe place once a partition holds at least `min_lines`
    lines. A row group without statistics of the conversation column has no range, and is refused.
    """
    pieces = []
    for file in data_files(path):
        meta = pq.ParquetFile(file).metadata
        column = meta.schema.to_arrow_schema().get_field_index("conversation")
        if column < 0:
            raise ValueError(f"{file}: no conversation column")
        for group in range(meta.num_row_groups):
            rows = meta.row_group(group).num_rows
            if rows == 0:
                continue
            stats = meta.row_group(group).column(column).statistics
            if stats is None or not stats.has_min_max:
                raise ValueError(f"{file}, row group {group}: no statistics of the conversation column, so "
                                 "nothing shows which conversations it holds; rewrite it with statistics "
                                 "(pyarrow writes them by default)")
            pieces.append((stats.min, stats.max, rows, str(file), group))
    pieces.sort(key=lambda p: (p[0], p[1]))

    partitions, current, reach = [], [], None
    for low, high, rows, file, group in pieces:
        if current and reach < low and sum(p[2] for p in current) >= min_lines:
            partitions.append(_partition(current))
            current = []
        current.append((low, high, rows, file, group))
        reach = high if reach is None else max(reach, high)
    if current:
        partitions.append(_partition(current))
    return partitions


def _partition(pieces):
    by_file = {}
    for _, _, _, file, group in pieces:
        by_file.setdefault(file, []).append(group)
    return Partition(tuple((file, tuple(sorted(groups))) for file, groups in by_file.items()),
                     sum(p[2] for p in pieces))


@dataclass
class Lines:
    """The lines of a partition as NumPy arrays, sorted by conversation and then line order."""
    groups: np.ndarray          # (n,) group labels
    units: np.ndarray           # (n,)
    conversations: np.ndarray   # (n,)
    codes: np.ndarray           # (n, codes) float64


def read_partition(partition, codes):
    """Reads a partition's row groups (only the key and code columns) and sorts its lines."""
    columns = list(KEYS) + list(codes)
    table = pa.concat_tables([pq.ParquetFile(file).read_row_groups(list(groups), columns=columns)
                              for file, groups in partition.pieces])
    return lines_of(table, codes)


def lines_of(table, codes):
    """A table's lines as arrays, sorted by conversation, then line order."""
    def column(name):
        return table.column(name).to_numpy()

    conversations, order_in = column("conversation"), column("line")
    order = np.lexsort((order_in, conversations))
    values = np.empty((table.num_rows, len(codes)))
    for j, name in enumerate(codes):
        values[:, j] = column(name)
    return Lines(groups=column("group")[order], units=column("unit")[order],
                 conversations=conversations[order], codes=values[order])
