"""Results that last: an Accumulation, a fitted Space, Trajectories and the package's tables, saved as Parquet
tables beside a JSON manifest (in a folder, or in one .zip file) and loaded back bit for bit.

The format is open (docs/files-and-command-line.md describes every field): each pandas object is one Parquet
table whose index levels are ordinary leading columns and whose columns have flat names ("mean novices"), so
that R's arrow package or pandas alone read it; ``manifest.json`` holds what restores the exact pandas objects
(labels, names, dtypes, ``attrs``), the object's settings, the versions that wrote it, and each member file's
size and sha256. Loading reads JSON and Parquet only: nothing in a file is ever executed or unpickled.
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import math
import os
import platform
import re
import tempfile
import zipfile
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path
from typing import Any, cast

import numpy as np
import pandas as pd
import pyarrow as pa  # type: ignore[import-untyped]
import pyarrow.compute as pc  # type: ignore[import-untyped]
import pyarrow.parquet as pq  # type: ignore[import-untyped]

from ._accumulate import Accumulation
from ._space import NotFittedError, Space
from ._trajectories import Trajectories

FORMAT = "lumo-networks result"
FORMAT_VERSION = 1
MANIFEST = "manifest.json"
# The frozen dataclasses of the package that are saved field by field: their tables as members, the rest as
# JSON values.
DATACLASSES: dict[str, type[Any]] = {"Accumulation": Accumulation, "Trajectories": Trajectories}
KINDS = ("Accumulation", "Space", "Trajectories", "DataFrame", "Series")
SPACE_SETTINGS = ("n_dims", "rotation", "between")
# A learned attribute of a Space, as scikit-learn names them.
LEARNED = re.compile(r"[a-z][a-z0-9_]*_\Z")
MASKED = ("Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32", "Float64", "boolean")
BIT_GENERATORS: dict[str, Callable[[], Any]] = {
    "PCG64": np.random.PCG64, "PCG64DXSM": np.random.PCG64DXSM, "MT19937": np.random.MT19937,
    "Philox": np.random.Philox, "SFC64": np.random.SFC64}
CHUNK = 1 << 20  # bytes hashed at a time
# A column of Python objects of one kind, in Parquet; and what pandas held for a missing one.
OBJECT_TYPES = {"str": pa.large_string(), "int": pa.int64(), "float": pa.float64(), "bool": pa.bool_(),
                "none": pa.null()}
MISSING: dict[str, Any] = {"none": None, "nan": np.nan, "NA": pd.NA}
JSON_WIDTH = 100


class FileFormatError(ValueError):
    """A file or folder that :func:`load` cannot read as a saved result.

    It is damaged (a checksum or a size that does not match, a truncated zip, a manifest that is not valid
    JSON), incomplete or padded (a member missing, or a file that the manifest does not list), written by a
    newer lumo-networks, or not a saved result at all; the message says which, and what to do. A ValueError.

    See Also
    --------
    load : reads a saved result.

    Examples
    --------
    >>> import lumo_networks as ln
    >>> issubclass(ln.FileFormatError, ValueError)
    True
    """


FileFormatError.__module__ = "lumo_networks"  # where users import it from, as tracebacks then show it


# ----------------------------------------------------------------------------------------------------------
# Public functions


def save(obj: Any, path: str | os.PathLike[str], *, overwrite: bool = False) -> Path:
    """Saves a result so that :func:`load` gives it back bit for bit, in a folder or in one .zip file.

    Each pandas object of the result becomes one Parquet table (its index levels as leading columns, its
    column labels flattened to plain names such as ``"mean novices"``), and ``manifest.json`` records what
    restores the exact pandas objects, the result's settings, the versions of lumo-networks, NumPy, pandas and
    pyarrow that wrote it, the time (UTC) and each member's size and sha256. The format is described in
    ``docs/files-and-command-line.md``; R's arrow package and pandas read the tables without lumo-networks.

    Parameters
    ----------
    obj : Accumulation, Space, Trajectories, pandas.DataFrame or pandas.Series
        The result: an :class:`Accumulation`, a fitted :class:`Space`, a :class:`Trajectories`, or a table
        such as those of :func:`compare_groups` and :func:`compare_connections` (with their ``attrs``).
    path : str or path-like
        A folder (created, with its parents, if it does not exist), or a file whose name ends in ``.zip``
        that holds the same members.
    overwrite : bool, default False
        A folder or .zip file that already holds a saved result is replaced in any case, and an empty folder
        is used. With True, a path that holds anything else is replaced too, with everything in it.

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    FileExistsError
        ``path`` holds files that are not a saved result (or is a file where a folder is asked for), and
        ``overwrite`` is False.
    NotFittedError
        A Space that is not fitted (a ValueError).
    TypeError
        ``obj`` is of another kind, ``path`` is not a path, or a value of the result cannot be stored (such as
        a column that mixes strings and numbers, or a complex dtype); the message names it.

    See Also
    --------
    load : reads it back.

    Examples
    --------
    >>> import tempfile
    >>> import lumo_networks as ln
    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group")
    >>> folder = tempfile.mkdtemp()
    >>> written = ln.save(acc, f"{folder}/networks")
    >>> sorted(p.name for p in written.iterdir())
    ['code_counts.parquet', 'counts.parquet', 'groups.parquet', 'lines.parquet', 'manifest.json']
    >>> ln.load(written).counts.equals(acc.counts)
    True
    """
    target = _as_path(path, "path")
    if not isinstance(overwrite, (bool, np.bool_)):
        raise TypeError(f"overwrite must be True or False, not {overwrite!r}")
    as_zip = target.suffix.lower() == ".zip"
    _check_target(target, as_zip, bool(overwrite))
    parts = _parts_of(obj)
    # Everything is encoded before anything is written: a value that cannot be stored leaves no trace.
    encoded = {name: encode_table(frame, name) for name, frame in parts.tables.items()}
    settings = _to_json(dict(parts.settings), "the settings")
    values = {name: _to_json(value, name) for name, value in parts.values.items()}
    target.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=target.parent, prefix=f".{target.name}.") as scratch:
        staged = Path(scratch) / "result"
        staged.mkdir()
        _write_members(staged, parts, encoded, settings, values)
        if as_zip:
            _zip_folder(staged, Path(scratch) / "result.zip")
            staged = Path(scratch) / "result.zip"
        _replace(staged, target, Path(scratch))
    return target


def load(path: str | os.PathLike[str]) -> Any:
    """Loads a result that :func:`save` wrote, as it was saved.

    Values come back bit for bit (-0.0 and NaN included), with their dtypes, index and column labels and
    names and ``attrs``; a loaded :class:`Space` places new units on the same bits as the one saved. The sizes
    and sha256 checksums of the members are checked before anything is read. Only JSON and Parquet are read:
    nothing in the file is executed or unpickled.

    Parameters
    ----------
    path : str or path-like
        The folder or .zip file that :func:`save` wrote (for the command line's results, such as
        ``out/accumulation``).

    Returns
    -------
    Accumulation, Space, Trajectories, pandas.DataFrame or pandas.Series
        The object saved; its kind is ``manifest.json``'s ``"kind"``.

    Raises
    ------
    FileNotFoundError
        Nothing is at ``path``.
    FileFormatError
        ``path`` holds no saved result; it was written by a newer lumo-networks; a member is missing, or a
        file is there that the manifest does not list; a member's size or checksum does not match (it is
        damaged); the zip file is truncated; the manifest is not valid JSON or not a manifest of this format;
        its kind is unknown. A ValueError; the message says what to do.
    TypeError
        ``path`` is not a path.

    See Also
    --------
    save : writes a result.

    Examples
    --------
    >>> import tempfile
    >>> import numpy as np
    >>> import lumo_networks as ln
    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group")
    >>> space = ln.Space().fit(acc)
    >>> path = ln.save(space, f"{tempfile.mkdtemp()}/space.zip")
    >>> again = ln.load(path)
    >>> again
    Space(n_dims=2, rotation='svd', between=None)
    >>> bool(np.array_equal(again.transform(acc), space.transform(acc)))
    True
    """
    source_path = _as_path(path, "path")
    try:
        with _open_source(source_path) as source:
            return _load_from(source)
    except FileFormatError as e:
        raise FileFormatError(f"cannot load '{source_path}': {e}") from None


def flat_table(frame: pd.DataFrame | pd.Series) -> pa.Table:
    """The Parquet table that a saved result holds for a pandas object: its index levels as leading columns
    (none for a RangeIndex), then its columns under flat, distinct names (two-level labels joined with a
    space, such as ``"mean novices"``; a column of tuples split into one column per element).

    Parameters
    ----------
    frame : pandas.DataFrame or pandas.Series

    Returns
    -------
    pyarrow.Table

    Raises
    ------
    TypeError
        A column or label that a saved result cannot hold; the message names it.

    See Also
    --------
    save : writes these tables, with what restores the pandas object.

    Examples
    --------
    >>> import pandas as pd
    >>> from lumo_networks._persist import flat_table
    >>> table = pd.DataFrame({("mean", "a"): [1.0], ("mean", "b"): [2.0], ("t", ""): [0.5]},
    ...                      index=pd.Index(["dim 1"], name="dimension"))
    >>> flat_table(table).column_names
    ['dimension', 'mean a', 'mean b', 't']
    """
    return encode_table(frame, "the table")[1]


# ----------------------------------------------------------------------------------------------------------
# Values as JSON: what JSON has no kind for is tagged, {"$tuple": [...]}, {"$float": "nan"}, ...


def _to_json(value: Any, where: str) -> Any:
    """A value (a label, a setting, an attrs entry) as JSON, tagged where JSON has no kind of its own."""
    if isinstance(value, np.generic):  # before float and str: np.float64 and np.str_ are their subclasses
        return _numpy_scalar_to_json(value, where)
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else {"$float": repr(value)}
    if isinstance(value, tuple):
        return {"$tuple": [_to_json(v, f"{where}[{k}]") for k, v in enumerate(value)]}
    if isinstance(value, list):
        return [_to_json(v, f"{where}[{k}]") for k, v in enumerate(value)]
    if isinstance(value, Mapping):
        return _mapping_to_json(value, where)
    encoder = next((e for kind, e in _ENCODERS if isinstance(value, kind)), None)
    if encoder is None:
        raise TypeError(f"save: {where} holds a {type(value).__name__} ({_short(value)}), which a saved result "
                        "cannot hold: it holds None, bools, numbers, strings, tuples, lists, dicts, timestamps "
                        "and NumPy scalars and generators")
    return encoder(value, where)


def _from_json(data: Any, where: str) -> Any:
    """The value that :func:`_to_json` encoded."""
    if isinstance(data, list):
        return [_from_json(v, f"{where}[{k}]") for k, v in enumerate(data)]
    if isinstance(data, dict):
        tags = [k for k in data if k.startswith("$")]
        if not tags:
            return {k: _from_json(v, f"{where}[{k!r}]") for k, v in data.items()}
        decoder = _DECODERS.get(tags[0])
        if decoder is None or len(tags) > 1:
            raise FileFormatError(f"{where} holds a value tagged {', '.join(tags)}, which this version does not "
                                  "know: upgrade lumo-networks")
        try:
            return decoder(data, where)
        except FileFormatError:
            raise
        except (TypeError, ValueError, KeyError, IndexError, OverflowError) as e:
            raise FileFormatError(f"{where} holds a malformed {tags[0]} value ({e})") from None
    return data


def _numpy_scalar_to_json(value: np.generic, where: str) -> Any:
    if value.dtype.kind not in "biufU":
        raise TypeError(f"save: {where} holds a NumPy {value.dtype} scalar, which a saved result cannot hold")
    return {"$numpy": value.dtype.name if value.dtype.kind != "U" else "str", "value": _to_json(value.item(), where)}


def _mapping_to_json(value: Mapping[Any, Any], where: str) -> Any:
    if all(isinstance(k, str) and not k.startswith("$") for k in value):
        return {k: _to_json(v, f"{where}[{k!r}]") for k, v in value.items()}
    return {"$dict": [[_to_json(k, f"{where} key"), _to_json(v, f"{where}[{k!r}]")] for k, v in value.items()]}


def _timestamp_to_json(value: pd.Timestamp, where: str) -> Any:
    return {"$timestamp": value.isoformat(), "unit": value.unit, "tz": None if value.tz is None else str(value.tz)}


def _timedelta_to_json(value: pd.Timedelta, where: str) -> Any:
    return {"$timedelta": int(value.value), "unit": value.unit}


def _ndarray_to_json(value: np.ndarray, where: str) -> Any:
    if value.dtype.kind not in "biuf":
        raise TypeError(f"save: {where} holds a NumPy array of dtype {value.dtype}, which a saved result cannot "
                        "hold")
    return {"$ndarray": value.dtype.str, "shape": list(value.shape),
            "values": [_to_json(v, where) for v in value.ravel().tolist()]}


def _generator_to_json(value: np.random.Generator, where: str) -> Any:
    state = value.bit_generator.state
    if state.get("bit_generator") not in BIT_GENERATORS:
        raise TypeError(f"save: {where} holds a generator of {state.get('bit_generator')!r}, which a saved result "
                        f"cannot hold (it holds those of {', '.join(BIT_GENERATORS)})")
    return {"$generator": _to_json(state, where)}


def _seed_sequence_to_json(value: np.random.SeedSequence, where: str) -> Any:
    return {"$seedsequence": {"entropy": _to_json(value.entropy, where), "spawn_key": list(value.spawn_key),
                              "pool_size": value.pool_size, "n_children_spawned": value.n_children_spawned}}


_ENCODERS: list[tuple[type[Any], Callable[[Any, str], Any]]] = [
    (pd.Timestamp, _timestamp_to_json), (pd.Timedelta, _timedelta_to_json), (np.ndarray, _ndarray_to_json),
    (np.random.Generator, _generator_to_json), (np.random.SeedSequence, _seed_sequence_to_json)]


def _float_from_json(data: dict[str, Any], where: str) -> float:
    if data["$float"] not in ("nan", "inf", "-inf"):
        raise ValueError(f"not nan, inf or -inf: {data['$float']!r}")
    return float(data["$float"])


def _numpy_from_json(data: dict[str, Any], where: str) -> Any:
    name, value = data["$numpy"], _from_json(data["value"], where)
    if name == "str":
        return np.str_(value)
    dtype = np.dtype(name)
    if dtype.kind not in "biuf":
        raise ValueError(f"dtype {name!r}")
    return dtype.type(value)


def _timestamp_from_json(data: dict[str, Any], where: str) -> pd.Timestamp:
    stamp: pd.Timestamp = pd.Timestamp(str(data["$timestamp"]))
    if data["tz"] is not None:
        stamp = stamp.tz_convert(str(data["tz"]))
    unit: Any = data["unit"]
    return stamp.as_unit(unit)


def _timedelta_from_json(data: dict[str, Any], where: str) -> pd.Timedelta:
    return pd.Timedelta(int(data["$timedelta"]), unit="ns").as_unit(data["unit"])


def _ndarray_from_json(data: dict[str, Any], where: str) -> np.ndarray:
    dtype = np.dtype(data["$ndarray"])
    if dtype.kind not in "biuf":
        raise ValueError(f"dtype {data['$ndarray']!r}")
    return np.array(_from_json(data["values"], where), dtype=dtype).reshape(data["shape"])


def _generator_from_json(data: dict[str, Any], where: str) -> np.random.Generator:
    state = _from_json(data["$generator"], where)
    bit_generator = BIT_GENERATORS[state["bit_generator"]]()
    bit_generator.state = state
    return np.random.Generator(bit_generator)


def _seed_sequence_from_json(data: dict[str, Any], where: str) -> np.random.SeedSequence:
    fields = data["$seedsequence"]
    return np.random.SeedSequence(_from_json(fields["entropy"], where), spawn_key=tuple(fields["spawn_key"]),
                                  pool_size=int(fields["pool_size"]),
                                  n_children_spawned=int(fields["n_children_spawned"]))


def _dict_from_json(data: dict[str, Any], where: str) -> dict[Any, Any]:
    return {_from_json(k, f"{where} key"): _from_json(v, where) for k, v in data["$dict"]}


def _tuple_from_json(data: dict[str, Any], where: str) -> tuple[Any, ...]:
    return tuple(_from_json(data["$tuple"], where))


_DECODERS: dict[str, Callable[[dict[str, Any], str], Any]] = {
    "$tuple": _tuple_from_json, "$float": _float_from_json, "$dict": _dict_from_json, "$numpy": _numpy_from_json,
    "$timestamp": _timestamp_from_json, "$timedelta": _timedelta_from_json, "$ndarray": _ndarray_from_json,
    "$generator": _generator_from_json, "$seedsequence": _seed_sequence_from_json}


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


# ----------------------------------------------------------------------------------------------------------
# dtypes and labels as JSON


def _dtype_to_json(dtype: Any, where: str) -> dict[str, Any]:
    """A dtype as JSON: {"kind": "numpy", "name": "float64"}, {"kind": "string", ...}, ..."""
    described = _describe_dtype(dtype, where)
    if _dtype_from_json_checked(described) != dtype:  # a time zone that does not survive being named, say
        raise TypeError(f"save: {where} has dtype {dtype}, which a saved result cannot restore exactly")
    return described


def _describe_dtype(dtype: Any, where: str) -> dict[str, Any]:
    if isinstance(dtype, pd.CategoricalDtype):
        return {"kind": "category", "ordered": bool(dtype.ordered),
                "categories": _labels_to_json(dtype.categories, f"the categories of {where}")}
    if isinstance(dtype, pd.StringDtype):
        return {"kind": "string", "storage": dtype.storage, "na_value": "NA" if dtype.na_value is pd.NA else "nan"}
    if isinstance(dtype, pd.DatetimeTZDtype):
        return {"kind": "datetimetz", "unit": dtype.unit, "tz": str(dtype.tz)}
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.name in MASKED:
        return {"kind": "masked", "name": dtype.name}
    if isinstance(dtype, np.dtype) and dtype.kind in "biufMmO" and dtype.isnative:
        return {"kind": "numpy", "name": dtype.name}
    raise TypeError(f"save: {where} has dtype {dtype}, which a saved result cannot hold (it holds numbers, bools, "
                    "strings, dates and times, categories, and Python objects of one kind)")


def _dtype_from_json_checked(data: Any) -> Any:
    try:
        return _dtype_from_json(data, "")
    except FileFormatError:
        return None


def _dtype_from_json(data: Any, where: str) -> Any:
    """The dtype that :func:`_dtype_to_json` described; only the kinds it writes."""
    try:
        kind = data["kind"]
        if kind == "numpy":
            dtype = np.dtype(data["name"])
            if dtype.kind in "biufMmO":
                return dtype
        elif kind == "string" and data["storage"] in ("python", "pyarrow") and data["na_value"] in ("NA", "nan"):
            # The NA variant is pandas' StringDtype of old; only the NaN one (pandas' str) takes na_value.
            if data["na_value"] == "NA":
                return pd.StringDtype(data["storage"])
            return pd.StringDtype(data["storage"], na_value=np.nan)
        elif kind == "masked" and data["name"] in MASKED:
            return pd.api.types.pandas_dtype(data["name"])
        elif kind == "datetimetz":
            return pd.DatetimeTZDtype(unit=data["unit"], tz=data["tz"])
        elif kind == "category":
            return pd.CategoricalDtype(_labels_from_json(data["categories"], f"the categories of {where}"),
                                       ordered=bool(data["ordered"]))
    except FileFormatError:
        raise
    except (TypeError, ValueError, KeyError) as e:
        raise FileFormatError(f"{where} has a malformed dtype {_short(data)} ({e})") from None
    raise FileFormatError(f"{where} has a dtype {_short(data)} that this version does not know: upgrade "
                          "lumo-networks")


def _labels_to_json(index: pd.Index, where: str) -> dict[str, Any]:
    """Labels (a DataFrame's columns, categories) as JSON, exactly: a RangeIndex, an Index (name, dtype,
    values) or a MultiIndex (names, levels, codes)."""
    if isinstance(index, pd.RangeIndex):
        return {"type": "RangeIndex", "start": index.start, "stop": index.stop, "step": index.step,
                "name": _to_json(index.name, f"the name of {where}")}
    if isinstance(index, pd.MultiIndex):
        return {"type": "MultiIndex", "names": [_to_json(n, f"the names of {where}") for n in index.names],
                "levels": [_labels_to_json(level, f"level {k} of {where}") for k, level in enumerate(index.levels)],
                "codes": [np.asarray(codes).tolist() for codes in index.codes]}
    return {"type": "Index", "name": _to_json(index.name, f"the name of {where}"),
            "dtype": _dtype_to_json(index.dtype, where), "values": [_to_json(v, where) for v in index.tolist()]}


def _labels_from_json(data: Any, where: str) -> pd.Index:
    """The labels that :func:`_labels_to_json` described."""
    try:
        kind = data["type"]
        if kind == "RangeIndex":
            return pd.RangeIndex(int(data["start"]), int(data["stop"]), int(data["step"]),
                                 name=_from_json(data["name"], where))
        if kind == "MultiIndex":
            levels = [_labels_from_json(level, f"level {k} of {where}") for k, level in enumerate(data["levels"])]
            multi: pd.Index = pd.MultiIndex(levels=cast(Any, levels), codes=data["codes"],
                                            names=_from_json(data["names"], where), verify_integrity=True)
            return multi
        if kind == "Index":
            index: pd.Index = pd.Index(_from_json(data["values"], where), dtype=_dtype_from_json(data["dtype"], where),
                                       name=_from_json(data["name"], where), tupleize_cols=False)
            return index
    except FileFormatError:
        raise
    except (TypeError, ValueError, KeyError) as e:
        raise FileFormatError(f"{where} are malformed ({e})") from None
    raise FileFormatError(f"{where} are labels of a type {_short(data.get('type'))} that this version does not "
                          "know: upgrade lumo-networks")


# ----------------------------------------------------------------------------------------------------------
# A pandas object as a Parquet table and its description


@dataclass
class _Encoded:
    """One logical column (an index level or a column) in Parquet: its description, and each of its Parquet
    columns as the description that names it and its array (a column of tuples has one per element)."""
    description: dict[str, Any]
    leaves: list[tuple[dict[str, Any], Any]]


def encode_table(frame: pd.DataFrame | pd.Series, where: str) -> tuple[dict[str, Any], pa.Table]:
    """A DataFrame or a Series as a flat Parquet table and the description that restores it exactly.

    Parameters
    ----------
    frame : pandas.DataFrame or pandas.Series
    where : str
        What names it in a message, such as ``"counts"``.

    Returns
    -------
    tuple of (dict, pyarrow.Table)
        The table's description, as the manifest holds it under ``tables``, and the table (see
        :func:`flat_table`).

    Raises
    ------
    TypeError
        A column, label or attrs value that a saved result cannot hold; the message names it.

    See Also
    --------
    decode_table : the way back.

    Examples
    --------
    >>> import pandas as pd
    >>> from lumo_networks._persist import decode_table, encode_table
    >>> frame = pd.DataFrame({"x": [-0.0, float("nan")]}, index=pd.Index(["u1", "u2"], name="unit"))
    >>> description, table = encode_table(frame, "frame")
    >>> table.column_names, description["index"]["names"]
    (['unit', 'x'], ['unit'])
    >>> decode_table(description, table, "frame").equals(frame)
    True
    """
    if not isinstance(frame, (pd.DataFrame, pd.Series)):
        raise TypeError(f"save: {where} is a {type(frame).__name__}, not a pandas DataFrame or Series")
    index = frame.index
    levels = [] if isinstance(index, pd.RangeIndex) else \
        [(_level_label(index, k), index.get_level_values(k)) for k in range(index.nlevels)]
    if isinstance(frame, pd.Series):
        columns: list[tuple[Any, pd.Series]] = [(frame.name if frame.name is not None else "value", frame)]
    else:
        columns = [(frame.columns[j], frame.iloc[:, j]) for j in range(frame.shape[1])]
    # A tuple that names an index level, a Series or a column of flat labels names the columns whose values
    # make the tuples (a group of several columns); a label of two-level columns does not.
    parts_name = isinstance(frame, pd.Series) or not isinstance(frame.columns, pd.MultiIndex)
    logical = [(label, values, f"index level {label!r} of {where}", True) for label, values in levels] + \
        [(label, values, f"column {label!r} of {where}", parts_name) for label, values in columns]
    encoded = [_encode_column(values, what) for _, values, what, _ in logical]
    names = _unique_names([name for (label, _, _, by_parts), column in zip(logical, encoded)
                           for name in _names_of(label, column, by_parts)])
    leaves = [leaf for column in encoded for leaf in column.leaves]
    for name, (description, _) in zip(names, leaves):
        rest = dict(description)  # the Parquet column's name first, where a reader looks for it
        description.clear()
        description.update(column=name, **rest)
    result: dict[str, Any] = {"type": type(frame).__name__, "rows": len(frame),
                              "index": _index_description(index, encoded[:len(levels)], where)}
    if isinstance(frame, pd.Series):
        result["name"] = _to_json(frame.name, f"the name of {where}")
    else:
        result["columns"] = _checked_labels(frame.columns, f"the column labels of {where}")
    result["values"] = [column.description for column in encoded[len(levels):]]
    result["attrs"] = _to_json(dict(frame.attrs), f"the attrs of {where}")
    return result, pa.Table.from_arrays([array for _, array in leaves], names=names)


def _level_label(index: pd.Index, k: int) -> Any:
    """What names an index level's column: its name, or pandas' reset_index name for a level without one."""
    name = index.names[k]
    if name is not None:
        return name
    return "index" if index.nlevels == 1 else f"level_{k}"


def _flat_label(label: Any) -> str:
    """A label as a plain column name: the parts of a tuple joined by spaces, empty parts left out."""
    if isinstance(label, tuple):
        return " ".join(part for part in (_flat_label(p) for p in label) if part)
    return "" if label is None else str(label)


def _names_of(label: Any, column: _Encoded, by_parts: bool) -> list[str]:
    """The Parquet names of a column: its flat label; for a column of tuples one per element, named by the
    parts of a tuple label of the same length (a group named by its columns, with `by_parts`) or numbered."""
    if "tuple" not in column.description:
        return [_flat_label(label)]
    width = len(column.leaves)
    if by_parts and isinstance(label, tuple) and len(label) == width:
        return [_flat_label(part) for part in label]
    return [f"{_flat_label(label)} {j + 1}".strip() for j in range(width)]


def _unique_names(names: list[str]) -> list[str]:
    """The names made distinct: a repeated name gets " (2)", " (3)", ...; an empty one is "column"."""
    taken: set[str] = set()
    unique = []
    for name in names:
        base = name or "column"
        candidate, k = base, 2
        while candidate in taken:
            candidate, k = f"{base} ({k})", k + 1
        taken.add(candidate)
        unique.append(candidate)
    return unique


def _index_description(index: pd.Index, levels: list[_Encoded], where: str) -> dict[str, Any]:
    if isinstance(index, pd.RangeIndex):
        return _labels_to_json(index, f"the index of {where}")
    return {"type": "MultiIndex" if isinstance(index, pd.MultiIndex) else "Index",
            "names": [_to_json(name, f"the index names of {where}") for name in index.names],
            "levels": [level.description for level in levels]}


def _checked_labels(labels: pd.Index, where: str) -> dict[str, Any]:
    """The labels as JSON, refusing labels that would not come back exactly."""
    described = _labels_to_json(labels, where)
    try:
        pd.testing.assert_index_equal(_labels_from_json(described, where), labels, exact=True, check_exact=True,
                                      check_categorical=True)
    except (AssertionError, FileFormatError):
        raise TypeError(f"save: {where} ({_short(labels)}) cannot be restored exactly from a saved result") from None
    return described


def _encode_column(values: pd.Series | pd.Index, where: str) -> _Encoded:
    dtype = values.dtype
    description: dict[str, Any] = {"dtype": _dtype_to_json(dtype, where)}
    if isinstance(dtype, pd.CategoricalDtype):
        return _encode_categorical(values, description, where)
    if isinstance(dtype, np.dtype) and dtype.kind == "O":
        return _encode_objects(values.tolist(), description, where)
    try:
        if isinstance(dtype, np.dtype):
            # A NaN stays a NaN (a value, as pandas holds it) and a NaT becomes a null.
            array = pa.array(np.ascontiguousarray(values.to_numpy()), from_pandas=dtype.kind in "Mm")
        else:
            array = pa.array(values.array, from_pandas=True)
    except (pa.ArrowException, ValueError, TypeError) as e:
        raise TypeError(f"save: {where} cannot be written to Parquet ({e})") from None
    return _Encoded(description, [(description, array)])


def _encode_categorical(values: pd.Series | pd.Index, description: dict[str, Any], where: str) -> _Encoded:
    """Categories as their values (a plain column for R and pandas); the manifest holds the categories."""
    categorical = pd.Categorical(values)
    categories = _encode_column(categorical.categories, f"the categories of {where}")
    if "tuple" in categories.description or "physical" in categories.description:
        raise TypeError(f"save: {where} has categories of tuples, which a saved result cannot hold")
    codes = np.asarray(categorical.codes, dtype=np.int64)
    array = categories.leaves[0][1].take(pa.array(codes, mask=codes < 0))
    description["physical"] = categories.description
    return _Encoded(description, [(description, array)])


def _encode_objects(items: list[Any], description: dict[str, Any], where: str) -> _Encoded:
    """A column of Python objects: of one kind (strings, whole numbers, floats, bools), or tuples of such."""
    kind, missing = _object_kind(items, where)
    if kind == "tuple":
        if missing is not None:
            raise TypeError(f"save: {where} holds tuples and missing values: a saved result holds a column of "
                            "tuples without missing values")
        return _encode_tuples(items, description, where)
    description["values"] = kind
    if missing is not None:
        description["missing"] = missing
    plain = [None if _is_missing(v, kind) else _plain(v) for v in items]
    try:
        array = pa.array(plain, type=OBJECT_TYPES[kind], from_pandas=False)
    except (pa.ArrowException, OverflowError) as e:
        raise TypeError(f"save: {where} cannot be written to Parquet ({e})") from None
    return _Encoded(description, [(description, array)])


def _encode_tuples(items: list[tuple[Any, ...]], description: dict[str, Any], where: str) -> _Encoded:
    widths = {len(t) for t in items}
    if len(widths) != 1 or 0 in widths:
        raise TypeError(f"save: {where} holds tuples of lengths {sorted(widths)}: a saved result holds tuples "
                        "of one length (such as groups named by several columns)")
    parts = [_encode_objects([t[j] for t in items], {}, f"element {j} of the tuples of {where}")
             for j in range(widths.pop())]
    if any(part.description["values"] == "tuple" for part in parts):
        raise TypeError(f"save: {where} holds tuples of tuples, which a saved result cannot hold")
    description["tuple"] = [part.description for part in parts]
    return _Encoded(description, [leaf for part in parts for leaf in part.leaves])


def _object_kind(items: list[Any], where: str) -> tuple[str, str | None]:
    """The one kind of the values ("str", "int", "float", "bool", "tuple", or "none" when all are missing)
    and how the missing ones are marked (None, NaN or pd.NA), if any."""
    kinds: set[str] = set()
    markers: set[str] = set()
    nan_seen = False
    for value in items:
        if value is None or value is pd.NA:
            markers.add("none" if value is None else "NA")
        elif isinstance(value, (float, np.floating)) and math.isnan(value):
            nan_seen = True
        else:
            kinds.add(_scalar_kind(value, where))
    if nan_seen:
        if kinds <= {"float"}:  # NaN among floats is a value, as in a float column
            kinds.add("float")
        else:
            markers.add("nan")
    if len(kinds) > 1:
        raise TypeError(f"save: {where} mixes values of the kinds {', '.join(sorted(kinds))}: a saved result holds "
                        "columns whose values are of one kind (convert them, e.g. with .astype(str))")
    if len(markers) > 1:
        raise TypeError(f"save: {where} marks missing values in several ways ({', '.join(sorted(markers))}): use "
                        "one of None, NaN or pd.NA")
    return (kinds.pop() if kinds else "none"), (markers.pop() if markers else None)


def _scalar_kind(value: Any, where: str) -> str:
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (float, np.floating)):
        return "float"
    if isinstance(value, str):
        return "str"
    if isinstance(value, tuple):
        return "tuple"
    raise TypeError(f"save: {where} holds a {type(value).__name__} ({_short(value)}), which a saved result cannot "
                    "hold in a column of objects (it holds strings, numbers, bools and tuples of them)")


def _is_missing(value: Any, kind: str) -> bool:
    if value is None or value is pd.NA:
        return True
    return kind != "float" and isinstance(value, (float, np.floating)) and math.isnan(value)


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


# ----------------------------------------------------------------------------------------------------------
# ... and back


def decode_table(description: Any, table: pa.Table, where: str) -> pd.DataFrame | pd.Series:
    """The DataFrame or Series that :func:`encode_table` described, from its Parquet table.

    Parameters
    ----------
    description : dict
        The table's description, as the manifest holds it.
    table : pyarrow.Table
        The table read from its member.
    where : str
        What names it in a message, such as ``"counts.parquet"``.

    Returns
    -------
    pandas.DataFrame or pandas.Series

    Raises
    ------
    FileFormatError
        The table and its description do not match (other columns or rows, another type), or the
        description is malformed.

    See Also
    --------
    encode_table : the way there, with an example.

    Examples
    --------
    >>> import pandas as pd
    >>> from lumo_networks._persist import decode_table, encode_table
    >>> series = pd.Series([1, 2], name="lines")
    >>> decode_table(*encode_table(series, "lines"), "lines").equals(series)
    True
    """
    try:
        return _decode_table(description, table, where)
    except FileFormatError:
        raise
    except (KeyError, TypeError, ValueError, IndexError, pa.ArrowException) as e:
        raise FileFormatError(f"{where} does not match its description in the manifest ({e}): the saved result "
                              "is damaged; save it again") from None


def _decode_table(description: dict[str, Any], table: pa.Table, where: str) -> pd.DataFrame | pd.Series:
    kind, rows = description["type"], int(description["rows"])
    if kind not in ("DataFrame", "Series"):
        raise FileFormatError(f"{where} is described as a {_short(kind)}, not a DataFrame or a Series")
    index_description = description["index"]
    logical = list(index_description.get("levels", [])) + list(description["values"])
    expected = [leaf["column"] for column in logical for leaf in column.get("tuple", [column])]
    if table.column_names != expected or table.num_rows != rows:
        raise FileFormatError(f"{where} holds {table.num_rows} rows of the columns {_short(table.column_names)}; "
                              f"its manifest lists {rows} rows of {_short(expected)}: the saved result is damaged")
    arrays = dict(zip(expected, table.columns))
    index = _decode_index(index_description, arrays, rows, where)
    values = [_decode_column(column, arrays, where) for column in description["values"]]
    attrs = _from_json(description["attrs"], f"the attrs of {where}")
    if kind == "Series":
        if len(values) != 1:
            raise FileFormatError(f"{where} is described as a Series of {len(values)} columns")
        series = pd.Series(values[0][0], dtype=values[0][1], copy=False)
        series.index = index
        series.name = _from_json(description["name"], f"the name of {where}")
        series.attrs = attrs
        return series
    frame = pd.DataFrame({j: pd.Series(v, dtype=dtype, copy=False) for j, (v, dtype) in enumerate(values)})
    if not values:
        frame = pd.DataFrame(index=pd.RangeIndex(rows))
    frame.index = index
    frame.columns = _labels_from_json(description["columns"], f"the column labels of {where}")
    frame.attrs = attrs
    return frame


def _decode_index(description: dict[str, Any], arrays: dict[str, Any], rows: int, where: str) -> pd.Index:
    kind = description["type"]
    if kind == "RangeIndex":
        index = _labels_from_json(description, f"the index of {where}")
        if len(index) != rows:
            raise FileFormatError(f"{where} has an index of {len(index)} rows for {rows} rows")
        return index
    names = _from_json(description["names"], f"the index names of {where}")
    levels: list[pd.Index] = [pd.Index(values, dtype=dtype, name=name, tupleize_cols=False)
              for name, (values, dtype) in zip(names, (_decode_column(level, arrays, where)
                                                       for level in description["levels"]))]
    if kind == "Index" and len(levels) == 1:
        return levels[0]
    if kind == "MultiIndex" and len(levels) == len(names):
        return pd.MultiIndex.from_arrays(levels, names=names)
    raise FileFormatError(f"{where} has an index described as {_short(kind)} of {len(levels)} levels")


def _decode_column(description: dict[str, Any], arrays: dict[str, Any], where: str) -> tuple[Any, Any]:
    """A column's values and dtype."""
    dtype = _dtype_from_json(description["dtype"], where)
    if "tuple" in description:
        if dtype != np.dtype(object):
            raise FileFormatError(f"{where} describes tuples of dtype {dtype}")
        parts = [_decode_objects(leaf, arrays[leaf["column"]], where) for leaf in description["tuple"]]
        return np.fromiter(zip(*parts), dtype=object, count=len(parts[0])), dtype
    column = arrays[description["column"]]
    if isinstance(dtype, pd.CategoricalDtype):
        return _decode_categorical(description, column, dtype, where), dtype
    _check_arrow_type(column.type, description, dtype, where)
    if isinstance(dtype, np.dtype):
        if dtype.kind == "O":
            return _decode_objects(description, column, where), dtype
        if dtype.kind in "biuf" and column.null_count:
            raise FileFormatError(f"{where}: column {description['column']!r} of dtype {dtype} has missing values")
        return np.asarray(column.to_numpy()).astype(dtype, copy=False), dtype
    return dtype.__from_arrow__(column), dtype


