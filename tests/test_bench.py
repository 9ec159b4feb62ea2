"""The benchmark's cases, without timing anything: every function of the registry has a case, and on
small inputs each built function gives the same answer as every one of its NumPy/SciPy competitors —
so the benchmark never times computations that disagree, and the competitors stay independent checks
of the module on realistic random data."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import plot
import pytest
import timing
from cases import CASES

import bench
from registry import FUNCTIONS, is_built

# native: the benchmark's harness (every case against its NumPy/SciPy competitors, the plots, compare_builds
# in interpreters of its own) is a tool of the build machine, not a part of the module's contract.
pytestmark = pytest.mark.native

BENCH = Path(__file__).resolve().parent.parent / "bench"


def test_every_function_has_a_case():
    assert {f.qualname for f in FUNCTIONS} == {case.function for case in CASES}


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_case_agrees_with_its_competitors_on_small_inputs(case):
    if not case.built:
        pytest.skip(f"{case.function} is not built yet")
    arg = case.setup(np.random.default_rng(7), max(4, case.size // 20))
    result = case.lumo(arg)
    for competitor in case.competitors.values():
        case.check(arg, result, competitor(arg))



def test_plot_draws_a_run(tmp_path):
    pytest.importorskip("matplotlib")
    if not is_built("adjacency.choose_two"):
        pytest.skip("adjacency.choose_two is not built yet")
    path = tmp_path / "run.png"
    assert bench.main(["-k", "choose_two", "--quick", "--plot", str(path)]) == 0
    assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_plot_sets_apart_the_cases_called_per_item_and_shows_the_bulk_kernels(tmp_path):
    pytest.importorskip("matplotlib")
    names = {case.name: case for case in CASES}
    picked = ["adjacency.network_to_vector: full", "normalization.normalize_networks",
              "adjacency.network_to_vector: full, one call per unit", "trajectory.fit_poly"]
    entries = [{"case": name, "unit": names[name].unit, "size": names[name].size, "lumo": 1e-3,
                "speedup": speedup, "copy": 0.8e-3 if names[name].floor else None}
               for name, speedup in zip(picked, [1.8, 2.3, 0.4, 0.9])]
    assert [plot.called_per_item(e) for e in entries] == [False, False, True, True]
    path = tmp_path / "all.png"
    plot.plot({"machine": timing.machine(), "cases": entries}, path)
    assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_compare_builds_times_each_case_on_both_sides():
    if not is_built("adjacency.choose_two"):
        pytest.skip("adjacency.choose_two is not built yet")
    done = subprocess.run([sys.executable, str(BENCH / "compare_builds.py"), sys.executable, sys.executable,
                           "-k", "choose_two", "--rounds", "2", "--budget", "0.01"],
                          capture_output=True, text=True, check=True)
    header, row = done.stdout.splitlines()
    assert header.split()[:3] == ["case", "A", "B"]
    assert row.startswith("adjacency.choose_two ") and row.count(" us") == 2
