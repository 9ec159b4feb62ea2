"""The command line, ``lumo-networks``: a table of coded lines in (CSV or Parquet); the unit networks, the space,
the comparison of two groups, their trajectories, the figures and the saved results out, into one folder.

It runs the package's own functions, with the words of its arguments (``--codes``, ``--units``, ``--window``,
``--between``, ...). A mistake prints one line, ``lumo-networks: <message>``, with the package's message that
names the column or the row, and exits with 2 for a mistake on the command line, 1 for an input that cannot be
read or whose data are refused. Run it as ``lumo-networks`` or ``python -m lumo_networks._cli``.
"""

from __future__ import annotations

import argparse
import difflib
import fnmatch
import io
import json
import shutil
import sys
import warnings
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass, field
from datetime import UTC, datetime
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path
from types import TracebackType
from typing import Any, NoReturn, TextIO

import numpy as np
import pandas as pd
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.parquet as pq  # type: ignore[import-untyped]

from . import _checks
from ._accumulate import MODELS, WEIGHTINGS, Accumulation, accumulate
from ._persist import _is_saved_result, flat_table, save
from ._space import ROTATIONS, Space
from ._statistics import compare_connections, compare_groups
from ._trajectories import Trajectories, trajectories

PROG = "lumo-networks"
EXIT_DATA, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130
# A CSV file is read in about this many chunks (for the progress bar), of CSV_CHUNK_ROWS rows at least and at most.
CSV_CHUNKS = 50
CSV_CHUNK_ROWS = (1_000, 200_000)
PARQUET_SUFFIXES = (".parquet", ".parq", ".pq")
COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}
BAR_WIDTH = 30
RUN_RECORD = "run.json"

DESCRIPTION = """\
Network analysis of a table of coded lines (one row per line, one column per code): each unit's network,
the space of units and codes, two groups compared by dimension and by connection, their trajectories
over time, the figures, and the results saved for lumo_networks.load, all written into --out DIR."""

EPILOG = """\
examples:
  The package's example table, written out to try the command on:
    python -c "import lumo_networks as ln; ln.example_table().to_csv('lines.csv', index=False)"

  Each speaker's network (the codes are the column Data and every column after it), the space, the
  novices and the experts compared, and the figures, into results/:
    lumo-networks lines.csv --codes-from Data --units speaker --conversations conversation \\
        --groups group --out results

  Codes named (a pattern in quotes), a window of 3 lines, the groups followed over the turns, the
  tables as Parquet and the figures as SVG:
    lumo-networks lines.parquet --codes Data Cost 'Design.*' Testing 'User.*' --units speaker \\
        --conversations conversation --groups group --time turn --window 3 \\
        --format parquet --figures svg --out results

  Dimension 1 from the experts' mean network to the novices', in three dimensions, with a
  permutation test of every connection:
    lumo-networks lines.csv --codes-from Data --units speaker --conversations conversation \\
        --groups group --rotation means --between experts novices --dims 3 \\
        --permutations 9999 --seed 1 --out results

  The saved results, later, in Python:
    import lumo_networks as ln
    acc, space = ln.load("results/accumulation"), ln.load("results/space")

what --out DIR holds:
  counts, networks, code_counts, units    each unit's counts, normalised network, code counts, lines
  points, nodes, dimensions               the space: unit points, node positions, variance and fit
  compare_groups, compare_connections     with --groups: the two groups by dimension, by connection
  time_counts, trajectory_*               with --time: counts per unit and time, the trajectories
  figures/                                network, points, comparison, trajectories (.png or .svg)
  accumulation/, space/, trajectories/    the results as lumo_networks.load reads them, bit for bit
  run.json                                what was run, with which versions, and the files written
  The tables are .csv (or .parquet) files: the index first (unit, connection, ...), then the columns,
  two-level names joined by a space ("mean novices"). A later run into the same DIR replaces them.

exit status: 0 done; 1 the input cannot be read, or its data are refused; 2 a mistake on the command line.
"""


