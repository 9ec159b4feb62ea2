"""Codes that (nearly) always come with another code: a labelled report of the nested and the duplicate codes
of a table of coded lines, and the table with them merged into the codes they come with."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from _lumo import nesting

from . import _checks

NESTED, DUPLICATE = "nested in", "duplicate of"
REPORT_COLUMNS = ("code", "relation", "other", "share", "lines", "shared", "other_lines")


def nesting_report(table: pd.DataFrame, codes: Sequence[Hashable], *, threshold: float = 0.95,
                   min_rows: int = 5) -> pd.DataFrame:
    """The codes that are nested in another code or duplicate one, one row per finding.

    A code is present on a line when its value is above 0. With n(c) the number of lines that carry code c
    and n(c, o) those that carry both c and o, code c is

    - **nested in** o when n(c) ≥ ``min_rows``, its share n(c, o) / n(c) ≥ ``threshold`` and n(o) > n(c, o):
      o is on (nearly) every line of c, and on others besides. Both directions of a pair can be reported
      when ``threshold`` < 1;
    - a **duplicate of** o when both are present on exactly the same lines (at least one), o coming first
      in ``codes``. Duplicates are never reported as nested.

    Parameters
    ----------
    table : pandas.DataFrame
        One row per line, one column per code (0/1 flags, counts or bools; none missing, infinite or
        negative).
    codes : list of column names
        The code columns, at least two.
    threshold : float in (0, 1], default 0.95
        The share of a code's lines that must carry the other code.
    min_rows : int, default 5
        The fewest lines a code must be present on to be reported as nested.

    Returns
    -------
    pandas.DataFrame
        One row per finding (index "finding", 0, 1, ...), ordered by the code's place in ``codes``, then the
        other's: "code", "relation" ("nested in" or "duplicate of"), "other", "share" (n(c, o) / n(c)),
        "lines" (n(c)), "shared" (n(c, o)) and "other_lines" (n(o)). Without findings the table is empty and
        keeps its columns.

    Raises
    ------
    ValueError
        A code column that is missing, not numeric, or holds a missing, infinite or negative value; fewer
        than two codes; ``threshold`` outside (0, 1] or ``min_rows`` below 1.
    TypeError
        ``table`` is not a DataFrame, ``codes`` not a list, or ``threshold`` or ``min_rows`` of the wrong type.

    See Also
    --------
    merge_codes : the table with the findings merged away.

    Examples
    --------
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> table = pd.DataFrame({"Cost": [1, 1, 1, 1, 1, 1, 0], "Cost.Estimate": [1, 1, 1, 1, 1, 0, 0],
    ...                       "Testing": [0, 1, 0, 1, 1, 0, 1], "Prototyping": [0, 1, 0, 1, 1, 0, 1]})
    >>> report = ln.nesting_report(table, ["Cost", "Cost.Estimate", "Testing", "Prototyping"])
    >>> report[["code", "relation", "other", "share"]]
                      code      relation    other  share
    finding
    0        Cost.Estimate     nested in     Cost    1.0
    1          Prototyping  duplicate of  Testing    1.0
    >>> report[["lines", "shared", "other_lines"]]
             lines  shared  other_lines
    finding
    0            5       5            6
    1            4       4            4
    """
    names, values = _code_table(table, codes)
    threshold = _threshold(threshold)
    min_rows = _min_rows(min_rows)
    found = nesting.nesting_candidates(values, threshold=threshold, min_rows=min_rows)
    both = found.cooccurrence
    rows = [(sub, NESTED, parent) for sub, parent in found.pairs.tolist()]
    rows += [(j, DUPLICATE, i) for i, j in found.duplicates.tolist()]
    rows.sort(key=lambda row: (row[0], row[2]))
    name_dtype = pd.Index(names).dtype
    return pd.DataFrame({
        "code": pd.Series([names[c] for c, _, _ in rows], dtype=name_dtype),
        "relation": pd.Series([r for _, r, _ in rows], dtype="str"),
        "other": pd.Series([names[o] for _, _, o in rows], dtype=name_dtype),
        "share": pd.Series([both[c, o] / both[c, c] for c, _, o in rows], dtype=np.float64),
        "lines": pd.Series([both[c, c] for c, _, _ in rows], dtype=np.int64),
        "shared": pd.Series([both[c, o] for c, _, o in rows], dtype=np.int64),
        "other_lines": pd.Series([both[o, o] for _, _, o in rows], dtype=np.int64),
    }).rename_axis("finding")


def merge_codes(table: pd.DataFrame, codes: Sequence[Hashable], report: pd.DataFrame | None = None, *,
                threshold: float = 0.95, min_rows: int = 5) -> tuple[pd.DataFrame, list[Hashable]]:
    """The table with every code of a nesting report merged into the code it comes with.

    Each row of the report merges its "code" c into its "other" o: c's lines are marked with o as well (each
    line keeps the larger of the two values) and c's column is dropped. Duplicates and nested codes are merged
    alike: of two duplicates the second is dropped (its lines are already the first's), and a nested code's
    lines all carry its parent.

    - A code nested in two parents marks both.
    - Chains pass along: with a in b and b in c, a's lines are marked with b and, as b's lines, with c,
      whether or not the report holds "a nested in c"; a and b are dropped, c is kept.
    - Two codes nested in each other (possible with ``threshold`` < 1), or any cycle of rows: the codes of
      the cycle are merged into the one present on the most lines (on equal lines, the first in ``codes``),
      which is kept; when a row leads out of the cycle, all of its codes are merged on along it.

    The other columns of the table are kept as they are. The table given is not changed.

    Parameters
    ----------
    table : pandas.DataFrame
        One row per line, one column per code.
    codes : list of column names
        The code columns, at least two.
    report : pandas.DataFrame, optional
        The findings to merge, as :func:`nesting_report` makes them (at least its "code" and "other"
        columns, every name one of ``codes``); drop the rows of a report that should not be merged. Without
        it, ``nesting_report(table, codes, threshold=threshold, min_rows=min_rows)``.
    threshold : float in (0, 1], default 0.95
        Passed to :func:`nesting_report` when no report is given.
    min_rows : int, default 5
        Passed to :func:`nesting_report` when no report is given.

    Returns
    -------
    merged : pandas.DataFrame
        A new table, the merged codes' columns dropped.
    kept : list
        The codes kept, in the order of ``codes``.

    Raises
    ------
    ValueError
        As :func:`nesting_report`; a report without a "code" or "other" column, a row that names a code
        that is not one of ``codes``, or a row that merges a code into itself.
    TypeError
        ``table`` is not a DataFrame or ``report`` not a DataFrame.

    See Also
    --------
    nesting_report : the findings.

    Examples
    --------
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> table = pd.DataFrame({"speaker": list("ABABABAB"), "Cost": [1, 1, 1, 1, 1, 1, 0, 0],
    ...                       "Cost.Estimate": [1, 1, 1, 1, 0, 0, 1, 0], "Testing": [0, 1, 0, 1, 1, 0, 1, 1],
    ...                       "Prototyping": [0, 1, 0, 1, 1, 0, 1, 1]})
    >>> codes = ["Cost", "Cost.Estimate", "Testing", "Prototyping"]
    >>> report = ln.nesting_report(table, codes, threshold=0.8)
    >>> report[["code", "relation", "other", "share"]]
                      code      relation    other  share
    finding
    0        Cost.Estimate     nested in     Cost    0.8
    1          Prototyping  duplicate of  Testing    1.0
    >>> merged, kept = ln.merge_codes(table, codes, report)
    >>> kept
    ['Cost', 'Testing']
    >>> merged
      speaker  Cost  Testing
    0       A     1        0
    1       B     1        1
    2       A     1        0
    3       B     1        1
    4       A     1        1
    5       B     1        0
    6       A     1        1
    7       B     0        1
    """
    names, values = _code_table(table, codes)
    if report is None:
        report = nesting_report(table, names, threshold=threshold, min_rows=min_rows)
    plan = _merge_plan(_report_pairs(report, names), values)
    merged = table.copy()
    for kept, absorbed in plan.items():
        column = merged[names[kept]].to_numpy()
        for c in absorbed:
            column = np.maximum(column, table[names[c]].to_numpy())
        merged[names[kept]] = column
    gone = {c for absorbed in plan.values() for c in absorbed}
    dropped = [names[c] for c in sorted(gone)]
    kept_codes = [name for c, name in enumerate(names) if c not in gone]
    return merged.drop(columns=dropped), kept_codes


def _code_table(table: Any, codes: Any) -> tuple[list[Hashable], np.ndarray]:
    """The code names and their checked values, as accumulate checks them."""
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"table must be a pandas DataFrame, not {type(table).__name__}")
    if isinstance(codes, (str, bytes)) or not isinstance(codes, (Sequence, pd.Index)):
        raise TypeError("codes must be a list of column names (one per code)")
    names = _checks.column_list(list(codes), "codes")
    if len(names) < 2:
        raise ValueError(f"codes: nesting compares codes with each other, give at least two, got {len(names)}")
    _checks.require_columns(table, names, "codes")
    return names, _checks.code_values(table, names)


def _threshold(threshold: Any) -> float:
    if isinstance(threshold, bool) or not isinstance(threshold, (int, float, np.integer, np.floating)):
        raise TypeError(f"threshold must be a number in (0, 1], such as 0.95, not {type(threshold).__name__} "
                        f"{threshold!r}")
    if not 0 < threshold <= 1:  # NaN fails too
        raise ValueError(f"threshold must be in (0, 1], such as 0.95, not {threshold!r}")
    return float(threshold)


def _min_rows(min_rows: Any) -> int:
    if isinstance(min_rows, bool) or not isinstance(min_rows, (int, np.integer)):
        raise TypeError(f"min_rows must be a positive int, not {type(min_rows).__name__} {min_rows!r}")
    if not 1 <= min_rows <= np.iinfo(np.int32).max:
        raise ValueError(f"min_rows must be an int from 1 to {np.iinfo(np.int32).max}, not {min_rows}")
    return int(min_rows)


def _report_pairs(report: Any, names: list[Hashable]) -> list[tuple[int, int]]:
    """The (code, other) positions of each row of a report, checked against the codes."""
    if not isinstance(report, pd.DataFrame):
        raise TypeError(f"report must be a DataFrame made by nesting_report, not {type(report).__name__}")
    missing = [c for c in ("code", "other") if c not in report.columns]
    if missing:
        raise ValueError(f"report has no column {missing[0]!r}: give a table made by nesting_report")
    position = {name: c for c, name in enumerate(names)}
    pairs = []
    for label, code, other in zip(report.index, report["code"], report["other"]):
        for name in (code, other):
            if name not in position:
                raise ValueError(f"report row {label!r} names code {name!r}, which is not one of codes")
        if code == other:
            raise ValueError(f"report row {label!r} merges code {code!r} into itself")
        pairs.append((position[code], position[other]))
    return pairs


def _merge_plan(pairs: list[tuple[int, int]], values: np.ndarray) -> dict[int, list[int]]:
    """For each code kept that takes in lines, the codes merged into it, directly or along a chain.

    The rows make a directed graph, code -> other. A code with a row is merged away, except the head of a
    cycle from which no row leads out (else every code of the cycle would be dropped): the code of the cycle
    present on the most lines, the first in codes on a tie."""
    edges: dict[int, set[int]] = {}
    for code, other in pairs:
        edges.setdefault(code, set()).add(other)
    reach = {code: _reachable(edges, code) for code in edges}
    lines = (values > 0).sum(axis=0)
    heads = set()
    for code in edges:
        cycle = {code} | {c for c in reach[code] if code in reach.get(c, set())}
        if code in reach[code] and all(reach[c] <= cycle for c in cycle):
            heads.add(min(cycle, key=lambda c: (-int(lines[c]), c)))
    dropped = set(edges) - heads
    absorbed: dict[int, list[int]] = {}
    for code in sorted(dropped):
        for kept in sorted(reach[code] - dropped):
            absorbed.setdefault(kept, []).append(code)
    return {kept: absorbed[kept] for kept in sorted(absorbed)}


def _reachable(edges: dict[int, set[int]], start: int) -> set[int]:
    """The codes that a chain of rows leads to from `start` (itself only through a cycle)."""
    reached: set[int] = set()
    stack = list(edges.get(start, ()))
    while stack:
        c = stack.pop()
        if c not in reached:
            reached.add(c)
            stack.extend(edges.get(c, ()))
    return reached
