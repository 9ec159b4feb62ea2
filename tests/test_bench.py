"""The benchmark's cases, without timing anything: every function of the registry has a case, and on
small inputs each built function gives the same answer as each of its NumPy/SciPy counterparts there — so the
benchmark never times two computations that disagree, and the counterparts stay independent checks
of the module on realistic random data."""

import sys
from pathlib import Path

import numpy as np
import pytest

from registry import FUNCTIONS, is_built

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import bench  # noqa: E402


def test_every_function_has_a_case():
    assert {f.qualname for f in FUNCTIONS} == {case.function for case in bench.CASES}


@pytest.mark.parametrize("case", bench.CASES, ids=lambda c: c.name)
def test_case_agrees_with_its_reference_on_small_inputs(case):
    if not is_built(case.function):
        pytest.skip(f"{case.function} is not built yet")
    arg = case.setup(np.random.default_rng(7), max(4, case.size // 20))
    result = case.lumo(arg)
    for reference in bench.competitors(case).values():
        case.check(result, reference(arg))
