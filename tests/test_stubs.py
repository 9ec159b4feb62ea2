"""The type stubs installed beside the extension: where they are, that the import system ignores them,
that they agree with the checked-in reference copy and the registry of functions (which test_module
compares with the module's own signatures), and that mypy uses them to accept correct calls (which then
run) and report wrong ones."""

import ast
import difflib
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from registry import ALIASES, CLASSES, FUNCTIONS, SUBMODULES, TYPED_DICTS, is_built

# The stubs belong to the installed package; a sanitized run imports the instrumented build tree instead
# and checks the module's memory, not its typing.
pytestmark = pytest.mark.skipif(os.environ.get("LUMO_SANITIZED") == "1",
                                reason="stubs are checked on the installed package, not the sanitized build")

ROOT = Path(__file__).resolve().parent.parent
REFERENCE = ROOT / "stubs" / "_lumo"
REFRESH = ".venv/bin/python scripts/refresh_stubs.py"
EXTENSION = Path(importlib.util.find_spec("_lumo").origin)  # the loaded extension file
INSTALLED = EXTENSION.parent / "_lumo"
STUB_FILES = ["__init__.pyi"] + [f"{name}.pyi" for name in SUBMODULES]


def stub_tree(submodule):
    return ast.parse((INSTALLED / f"{submodule}.pyi").read_text(encoding="utf-8"))


def top_level(tree, kind, name):
    for node in tree.body:
        if isinstance(node, kind) and node.name == name:
            return node
    return None


def same_source(text, node):
    return ast.unparse(ast.parse(text, mode="eval").body) == ast.unparse(node)


def test_stubs_are_installed_as_a_typed_package_beside_the_extension():
    assert EXTENSION.name.startswith(f"_lumo.cpython-{sys.version_info[0]}{sys.version_info[1]}")
    assert EXTENSION.suffix == ".so"
    assert sorted(p.name for p in INSTALLED.glob("*.pyi")) == sorted(STUB_FILES)
    assert (INSTALLED / "py.typed").is_file()
    assert not (INSTALLED / "__init__.py").exists()


def test_stub_directory_does_not_shadow_the_extension_at_import():
    # A fresh interpreter started inside the folder that holds both the .so and the stub directory:
    # the directory is then found first on sys.path, and the extension must still be what loads.
    code = (
        "import _lumo.adjacency, _lumo\n"
        "from _lumo.nesting import __doc__ as nesting_doc\n"
        "from _lumo.adjacency import choose_two\n"
        "print(_lumo.__file__, choose_two(4), nesting_doc is not None)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=EXTENSION.parent, capture_output=True, text=True,
                         check=True).stdout.split()
    assert out == [str(EXTENSION), "6", "True"]


def test_installed_stubs_match_the_reference_copy():
    reference = sorted(p.name for p in REFERENCE.glob("*.pyi"))
    assert reference == sorted(STUB_FILES), f"the reference copy is incomplete: run {REFRESH}"
    changed = []
    for name in STUB_FILES:
        want = (REFERENCE / name).read_text(encoding="utf-8").splitlines(keepends=True)
        got = (INSTALLED / name).read_text(encoding="utf-8").splitlines(keepends=True)
        changed += difflib.unified_diff(want, got, f"stubs/_lumo/{name}", f"installed _lumo/{name}")
    assert not changed, (
        f"the generated stubs differ from the reference copy; review the change and run {REFRESH}:\n"
        + "".join(changed)
    )


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.qualname)
def test_stub_signature_matches_the_registry(function):
    if not is_built(function.qualname):
        pytest.skip(f"{function.qualname} is not built yet")
    node = top_level(stub_tree(function.submodule), ast.FunctionDef, function.name)
    assert node is not None, f"{function.qualname} is missing from the stubs"
    args = node.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
    assert [a.arg for a in args.args] == [p[0] for p in function.params]
    for arg, (name, annotation, *_) in zip(args.args, function.params):
        assert same_source(annotation, arg.annotation), f"{name}: {ast.unparse(arg.annotation)}"
    defaults = [p[2] for p in function.params if len(p) == 3]
    assert [ast.unparse(d) for d in args.defaults] == [ast.unparse(ast.parse(d, mode="eval").body)
                                                        for d in defaults]
    assert same_source(function.returns, node.returns), ast.unparse(node.returns)


