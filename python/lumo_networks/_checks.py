"""Checks of a table and of settings at the door, before any work: each failure names the column, the row or
the unit at fault, in words a researcher can act on."""

from __future__ import annotations

import difflib
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd


def describe_row(table: pd.DataFrame, position: int) -> str:
    """The row at `position` as the user sees it: by its index label."""
    label = table.index[position]
    return f"row {label}" if isinstance(label, (int, np.integer)) else f"row {label!r}"


def column_list(spec: Hashable | Sequence[Hashable] | None, what: str) -> list[Hashable]:
    """A column name or a list of them, as a list; `what` names the argument in a message."""
    if spec is None:
        return []
    names = list(spec) if isinstance(spec, (list, tuple)) else [spec]
    if not names:
        raise ValueError(f"{what}: give a column name or a non-empty list of them")
    repeated = sorted({repr(n) for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"{what}: column {', '.join(repeated)} is named more than once")
    return names


def require_columns(table: pd.DataFrame, names: Sequence[Hashable], what: str) -> None:
    """Every name is a column of the table, or a message that says which is not and what is close."""
    columns = list(table.columns)
    for name in names:
        if name in columns:
            continue
        close = difflib.get_close_matches(str(name), [str(c) for c in columns], n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        shown = ", ".join(repr(c) for c in columns[:12]) + (", ..." if len(columns) > 12 else "")
        raise ValueError(f"{what}: the table has no column {name!r}{hint} (its columns: {shown})")


def require_no_missing(table: pd.DataFrame, names: Sequence[Hashable], what: str) -> None:
    """No missing value (NaN, None, NA, NaT) in the columns, or the first row that holds one."""
    for name in names:
        missing = table[name].isna().to_numpy()
        if missing.any():
            row = describe_row(table, int(np.argmax(missing)))
            raise ValueError(f"{what} column {name!r} has a missing value in {row}")


def code_values(table: pd.DataFrame, codes: Sequence[Hashable]) -> np.ndarray:
    """The code columns as one C-ordered float64 array (lines x codes), after checking that each holds
    numbers or bools, none missing, infinite or negative."""
    for name in codes:
        column = table[name]
        if not (pd.api.types.is_bool_dtype(column.dtype) or pd.api.types.is_numeric_dtype(column.dtype)) \
                or pd.api.types.is_complex_dtype(column.dtype):
            raise ValueError(f"code column {name!r} is not numeric (dtype {column.dtype}): a code column holds "
                             "0/1 flags, counts or bools")
    require_no_missing(table, codes, "code")
    values = np.empty((len(table), len(codes)))
    for j, name in enumerate(codes):
        values[:, j] = table[name].to_numpy(dtype=np.float64)
        bad = ~np.isfinite(values[:, j]) | (values[:, j] < 0)
        if bad.any():
            i = int(np.argmax(bad))
            detail = "an infinite value" if np.isinf(values[i, j]) else f"a negative value ({values[i, j]:g})"
            raise ValueError(f"code column {name!r} has {detail} in {describe_row(table, i)}: codes are "
                             "non-negative numbers")
    return values


def positive_int_or_none(value: Any, what: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be a positive int or None, not {type(value).__name__} {value!r}")
    if value <= 0:
        raise ValueError(f"{what} must be a positive int or None, not {value}")
    if value > np.iinfo(np.int32).max:
        raise ValueError(f"{what} must be at most {np.iinfo(np.int32).max}, not {value}")
    return int(value)


def one_of(value: Any, allowed: Sequence[str], what: str) -> str:
    if not isinstance(value, str) or value not in allowed:
        choices = ", ".join(repr(a) for a in allowed)
        raise ValueError(f"{what} must be one of {choices}, not {value!r}")
    return value


def describe_key(key: Any) -> str:
    """A unit or group key as the user wrote it: a tuple for several columns, else its value (a NumPy scalar
    shown as the Python value it holds)."""
    def plain(value: Any) -> Any:
        return value.item() if isinstance(value, np.generic) else value

    return repr(tuple(plain(v) for v in key)) if isinstance(key, tuple) else repr(plain(key))
