"""Coded lines stored as a partitioned Parquet dataset: the files of a dataset, partitions of it that hold
whole conversations (planned from the files' footers, no data read), reading a partition as a pandas table,
and a generator of synthetic datasets of any size with the example generator.

A dataset is one Parquet file or a folder of them (found recursively, ``*.parquet``; a file or folder whose
name starts with ``_`` or ``.`` is not data), with the columns of a table that :func:`accumulate` takes. Its
rows are numbered as ``pandas.read_parquet`` numbers them: files in the order of their paths, row groups in
file order.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.parquet as pq  # type: ignore[import-untyped]

from . import _checks
from ._example import GROUPS, LINES_PER_TURN, TURNS, code_rates, codebook, draw_line

PathLike = str | os.PathLike[str]
# What write_example_corpus wrote, beside the data: the marker that lets it replace its own files (and never
# anybody else's), with the arguments that made them.
EXAMPLE_SETTINGS = "_example_corpus.json"
EXAMPLE_KEYS = ["group", "speaker", "conversation", "turn", "line"]


def data_files(path: PathLike) -> list[Path]:
    """The data files of the dataset at `path`, in the order in which ``pandas.read_parquet`` reads them."""
    root = Path(path)
    if root.is_file():
        return [root]
    if not root.is_dir():
        raise FileNotFoundError(f"there is no Parquet file or folder {str(root)!r}")
    files = [f for f in root.rglob("*.parquet")
             if f.is_file() and not any(part.startswith(("_", ".")) for part in f.relative_to(root).parts)]
    if not files:
        raise FileNotFoundError(f"the folder {str(root)!r} holds no .parquet files")
    return sorted(files, key=lambda f: f.relative_to(root).as_posix())


def unreadable(files: Sequence[str]) -> str | None:
    """The first of `files` that this process cannot open, with the reason, or None. Run on every worker of
    a cluster, it shows whether they all reach the dataset by this process' paths."""
    for file in files:
        try:
            with open(file, "rb"):
                pass
        except OSError as e:
            return f"{file}: {e.strerror}"
    return None


def empty_table(path: PathLike) -> pd.DataFrame:
    """The dataset's columns with their pandas dtypes and no rows, from its first file's footer."""
    schema = pq.read_schema(data_files(path)[0])
    return to_pandas(schema.empty_table(), np.zeros(0, dtype=np.int64))


def to_pandas(table: pa.Table, rows: np.ndarray) -> pd.DataFrame:
    """A Parquet table as pandas reads it, its rows labelled by their numbers in the dataset. A dictionary
    (categorical) column is read as its values: each file and row group has a dictionary of its own, and
    tables of different partitions could not otherwise be put side by side."""
    for i, column in enumerate(table.schema):
        if pa.types.is_dictionary(column.type):
            table = table.set_column(i, column.name, table.column(i).cast(column.type.value_type))
    frame: pd.DataFrame = table.to_pandas()
    frame.index = pd.Index(rows)
    return frame


@dataclass(frozen=True)
class Piece:
    """One row group of a dataset: where it lies, its place among the dataset's rows, and the range of
    its conversation keys (tuples of the conversation columns' smallest and largest values)."""
    file: str
    row_group: int
    first_row: int
    lines: int
    low: tuple[Any, ...]
    high: tuple[Any, ...]


