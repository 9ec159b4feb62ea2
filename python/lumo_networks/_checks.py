"""Checks of a table and of settings at the door, before any work: each failure names the column, the row or
the unit at fault, in words a researcher can act on."""

from __future__ import annotations

import difflib
from collections.abc import Callable, Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd


def describe_row(table: pd.DataFrame, position: int) -> str:
    """The row at `position` as the user sees it: by its index label."""
    label = table.index[position]
    return f"row {label}" if isinstance(label, (int, np.integer)) else f"row {label!r}"


def column_list(columns: Hashable | Sequence[Hashable] | None, what: str) -> list[Hashable]:
    """A column name or a list of them, as a list; `what` names the argument in a message."""
    if columns is None:
        return []
    names = list(columns) if isinstance(columns, (list, tuple)) else [columns]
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
    """The code columns as one C-ordered float64 array (lines x codes), after the checks of
    :func:`code_columns`."""
    columns = code_columns(table, codes)
    values = np.empty((len(table), len(codes)))
    for j, column in enumerate(columns):
        values[:, j] = column
    return values


FaultFinder = Callable[[list[np.ndarray]], list[tuple[int, int, int]]]


def code_columns(table: pd.DataFrame, codes: Sequence[Hashable],
                 find_faults: FaultFinder | None = None) -> list[np.ndarray]:
    """The code columns as NumPy arrays of their own dtypes (the table's memory itself where it holds them
    so), after checking that each holds numbers or bools, none missing, infinite or negative. `find_faults`
    gives, per column, the first row with a missing, an infinite and a negative value (-1: none); by default
    NumPy looks for them."""
    for name in codes:
        dtype = table[name].dtype
        if not (pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype)) \
                or pd.api.types.is_complex_dtype(dtype):
            raise ValueError(f"code column {name!r} is not numeric (dtype {dtype}){_first_non_number(table, name)}: "
                             "a code column holds 0/1 flags, counts or bools")
    columns, masked = [], []
    for name in codes:
        column = table[name]
        masked.append(column.isna().to_numpy() if not isinstance(column.dtype, np.dtype) else None)
        columns.append(_plain_array(column, masked[-1]))
    faults = (find_faults or _find_faults)(columns)
    for name, mask, (missing, _, _) in zip(codes, masked, faults):
        if mask is not None and mask.any():
            missing = int(np.argmax(mask)) if missing < 0 else min(missing, int(np.argmax(mask)))
        if missing >= 0:
            raise ValueError(f"code column {name!r} has a missing value in {describe_row(table, missing)}")
    for name, values, (_, infinite, negative) in zip(codes, columns, faults):
        rows = [r for r in (infinite, negative) if r >= 0]
        if rows:
            i = min(rows)
            detail = "an infinite value" if i == infinite else f"a negative value ({float(values[i]):g})"
            raise ValueError(f"code column {name!r} has {detail} in {describe_row(table, i)}: codes are "
                             "non-negative numbers")
    return columns


def _first_non_number(table: pd.DataFrame, name: Hashable) -> str:
    """Where a column of text first holds what is not a number, for the message (a CSV column with one stray
    word in it reads as text)."""
    column = table[name]
    if pd.api.types.is_complex_dtype(column.dtype):
        return ""
    numbers = pd.to_numeric(column, errors="coerce")
    stray = (numbers.isna() & column.notna()).to_numpy()
    if not stray.any():
        return ""
    i = int(np.argmax(stray))
    return f", {column.iloc[i]!r} in {describe_row(table, i)}"


def _plain_array(column: pd.Series, mask: np.ndarray | None) -> np.ndarray:
    """A code column as a NumPy array of a dtype that the kernels read: bools, integers, float32 or float64
    (a pandas extension column with its missing cells as NaN, which the checks then find)."""
    if mask is not None and mask.any():  # the checks name the missing cell
        values = column.to_numpy(dtype=np.float64, na_value=np.nan)
    elif mask is not None:  # pandas' nullable and Arrow dtypes, without a missing cell
        values = column.to_numpy(dtype=getattr(column.dtype, "numpy_dtype", np.float64))
    else:
        values = column.to_numpy()
    if values.dtype.kind == "f" and values.dtype.itemsize not in (4, 8):
        values = values.astype(np.float64)
    return values