class _UsageError(Exception):
    """A mistake on the command line: exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        if "INPUT" in message:  # taken as one more value of an option before it, such as --codes
            message += "; give INPUT first, before the options"
        raise _UsageError(message)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line on `argv` (default: the process's arguments) and gives its exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name; ``lumo-networks --help`` lists them, with examples.

    Returns
    -------
    int
        0 when everything was written; 1 when the input cannot be read or its data are refused; 2 for a
        mistake on the command line. Each mistake is one line on stderr, ``lumo-networks: <message>``.

    Raises
    ------
    SystemExit
        For ``--help`` and ``--version``, after printing them (status 0).

    See Also
    --------
    lumo_networks.accumulate, lumo_networks.Space, lumo_networks.compare_groups,
    lumo_networks.compare_connections, lumo_networks.trajectories, lumo_networks.save : what it runs.

    Examples
    --------
    >>> import tempfile
    >>> import lumo_networks as ln
    >>> from lumo_networks._cli import main
    >>> folder = tempfile.mkdtemp()
    >>> ln.example_table().to_csv(f"{folder}/lines.csv", index=False)
    >>> main([f"{folder}/lines.csv", "--codes-from", "Data", "--units", "speaker", "--conversations",
    ...       "conversation", "--groups", "group", "--figures", "none", "--out", f"{folder}/results"])
    0
    >>> ln.load(f"{folder}/results/accumulation")
    <Accumulation: 24 units, 12 codes, 576 lines; model 'context', window 4, 2 groups>
    """
    arguments = list(sys.argv[1:] if argv is None else argv)
    progress = _Progress(None)
    with warnings.catch_warnings():
        warnings.showwarning = _show_warning
        try:
            args = build_parser().parse_args(arguments)
            plan = _Plan.of(args)
            progress = _Progress(sys.stderr if plan.show_progress else None)
            _run(plan, arguments, progress)
        except _UsageError as e:
            return _fail(f"{_one_line(e)} (see {PROG} --help)", EXIT_USAGE, progress)
        except KeyboardInterrupt:
            return _fail("interrupted", EXIT_INTERRUPTED, progress)
        except (ValueError, TypeError, OSError, pa.ArrowException) as e:
            return _fail(_one_line(e), EXIT_DATA, progress)
    return 0


def build_parser() -> argparse.ArgumentParser:
    """The command line's arguments, with worked examples in its help.

    Returns
    -------
    argparse.ArgumentParser
        Whose ``error`` raises instead of exiting, so that :func:`main` prints one line.

    See Also
    --------
    main : runs it.

    Examples
    --------
    >>> from lumo_networks._cli import build_parser
    >>> args = build_parser().parse_args(["lines.csv", "--codes", "A", "B", "--units", "speaker",
    ...                                   "--conversations", "chat", "--window", "none", "--out", "out"])
    >>> args.codes, args.window, args.model, args.format
    (['A', 'B'], None, 'context', 'csv')
    """
    parser = _Parser(prog=PROG, description=DESCRIPTION, epilog=EPILOG,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", metavar="INPUT", help="the table of coded lines, one row per line: a CSV file "
                        "(.csv, .tsv, or compressed: .csv.gz, ...) or a Parquet file")
    parser.add_argument("--version", action="version", version=f"{PROG} {_package_version()}")
    _add_columns(parser.add_argument_group("the table's columns"))
    _add_networks(parser.add_argument_group("networks"))
    _add_space_and_statistics(parser.add_argument_group("space and comparisons"))
    _add_output(parser.add_argument_group("output"))
    return parser