@pytest.mark.parametrize("submodule", SUBMODULES)
def test_stub_defines_the_parameter_types(submodule):
    aliases = [node for node in stub_tree(submodule).body if isinstance(node, ast.AnnAssign)]
    assert [(a.target.id, ast.unparse(a.annotation)) for a in aliases] == [(name, "TypeAlias") for name, _ in ALIASES]
    for node, (name, value) in zip(aliases, ALIASES):
        assert same_source(value, node.value), f"{name} = {ast.unparse(node.value)}"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.qualname)
def test_stub_result_class_has_read_only_properties(cls):
    if not is_built(cls.qualname):
        pytest.skip(f"{cls.qualname} is not built yet")
    node = top_level(stub_tree(cls.submodule), ast.ClassDef, cls.name)
    assert node is not None, f"{cls.qualname} is missing from the stubs"
    methods = [m for m in node.body if isinstance(m, ast.FunctionDef)]
    getters = {m.name: m for m in methods if any(ast.unparse(d) == "property" for d in m.decorator_list)}
    assert list(getters) == [name for name, _ in cls.properties]
    for name, returns in cls.properties:
        assert ast.unparse(getters[name].returns) == returns
    setters = [m.name for m in methods for d in m.decorator_list if ast.unparse(d).endswith(".setter")]
    assert setters == []
    assert "__init__" not in {m.name for m in methods}


def test_stub_typed_dicts_have_the_keys_in_order():
    tree = stub_tree("trajectory")
    for name, fields in TYPED_DICTS.items():
        node = top_level(tree, ast.ClassDef, name)
        assert node is not None, f"{name} is missing from the stubs"
        assert [ast.unparse(b) for b in node.bases] == ["TypedDict"]
        assert [(f.target.id, ast.unparse(f.annotation)) for f in node.body] == list(fields)


@pytest.mark.parametrize("name", TYPED_DICTS)
def test_typed_dicts_exist_only_in_the_stubs(name):
    from _lumo import trajectory

    assert not hasattr(trajectory, name)
    with pytest.raises(ImportError):
        exec(f"from _lumo.trajectory import {name}", {})


# A user's script under mypy --strict: reading the results' arrays and the dicts' keys type-checks as
# written, and a misspelt key or attribute is an error of its own code on its own line. mypy's exit status
# 2 (a crash, or a usage error) never counts as either.
STRICT_GOOD = """\
import numpy as np
from numpy.typing import NDArray
from _lumo import modeling, nesting, trajectory

points: NDArray[np.float64] = np.linspace(0.0, 1.0, 16).reshape(8, 2)
stats = modeling.group_stats(points, points[::-1])
t: NDArray[np.float64] = stats.t
means: NDArray[np.float64] = stats.means
units: int = stats.n1 + stats.n2
found = nesting.nesting_candidates(points, min_rows=2)
pairs: NDArray[np.int64] = found.pairs
share: NDArray[np.float64] = found.containment
fit = trajectory.fit_poly(points, max_degree=2)
degree: int = fit["degree"]
basis: str = fit["basis"]
aic: float = fit["aic"]
coeffs_x: NDArray[np.float64] = fit["coeffs_x"]
kinematics = trajectory.eval_derivatives(fit["coeffs_x"], fit["coeffs_y"], fit["t"])
speed: NDArray[np.float64] = kinematics["speed"]
lag = trajectory.signed_turn_lag(points, points, fit["t"], fit["t"], 1)
matched: int = lag["valid_count"]
sweep = trajectory.sweep_signed_turn_lags(points, points, fit["t"], fit["t"], max_lag=2)
best: int = sweep["best_lag"]
distances: NDArray[np.float64] = sweep["mean_distances"]
"""