def _decode_categorical(description: dict[str, Any], column: Any, dtype: pd.CategoricalDtype,
                        where: str) -> pd.Categorical:
    """Each value's position among the categories, found by Arrow on the values' own type (exact for any
    integer), a missing value at -1."""
    physical = {**description["physical"], "column": description["column"]}
    _check_arrow_type(column.type, physical, _dtype_from_json(physical["dtype"], where), where)
    categories = _encode_column(dtype.categories, f"the categories of {where}").leaves[0][1]
    codes = pc.index_in(column, value_set=categories).fill_null(-1).to_numpy()
    return pd.Categorical.from_codes(np.asarray(codes, dtype=np.int64), dtype=dtype)


def _decode_objects(description: dict[str, Any], column: Any, where: str) -> np.ndarray:
    _check_arrow_type(column.type, description, np.dtype(object), where)
    marker = MISSING[description.get("missing", "none")]
    items = column.to_pylist()
    if marker is not None:
        items = [marker if v is None else v for v in items]
    return np.fromiter(items, dtype=object, count=len(items))


def _check_arrow_type(arrow_type: Any, description: dict[str, Any], dtype: Any, where: str) -> None:
    if not _arrow_type_fits(arrow_type, description, dtype):
        raise FileFormatError(f"{where}: column {description.get('column')!r} holds {arrow_type}, which is not "
                              f"what its manifest describes ({dtype}): the saved result is damaged")