def _add_columns(group: argparse._ArgumentGroup) -> None:
    codes = group.add_mutually_exclusive_group(required=True)
    codes.add_argument("--codes", nargs="+", metavar="CODE", help="the code columns, by name or by a pattern such "
                       "as 'Topic.*' (in quotes: *, ? and [...] as in the shell), in the table's order")
    codes.add_argument("--codes-from", metavar="COLUMN", help="the code columns: COLUMN and every column after "
                       "it, but those named by --units, --conversations, --groups, --time and --order")
    group.add_argument("--units", nargs="+", required=True, metavar="COLUMN",
                       help="whom a network belongs to: a unit is the rows with equal values in these columns")
    group.add_argument("--conversations", nargs="+", required=True, metavar="COLUMN",
                       help="the conversations (segments) that a window never crosses")
    group.add_argument("--groups", nargs="+", metavar="COLUMN", help="each unit's group: compare two groups")
    time = group.add_mutually_exclusive_group()
    time.add_argument("--time", metavar="COLUMN", help="turns, stages or dates: follow the groups over time")
    time.add_argument("--time-bins", type=_positive_int, metavar="N",
                      help="instead of --time: each conversation cut into N equal stretches of lines")
    group.add_argument("--order", metavar="COLUMN", help="a column whose values put each conversation's lines in "
                       "time order (default: the table's order)")
    group.add_argument("--sep", metavar="CHAR", help="the CSV file's separator (default: ',', a tab for .tsv)")


def _add_networks(group: argparse._ArgumentGroup) -> None:
    group.add_argument("--window", type=_window, default=4, metavar="N",
                       help="the window's length in lines, the line itself included, or 'none' for the whole "
                       "conversation so far (default: 4)")
    group.add_argument("--model", choices=MODELS, type=_one_of(MODELS), default="context",
                       help="the window model (default: context)")
    group.add_argument("--weighting", choices=WEIGHTINGS, type=_one_of(WEIGHTINGS), default="uniform",
                       help="line model: 'linear' weighs a window's oldest line 1 and its newest the window's length")
    group.add_argument("--mean", action="store_true", help="line model: the mean over the window, not the sum")
    group.add_argument("--ema-alpha", type=_ema_alpha, metavar="ALPHA",
                       help="line model: an exponential moving average down each conversation (with --window none)")


def _add_space_and_statistics(group: argparse._ArgumentGroup) -> None:
    group.add_argument("--dims", type=_positive_int, default=2, metavar="N",
                       help="the dimensions of the space (default: 2)")
    group.add_argument("--rotation", choices=ROTATIONS, type=_one_of(ROTATIONS), default="svd",
                       help="svd: principal directions; means: dimension 1 between the two groups' mean networks")
    group.add_argument("--between", nargs=2, metavar=("A", "B"),
                       help="the two groups compared, in this order (a group of several columns: its values "
                       "joined by '/', as in experts/2024); default: the two groups there are, sorted")
    group.add_argument("--conf-level", type=_conf_level, default=0.95, metavar="LEVEL",
                       help="the level of the groups' confidence intervals (default: 0.95)")
    group.add_argument("--permutations", type=_non_negative_int, default=0, metavar="N",
                       help="a permutation test of each connection with N shufflings (default: none)")
    group.add_argument("--seed", type=_non_negative_int, metavar="N", help="the seed of the permutations")


def _add_output(group: argparse._ArgumentGroup) -> None:
    group.add_argument("--out", required=True, type=Path, metavar="DIR", help="the folder to write into (created)")
    group.add_argument("--format", choices=("csv", "parquet"), type=_one_of(("csv", "parquet")), default="csv",
                       help="the tables' format (default: csv)")
    group.add_argument("--figures", choices=("png", "svg", "none"), type=_one_of(("png", "svg", "none")), default="png",
                       help="the figures' format, or none (default: png; needs matplotlib)")
    group.add_argument("--overwrite", action="store_true",
                       help="write into a folder that holds other files (they are kept, unless named as ours)")
    group.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="a progress bar on stderr (default: when stderr is a terminal)")


# ----------------------------------------------------------------------------------------------------------
# Values of the arguments