def _find_faults(columns: list[np.ndarray]) -> list[tuple[int, int, int]]:
    def first(hit: np.ndarray) -> int:
        return int(np.argmax(hit)) if hit.any() else -1

    found = []
    for values in columns:
        if values.dtype.kind == "f":
            found.append((first(np.isnan(values)), first(np.isinf(values)), first(values < 0)))
        elif values.dtype.kind == "i":
            found.append((-1, -1, first(values < 0)))
        else:
            found.append((-1, -1, -1))
    return found


def positive_int(value: Any, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be a positive int, not {type(value).__name__} {value!r}")
    if value <= 0:
        raise ValueError(f"{what} must be a positive int, not {value}")
    return int(value)


def positive_int_or_none(value: Any, what: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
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


def listed(values: Sequence[Any]) -> str:
    return ", ".join(describe_key(v) for v in values)


def sorted_if_possible(values: Sequence[Any]) -> list[Any]:
    """The values sorted, or in their order when they are of kinds that do not compare."""
    try:
        return sorted(values)
    except TypeError:
        return list(values)


def pick_two_groups(present: Sequence[Any], between: Any, purpose: str) -> tuple[Hashable, Hashable]:
    """The two groups (a, b) to compare, in order: `between`, checked against the groups present, or else
    the two groups present, sorted. `purpose` ends the message when there are not two, such as
    "compare_groups compares two"."""
    if between is None:
        try:
            ordered = sorted(present)
        except TypeError:
            raise ValueError(f"the groups {listed(present)} cannot be sorted: pass between=(a, b) to order "
                             "them") from None
        if len(ordered) != 2:
            plural = "group" if len(ordered) == 1 else "groups"
            raise ValueError(f"the data holds {len(ordered)} {plural} ({listed(ordered)}): {purpose}; pass "
                             "between=(a, b) to pick them")
        return ordered[0], ordered[1]
    if isinstance(between, (str, bytes)) or not isinstance(between, (tuple, list)):
        raise TypeError(f"between must be a pair of groups (a, b), not {type(between).__name__} {between!r}")
    if len(between) != 2:
        raise ValueError(f"between must name two groups (a, b), not {len(between)}")
    if between[0] == between[1]:
        raise ValueError(f"between names group {describe_key(between[0])} twice: give two different groups")
    for group in between:
        if group not in present:
            strings = [g for g in present if isinstance(g, str)]
            close = difflib.get_close_matches(group, strings, n=1) if isinstance(group, str) else []
            hint = f"; did you mean {close[0]!r}?" if close else ""
            raise ValueError(f"between: there is no group {describe_key(group)}{hint} (the groups: "
                             f"{listed(sorted_if_possible(present))})")
    return between[0], between[1]


def groups_of_units(groups: Any, units: pd.Index, what: str) -> pd.Series:
    """Each unit's group, in the order of `units`, from a Series indexed by the units; `what` names the
    units' table in a message (such as "points")."""
    if not isinstance(groups, pd.Series):
        raise TypeError(f"groups must be a pandas Series (unit -> group), such as acc.groups, not "
                        f"{type(groups).__name__}")
    repeated = groups.index.duplicated()
    if repeated.any():
        raise ValueError(f"groups has unit {describe_key(groups.index[int(np.argmax(repeated))])} more than "
                         "once: give each unit one group")
    aligned = groups.reindex(units)
    missing = aligned.isna().to_numpy()
    if missing.any():
        raise ValueError(f"groups has no group for unit {describe_key(units[int(np.argmax(missing))])} of "
                         f"{what}: every unit needs one (groups is aligned on the units)")
    return aligned


def conf_level(conf_level: Any) -> float:
    """A confidence level strictly between 0 and 1 (the core would give infinite intervals for 95)."""
    if isinstance(conf_level, (bool, np.bool_)) or not isinstance(conf_level, (int, float, np.integer,
                                                                             np.floating)):
        raise TypeError(f"conf_level must be a number between 0 and 1, such as 0.95, not "
                        f"{type(conf_level).__name__} {conf_level!r}")
    level = float(conf_level)
    if not 0 < level < 1:
        hint = f": for a {level:g}% interval pass {level / 100:g}" if 1 < level < 100 else ""
        raise ValueError(f"conf_level must lie strictly between 0 and 1 (such as 0.95), not {conf_level!r}{hint}")
    return level