def _arrow_type_fits(arrow_type: Any, description: dict[str, Any], dtype: Any) -> bool:
    types = pa.types
    if isinstance(dtype, np.dtype):
        if dtype.kind == "O":
            checks: dict[str, Callable[[Any], bool]] = {
                "str": lambda t: types.is_string(t) or types.is_large_string(t), "int": types.is_integer,
                "float": types.is_floating, "bool": types.is_boolean, "none": types.is_null}
            return bool(checks[description["values"]](arrow_type))
        if dtype.kind in "biuf":
            return bool(arrow_type == pa.from_numpy_dtype(dtype))
        unit = np.datetime_data(dtype)[0]
        if dtype.kind == "M":
            return bool(types.is_timestamp(arrow_type) and arrow_type.tz is None and arrow_type.unit == unit)
        return bool(types.is_duration(arrow_type) and arrow_type.unit == unit)
    if isinstance(dtype, pd.StringDtype):
        return bool(types.is_string(arrow_type) or types.is_large_string(arrow_type))
    if isinstance(dtype, pd.DatetimeTZDtype):
        return bool(types.is_timestamp(arrow_type) and arrow_type.tz is not None and arrow_type.unit == dtype.unit)
    return bool(arrow_type == pa.from_numpy_dtype(dtype.numpy_dtype))  # the masked dtypes