def _checked(check: Callable[[Any], Any], text: str) -> Any:
    try:
        return check(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _integer(text: str, what: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"{what}, not {text!r}") from None


def _one_of(choices: Sequence[str]) -> Callable[[str], str]:
    """A type that refuses what is not one of `choices` with a suggestion, on every Python (argparse's own
    suggestion depends on its version)."""
    def check(text: str) -> str:
        if text in choices:
            return text
        close = difflib.get_close_matches(text, choices, n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        listed = ", ".join(repr(c) for c in choices)
        raise argparse.ArgumentTypeError(f"invalid choice: {text!r}{hint} (choose from {listed})")
    return check


def _positive_int(text: str) -> int:
    value = _checked(lambda t: _integer(t, "give a positive whole number"), text)
    if not 0 < value <= np.iinfo(np.int32).max:
        raise argparse.ArgumentTypeError(f"give a positive whole number (at most {np.iinfo(np.int32).max}), not "
                                         f"{text!r}")
    return int(value)


def _non_negative_int(text: str) -> int:
    value = _checked(lambda t: _integer(t, "give a whole number, 0 or more"), text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"give a whole number, 0 or more, not {text!r}")
    return int(value)


def _window(text: str) -> int | None:
    if text.lower() == "none":
        return None
    value = _checked(lambda t: _integer(t, "give a positive number of lines or 'none'"), text)
    if not 0 < value <= np.iinfo(np.int32).max:
        raise argparse.ArgumentTypeError(f"give a positive number of lines (at most {np.iinfo(np.int32).max}) or "
                                         f"'none', not {text!r}")
    return int(value)


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"give a number, not {text!r}") from None


def _conf_level(text: str) -> float:
    return float(_checked(lambda t: _checks.conf_level(_number(t)), text))


def _ema_alpha(text: str) -> float:
    value = _checked(_number, text)
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"ema_alpha must be in (0, 1], not {text}")
    return float(value)


# ----------------------------------------------------------------------------------------------------------
# What to do


@dataclass(frozen=True)
class _Plan:
    """The checked command line."""
    input: Path
    codes: list[str] | None
    codes_from: str | None
    units: list[str]
    conversations: list[str]
    groups: list[str] | None
    time: str | None
    time_bins: int | None
    order: str | None
    sep: str | None
    options: dict[str, Any]   # of accumulate, beyond the columns
    dims: int
    rotation: str
    between: list[str] | None
    conf_level: float
    permutations: int
    seed: int | None
    out: Path
    format: str
    figures: str
    show_progress: bool
    overwrite: bool
    replaced: list[Path] = field(default_factory=list)  # an earlier run's files

    @classmethod
    def of(cls, args: argparse.Namespace) -> _Plan:
        _check_together(args)
        options = {"window": args.window, "model": args.model, "weighting": args.weighting, "mean": args.mean,
                   "ema_alpha": args.ema_alpha}
        show = args.progress if args.progress is not None else sys.stderr.isatty()
        return cls(input=Path(args.input), codes=args.codes,
                   codes_from=args.codes_from, units=args.units, conversations=args.conversations,
                   groups=args.groups, time=args.time, time_bins=args.time_bins, order=args.order, sep=args.sep,
                   options=options, dims=args.dims, rotation=args.rotation, between=args.between,
                   conf_level=args.conf_level, permutations=args.permutations, seed=args.seed, out=args.out,
                   format=args.format, figures=args.figures, show_progress=bool(show), overwrite=args.overwrite,
                   replaced=_earlier_run(args.out, args.overwrite))

    def steps(self) -> int:
        """The steps after reading: accumulating, fitting, comparing twice and following over time (with
        groups and time), writing, drawing and saving."""
        over_time = self.time is not None or self.time_bins is not None
        return 4 + (2 if self.groups else 0) + (1 if over_time else 0) + (self.figures != "none")

    def named_columns(self) -> list[tuple[list[str], str]]:
        """The columns named by the options other than the codes, with the name each goes by in messages."""
        named = [(self.units, "units"), (self.conversations, "conversations"), (self.groups or [], "groups")]
        return named + [([self.time] if self.time else [], "time"), ([self.order] if self.order else [], "order")]


def _check_together(args: argparse.Namespace) -> None:
    """Options that need others: the figures and trajectories two dimensions, groups for what compares them."""
    over_time = args.time is not None or args.time_bins is not None
    if args.dims < 2 and args.figures != "none":
        raise _UsageError("--dims 1: the figures are drawn in two dimensions: give --dims 2 or more, or "
                          "--figures none")
    if args.dims < 2 and over_time:
        raise _UsageError("--dims 1: the trajectories run in two dimensions: give --dims 2 or more")
    if args.groups is not None:
        return
    for given, option in ((args.between is not None, "--between picks two groups"),
                          (args.time is not None, "--time follows two groups over time"),
                          (args.time_bins is not None, "--time-bins follows two groups over time"),
                          (args.rotation == "means", "--rotation means runs between two groups")):
        if given:
            raise _UsageError(f"{option}: give --groups too")