# Appended to the good script: each line with the error code mypy must report on it, and only there.
STRICT_BAD = [
    ('fit["coefs_x"]', "typeddict-item"),
    ('kinematics["sped"]', "typeddict-item"),
    ('lag["valid_counts"]', "typeddict-item"),
    ('sweep["bestlag"]', "typeddict-item"),
    ("stats.pvalue", "attr-defined"),
    ("found.pair", "attr-defined"),
    ('wrong: str = fit["degree"]', "assignment"),
    ("floats: NDArray[np.float64] = found.duplicates", "assignment"),
]


@pytest.mark.native  # native: runs mypy, twice
def test_mypy_strict_types_the_results_and_catches_misspellings(tmp_path):
    (tmp_path / "good.py").write_text(STRICT_GOOD, encoding="utf-8")
    first = STRICT_GOOD.count("\n") + 1
    (tmp_path / "bad.py").write_text(STRICT_GOOD + "".join(f"{line}\n" for line, _ in STRICT_BAD), encoding="utf-8")
    good = run_mypy(tmp_path, "--strict", "good.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_mypy(tmp_path, "--strict", "bad.py")
    assert bad.returncode == 1, bad.stdout + bad.stderr
    reported = sorted((int(m[1]), m[2]) for m in re.finditer(r"^bad\.py:(\d+): error: .*\[([a-z-]+)\]$",
                                                              bad.stdout, re.M))
    assert reported == [(first + i, code) for i, (_, code) in enumerate(STRICT_BAD)], bad.stdout


# mypy, run once over two generated files: `good` holds correct uses whose result types must be
# accepted, `bad` holds one wrong use per line, each of which must be reported. A function enters them
# only once it is built, so that mypy never sees a name the stubs cannot have yet. The arrays of other
# dtypes are variables of declared types: an array made in the argument itself is typed by NumPy's
# overloads from the parameter's type, and then any dtype passes. The correct uses also run (below), so
# that every form the stubs accept is one the module accepts.
PRELUDE = """\
import numpy as np
from numpy.typing import NDArray
from _lumo import adjacency, door, modeling, nesting, normalization, trajectory
from collections.abc import Mapping

vec: NDArray[np.float64] = np.linspace(0.0, 1.0, 5)
mat: NDArray[np.float64] = np.ones((5, 2))
ivec: NDArray[np.int64] = np.arange(5)
ids32: NDArray[np.int32] = np.arange(5, dtype=np.int32)
bvec: NDArray[np.bool_] = vec > 0.5
imat: NDArray[np.int64] = np.arange(10).reshape(5, 2)
f32mat: NDArray[np.float32] = mat.astype(np.float32)
bmat: NDArray[np.bool_] = mat > 0.0
cvec: NDArray[np.complex128] = vec.astype(np.complex128)
ldvec: NDArray[np.longdouble] = vec.astype(np.longdouble)
svec: NDArray[np.str_] = np.array(["A", "B"], dtype=np.str_)
"""

USES = {
    "adjacency.choose_two": (
        ["k: int = adjacency.choose_two(4)", "k1: int = adjacency.choose_two(np.int64(4))"],
        ['adjacency.choose_two("4")', "s: str = adjacency.choose_two(4)", "adjacency.choose_two(4.0)",
         "adjacency.choose_two(np.float64(4))"]),
    "adjacency.n_connections": (
        ["k2: int = adjacency.n_connections(4, diagonal=True)"],
        ["adjacency.n_connections(4, diagonal=1)", "adjacency.n_connections(4.0)"]),
    "adjacency.connection_indices": (
        ["idx: NDArray[np.int64] = adjacency.connection_indices(4, row=0, diagonal=False)"],
        ["adjacency.connection_indices(4, rows=0)", "adjacency.connection_indices()"]),
    "adjacency.code_connections": (
        ["cc: NDArray[np.float64] = adjacency.code_connections(vec)",
         "ci: NDArray[np.float64] = adjacency.code_connections(ivec)",
         "cb: NDArray[np.float64] = adjacency.code_connections(bvec)"],
        ["adjacency.code_connections([1.0, 2.0])", "adjacency.code_connections(None)",
         "adjacency.code_connections(cvec)", "adjacency.code_connections(ldvec)",
         "adjacency.code_connections(svec)"]),
    "adjacency.fold_directed_network": (
        ["fd: NDArray[np.float64] = adjacency.fold_directed_network(vec, diagonal=True)"],
        ["adjacency.fold_directed_network(vec, True, True)"]),
    "adjacency.network_to_vector": (
        ["nv: NDArray[np.float64] = adjacency.network_to_vector(x=mat, full=False, diagonal=True)",
         "ni: NDArray[np.float64] = adjacency.network_to_vector(imat)"],
        ["adjacency.network_to_vector(mat, full=None)", "adjacency.network_to_vector([[1.0, 2.0]])"]),
    "adjacency.connection_names": (
        ['nm: list[str] = adjacency.connection_names(("A", "B"), diagonal=True)',
         "na: list[str] = adjacency.connection_names(svec)"],
        ['adjacency.connection_names(["A", 1])', 'tn: tuple[str, ...] = adjacency.connection_names(["A"])',
         "adjacency.connection_names(ivec)"]),
    "normalization.normalize_networks": (
        ["nn: NDArray[np.float64] = normalization.normalize_networks(mat)",
         "nf: NDArray[np.float64] = normalization.normalize_networks(f32mat)"],
        ["normalization.normalize_networks([[3.0, 4.0]])", "normalization.normalize_networks(cvec)"]),
    "normalization.scale_networks": (
        ["sn: NDArray[np.float64] = normalization.scale_networks(m=mat)"],
        ["normalization.scale_networks(mat, mat)"]),
    "modeling.center_points": (
        ["cp: NDArray[np.float64] = modeling.center_points(values=mat)"],
        ["modeling.center_points(values=None)"]),
    "modeling.mean_ci": (
        ["mc: NDArray[np.float64] = modeling.mean_ci(mat, conf_level=0.9)",
         "mi: NDArray[np.float64] = modeling.mean_ci(imat, conf_level=np.float32(0.5))"],
        ['modeling.mean_ci(mat, conf_level="0.95")', "modeling.mean_ci(mat, conf_level=None)"]),
    "modeling.outlier_ci": (
        ["oc: NDArray[np.float64] = modeling.outlier_ci(mat, iqr_factor=3.0)"],
        ["modeling.outlier_ci(mat, factor=1.5)"]),
    "modeling.group_stats": (
        ["gs: modeling.GroupStatsResult = modeling.group_stats(mat, g2=mat)",
         "gn: int = gs.n1 + gs.n2",
         "gt: object = gs.pvalue_u"],
        ["modeling.group_stats(mat)", "modeling.group_stats(mat, mat).n1 = 3",
         "gname: str = modeling.group_stats(mat, mat).n2"]),
    "door.lookback_block": (
        ["lb: NDArray[np.float64] = door.lookback_block(mat, lookback_size=3, aggregate_mean=True, "
         "weighting_linear=True, segment_ids=[1, 1, 2, 2, 2])",
         "li: NDArray[np.float64] = door.lookback_block(imat, segment_ids=ivec, lookback_size=np.int32(2))",
         "ln: NDArray[np.float64] = door.lookback_block(mat, segment_ids=[np.int64(4)] * 5)"],
        ["door.lookback_block(mat, segment_ids=[1.5])", "door.lookback_block(mat, aggregate_mean=1)",
         'door.lookback_block(mat, segment_ids="ab")', 'door.lookback_block(mat, segment_ids=["a", "b"])',
         "door.lookback_block(mat, segment_ids=vec)", "door.lookback_block(mat, aggregate_mean=np.bool_(True))",
         "door.lookback_block(mat, lookback_size=2.0)"]),
    "door.ema_block": (
        ["eb: NDArray[np.float64] = door.ema_block(mat, alpha=0.5, segment_ids=(7, 7, 9, 9, 9))",
         "ei: NDArray[np.float64] = door.ema_block(f32mat, alpha=np.float32(0.5), segment_ids=ids32)"],
        ["door.ema_block(mat, alpha=None)", "door.ema_block(mat, segment_ids=bvec)",
         'door.ema_block(mat, alpha="0.5")']),
    "trajectory.fit_poly": (
        ["fp: Mapping[str, object] = trajectory.fit_poly(mat, None, max_degree=2, fixed_degree=0, "
         'criterion="aic", basis="raw")',
         "fq: Mapping[str, object] = trajectory.fit_poly(mat, t=vec)",
         "fi: Mapping[str, object] = trajectory.fit_poly(imat, t=ivec, max_degree=np.int64(1))"],
        ["trajectory.fit_poly(mat, max_degree=None)", 'trajectory.fit_poly(mat, basis=b"raw")']),
    "trajectory.eval_curve": (
        ["ec: NDArray[np.float64] = trajectory.eval_curve(vec, vec, t_eval=vec)"],
        ["trajectory.eval_curve(vec, vec)"]),
    "trajectory.eval_derivatives": (
        ["ed: Mapping[str, object] = trajectory.eval_derivatives(vec, vec, vec)"],
        ["trajectory.eval_derivatives(vec, vec, [0.5])", "trajectory.eval_derivatives(vec, vec, cvec)"]),
    "trajectory.integrated_distance": (
        ["idist: float = trajectory.integrated_distance(vec, vec, vec, vec, t_start=0.0, t_end=2.0)"],
        ["iarr: NDArray[np.float64] = trajectory.integrated_distance(vec, vec, vec, vec)"]),
    "trajectory.lagged_distance": (
        ["ld: float = trajectory.lagged_distance(vec, vec, vec, vec, lag=0.25)"],
        ['trajectory.lagged_distance(vec, vec, vec, vec, lag="0.1")']),
    "trajectory.signed_turn_lag": (
        ["st: Mapping[str, object] = trajectory.signed_turn_lag(mat, mat, vec, vec, delta=1)"],
        ["trajectory.signed_turn_lag(mat, mat, vec, vec)"]),
    "trajectory.sweep_signed_turn_lags": (
        ["sw: Mapping[str, object] = trajectory.sweep_signed_turn_lags(mat, mat, vec, vec, max_lag=3)"],
        ["trajectory.sweep_signed_turn_lags(mat, mat, vec, vec, max_lag=1.5)"]),
    "trajectory.dist_dist_correlation": (
        ["dd: float = trajectory.dist_dist_correlation(X=mat, Y=mat)"],
        ["trajectory.dist_dist_correlation(mat)"]),
    "nesting.nesting_candidates": (
        ["nc: nesting.NestingCandidatesResult = nesting.nesting_candidates(mat, threshold=0.9, min_rows=2)",
         "ncp: object = nc.pairs",
         "nb: nesting.NestingCandidatesResult = nesting.nesting_candidates(bmat, min_rows=np.int64(2))"],
        ["nesting.nesting_candidates(mat, min_rows=2.0)", "nesting.nesting_candidates(mat).pairs = None"]),
}

# A use that needs a result class is written only once that class is built too.
NEEDS = {"modeling.group_stats": "modeling.GroupStatsResult",
         "nesting.nesting_candidates": "nesting.NestingCandidatesResult"}


def run_mypy(work, *targets, mypy_path=None):
    """mypy in `work` with default settings: an empty configuration of its own, so that no user or
    project configuration applies, and only the given extra search path."""
    (work / "mypy.ini").write_text("[mypy]\n", encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if mypy_path is not None:
        env["MYPYPATH"] = str(mypy_path)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", str(work / "cache"),
         "--no-error-summary", "--hide-error-context", "--no-color-output", "--show-error-codes", *targets],
        cwd=work, capture_output=True, text=True, env=env)