# ----------------------------------------------------------------------------------------------------------
# The objects: tables, JSON values and settings


@dataclass(frozen=True)
class _Parts:
    """What a saved result holds: the kind, its settings, its tables and its other values."""
    kind: str
    settings: Mapping[Any, Any]
    values: dict[str, Any]
    tables: dict[str, pd.DataFrame | pd.Series]


def _parts_of(obj: Any) -> _Parts:
    if isinstance(obj, Space):
        return _space_parts(obj)
    for kind, cls in DATACLASSES.items():
        if isinstance(obj, cls):
            return _dataclass_parts(kind, obj)
    if isinstance(obj, (pd.DataFrame, pd.Series)):
        return _Parts(type(obj).__name__, dict(obj.attrs), {}, {"table": obj})
    raise TypeError(f"save stores an Accumulation, a fitted Space, a Trajectories, or a pandas DataFrame or Series, "
                    f"not {type(obj).__name__}")


def _dataclass_parts(kind: str, obj: Any) -> _Parts:
    settings: Mapping[Any, Any] = {}
    values: dict[str, Any] = {}
    tables: dict[str, pd.DataFrame | pd.Series] = {}
    for field in dataclasses.fields(obj):
        value = getattr(obj, field.name)
        if field.name == "settings":
            settings = dict(value)
        elif isinstance(value, (pd.DataFrame, pd.Series)):
            tables[field.name] = value
        else:
            values[field.name] = value
    return _Parts(kind, settings, values, tables)