def plan_partitions(path: PathLike, conversations: Hashable | Sequence[Hashable], *,
                    min_lines: int | None = None) -> pd.DataFrame:
    """Partitions of a Parquet dataset that never split a conversation, planned from the files' footers.

    Every row group of every file has, in its file's footer, the smallest and the largest value of each
    conversation column. Its conversations lie between the tuple of the smallest values and the tuple of the
    largest ones (in the order of tuples). Sorted by those ranges, a cut between two row groups is safe only
    where every row group before it ends below every row group after it begins: then no conversation can lie
    on both sides. Row groups whose ranges overlap stay together. No data is read.

    Parameters
    ----------
    path : str or pathlib.Path
        A Parquet file, or a folder of them (found recursively; names starting with ``_`` or ``.`` are not
        data).
    conversations : column name or list of column names
        The columns that name a conversation, as :func:`accumulate` takes them.
    min_lines : int, optional
        Cut only once a partition holds at least this many lines (None: at every safe place).

    Returns
    -------
    pandas.DataFrame
        One row per row group that holds lines, indexed by (``file``, ``row_group``), in partition order:
        ``partition``, ``first_row`` (the number of its first line among the dataset's rows, as
        ``pandas.read_parquet`` numbers them), ``lines``, ``conversation_min`` and ``conversation_max`` (the
        range of its conversations: values, or tuples for several columns).

    Raises
    ------
    FileNotFoundError
        No such file or folder, or a folder without .parquet files.
    ValueError
        A file without one of the conversation columns, a row group whose footer has no statistics of one,
        conversation values that do not compare between row groups, or a `min_lines` that is not positive.

    See Also
    --------
    accumulate : given the path, runs on a Dask cluster over these partitions.

    Examples
    --------
    >>> import tempfile
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> from lumo_networks._corpus import plan_partitions
    >>> folder = tempfile.mkdtemp()
    >>> table = pd.DataFrame({"chat": [1, 1, 2, 3, 3, 4], "speaker": list("ABABAB"), "Cost": [1, 0, 1, 1, 0, 1]})
    >>> table.to_parquet(f"{folder}/chats.parquet", row_group_size=2)   # row groups of chats 1, 2-3, 3-4
    >>> plan_partitions(folder, "chat").droplevel("file")   # chat 3 is in row groups 1 and 2: one partition
               partition  first_row  lines  conversation_min  conversation_max
    row_group
    0                  0          0      2                 1                 1
    1                  1          2      2                 2                 3
    2                  1          4      2                 3                 4
    """
    names = _checks.column_list(conversations, "conversations")
    parts = partitions(path, names, min_lines=_checks.positive_int_or_none(min_lines, "min_lines") or 0)
    rows = [(p.file, p.row_group, number, p.first_row, p.lines, _key(p.low), _key(p.high))
            for number, part in enumerate(parts) for p in part]
    plan = pd.DataFrame(rows, columns=["file", "row_group", "partition", "first_row", "lines", "conversation_min",
                                       "conversation_max"])
    for column in ("row_group", "partition", "first_row", "lines"):
        plan[column] = plan[column].astype(np.int64)
    return plan.set_index(["file", "row_group"])


def partitions(path: PathLike, conversations: list[Hashable], needed: Sequence[Hashable] = (),
               min_lines: int = 0) -> list[list[Piece]]:
    """The row groups of the dataset in partitions that never split a conversation (plan_partitions)."""
    pieces = footer_pieces(path, conversations, needed)
    try:
        pieces.sort(key=lambda p: (p.low, p.high))
    except TypeError:
        kinds = sorted({type(v).__name__ for p in pieces for v in p.low})
        raise ValueError(f"the conversation columns {_checks.listed(conversations)} hold values of kinds that do "
                         f"not compare between row groups ({', '.join(kinds)}): give each column one type in every "
                         "file") from None
    return cut_where_safe(pieces, min_lines)


def _key(values: tuple[Any, ...]) -> Any:
    return values[0] if len(values) == 1 else values


def footer_pieces(path: PathLike, conversations: list[Hashable], needed: Sequence[Hashable] = ()) -> list[Piece]:
    """Every row group that holds lines, with its conversation range from the footer; refuses a file that
    lacks one of the conversation columns or of the `needed` ones."""
    pieces, first_row = [], 0
    for file in data_files(path):
        meta = pq.ParquetFile(file).metadata
        names = meta.schema.to_arrow_schema().names
        for name in [*conversations, *needed]:
            if name not in names:
                raise ValueError(f"{file} has no column {name!r}: every file of the dataset needs the columns "
                                 "that the call names")
        for group in range(meta.num_row_groups):
            row_group = meta.row_group(group)
            if row_group.num_rows:
                low, high = _conversation_range(file, group, row_group, conversations)
                pieces.append(Piece(str(file), group, first_row, row_group.num_rows, low, high))
            first_row += row_group.num_rows
    return pieces


def _conversation_range(file: Path, group: int, row_group: Any,
                        conversations: list[Hashable]) -> tuple[tuple[Any, ...], tuple[Any, ...]]:
    columns = {row_group.column(i).path_in_schema: row_group.column(i) for i in range(row_group.num_columns)}
    low, high = [], []
    for name in conversations:
        stats = columns[name].statistics if name in columns else None
        if stats is None or not stats.has_min_max:
            raise ValueError(f"{file}, row group {group}: its footer has no statistics of the conversation column "
                             f"{name!r}, so nothing shows which conversations it holds; write the file again "
                             "with statistics (pyarrow and pandas write them by default)")
        low.append(stats.min)
        high.append(stats.max)
    return tuple(low), tuple(high)