def _earlier_run(out: Path, overwrite: bool) -> list[Path]:
    """The files that an earlier run wrote into `out` (to be replaced), after checking that `out` may be
    written: a new or empty folder, a folder of an earlier run, or any folder with --overwrite."""
    if not out.exists():
        return []
    if not out.is_dir():
        raise _UsageError(f"--out: '{out}' is a file, not a folder")
    record = out / RUN_RECORD
    try:
        listed = json.loads(record.read_text(encoding="utf-8"))["files"]
        return [out / name for name in listed if isinstance(name, str) and ".." not in Path(name).parts]
    except (OSError, ValueError, KeyError, TypeError):
        if overwrite or not any(out.iterdir()):
            return []
    raise _UsageError(f"--out: the folder '{out}' holds files but no earlier run of {PROG}: give a new or empty "
                      "folder, or pass --overwrite to write into it")


# ----------------------------------------------------------------------------------------------------------
# The run


@dataclass
class _Results:
    acc: Accumulation
    space: Space
    by_dimension: pd.DataFrame | None = None
    by_connection: pd.DataFrame | None = None
    traj: Trajectories | None = None
    between: tuple[Hashable, Hashable] | None = None


def _run(plan: _Plan, arguments: Sequence[str], progress: _Progress) -> None:
    """Reads the input, computes everything, then writes everything: data that are refused leave no files."""
    source = _Input(plan.input, plan.sep)
    columns = source.columns()
    codes = _code_columns(plan, columns)
    header = pd.DataFrame(columns=columns)
    for names, what in plan.named_columns():
        _checks.require_columns(header, names, what)
    table = source.read(progress)
    progress.start(plan.steps())
    results = _compute(plan, table, codes, progress)
    figures: dict[str, bytes] = {}
    if plan.figures != "none":
        progress.step("drawing the figures")
        figures = _draw_figures(results, plan.figures)
    progress.step("writing the tables")
    _remove(plan.replaced, plan.out)
    plan.out.mkdir(parents=True, exist_ok=True)
    written = _write_tables(results, plan.out, plan.format) + _write_figures(figures, plan.out / "figures")
    progress.step("saving the results")
    written += _save_results(results, plan.out, plan.overwrite)
    _write_record(plan, arguments, source, len(table), written)


def _compute(plan: _Plan, table: pd.DataFrame, codes: list[str], progress: _Progress) -> _Results:
    progress.step("accumulating the networks")
    acc = accumulate(table, codes=codes, units=_one_or_list(plan.units),
                     conversations=_one_or_list(plan.conversations), order=plan.order,
                     groups=_one_or_list(plan.groups) if plan.groups else None, time=plan.time,
                     time_bins=plan.time_bins, **plan.options)
    between = _group_pair(plan.between, acc.groups)
    progress.step("fitting the space")
    space = Space(plan.dims, rotation=plan.rotation, between=between if plan.rotation == "means" else None).fit(acc)
    results = _Results(acc, space, between=between)
    if acc.groups is not None:
        progress.step("comparing the groups by dimension")
        results.by_dimension = compare_groups(space.points_, acc.groups, between=between,
                                              conf_level=plan.conf_level)
        progress.step("comparing the groups by connection")
        results.by_connection = compare_connections(acc, between=between, conf_level=plan.conf_level,
                                                    permutations=plan.permutations, seed=plan.seed)
        if acc.time_counts is not None:
            progress.step("following the groups over time")
            results.traj = trajectories(acc, space, between=between)
    return results


def _one_or_list(names: list[str]) -> str | list[str]:
    return names[0] if len(names) == 1 else names


def _group_label(group: Any) -> str:
    """A group as it is written on the command line: its values joined by '/' for several columns."""
    return "/".join(str(part) for part in group) if isinstance(group, tuple) else str(group)


