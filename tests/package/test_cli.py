"""The command line, lumo-networks, run as the installed command on the example table (CSV and Parquet): the
tables it writes against the API's results on the same table, the saved results against the API's objects, the
figures, the record of the run, the progress bar, and every bad input as one line on stderr with the package's
own message and the exit status (2 for a mistake on the command line, 1 for the data)."""

import json
import os
import pty
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import lumo_networks as ln
from lumo_networks._persist import load

COMMAND = Path(sys.executable).parent / "lumo-networks"
# native: every test starts a fresh interpreter
pytestmark = pytest.mark.native
needs_command = pytest.mark.skipif(not COMMAND.exists(), reason=f"the command lumo-networks is not installed beside "
                                   f"{sys.executable} (pip install the package to get it)")
COLUMNS = ["--units", "speaker", "--conversations", "conversation"]
WITH_GROUPS = [*COLUMNS, "--groups", "group", "--time", "turn"]


def search_path(*folders):
    """PYTHONPATH with `folders` first and the test run's own entries made absolute (the command runs
    elsewhere), so that it imports the package these tests import."""
    inherited = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join([*map(str, folders), *inherited])


def run(*arguments, cwd, env=None):
    """The command's exit status, stdout and stderr; stderr is a pipe, not a terminal."""
    environment = {**os.environ, "COLUMNS": "120", "PYTHONPATH": search_path(), **(env or {})}
    done = subprocess.run([str(COMMAND), *map(str, arguments)], cwd=cwd, capture_output=True, text=True,
                          env=environment, timeout=600)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The example table as lines.csv and lines.parquet."""
    path = tmp_path_factory.mktemp("cli")
    table = ln.example_table()
    table.to_csv(path / "lines.csv", index=False)
    table.to_parquet(path / "lines.parquet")
    return path


@pytest.fixture(scope="module")
def csv_run(folder):
    status, _, stderr = run("lines.csv", "--codes-from", "Data", *WITH_GROUPS, "--out", "out", cwd=folder)
    assert (status, stderr) == (0, "")
    return folder / "out"


@pytest.fixture(scope="module")
def parquet_run(folder):
    status, _, stderr = run("lines.parquet", "--codes", *ln.EXAMPLE_CODES, *WITH_GROUPS, "--window", "3",
                            "--format", "parquet", "--figures", "svg", "--out", "out-parquet", cwd=folder)
    assert (status, stderr) == (0, "")
    return folder / "out-parquet"


def api_results(table, window=4):
    """What the command computes, by the API, on the table as pandas reads it."""
    acc = ln.accumulate(table, codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                        groups="group", time="turn", window=window)
    space = ln.Space().fit(acc)
    traj = ln.trajectories(acc, space)
    return acc, space, {
        "counts": acc.counts, "networks": acc.networks(), "code_counts": acc.code_counts,
        "units": pd.concat([acc.lines, acc.groups], axis=1), "points": space.points_, "nodes": space.nodes_,
        "dimensions": pd.concat([space.explained_variance_ratio_, space.node_fit_], axis=1),
        "compare_groups": ln.compare_groups(space.points_, acc.groups),
        "compare_connections": ln.compare_connections(acc), "time_counts": acc.time_counts,
        "trajectory_points": traj.points, "trajectory_curves": traj.curves, "trajectory_fits": traj.fits,
        "trajectory_lags": traj.lags, "trajectory_distances": traj.distances.to_frame(),
        "trajectory_coefficients": traj.coefficients}


def flattened(frame):
    """A table as the command writes it, built here from its definition: the index levels first, then the
    columns, two-level names joined by a space and an empty second level left out."""
    flat = frame.reset_index()
    flat.columns = [" ".join(str(part) for part in name if part != "") if isinstance(name, tuple) else str(name)
                    for name in flat.columns]
    return flat


def assert_same_table(written, expected):
    """The same column names and values (exactly: the command ran the same computation on the same bits, and
    CSV holds every float to the last bit)."""
    assert list(written.columns) == list(expected.columns)
    for name in expected.columns:
        a, b = written[name].to_numpy(), expected[name].to_numpy()
        if pd.api.types.is_numeric_dtype(expected[name].dtype):
            assert np.array_equal(a.astype(float), b.astype(float), equal_nan=True), name
        else:
            assert [str(v) for v in a] == [str(v) for v in b], name


# --- what it writes ----------------------------------------------------------------------------------------------

@needs_command
def test_the_csv_tables_are_the_apis_results(csv_run, folder):
    _, _, expected = api_results(pd.read_csv(folder / "lines.csv"))
    for name, frame in expected.items():
        assert_same_table(pd.read_csv(csv_run / f"{name}.csv"), flattened(frame))
    header = pd.read_csv(csv_run / "compare_groups.csv", nrows=0).columns.tolist()
    assert header[:5] == ["dimension", "n experts", "n novices", "mean experts", "mean novices"]


@needs_command
def test_the_parquet_tables_are_the_apis_results_with_their_dtypes(parquet_run, folder):
    _, _, expected = api_results(pd.read_parquet(folder / "lines.parquet"), window=3)
    for name, frame in expected.items():
        written = pd.read_parquet(parquet_run / f"{name}.parquet")
        assert_same_table(written, flattened(frame))
        assert list(written.dtypes) == list(flattened(frame).dtypes), name


@needs_command
def test_the_saved_results_are_the_apis_objects(csv_run, folder):
    acc, space, _ = api_results(pd.read_csv(folder / "lines.csv"))
    saved = load(csv_run / "accumulation")
    for name in ("counts", "code_counts", "lines", "groups", "time_counts", "time_code_counts"):
        pd.testing.assert_frame_equal(pd.DataFrame(getattr(saved, name)), pd.DataFrame(getattr(acc, name)),
                                      check_exact=True)
    assert dict(saved.settings) == dict(acc.settings)
    placed = load(csv_run / "space").transform(acc.time_counts)
    assert np.array_equal(placed.to_numpy(), space.transform(acc.time_counts).to_numpy())
    assert load(csv_run / "trajectories").best_lag == ln.trajectories(acc, space).best_lag


@needs_command
def test_the_figures_and_the_record_of_the_run(csv_run, parquet_run):
    figures = ["comparison", "network", "points", "trajectories"]
    assert sorted(p.stem for p in (csv_run / "figures").iterdir()) == figures
    assert all((csv_run / "figures" / f"{name}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for name in figures)
    assert all("<svg" in (parquet_run / "figures" / f"{name}.svg").read_text()[:1000] for name in figures)
    record = json.loads((csv_run / "run.json").read_text())
    assert record["arguments"] == ["lines.csv", "--codes-from", "Data", *WITH_GROUPS, "--out", "out"]
    assert record["rows"] == 576
    present = sorted(p.relative_to(csv_run).as_posix() for p in csv_run.rglob("*")
                     if p.parent in (csv_run, csv_run / "figures") and p.name not in ("run.json", "figures"))
    assert sorted(record["files"]) == present


@needs_command
def test_codes_by_pattern_and_groups_that_are_numbers(folder, tmp_path):
    table = ln.example_table()
    table["year"] = np.where(table["group"] == "novices", 2024, 2025)
    table.to_csv(tmp_path / "lines.csv", index=False)
    status, _, stderr = run("lines.csv", "--codes", "Data", "Design.*", "Cost*", *COLUMNS, "--groups", "year",
                            "--between", "2025", "2024", "--rotation", "means", "--figures", "none", "--out", "out",
                            cwd=tmp_path)
    assert (status, stderr) == (0, "")
    acc = load(tmp_path / "out" / "accumulation")
    assert acc.codes == ["Data", "Design.Reasoning", "Cost", "Cost.Estimate"]
    assert load(tmp_path / "out" / "space").between_ == (2025, 2024)
    columns = pd.read_csv(tmp_path / "out" / "compare_groups.csv", nrows=0).columns.tolist()
    assert columns[:3] == ["dimension", "n 2025", "n 2024"]
    assert not (tmp_path / "out" / "figures").exists()


@needs_command
def test_groups_of_two_columns_are_named_with_a_slash(tmp_path):
    table = ln.example_table()
    table["year"] = np.where(table["speaker"].str[1:].astype(int) % 2 == 0, 1, 2)
    table.to_csv(tmp_path / "lines.csv", index=False)
    status, _, stderr = run("lines.csv", "--codes-from", "Data", *COLUMNS, "--groups", "group", "year",
                            "--between", "novices/1", "experts/2", "--figures", "none", "--out", "out", cwd=tmp_path)
    assert (status, stderr) == (0, "")
    acc = load(tmp_path / "out" / "accumulation")
    assert acc.groups.name == ("group", "year") and set(acc.groups) == {(g, y) for g in ("experts", "novices")
                                                                         for y in (1, 2)}
    assert pd.read_csv(tmp_path / "out" / "units.csv", nrows=0).columns.tolist() == ["speaker", "lines", "group",
                                                                                     "year"]
    columns = pd.read_csv(tmp_path / "out" / "compare_groups.csv", nrows=0).columns.tolist()
    assert columns[:3] == ["dimension", "n novices 1", "n experts 2"]


@needs_command
def test_codes_from_a_column_leave_out_the_columns_named_otherwise(tmp_path):
    table = ln.example_table()
    table = table[[c for c in table.columns if c != "turn"] + ["turn"]]  # the time after the codes
    table.to_csv(tmp_path / "lines.csv", index=False)
    status, _, stderr = run("lines.csv", "--codes-from", "Data", *WITH_GROUPS, "--figures", "none", "--out", "out",
                            cwd=tmp_path)
    assert (status, stderr) == (0, "")
    assert load(tmp_path / "out" / "accumulation").codes == ln.EXAMPLE_CODES


@needs_command
def test_a_run_into_the_same_folder_replaces_the_earlier_runs_files(folder, tmp_path):
    arguments = [folder / "lines.csv", "--codes-from", "Data", "--figures", "none", "--out", tmp_path / "out"]
    assert run(*arguments, *COLUMNS, "--groups", "group", cwd=tmp_path)[0] == 0
    assert (tmp_path / "out" / "compare_groups.csv").exists()
    assert run(*arguments, *COLUMNS, "--format", "parquet", cwd=tmp_path)[0] == 0
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert names == ["accumulation", "code_counts.parquet", "counts.parquet", "dimensions.parquet",
                     "networks.parquet", "nodes.parquet", "points.parquet", "run.json", "space", "units.parquet"]


@needs_command
def test_a_folder_of_other_files_is_written_into_only_with_overwrite(folder, tmp_path):
    (tmp_path / "out" / "accumulation").mkdir(parents=True)
    (tmp_path / "out" / "accumulation" / "draft.txt").write_text("mine too")
    (tmp_path / "out" / "notes.txt").write_text("mine")
    arguments = [folder / "lines.csv", "--codes-from", "Data", *COLUMNS, "--figures", "none", "--out", "out"]
    status, _, stderr = run(*arguments, cwd=tmp_path)
    assert status == 2
    assert stderr == ("lumo-networks: --out: the folder 'out' holds files but no earlier run of lumo-networks: give a "
                      "new or empty folder, or pass --overwrite to write into it (see lumo-networks --help)\n")
    assert run(*arguments, "--overwrite", cwd=tmp_path)[0] == 0
    # Files of other names are kept; what has the name of one of ours is replaced.
    assert (tmp_path / "out" / "notes.txt").read_text() == "mine" and (tmp_path / "out" / "counts.csv").exists()
    assert load(tmp_path / "out" / "accumulation").codes == ln.EXAMPLE_CODES


@needs_command
def test_without_matplotlib_one_line_says_so_and_the_tables_are_written(folder, tmp_path):
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "matplotlib.py").write_text("raise ImportError('No module named matplotlib')\n")
    status, _, stderr = run(folder / "lines.csv", "--codes-from", "Data", *COLUMNS, "--groups", "group", "--out",
                            "out", cwd=tmp_path, env={"PYTHONPATH": search_path(blocked)})
    assert status == 0
    assert stderr == ("lumo-networks: matplotlib is not installed, so no figures were drawn (pip install "
                      "'lumo-networks[plot]'); the tables and results are written\n")
    assert (tmp_path / "out" / "compare_connections.csv").exists() and not (tmp_path / "out" / "figures").exists()


@needs_command
def test_the_progress_bar_reads_in_chunks_and_shows_the_steps(tmp_path):
    table = ln.example_table(speakers_per_group=210)  # 10080 lines, 560 kB: several chunks of the CSV
    # Speakers named by numbers on the first lines and by letters after: a chunk of the file alone would read
    # them as numbers; the whole file reads them as strings, and so must the command.
    table["speaker"] = table["speaker"].where(table.index >= 1200, table["speaker"].str[1:])
    table.to_csv(tmp_path / "lines.csv", index=False)
    status, _, stderr = run("lines.csv", "--codes-from", "Data", *COLUMNS, "--groups", "group", "--figures", "none",
                            "--out", "out", "--progress", cwd=tmp_path)
    assert status == 0
    updates = re.findall(r"reading lines\.csv \[[#.]{30}\] +(\d+)%", stderr)
    assert len(updates) > 1 and updates[-1] == "100" and updates == sorted(updates, key=int)
    steps = re.findall(r"^\[(\d)/(\d)\] (.+)$", stderr, re.M)
    assert [s[2] for s in steps] == ["accumulating the networks", "fitting the space",
                                     "comparing the groups by dimension", "comparing the groups by connection",
                                     "writing the tables", "saving the results"]
    assert all(total == "6" for _, total, _ in steps)
    expected = ln.accumulate(pd.read_csv(tmp_path / "lines.csv"), codes=ln.EXAMPLE_CODES, units="speaker",
                             conversations="conversation", groups="group")
    pd.testing.assert_frame_equal(load(tmp_path / "out" / "accumulation").counts, expected.counts, check_exact=True)
    assert "01" in expected.counts.index  # a speaker read as the string it is, leading zero kept
    # Without --progress, and stderr not a terminal: nothing.
    assert run("lines.csv", "--codes-from", "Data", *COLUMNS, "--figures", "none", "--out", "quiet",
               cwd=tmp_path)[2] == ""


@needs_command
def test_on_a_terminal_the_progress_bar_shows_by_itself(folder, tmp_path):
    terminal, child_end = pty.openpty()
    environment = {**os.environ, "PYTHONPATH": search_path()}
    done = subprocess.run([str(COMMAND), folder / "lines.csv", "--codes-from", "Data", *COLUMNS, "--figures", "none",
                           "--out", "out"], cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=child_end,
                          env=environment, timeout=600)
    os.close(child_end)
    shown = b""
    while True:
        try:
            block = os.read(terminal, 4096)
        except OSError:  # the child's end is closed and everything was read
            break
        if not block:
            break
        shown += block
    os.close(terminal)
    assert done.returncode == 0
    assert b"reading lines.csv [##############################] 100%" in shown
    assert b"[4/4] saving the results" in shown


@needs_command
def test_help_shows_worked_examples(tmp_path):
    status, stdout, _ = run("--help", cwd=tmp_path)
    assert status == 0
    assert "examples:" in stdout and "exit status:" in stdout
    assert ("lumo-networks lines.csv --codes-from Data --units speaker --conversations conversation \\\n"
            "        --groups group --out results") in stdout
    assert 'ln.load("results/accumulation")' in stdout


def test_python_m_runs_the_command_line(tmp_path):
    done = subprocess.run([sys.executable, "-m", "lumo_networks._cli", "--version"], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "PYTHONPATH": search_path()})
    assert (done.returncode, done.stdout) == (0, f"lumo-networks {ln.__version__}\n")


# --- bad inputs --------------------------------------------------------------------------------------------------

def api_message(table, **changes):
    """The package's own message for the same mistake."""
    arguments = dict(codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation", groups="group")
    arguments.update(changes)
    between = arguments.pop("between", None)
    with pytest.raises(ValueError) as refused:
        acc = ln.accumulate(table, **arguments)
        ln.compare_groups(ln.Space().fit(acc).points_, acc.groups, between=between)
    return str(refused.value)


def damaged_tables(folder):
    """Tables with a bad value each, as CSV files, and the message the API gives for each."""
    table = pd.read_csv(folder / "lines.csv")
    negative = table.copy()
    negative.loc[7, "Cost"] = -1
    text = table.copy()
    text["Testing"] = text["Testing"].astype(str).where(text.index != 9, "yes")
    two_groups = table.copy()
    two_groups.loc[30, "group"] = "experts"
    return {"negative.csv": negative, "text.csv": text, "two-groups.csv": two_groups}


BAD = {
    "a missing file": (["missing.csv", "--codes-from", "Data", *COLUMNS], 1,
                       lambda f: "there is no file 'missing.csv'"),
    "a missing column": (["lines.csv", "--codes-from", "Data", "--units", "spaeker", "--conversations",
                          "conversation"], 1, lambda f: api_message(pd.read_csv(f / "lines.csv"), units="spaeker")),
    "a missing code column": (["lines.csv", "--codes", "Data", "Cots", *COLUMNS], 1,
                              lambda f: api_message(pd.read_csv(f / "lines.csv"), codes=["Data", "Cots"])),
    "a pattern that matches nothing": (["lines.csv", "--codes", "Data", "Topic.*", *COLUMNS], 1,
                                       lambda f: "codes: no column matches the pattern 'Topic.*' (the columns: "
                                                 "'group', 'speaker', 'conversation', 'turn', 'line', 'Data', "
                                                 "'Technical.Constraints', 'Performance.Parameters', "
                                                 "'Client.Requests', 'Design.Reasoning', 'Collaboration', "
                                                 "'Prototyping', ...)"),
    "a negative code": (["negative.csv", "--codes-from", "Data", *COLUMNS], 1,
                        lambda f: api_message(damaged_tables(f)["negative.csv"], groups=None)),
    "a code that is text": (["text.csv", "--codes-from", "Data", *COLUMNS], 1,
                            lambda f: api_message(pd.read_csv(f / "text.csv"), groups=None)),
    "a unit in two groups": (["two-groups.csv", "--codes-from", "Data", *COLUMNS, "--groups", "group"], 1,
                             lambda f: api_message(damaged_tables(f)["two-groups.csv"])),
    "a group that is not there": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--groups", "group",
                                   "--between", "experts", "novice"], 1,
                                  lambda f: api_message(pd.read_csv(f / "lines.csv"), between=("experts", "novice"))),
    "a window of 0": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--window", "0"], 2,
                      lambda f: "argument --window: give a positive number of lines (at most 2147483647) or 'none', "
                                "not '0' (see lumo-networks --help)"),
    "a window that is no number": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--window", "four"], 2,
                                   lambda f: "argument --window: give a positive number of lines or 'none', not "
                                             "'four' (see lumo-networks --help)"),
    "an unknown model": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--model", "lines"], 2,
                         lambda f: "argument --model: invalid choice: 'lines'; did you mean 'line'? (choose "
                                   "from 'context', 'window', 'line') (see lumo-networks --help)"),
    "an unknown rotation, nothing like it": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--rotation",
                                              "varimax"], 2,
                                             lambda f: "argument --rotation: invalid choice: 'varimax' (choose "
                                                       "from 'svd', 'means') (see lumo-networks --help)"),
    "a missing option": (["lines.csv", "--codes-from", "Data", "--units", "speaker"], 2,
                         lambda f: "the following arguments are required: --conversations (see lumo-networks "
                                   "--help)"),
    "INPUT after an option of several values": (["--codes", "Data", "Cost", "lines.csv", *COLUMNS], 2,
                                                lambda f: "the following arguments are required: INPUT; give INPUT "
                                                          "first, before the options (see lumo-networks --help)"),
    "figures in one dimension": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--dims", "1"], 2,
                                 lambda f: "--dims 1: the figures are drawn in two dimensions: give --dims 2 or "
                                           "more, or --figures none (see lumo-networks --help)"),
    "time without groups": (["lines.csv", "--codes-from", "Data", *COLUMNS, "--time", "turn"], 2,
                            lambda f: "--time follows two groups over time: give --groups too (see lumo-networks "
                                      "--help)"),
    "a truncated Parquet file": (["cut.parquet", "--codes-from", "Data", *COLUMNS], 1,
                                 lambda f: f"cannot read 'cut.parquet' as Parquet: {parquet_error(f / 'cut.parquet')}"),
    "a file that is not text": (["binary.csv", "--codes-from", "Data", *COLUMNS], 1,
                                lambda f: "cannot read 'binary.csv' as CSV text: 'utf-8' codec can't decode byte 0xff "
                                          "in position 0: invalid start byte (save it as UTF-8)"),
    "a folder": (["lines", "--codes-from", "Data", *COLUMNS], 1,
                 lambda f: "'lines' is a folder: give a CSV or Parquet file"),
}


def parquet_error(path):
    with pytest.raises(Exception) as refused:
        pq.read_schema(path)
    return " ".join(str(refused.value).split())


@pytest.fixture(scope="module")
def bad_inputs(folder):
    for name, table in damaged_tables(folder).items():
        table.to_csv(folder / name, index=False)
    (folder / "cut.parquet").write_bytes((folder / "lines.parquet").read_bytes()[:3000])
    (folder / "binary.csv").write_bytes(b"\xff\xfe\x00\x01garbage\n\x00")
    (folder / "lines").mkdir(exist_ok=True)
    return folder


@needs_command
@pytest.mark.parametrize("case", list(BAD))
def test_a_bad_input_is_one_line_with_the_packages_message(case, bad_inputs):
    arguments, expected_status, message = BAD[case]
    status, stdout, stderr = run(*arguments, "--out", "refused", cwd=bad_inputs)
    assert (status, stdout) == (expected_status, "")
    assert stderr == f"lumo-networks: {message(bad_inputs)}\n"
    assert not (bad_inputs / "refused").exists()