def cut_where_safe(pieces: list[Piece], min_lines: int) -> list[list[Piece]]:
    """The pieces (sorted by their ranges) in partitions, cut where no range reaches over the cut."""
    partitions: list[list[Piece]] = []
    current: list[Piece] = []
    reach: tuple[Any, ...] | None = None
    for piece in pieces:
        if current and reach is not None and reach < piece.low and sum(p.lines for p in current) >= min_lines:
            partitions.append(current)
            current = []
        current.append(piece)
        reach = piece.high if reach is None else max(reach, piece.high)
    if current:
        partitions.append(current)
    return partitions


def read_pieces(pieces: Sequence[Piece], columns: Sequence[Hashable]) -> pd.DataFrame:
    """The lines of some row groups (only `columns`) as one pandas table, in the dataset's order, so that a
    conversation's lines keep the order that one table of the whole dataset gives them."""
    in_order = sorted(pieces, key=lambda p: p.first_row)
    tables, rows = [], []
    start = 0
    while start < len(in_order):
        stop = start
        while stop < len(in_order) and in_order[stop].file == in_order[start].file:
            stop += 1
        same_file = in_order[start:stop]
        tables.append(pq.ParquetFile(same_file[0].file).read_row_groups([p.row_group for p in same_file],
                                                                         columns=list(columns)))
        rows += [np.arange(p.first_row, p.first_row + p.lines, dtype=np.int64) for p in same_file]
        start = stop
    return to_pandas(pa.concat_tables(tables), np.concatenate(rows))


# ---------------------------------------------------------------------------------------------------------
# A synthetic dataset


@dataclass(frozen=True)
class ExampleSettings:
    lines: int
    lines_per_file: int
    speakers_per_group: int
    extra_codes: int
    seed: int

    @property
    def files(self) -> int:
        return max(1, math.ceil(self.lines / self.lines_per_file))


def write_example_corpus(path: PathLike, lines: int, *, lines_per_file: int = 20_000, speakers_per_group: int = 40,
                         extra_codes: int = 28, seed: int = 2026, client: Any = None) -> list[str]:
    """Writes a synthetic dataset of coded lines, of any size, as a folder of Parquet files.

    The lines are drawn as :func:`example_table` draws them: two groups of speakers, novices and experts, in
    conversations of two to four speakers of one group over eight turns, three rounds of lines a turn, the
    twelve planted codes (``EXAMPLE_CODES``) plus `extra_codes` background codes ``"Topic.01"``, ... Each file
    holds whole conversations, numbered in a range of their own, and is drawn from a random stream of its own,
    so files can be made in any order, and on a cluster's workers in parallel; the same arguments give the
    same files.

    Parameters
    ----------
    path : str or pathlib.Path
        The folder; made if needed. A folder holding Parquet files that this function did not write is refused;
        its own earlier files there are replaced.
    lines : int
        About how many lines (whole conversations are written, so a few more).
    lines_per_file : int, default 20000
        About how many lines each file holds.
    speakers_per_group : int, default 40
        Speakers ``"N01"``, ... and ``"E01"``, ... of each group.
    extra_codes : int, default 28
        Background codes beside the twelve planted ones.
    seed : int, default 2026
    client : distributed.Client, optional
        Writes the files on this client's workers, which must reach `path` by the same name.

    Returns
    -------
    list of str
        The code columns, in order. The other columns are ``group``, ``speaker`` (strings), ``conversation``
        (int64), ``turn`` (1 ... 8) and ``line`` (1 ... within the conversation). Beside the data lies
        ``_example_corpus.json``, the arguments (no reader takes it for data, since its name starts with
        ``_``).

    Raises
    ------
    ValueError
        A count that is not positive (`extra_codes` and `seed` may be 0).
    TypeError
        A count that is not an int.
    FileExistsError
        `path` holds Parquet files that this function did not write.

    See Also
    --------
    example_table : a small table of the same kind in memory.
    accumulate : given the folder's path, accumulates it on a Dask cluster.

    Examples
    --------
    >>> import tempfile
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> from lumo_networks._corpus import write_example_corpus
    >>> folder = tempfile.mkdtemp()
    >>> codes = write_example_corpus(folder, 2000, lines_per_file=500, extra_codes=2)
    >>> codes[-3:]
    ['Cost.Estimate', 'Topic.01', 'Topic.02']
    >>> table = pd.read_parquet(folder)
    >>> len(table), table["conversation"].nunique()
    (2160, 32)
    >>> table.iloc[:4, :5]   # a conversation of two novices
         group speaker  conversation  turn  line
    0  novices     N32             0     1     1
    1  novices     N36             0     1     2
    2  novices     N32             0     1     3
    3  novices     N36             0     1     4
    """
    settings = ExampleSettings(_checks.positive_int(lines, "lines"),
                               _checks.positive_int(lines_per_file, "lines_per_file"),
                               _checks.positive_int(speakers_per_group, "speakers_per_group"),
                               _whole(extra_codes, "extra_codes"), _whole(seed, "seed"))
    folder = Path(path)
    _clear_example_folder(folder)
    indices = list(range(settings.files))
    if client is None:
        for i in indices:
            write_example_file(str(folder), settings, i)
    else:
        client.gather(client.map(write_example_file, [str(folder)] * len(indices), [settings] * len(indices),
                                 indices, pure=False))
    (folder / EXAMPLE_SETTINGS).write_text(json.dumps(vars(settings)))
    return codebook(extra_codes)