def _group_pair(given: list[str] | None, groups: pd.Series | None) -> tuple[Hashable, Hashable] | None:
    """The groups that --between names, as the values they are (numbers, tuples); a name that is no group
    stays a string, for the package to say so."""
    if given is None or groups is None:
        return None
    by_label = {_group_label(g): g for g in dict.fromkeys(groups.tolist())}
    a, b = (by_label.get(text, text) for text in given)
    return a, b


def _code_columns(plan: _Plan, columns: list[str]) -> list[str]:
    """The code columns: named, matched by patterns, or from --codes-from on, in the table's order for
    patterns and ranges; the columns named by the other options are never taken by a pattern or a range."""
    header = pd.DataFrame(columns=columns)
    others = {name for names, _ in plan.named_columns() for name in names}
    if plan.codes_from is not None:
        _checks.require_columns(header, [plan.codes_from], "codes-from")
        return [c for c in columns[columns.index(plan.codes_from):] if c not in others]
    chosen: list[str] = []
    for name in plan.codes or []:
        if name in columns or not any(ch in name for ch in "*?["):
            _checks.require_columns(header, [name], "codes")
            matches = [name]
        else:
            matches = [c for c in columns if fnmatch.fnmatchcase(c, name) and c not in others]
            if not matches:
                raise ValueError(f"codes: no column matches the pattern {name!r} (the columns: "
                                 f"{', '.join(repr(c) for c in columns[:12])}{', ...' if len(columns) > 12 else ''})")
        chosen += [m for m in matches if m not in chosen]
    return chosen


# ----------------------------------------------------------------------------------------------------------
# Reading the input


class _Input:
    """A CSV or Parquet file of coded lines: its columns, then its rows (in chunks, for the progress bar)."""

    def __init__(self, path: Path, sep: str | None) -> None:
        if not path.exists():
            raise FileNotFoundError(f"there is no file '{path}'")
        if path.is_dir():
            raise IsADirectoryError(f"'{path}' is a folder: give a CSV or Parquet file")
        self.path = path
        try:
            with open(path, "rb") as f:
                magic = f.read(4)
        except OSError as e:
            raise OSError(f"cannot read '{path}': {e.strerror}") from None
        self.kind = "parquet" if magic == b"PAR1" or path.suffix.lower() in PARQUET_SUFFIXES else "csv"
        self.compression: Any = COMPRESSIONS.get(path.suffix.lower())
        tsv = ".tsv" in [s.lower() for s in path.suffixes]
        self.sep = sep if sep is not None else ("\t" if tsv else ",")

    def columns(self) -> list[str]:
        with self._reading():
            if self.kind == "parquet":
                names = pq.read_schema(self.path).names
                return [str(n) for n in names if not str(n).startswith("__index_level_")]
            return [str(c) for c in pd.read_csv(self.path, sep=self.sep, compression=self.compression, nrows=0)
                    .columns]

    def read(self, progress: _Progress) -> pd.DataFrame:
        with self._reading():
            return self._parquet(progress) if self.kind == "parquet" else self._csv(progress)

    def _reading(self) -> _ReadErrors:
        return _ReadErrors(self.path, "Parquet" if self.kind == "parquet" else "CSV")

    def _csv(self, progress: _Progress) -> pd.DataFrame:
        size = max(1, self.path.stat().st_size)
        chunks = []
        with open(self.path, "rb") as raw, warnings.catch_warnings():
            warnings.simplefilter("ignore", pd.errors.DtypeWarning)  # the columns' types are settled below
            for chunk in pd.read_csv(raw, sep=self.sep, compression=self.compression, chunksize=self._chunk_rows()):
                chunks.append(chunk)
                progress.bar(f"reading {self.path.name}", raw.tell(), size)
        progress.bar(f"reading {self.path.name}", size, size)
        if not chunks:
            return pd.read_csv(self.path, sep=self.sep, compression=self.compression)
        table = pd.concat(chunks, ignore_index=True)
        # Chunks can type a column differently (whole numbers in one, text in the next): such a column is read
        # again whole, as one read of the file types it.
        mixed = [name for name in table.columns if len({str(c[name].dtype) for c in chunks}) > 1]
        if mixed:
            whole = pd.read_csv(self.path, sep=self.sep, compression=self.compression, usecols=mixed)
            table = table.assign(**{str(name): whole[name] for name in mixed})
        return table

    def _chunk_rows(self) -> int:
        """Rows per chunk for about CSV_CHUNKS chunks, from the lines in the file's first megabyte."""
        with open(self.path, "rb") as f:
            start = f.read(1 << 20)
        per_line = len(start) / max(1, start.count(b"\n"))
        rows = int(self.path.stat().st_size / per_line / CSV_CHUNKS)
        return min(max(rows, CSV_CHUNK_ROWS[0]), CSV_CHUNK_ROWS[1])

    def _parquet(self, progress: _Progress) -> pd.DataFrame:
        file = pq.ParquetFile(self.path)
        pieces = []
        for k in range(file.num_row_groups):
            pieces.append(file.read_row_group(k))
            progress.bar(f"reading {self.path.name}", k + 1, file.num_row_groups)
        table: pd.DataFrame = (pa.concat_tables(pieces) if pieces else file.read()).to_pandas()
        named = [name for name in table.index.names if name is not None]
        return table.reset_index(level=named) if named else table