def _space_parts(space: Space) -> _Parts:
    if not hasattr(space, "components_"):
        raise NotFittedError("save: this Space is not fitted yet: fit it before saving it")
    learned = {name: value for name, value in vars(space).items() if LEARNED.match(name)}
    tables = {name: value for name, value in learned.items() if isinstance(value, (pd.DataFrame, pd.Series))}
    values = {name: value for name, value in learned.items() if name not in tables}
    return _Parts("Space", {name: getattr(space, name) for name in SPACE_SETTINGS}, values, tables)


def _build(manifest: dict[str, Any], tables: dict[str, pd.DataFrame | pd.Series]) -> Any:
    kind = manifest["kind"]
    settings = _from_json(manifest["settings"], "the settings")
    values = {name: _from_json(value, name) for name, value in manifest["values"].items()}
    if kind in ("DataFrame", "Series"):
        table = tables.get("table")
        if type(table).__name__ != kind or values:
            raise FileFormatError(f"its manifest describes a {kind} whose table is not one")
        return table
    if kind == "Space":
        return _space_from(settings, {**values, **tables})
    return _dataclass_from(kind, settings, {**values, **tables})


def _space_from(settings: Any, learned: dict[str, Any]) -> Space:
    if not isinstance(settings, dict) or sorted(settings) != sorted(SPACE_SETTINGS):
        raise FileFormatError(f"the settings of its Space are {_short(settings)}, not {', '.join(SPACE_SETTINGS)}")
    space = Space(settings["n_dims"], rotation=settings["rotation"], between=settings["between"])
    for name, value in learned.items():
        if not LEARNED.match(name):
            raise FileFormatError(f"its Space has an attribute {name!r}, which is not a learned attribute")
        setattr(space, name, value)
    return space