def usable(qualname):
    return is_built(qualname) and is_built(NEEDS.get(qualname, qualname))


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """Write good.py and bad.py for the built functions, run mypy once over both, and return, for each
    file, the lines that mypy reported with its messages, and for each function its line numbers."""
    work = tmp_path_factory.mktemp("mypy")
    lines = {"good": {}, "bad": {}}
    for kind, index in (("good", 0), ("bad", 1)):
        text = PRELUDE
        for qualname, uses in USES.items():
            if not usable(qualname):
                continue
            for use in uses[index]:
                text += "\n" + use
                lines[kind].setdefault(qualname, []).append(text.count("\n") + 1)
        (work / f"{kind}.py").write_text(text + "\n", encoding="utf-8")
    run = run_mypy(work, "good.py", "bad.py")
    errors = {"good": {}, "bad": {}}
    for line in run.stdout.splitlines():
        m = re.match(r"(good|bad)\.py:(\d+): error: (.*)", line)
        if m:
            errors[m[1]].setdefault(int(m[2]), []).append(m[3])
    assert run.returncode in (0, 1), run.stdout + run.stderr  # 2 means mypy itself failed
    return {"errors": errors, "lines": lines, "stdout": run.stdout, "good": work / "good.py"}


@pytest.mark.native  # native: reads the report of a mypy run
def test_mypy_resolves_lumo_through_the_installed_stubs(mypy_report):
    # Without the stubs mypy reports the import in the prelude, on line 3 of both files.
    for kind in ("good", "bad"):
        assert 3 not in mypy_report["errors"][kind], mypy_report["stdout"]