class _ReadErrors:
    """Errors while reading the input said as such, with the file's name and kind."""

    def __init__(self, path: Path, kind: str) -> None:
        self.path, self.kind = path, kind

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if isinstance(error, UnicodeDecodeError):
            raise ValueError(f"cannot read '{self.path}' as {self.kind} text: {error} (save it as UTF-8)") from None
        if isinstance(error, (ValueError, OSError, pa.ArrowException)):
            raise ValueError(f"cannot read '{self.path}' as {self.kind}: {_one_line(error)}") from None


# ----------------------------------------------------------------------------------------------------------
# Writing


def _tables(results: _Results) -> dict[str, pd.DataFrame | pd.Series]:
    acc, space = results.acc, results.space
    units = acc.lines.to_frame() if acc.groups is None else pd.concat([acc.lines, acc.groups], axis=1)
    tables: dict[str, pd.DataFrame | pd.Series] = {
        "counts": acc.counts, "networks": acc.networks(), "code_counts": acc.code_counts, "units": units,
        "points": space.points_, "nodes": space.nodes_,
        "dimensions": pd.concat([space.explained_variance_ratio_, space.node_fit_], axis=1)}
    if results.by_dimension is not None and results.by_connection is not None:
        tables.update(compare_groups=results.by_dimension, compare_connections=results.by_connection)
    if acc.time_counts is not None:
        tables["time_counts"] = acc.time_counts
    if results.traj is not None:
        traj = results.traj
        tables.update(trajectory_points=traj.points, trajectory_curves=traj.curves, trajectory_fits=traj.fits,
                      trajectory_lags=traj.lags, trajectory_distances=traj.distances,
                      trajectory_coefficients=traj.coefficients)
    return tables


def _write_tables(results: _Results, out: Path, kind: str) -> list[Path]:
    written = []
    for name, frame in _tables(results).items():
        path = out / f"{name}.{kind}"
        table = flat_table(frame)
        if kind == "parquet":
            pq.write_table(table, path)
        else:
            table.to_pandas().to_csv(path, index=False)
        written.append(path)
    return written


def _draw_figures(results: _Results, kind: str) -> dict[str, bytes]:
    """Each figure as the bytes of its file, drawn before anything is written."""
    try:
        import matplotlib

        matplotlib.use("Agg")  # files only, never a window
        import matplotlib.pyplot as plt

        from . import _plotting
    except ImportError:
        print(f"{PROG}: matplotlib is not installed, so no figures were drawn (pip install 'lumo-networks[plot]'); "
              "the tables and results are written", file=sys.stderr)
        return {}
    acc, space, between = results.acc, results.space, results.between
    drawings: list[tuple[str, Callable[[], Any]]] = [
        ("network", lambda: _plotting.plot_network(acc.networks().mean(), space.nodes_,
                                                   node_weights=acc.code_counts.sum()).figure)]
    groups = acc.groups
    if groups is not None:
        drawings += [("points", lambda: _plotting.plot_points(space.points_, groups, between=between).figure),
                     ("comparison", lambda: _plotting.plot_comparison(acc, space, between=between))]
    traj = results.traj
    if traj is not None:
        drawings.append(("trajectories", lambda: _plotting.plot_trajectories(traj).figure))
    files = {}
    for name, draw in drawings:
        figure = draw()
        buffer = io.BytesIO()
        figure.savefig(buffer, format=kind, dpi=150, bbox_inches="tight")
        plt.close(figure)
        files[f"{name}.{kind}"] = buffer.getvalue()
    return files