def _dataclass_from(kind: str, settings: Any, fields: dict[str, Any]) -> Any:
    cls = DATACLASSES[kind]
    known = {field.name: field for field in dataclasses.fields(cls)}
    given = {**fields, "settings": settings}
    unknown = sorted(set(given) - set(known))
    # A field added later with a default is absent from older files: the dataclass gives it its default.
    lacking = sorted(name for name, field in known.items() if name not in given
                     and field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING)
    if unknown or lacking:
        raise FileFormatError(f"its {kind} has the fields {', '.join(sorted(given))}: "
                              + (f"{', '.join(unknown)} unknown" if unknown else f"{', '.join(lacking)} missing"))
    return cls(**given)


# ----------------------------------------------------------------------------------------------------------
# Writing


def _as_path(path: Any, what: str) -> Path:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{what} must be a str or a path (pathlib.Path), not {type(path).__name__}")
    return Path(os.path.abspath(os.fspath(path)))


def _check_target(target: Path, as_zip: bool, overwrite: bool) -> None:
    """Whether `target` may be written: free, an empty folder, a saved result, or anything with overwrite."""
    if not (target.exists() or target.is_symlink()):
        return
    if target.is_dir() and Path.cwd().resolve().is_relative_to(target.resolve()):
        raise FileExistsError(f"save: '{target}' holds the current working folder: save somewhere else")
    if overwrite or _is_saved_result(target) or (not as_zip and target.is_dir() and not any(target.iterdir())):
        return
    if as_zip:
        raise FileExistsError(f"save: '{target}' exists and is not a saved result: choose another name, or pass "
                              "overwrite=True to replace it")
    if target.is_dir():
        raise FileExistsError(f"save: the folder '{target}' holds other files than a saved result: save into a "
                              "new or empty folder, or pass overwrite=True to replace the folder and all it holds")
    raise FileExistsError(f"save: '{target}' is a file, not a folder: save into a folder or to a name ending in "
                          ".zip, or pass overwrite=True to replace the file")


