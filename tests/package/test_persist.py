"""Saved results (lumo_networks save and load): every kind comes back bit for bit from a folder and from a zip
file (values, -0.0 and NaN, dtypes, labels, names, attrs, a Space's placements of new units), the tables read as
plain tables in pandas, the manifest records what it should, and every damaged, incomplete, newer or foreign
file is refused with a message that says what to do."""

import hashlib
import json
import pickle
import re
import struct
import zipfile
from datetime import datetime

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import lumo_networks as ln
from lumo_networks._persist import FileFormatError, decode_table, encode_table, load, save
from lumo_networks._space import NotFittedError

CONTAINERS = ["result", "result.zip"]


def lines():
    """The example table, smaller, with more kinds of columns: a school and a year (for units and groups of
    several columns), whole-number speakers, dates, and an ordered categorical stage."""
    table = ln.example_table(speakers_per_group=6)
    table["school"] = np.where(table["conversation"].isin(["N1", "E1"]), "Hill", "Vale")
    table["year"] = np.where(table["speaker"].str[1:].astype(int) % 2 == 0, 1, 2)
    table["speaker_id"] = table["speaker"].str[1:].astype(int) + np.where(table["group"] == "experts", 100, 0)
    table["day"] = pd.Timestamp("2025-03-01") + pd.to_timedelta(table["turn"] // 3, unit="D")
    stage = np.where(table["turn"] <= 3, "early", np.where(table["turn"] <= 6, "middle", "late"))
    table["stage"] = pd.Categorical(stage, categories=["early", "middle", "late", "never"], ordered=True)
    return table


ACCUMULATIONS = {
    "units and groups of two columns": dict(units=["school", "speaker"], groups=["group", "year"], time="turn"),
    "whole-number units, no groups, no time": dict(units="speaker_id"),
    "fractional counts, time bins": dict(units="speaker", groups="group", model="line", weighting="linear",
                                         mean=True, window=3, time_bins=3),
    "dates as time": dict(units="speaker", groups="group", time="day"),
    "categorical time": dict(units="speaker", groups="group", time="stage", window=None),
}


def accumulate(case):
    return ln.accumulate(lines(), codes=ln.EXAMPLE_CODES, conversations="conversation", **ACCUMULATIONS[case])


def same_values(a, b):
    """Equal values of one dtype, bit for bit for floats and times (so -0.0 against 0.0 and the place of every
    NaN and NaT count), element by element for objects."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind in "fmM":
        return np.array_equal(a.view(f"u{a.itemsize}"), b.view(f"u{b.itemsize}"))
    if a.dtype.kind == "O":
        return all(same_value(x, y) for x, y in zip(a.ravel(), b.ravel()))
    return np.array_equal(a, b)


def same_value(a, b):
    """Equal, and of the same kinds all the way down (a tuple is not a list, 1 is not 1.0, -0.0 is not 0.0)."""
    if a is None or a is pd.NA or a is pd.NaT:
        return b is a
    if isinstance(a, np.random.Generator):
        return isinstance(b, np.random.Generator) and a.bit_generator.state == b.bit_generator.state
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return type(b) is type(a) and struct.pack("<d", a) == struct.pack("<d", b)
    return type(a) is type(b) and a == b


def assert_identical(loaded, original):
    assert type(loaded) is type(original)
    if isinstance(original, pd.DataFrame):
        pd.testing.assert_frame_equal(loaded, original, check_exact=True, check_index_type=True,
                                      check_column_type=True, check_categorical=True)
        pd.testing.assert_index_equal(loaded.columns, original.columns, exact=True, check_exact=True)
        for j in range(original.shape[1]):
            assert same_values(loaded.iloc[:, j].to_numpy(), original.iloc[:, j].to_numpy())
    else:
        pd.testing.assert_series_equal(loaded, original, check_exact=True, check_index_type=True,
                                       check_categorical=True)
        assert same_values(loaded.to_numpy(), original.to_numpy())
    pd.testing.assert_index_equal(loaded.index, original.index, exact=True, check_exact=True)
    assert list(loaded.index.names) == list(original.index.names)
    assert same_value(loaded.attrs, original.attrs)


def assert_same_accumulation(loaded, acc):
    assert type(loaded) is ln.Accumulation
    for name in ("counts", "code_counts", "lines", "groups", "time_counts", "time_code_counts"):
        original = getattr(acc, name)
        if original is None:
            assert getattr(loaded, name) is None, name
        else:
            assert_identical(getattr(loaded, name), original)
    assert same_value(dict(loaded.settings), dict(acc.settings))
    assert repr(loaded) == repr(acc)


# --- round trips -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("case", list(ACCUMULATIONS))
def test_an_accumulation_comes_back_bit_for_bit(case, container, tmp_path):
    acc = accumulate(case)
    assert_same_accumulation(load(save(acc, tmp_path / container)), acc)


def test_the_accumulations_cover_the_awkward_labels():
    # What the cases above are for: a MultiIndex of units, groups that are tuples, int units, no groups or time.
    multi, ints = accumulate("units and groups of two columns"), accumulate("whole-number units, no groups, no time")
    assert isinstance(multi.counts.index, pd.MultiIndex)
    assert multi.groups.name == ("group", "year") and isinstance(multi.groups.iloc[0], tuple)
    assert ints.counts.index.dtype == np.int64 and ints.groups is None and ints.time_counts is None
    fractional = accumulate("fractional counts, time bins").counts.to_numpy()
    assert not np.array_equal(fractional, np.round(fractional))
    assert isinstance(accumulate("categorical time").time_counts.index.levels[-1], pd.CategoricalIndex)


SPACES = [("svd", None, "units and groups of two columns"), ("means", None, "dates as time"),
          ("means", ("Vale", "Hill"), "units and groups of two columns")]


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("rotation, between, case", SPACES)
def test_a_space_comes_back_and_places_new_units_on_the_same_bits(rotation, between, case, container, tmp_path):
    acc = accumulate(case)
    groups = acc.groups
    if between is not None:  # the schools, a level of the units
        groups = pd.Series(acc.counts.index.get_level_values("school"), index=acc.counts.index)
    space = ln.Space(n_dims=3, rotation=rotation, between=between).fit(acc, groups=groups)
    loaded = load(save(space, tmp_path / container))
    assert type(loaded) is ln.Space and repr(loaded) == repr(space)
    learned = {name: value for name, value in vars(space).items() if name.endswith("_")}
    assert sorted(name for name in vars(loaded) if name.endswith("_")) == sorted(learned)
    for name, value in learned.items():
        if isinstance(value, (pd.DataFrame, pd.Series)):
            assert_identical(getattr(loaded, name), value)
        else:
            assert same_value(getattr(loaded, name), value), name
    new = acc.time_counts if acc.time_counts is not None else acc.counts.iloc[::-1] * 3.5
    for method in ("transform", "centroids"):
        assert_identical(getattr(loaded, method)(new), getattr(space, method)(new))


@pytest.mark.parametrize("container", CONTAINERS)
def test_statistics_tables_come_back_with_their_attrs(container, tmp_path):
    acc = accumulate("units and groups of two columns")
    space = ln.Space().fit(acc)
    between = (("novices", 1), ("experts", 2))
    tables = {"by dimension": ln.compare_groups(space.points_, acc.groups, between=between, conf_level=0.9),
              "by connection": ln.compare_connections(acc, between=between, permutations=99, seed=7),
              "seeded by a generator": ln.compare_connections(acc, between=between, permutations=19,
                                                              seed=np.random.default_rng(5))}
    for name, table in tables.items():
        loaded = load(save(table, tmp_path / name / container))
        assert_identical(loaded, table)
    assert isinstance(tables["seeded by a generator"].attrs["seed"], np.random.Generator)


def test_trajectories_come_back(tmp_path):
    acc = accumulate("dates as time")
    traj = ln.trajectories(acc, ln.Space().fit(acc))
    loaded = load(save(traj, tmp_path / "trajectories"))
    assert type(loaded) is ln.Trajectories
    for name in ("points", "t", "fits", "coefficients", "curves", "distances", "lags"):
        assert_identical(getattr(loaded, name), getattr(traj, name))
    for name in ("between", "best_lag", "best_lag_at_edge", "shape_correlation"):
        assert same_value(getattr(loaded, name), getattr(traj, name)), name
    assert same_value(dict(loaded.settings), dict(traj.settings)) and repr(loaded) == repr(traj)


def awkward_frame():
    """A column of every kind a saved table holds, with the values that are easy to lose."""
    frame = pd.DataFrame({
        "float": [-0.0, np.nan, np.inf, 5e-324],
        "int8": np.array([-128, 127, 0, 1], dtype=np.int8),
        "uint64": np.array([0, 2**64 - 1, 2**53 + 1, 6], dtype=np.uint64),
        "bool": [True, False, True, False],
        "str": pd.array(["a", None, "", "d é"], dtype="str"),
        "string": pd.array(["a", None, "c", "d"], dtype="string"),
        "Int64": pd.array([1, None, -(2**63), 4], dtype="Int64"),
        "boolean": pd.array([True, None, False, True], dtype="boolean"),
        "dates": pd.to_datetime(["2020-01-01", None, "2021-05-06 07:08:09.123456789", "1969-12-31"],
                                format="ISO8601").as_unit("ns"),
        "zoned": pd.to_datetime(["2020-01-01", None, "2021-05-06", "1970-01-01"]).tz_localize("Europe/Paris"),
        "durations": pd.to_timedelta([1, None, -3, 4], unit="ms"),
        "category": pd.Categorical(["b", None, "a", "b"], categories=["b", "a", "unused"], ordered=True),
        "int category": pd.Categorical([2**62 + 1, 1, None, 2**62 + 1], categories=[2**62 + 1, 1, 2]),
    }, index=pd.Index([10, 10, 3, -1], name="unit"))
    frame["objects"] = pd.Series([1.5, np.nan, None, -0.0], dtype=object, index=frame.index)
    frame["strings as objects"] = pd.Series(["x", None, "y", "z"], dtype=object, index=frame.index)
    frame["tuples"] = pd.Series(pd.Index([("A", 1), ("B", 2), ("A", 2), ("C", 1)], tupleize_cols=False),
                                index=frame.index)
    frame.columns = pd.MultiIndex.from_arrays([list(frame.columns), [1] * 8 + ["x"] * 8], names=["what", 7])
    frame.attrs = {"between": ("a", 1), "levels": [1.5, float("nan"), -0.0], 3: "a key that is no str",
                   "when": pd.Timestamp("2020-01-01 12:00", tz="UTC"), "scalar": np.float32(0.1)}
    return frame


def tables_of_every_shape():
    groups = pd.Series([("a", 1), ("b", 2)], name=("group", "year"),
                       index=pd.MultiIndex.from_tuples([("x", 1), ("y", 2)], names=["school", None]))
    return {
        "every kind of column": awkward_frame(),
        "a Series of tuples named by two columns": groups,
        "no rows": awkward_frame().iloc[:0],
        "no columns": pd.DataFrame(index=pd.Index(["u1", "u2"], name="unit")),
        "repeated labels": pd.DataFrame([[1.0, 2.0], [3.0, 4.0]], index=["u", "u"], columns=["c", "c"]),
        "the example table": ln.example_table(speakers_per_group=3),
        "a RangeIndex of columns": pd.DataFrame(np.arange(6.0).reshape(2, 3), index=pd.RangeIndex(5, 9, 2)),
    }


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("name", list(tables_of_every_shape()))
def test_plain_tables_come_back_bit_for_bit(name, container, tmp_path):
    table = tables_of_every_shape()[name]
    assert_identical(load(save(table, tmp_path / container)), table)


@given(hnp.arrays(np.float64, st.integers(0, 30), elements=st.floats(allow_nan=True, allow_infinity=True,
                                                                        allow_subnormal=True)),
       st.integers(0, 2**64 - 1))
def test_any_float_bits_come_back_through_parquet(values, payload):
    # Every bit pattern, NaNs with any payload among them: Parquet holds the doubles as they are.
    bits = values.view(np.uint64).copy()
    if len(bits):
        bits[0] = np.uint64(payload)
    frame = pd.DataFrame({"x": bits.view(np.float64)})
    description, table = encode_table(frame, "x")
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink)
    loaded = decode_table(json.loads(json.dumps(description)), pq.read_table(pa.BufferReader(sink.getvalue())), "x")
    assert np.array_equal(loaded["x"].to_numpy().view(np.uint64), bits)


# --- the files ---------------------------------------------------------------------------------------------------

def test_the_tables_read_as_plain_tables_in_pandas(tmp_path):
    acc = accumulate("units and groups of two columns")
    folder = save(acc, tmp_path / "acc")
    counts = pd.read_parquet(folder / "counts.parquet")
    assert list(counts.columns) == ["school", "speaker", *acc.connections]
    assert counts[["school", "speaker"]].to_numpy().tolist() == [list(key) for key in acc.counts.index]
    assert same_values(counts[acc.connections].to_numpy(), acc.counts.to_numpy())
    groups = pd.read_parquet(folder / "groups.parquet")
    assert list(groups.columns) == ["school", "speaker", "group", "year"]
    assert list(zip(groups["group"], groups["year"])) == list(acc.groups)

    stats = ln.compare_connections(acc, between=(("novices", 1), ("experts", 2)))
    flat = pd.read_parquet(save(stats, tmp_path / "stats") / "table.parquet")
    per_group = [f"{s} {g}" for s in ("n", "mean", "median", "sd", "ci_lower", "ci_upper")
                 for g in ("novices 1", "experts 2")]
    tests = ["t", "df", "p_t", "cohens_d", "U", "p_U", "r", "p_t_holm", "p_t_bh", "p_U_holm", "p_U_bh"]
    assert list(flat.columns) == ["connection", *per_group, *tests]
    assert flat["connection"].tolist() == acc.connections
    assert same_values(flat["mean experts 2"], stats[("mean", ("experts", 2))])
    assert same_values(flat["p_U_holm"], stats[("p_U_holm", "")])


def test_the_manifest_records_the_format_versions_time_settings_and_every_member(tmp_path):
    acc = accumulate("dates as time")
    folder = save(acc, tmp_path / "acc")
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    assert (manifest["format"], manifest["format_version"], manifest["kind"]) == ("lumo-networks result", 1,
                                                                                    "Accumulation")
    assert {k: manifest["versions"][k] for k in ("numpy", "pandas", "pyarrow")} == \
        {"numpy": np.__version__, "pandas": pd.__version__, "pyarrow": pa.__version__}
    assert "lumo-networks" in manifest["versions"]
    datetime.strptime(manifest["created"], "%Y-%m-%dT%H:%M:%SZ")  # UTC, to the second
    assert manifest["settings"]["codes"] == ln.EXAMPLE_CODES and manifest["settings"]["window"] == 4
    members = sorted(p.name for p in folder.iterdir() if p.name != "manifest.json")
    assert sorted(manifest["files"]) == members == sorted(f"{name}.parquet" for name in manifest["tables"])
    for name in members:
        data = (folder / name).read_bytes()
        assert manifest["files"][name] == {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    level = manifest["tables"]["time_counts"]["index"]["levels"][1]
    assert level == {"dtype": {"kind": "numpy", "name": "datetime64[us]"}, "column": "day"}


def test_the_zip_file_holds_the_folders_members(tmp_path):
    acc = accumulate("dates as time")
    folder, archive = save(acc, tmp_path / "acc"), save(acc, tmp_path / "acc.zip")
    with zipfile.ZipFile(archive) as z:
        assert z.namelist()[0] == "manifest.json"
        assert sorted(z.namelist()) == sorted(p.name for p in folder.iterdir())
        assert all(info.compress_type == zipfile.ZIP_STORED for info in z.infolist())


def test_loading_unpickles_nothing(tmp_path, monkeypatch):
    acc = accumulate("units and groups of two columns")
    saved = [save(acc, tmp_path / "acc.zip"), save(ln.Space().fit(acc), tmp_path / "space"),
             save(awkward_frame(), tmp_path / "frame")]

    def refuse(*args, **kwargs):
        raise AssertionError("load unpickled or executed something")

    for module, name in [(pickle, "loads"), (pickle, "load"), (pickle, "Unpickler"), (pd, "read_pickle"),
                         (np, "load")]:
        monkeypatch.setattr(module, name, refuse)
    for path in saved:
        load(path)


# --- save's refusals ---------------------------------------------------------------------------------------------

def test_a_folder_of_other_files_is_kept_unless_overwrite(tmp_path):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "draft.txt").write_text("mine")
    acc = accumulate("dates as time")
    message = (f"save: the folder '{folder}' holds other files than a saved result: save into a new or empty "
               "folder, or pass overwrite=True to replace the folder and all it holds")
    with pytest.raises(FileExistsError, match=re.escape(message)):
        save(acc, folder)
    assert [p.name for p in folder.iterdir()] == ["draft.txt"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes"]  # nothing left behind
    save(acc, folder, overwrite=True)
    assert not (folder / "draft.txt").exists()
    assert_same_accumulation(load(folder), acc)


def test_a_saved_result_and_an_empty_folder_are_written_over(tmp_path):
    acc = accumulate("dates as time")
    (tmp_path / "empty").mkdir()
    assert_same_accumulation(load(save(acc, tmp_path / "empty")), acc)
    table = ln.compare_groups(ln.Space().fit(acc).points_, acc.groups)
    for container in CONTAINERS:
        save(acc, tmp_path / container)
        assert_identical(load(save(table, tmp_path / container)), table)
    assert sorted(p.name for p in (tmp_path / "result").iterdir()) == ["manifest.json", "table.parquet"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty", "result", "result.zip"]


@pytest.mark.parametrize("name, make, message", [
    ("result", lambda p: p.write_text("x"), "save: '{path}' is a file, not a folder: save into a folder or to a "
                                            "name ending in .zip, or pass overwrite=True to replace the file"),
    ("result.zip", lambda p: p.write_text("x"), "save: '{path}' exists and is not a saved result: choose another "
                                                "name, or pass overwrite=True to replace it"),
    ("result.zip", lambda p: p.mkdir(), "save: '{path}' exists and is not a saved result: choose another name, or "
                                        "pass overwrite=True to replace it"),
])
def test_other_files_in_the_way_are_kept_unless_overwrite(name, make, message, tmp_path):
    path = tmp_path / name
    make(path)
    acc = accumulate("dates as time")
    with pytest.raises(FileExistsError, match=re.escape(message.format(path=path))):
        save(acc, path)
    save(acc, path, overwrite=True)
    assert_same_accumulation(load(path), acc)


def tagged_series():
    series = pd.Series([1.0], index=["u1"], name="s")
    series.attrs["tags"] = {1, 2}
    return series


def mixed_column():
    return pd.DataFrame({"x": pd.Series(["a", 1], dtype=object)})


@pytest.mark.parametrize("obj, error, message", [
    (mixed_column(), TypeError, "save: column 'x' of table mixes values of the kinds int, str: a saved result holds "
                                "columns whose values are of one kind (convert them, e.g. with .astype(str))"),
    (pd.DataFrame({"z": [1j]}), TypeError, "save: column 'z' of table has dtype complex128, which a saved result "
                                           "cannot hold (it holds numbers, bools, strings, dates and times, "
                                           "categories, and Python objects of one kind)"),
    (pd.DataFrame({"x": [1.0]}, index=pd.Index([b"u1"], dtype=object)), TypeError,
     "save: index level 'index' of table holds a bytes (b'u1'), which a saved result cannot hold in a column of "
     "objects (it holds strings, numbers, bools and tuples of them)"),
    (tagged_series(), TypeError,
     "save: the attrs of table['tags'] holds a set ({1, 2}), which a saved result cannot hold: it holds None, "
     "bools, numbers, strings, tuples, lists, dicts, timestamps and NumPy scalars and generators"),
    (ln.Space(), NotFittedError, "save: this Space is not fitted yet: fit it before saving it"),
    ([1, 2], TypeError, "save stores an Accumulation, a fitted Space, a Trajectories, or a pandas DataFrame or "
                        "Series, not list"),
])
def test_what_cannot_be_stored_is_refused_before_anything_is_written(obj, error, message, tmp_path):
    with pytest.raises(error, match=re.escape(message)):
        save(obj, tmp_path / "result")
    assert list(tmp_path.iterdir()) == []


def test_save_takes_a_path_and_a_flag(tmp_path):
    with pytest.raises(TypeError, match=re.escape("path must be a str or a path (pathlib.Path), not int")):
        save(mixed_column(), 3)
    with pytest.raises(TypeError, match=re.escape("overwrite must be True or False, not 'yes'")):
        save(pd.DataFrame({"x": [1]}), tmp_path / "r", overwrite="yes")


# --- load's refusals ---------------------------------------------------------------------------------------------

def edit_manifest(change):
    def damage(path):
        manifest = json.loads((path / "manifest.json").read_text())
        change(manifest)
        (path / "manifest.json").write_text(json.dumps(manifest))
    return damage


def flip_a_byte(path):
    member = path / "counts.parquet"
    data = bytearray(member.read_bytes())
    data[len(data) // 2] ^= 0x01
    member.write_bytes(bytes(data))


def unlisted_tag(manifest):
    manifest["settings"]["window"] = {"$pickle": "Y29zCnN5c3RlbQ=="}


SIZE = object()  # stands for counts.parquet's size in a message

DAMAGES = {
    "a newer format": (edit_manifest(lambda m: m.update(format_version=2)),
                       "it was written by a newer lumo-networks (format 2); this version reads format 1: upgrade "
                       "lumo-networks"),
    "a missing member": (lambda p: (p / "counts.parquet").unlink(),
                         "it lacks counts.parquet, which its manifest lists: the saved result is incomplete; copy "
                         "all of it again, or save it again"),
    "an extra member": (lambda p: (p / "notes.txt").write_text("mine"),
                        "it holds notes.txt, which its manifest does not list: a saved result holds only its own "
                        "files; move it out of it"),
    "a changed byte": (flip_a_byte, "counts.parquet is damaged: its sha256 checksum is not the one in its manifest; "
                                    "copy the result again, or save it again"),
    "an added byte": (lambda p: (p / "counts.parquet").open("ab").write(b"\0"),
                      "counts.parquet is damaged: it holds {size} bytes where its manifest says {listed}; copy the "
                      "result again, or save it again"),
    "an unknown kind": (edit_manifest(lambda m: m.update(kind="Network")),
                        "it holds a 'Network', which this version of lumo-networks does not know (it loads "
                        "Accumulation, Space, Trajectories, DataFrame, Series): upgrade lumo-networks"),
    "another format": (edit_manifest(lambda m: m.update(format="notebook")),
                       "manifest.json is not the manifest of a saved lumo-networks result (its format is "
                       "'notebook', not 'lumo-networks result')"),
    "a value of an unknown kind": (edit_manifest(unlisted_tag),
                                   "the settings['window'] holds a value tagged $pickle, which this version does not "
                                   "know: upgrade lumo-networks"),
    "no manifest": (lambda p: (p / "manifest.json").unlink(),
                    "it holds no saved result (there is no manifest.json): give the folder or the .zip file that "
                    "save wrote"),
}


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_damaged_result_is_refused_with_what_to_do(damage, container, tmp_path):
    change, message = DAMAGES[damage]
    folder = save(accumulate("dates as time"), tmp_path / "result")
    size = (folder / "counts.parquet").stat().st_size
    change(folder)
    path = folder
    if container.endswith(".zip"):  # the same damaged members in a zip file
        path = tmp_path / container
        with zipfile.ZipFile(path, "w") as z:
            for member in sorted(folder.iterdir()):
                z.write(member, member.name)
    message = message.format(size=size + 1, listed=size)
    with pytest.raises(FileFormatError, match=re.escape(f"cannot load '{path}': {message}")):
        load(path)


def test_a_manifest_that_is_not_json_is_refused(tmp_path):
    folder = save(accumulate("dates as time"), tmp_path / "result")
    text = (folder / "manifest.json").read_text()[:200]
    (folder / "manifest.json").write_text(text)
    with pytest.raises(json.JSONDecodeError) as parsed:
        json.loads(text)
    e = parsed.value
    message = (f"cannot load '{folder}': manifest.json is not valid JSON ({e.msg} at line {e.lineno}, column "
               f"{e.colno}): the saved result is damaged; save it again")
    with pytest.raises(FileFormatError, match=re.escape(message)):
        load(folder)


def test_a_truncated_or_damaged_zip_file_is_refused(tmp_path):
    path = save(accumulate("dates as time"), tmp_path / "result.zip")
    data = path.read_bytes()
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("counts.parquet")
    # The member's bytes start after its local header: 30 bytes, its name and its extra field.
    start = info.header_offset + 30 + len(info.filename) + len(info.extra)
    damaged = bytearray(data)
    damaged[start + info.compress_size // 2] ^= 0x01
    (tmp_path / "damaged.zip").write_bytes(bytes(damaged))
    message = (f"cannot load '{tmp_path / 'damaged.zip'}': counts.parquet cannot be read from the zip file (Bad "
               "CRC-32 for file 'counts.parquet'): it is damaged or truncated; copy it again, or save it again")
    with pytest.raises(FileFormatError, match=re.escape(message)):
        load(tmp_path / "damaged.zip")
    for cut in (len(data) // 2, len(data) - 10):
        (tmp_path / "cut.zip").write_bytes(data[:cut])
        message = (f"cannot load '{tmp_path / 'cut.zip'}': it is not a complete zip file (it is truncated or "
                   "damaged): copy it again, or save it again")
        with pytest.raises(FileFormatError, match=re.escape(message)):
            load(tmp_path / "cut.zip")


def test_a_path_without_a_saved_result_is_refused(tmp_path):
    (tmp_path / "empty").mkdir()
    ln.example_table().to_csv(tmp_path / "lines.csv")
    for path, message in [
        (tmp_path / "empty", "it holds no saved result (there is no manifest.json): give the folder or the .zip "
                             "file that save wrote"),
        (tmp_path / "lines.csv", "it is a file but not a zip file, and holds no saved result: give the folder or "
                                 "the .zip file that save wrote"),
    ]:
        with pytest.raises(FileFormatError, match=re.escape(f"cannot load '{path}': {message}")):
            load(path)
    with pytest.raises(FileNotFoundError, match=re.escape(f"load: there is no file or folder '{tmp_path / 'no'}'")):
        load(tmp_path / "no")
    with pytest.raises(TypeError, match=re.escape("path must be a str or a path (pathlib.Path), not NoneType")):
        load(None)