def _whole(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an int, not {type(value).__name__} {value!r}")
    if value < 0:
        raise ValueError(f"{what} must be 0 or more, not {value}")
    return int(value)


def _clear_example_folder(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    data = list(folder.rglob("*.parquet"))
    if data and not (folder / EXAMPLE_SETTINGS).is_file():
        raise FileExistsError(f"the folder {str(folder)!r} holds Parquet files that write_example_corpus did not "
                              "write: give it an empty or a new folder")
    for old in data:
        old.unlink()
    (folder / EXAMPLE_SETTINGS).unlink(missing_ok=True)


def write_example_file(folder: str, settings: ExampleSettings, index: int) -> int:
    """Draws and writes file `index` of the dataset; returns its number of lines."""
    table = example_file(settings, index)
    pq.write_table(table, Path(folder) / f"part-{index:05d}.parquet")
    return int(table.num_rows)


def example_file(settings: ExampleSettings, index: int) -> pa.Table:
    """The lines of file `index`: whole conversations, numbered from index x lines_per_file on (a
    conversation has at least one line, so the ranges of two files never meet)."""
    extra_rates = np.random.default_rng(np.random.SeedSequence(settings.seed).spawn(1)[0]).uniform(
        0.05, 0.3, settings.extra_codes).tolist()
    rng = np.random.default_rng(np.random.SeedSequence(settings.seed, spawn_key=(1, index)))
    rates = {group: [code_rates(group, turn, extra_rates=extra_rates) for turn in range(TURNS)] for group in GROUPS}
    wanted = min(settings.lines_per_file, settings.lines - index * settings.lines_per_file)
    width = max(2, len(str(settings.speakers_per_group)))
    rows: list[np.ndarray] = []
    keys: list[tuple[str, str, int, int, int]] = []
    conversation = index * settings.lines_per_file
    while len(rows) < max(1, wanted):
        group = GROUPS[int(rng.integers(len(GROUPS)))]
        chosen = rng.choice(settings.speakers_per_group, int(rng.integers(2, 5)), replace=False) + 1
        speakers = [f"{group[0].upper()}{int(s):0{width}d}" for s in chosen]
        line = 0
        for turn in range(TURNS):
            for _ in range(LINES_PER_TURN):
                for speaker in speakers:
                    line += 1
                    rows.append(draw_line(rng, rates[group][turn]))
                    keys.append((group, speaker, conversation, turn + 1, line))
        conversation += 1
    codes = np.array(rows, dtype=np.uint8)
    group_column, speakers_column, conversations, turns, lines = zip(*keys)
    columns: dict[str, Any] = {
        "group": pa.array(group_column, pa.string()), "speaker": pa.array(speakers_column, pa.string()),
        "conversation": pa.array(conversations, pa.int64()), "turn": pa.array(turns, pa.int64()),
        "line": pa.array(lines, pa.int64())}
    columns.update({name: codes[:, j] for j, name in enumerate(codebook(settings.extra_codes))})
    return pa.table(columns)