def _is_saved_result(path: Path) -> bool:
    try:
        with _open_source(path) as source:
            manifest = json.loads(source.read(MANIFEST).decode("utf-8"))
    except (OSError, ValueError, KeyError, zipfile.BadZipFile):
        return False
    return isinstance(manifest, dict) and manifest.get("format") == FORMAT


def _write_members(folder: Path, parts: _Parts, encoded: dict[str, tuple[dict[str, Any], pa.Table]],
                   settings: Any, values: Any) -> None:
    tables, files = {}, {}
    for name, (description, table) in encoded.items():
        file = f"{name.rstrip('_')}.parquet"
        pq.write_table(table, folder / file)
        tables[name] = {"file": file, **description}
        files[file] = _digest(folder / file)
    manifest = {"format": FORMAT, "format_version": FORMAT_VERSION, "kind": parts.kind,
                "created": datetime.now(UTC).strftime("%Y-%m-%dT%H:%M:%SZ"), "versions": _versions(),
                "settings": settings, "values": values, "tables": tables, "files": files}
    (folder / MANIFEST).write_text(_json_text(manifest) + "\n", encoding="utf-8")


def _json_text(value: Any, indent: str = "") -> str:
    """JSON laid out for reading: what fits on a line of JSON_WIDTH stays on one, the rest is indented."""
    flat = json.dumps(value, allow_nan=False, ensure_ascii=False)
    if len(indent) + len(flat) <= JSON_WIDTH or not isinstance(value, (dict, list)) or not value:
        return flat
    inner = indent + "  "
    if isinstance(value, dict):
        items = [f"{inner}{json.dumps(k, ensure_ascii=False)}: {_json_text(v, inner)}" for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + indent + "}"
    return "[\n" + ",\n".join(inner + _json_text(v, inner) for v in value) + "\n" + indent + "]"


def _digest(path: Path) -> dict[str, Any]:
    sha256 = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            sha256.update(block)
    return {"sha256": sha256.hexdigest(), "size": path.stat().st_size}


def _versions() -> dict[str, str]:
    try:
        package = version("lumo-networks")
    except PackageNotFoundError:  # a source tree that was never installed
        package = "0+unknown"
    return {"lumo-networks": package, "numpy": np.__version__, "pandas": pd.__version__, "pyarrow": pa.__version__,
            "python": platform.python_version()}


def _zip_folder(folder: Path, target: Path) -> None:
    """The members in one zip file, stored as they are (Parquet compresses its own pages), the manifest
    first."""
    names = [MANIFEST] + sorted(p.name for p in folder.iterdir() if p.name != MANIFEST)
    with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_STORED) as archive:
        for name in names:
            archive.write(folder / name, arcname=name)