@pytest.mark.native  # native: reads the report of a mypy run
@pytest.mark.parametrize("qualname", USES)
def test_mypy_accepts_correct_use(mypy_report, qualname):
    if not usable(qualname):
        pytest.skip(f"{qualname} is not built yet")
    reported = {n: mypy_report["errors"]["good"].get(n) for n in mypy_report["lines"]["good"][qualname]}
    assert not any(reported.values()), reported


@pytest.mark.native  # native: runs the file that the mypy run checked
def test_correct_uses_run(mypy_report):
    # What the stubs accept, the module takes: every correct use, with its arrays of other dtypes and its
    # NumPy scalars, runs without an error.
    run = subprocess.run([sys.executable, "-W", "error", str(mypy_report["good"])], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


@pytest.mark.native  # native: reads the report of a mypy run
@pytest.mark.parametrize("qualname", USES)
def test_mypy_reports_wrong_use(mypy_report, qualname):
    if not usable(qualname):
        pytest.skip(f"{qualname} is not built yet")
    for number, use in zip(mypy_report["lines"]["bad"][qualname], USES[qualname][1]):
        assert number in mypy_report["errors"]["bad"], f"mypy accepted: {use}"


def test_registry_and_mypy_uses_cover_the_same_functions():
    assert list(USES) == [f.qualname for f in FUNCTIONS]
    assert set(NEEDS.values()) == {c.qualname for c in CLASSES}


@pytest.mark.native  # native: runs mypy
def test_stubs_type_check_on_their_own(tmp_path):
    # Errors inside an installed package are not reported to its users, so check a copy as sources.
    copy = tmp_path / "_lumo"
    copy.mkdir()
    for name in STUB_FILES:
        (copy / name).write_text((INSTALLED / name).read_text(encoding="utf-8"), encoding="utf-8")
    run = run_mypy(tmp_path, "-p", "_lumo", mypy_path=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