def _write_figures(figures: dict[str, bytes], folder: Path) -> list[Path]:
    if figures:
        folder.mkdir(exist_ok=True)
    for name, data in figures.items():
        (folder / name).write_bytes(data)
    return [folder / name for name in figures]


def _save_results(results: _Results, out: Path, overwrite: bool) -> list[Path]:
    saved = [save(results.acc, out / "accumulation", overwrite=overwrite),
             save(results.space, out / "space", overwrite=overwrite)]
    if results.traj is not None:
        saved.append(save(results.traj, out / "trajectories", overwrite=overwrite))
    return saved


def _remove(paths: list[Path], out: Path) -> None:
    """An earlier run's files and saved results, and its figures' folder if that is left empty."""
    for path in paths:
        if path.is_file() or path.is_symlink():
            path.unlink()
        elif path.is_dir() and _is_saved_result(path):
            shutil.rmtree(path)
    figures = out / "figures"
    if figures.is_dir() and not any(figures.iterdir()):
        figures.rmdir()


def _write_record(plan: _Plan, arguments: Sequence[str], source: _Input, rows: int, written: list[Path]) -> None:
    record = {"program": PROG, "version": _package_version(),
              "created": datetime.now(UTC).strftime("%Y-%m-%dT%H:%M:%SZ"),
              "arguments": list(arguments), "input": str(source.path), "rows": rows,
              "files": [path.absolute().relative_to(plan.out.absolute()).as_posix() for path in written]}
    (plan.out / RUN_RECORD).write_text(json.dumps(record, indent=1) + "\n", encoding="utf-8")


def _package_version() -> str:
    try:
        return version("lumo-networks")
    except PackageNotFoundError:  # a source tree that was never installed
        return "0+unknown"


# ----------------------------------------------------------------------------------------------------------
# What the user sees on stderr


class _Progress:
    """A progress bar on a stream (nothing when the stream is None): a bar for reading the input, then one line
    per step, "[3/8] comparing the groups by dimension"."""

    def __init__(self, stream: TextIO | None) -> None:
        self.stream = stream
        self.shown: tuple[str, int] | None = None
        self.open = False
        self.done, self.total = 0, 0

    def bar(self, label: str, done: float, total: float) -> None:
        if self.stream is None:
            return
        percent = int(100 * min(1.0, done / total)) if total > 0 else 100
        if self.shown == (label, percent):
            return
        self.shown = (label, percent)
        filled = BAR_WIDTH * percent // 100
        self.stream.write(f"\r{label} [{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {percent:3d}%")
        self.open = percent < 100
        if not self.open:
            self.stream.write("\n")
        self.stream.flush()

    def start(self, steps: int) -> None:
        self.done, self.total = 0, steps

    def step(self, label: str) -> None:
        self.done += 1
        if self.stream is None:
            return
        self.end_line()
        self.stream.write(f"[{self.done}/{self.total}] {label}\n")
        self.stream.flush()

    def end_line(self) -> None:
        if self.stream is not None and self.open:
            self.stream.write("\n")
            self.open = False


def _one_line(error: BaseException | str) -> str:
    text = str(error)
    if isinstance(error, KeyError) and error.args:
        text = str(error.args[0])
    return " ".join(text.split())


def _fail(message: str, status: int, progress: _Progress) -> int:
    progress.end_line()
    print(f"{PROG}: {message}", file=sys.stderr)
    return status


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: TextIO | None = None, line: str | None = None) -> None:
    print(f"{PROG}: warning: {_one_line(str(message))}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