def _replace(new: Path, target: Path, scratch: Path) -> None:
    """`new` moved to `target`; what was there is moved into `scratch` (deleted with it), or back on failure."""
    aside = None
    if target.exists() or target.is_symlink():
        aside = scratch / "replaced"
        os.rename(target, aside)
    try:
        os.replace(new, target)
    except OSError:
        if aside is not None:
            os.rename(aside, target)
        raise


# ----------------------------------------------------------------------------------------------------------
# Reading


class _Source:
    """The members of a saved result: the files of a folder or of a zip file."""

    def names(self) -> list[str]:
        raise NotImplementedError

    def size(self, name: str) -> int:
        raise NotImplementedError

    def read(self, name: str) -> bytes:
        raise NotImplementedError


class _Folder(_Source):
    def __init__(self, folder: Path) -> None:
        self.folder = folder

    def names(self) -> list[str]:
        return sorted(p.name + ("/" if p.is_dir() else "") for p in self.folder.iterdir())

    def size(self, name: str) -> int:
        return (self.folder / name).stat().st_size

    def read(self, name: str) -> bytes:
        return (self.folder / name).read_bytes()


class _Zip(_Source):
    def __init__(self, archive: zipfile.ZipFile) -> None:
        self.archive = archive

    def names(self) -> list[str]:
        return sorted(self.archive.namelist())

    def size(self, name: str) -> int:
        return self.archive.getinfo(name).file_size

    def read(self, name: str) -> bytes:
        try:
            return self.archive.read(name)
        except (zipfile.BadZipFile, EOFError, ValueError, OSError) as e:
            raise FileFormatError(f"{name} cannot be read from the zip file ({e}): it is damaged or truncated; "
                                  "copy it again, or save it again") from None


@contextlib.contextmanager
def _open_source(path: Path) -> Iterator[_Source]:
    if path.is_dir():
        yield _Folder(path)
        return
    if not path.exists():
        raise FileNotFoundError(f"load: there is no file or folder '{path}'")
    try:
        archive = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        with open(path, "rb") as f:
            looks_zipped = f.read(2) == b"PK"
        if looks_zipped or path.suffix.lower() == ".zip":
            raise FileFormatError("it is not a complete zip file (it is truncated or damaged): copy it again, or "
                                  "save it again") from None
        raise FileFormatError("it is a file but not a zip file, and holds no saved result: give the folder or the "
                              ".zip file that save wrote") from None
    with archive:
        yield _Zip(archive)


def _load_from(source: _Source) -> Any:
    manifest = _read_manifest(source)
    _check_members(source, manifest)
    data = {file: _read_member(source, file, entry) for file, entry in manifest["files"].items()}
    tables = {name: decode_table(description, _parquet(data[description["file"]], description["file"]),
                                 description["file"])
              for name, description in manifest["tables"].items()}
    return _build(manifest, tables)


def _read_manifest(source: _Source) -> dict[str, Any]:
    if MANIFEST not in source.names():
        raise FileFormatError("it holds no saved result (there is no manifest.json): give the folder or the .zip "
                              "file that save wrote")
    try:
        manifest = json.loads(source.read(MANIFEST).decode("utf-8"))
    except UnicodeDecodeError:
        raise FileFormatError("manifest.json is not UTF-8 text: the saved result is damaged; save it again") from None
    except json.JSONDecodeError as e:
        raise FileFormatError(f"manifest.json is not valid JSON ({e.msg} at line {e.lineno}, column {e.colno}): the "
                              "saved result is damaged; save it again") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        found = manifest.get("format") if isinstance(manifest, dict) else None
        raise FileFormatError(f"manifest.json is not the manifest of a saved lumo-networks result (its format is "
                              f"{found!r}, not {FORMAT!r})")
    _check_version(manifest.get("format_version"))
    if manifest.get("kind") not in KINDS:
        raise FileFormatError(f"it holds a {manifest.get('kind')!r}, which this version of lumo-networks does not "
                              f"know (it loads {', '.join(KINDS)}): upgrade lumo-networks")
    _check_layout(manifest)
    return manifest


def _check_version(found: Any) -> None:
    if isinstance(found, bool) or not isinstance(found, int) or found < 1:
        raise FileFormatError(f"manifest.json has a format_version of {found!r}, not a positive whole number: the "
                              "saved result is damaged; save it again")
    if found > FORMAT_VERSION:
        raise FileFormatError(f"it was written by a newer lumo-networks (format {found}); this version reads format "
                              f"{FORMAT_VERSION}: upgrade lumo-networks")


def _check_layout(manifest: dict[str, Any]) -> None:
    """The manifest's fields have the kinds that the rest of the reading takes for granted."""
    files, tables = manifest.get("files"), manifest.get("tables")
    problems = []
    if not isinstance(files, dict) or not all(
            isinstance(entry, dict) and isinstance(entry.get("size"), int)
            and isinstance(entry.get("sha256"), str) and "/" not in name and name != MANIFEST
            for name, entry in files.items()):
        problems.append("files is not a mapping of member names to their size and sha256")
    if not isinstance(tables, dict) or not all(isinstance(d, dict) and d.get("file") in (files or {})
                                               for d in tables.values()):
        problems.append("tables is not a mapping of table names to descriptions of members it lists")
    if not isinstance(manifest.get("values"), dict):
        problems.append("values is not a mapping")
    if "settings" not in manifest:
        problems.append("settings is missing")
    if problems:
        raise FileFormatError(f"manifest.json is malformed ({'; '.join(problems)}): the saved result is damaged; "
                              "save it again")


def _check_members(source: _Source, manifest: dict[str, Any]) -> None:
    expected = set(manifest["files"]) | {MANIFEST}
    present = set(source.names())
    missing, extra = sorted(expected - present), sorted(present - expected)
    if missing:
        raise FileFormatError(f"it lacks {_listed(missing)}, which its manifest lists: the saved result is "
                              "incomplete; copy all of it again, or save it again")
    if extra:
        pronoun = "it" if len(extra) == 1 else "them"
        raise FileFormatError(f"it holds {_listed(extra)}, which its manifest does not list: a saved result holds "
                              f"only its own files; move {pronoun} out of it")


def _listed(names: list[str]) -> str:
    return ", ".join(names[:5]) + (f" and {len(names) - 5} more" if len(names) > 5 else "")


def _read_member(source: _Source, name: str, entry: dict[str, Any]) -> bytes:
    size = source.size(name)
    if size != entry["size"]:
        raise FileFormatError(f"{name} is damaged: it holds {size} bytes where its manifest says {entry['size']}; "
                              "copy the result again, or save it again")
    data = source.read(name)
    if hashlib.sha256(data).hexdigest() != entry["sha256"]:
        raise FileFormatError(f"{name} is damaged: its sha256 checksum is not the one in its manifest; copy the "
                              "result again, or save it again")
    return data


def _parquet(data: bytes, name: str) -> pa.Table:
    try:
        return pq.read_table(pa.BufferReader(data))
    except (pa.ArrowException, OSError, ValueError) as e:
        raise FileFormatError(f"{name} is not a Parquet file that this version can read ({e})") from None
