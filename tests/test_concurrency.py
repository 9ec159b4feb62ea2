"""The module's only shared state, the quadrature rule built on first use, its refusal of
sub-interpreters, and the threads it never starts. Each test runs in a fresh interpreter, so that a first
use really is the first."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from bounds import EPS, distance_integrand, quadrature_error

SKIP = 3  # a child's exit status while the functions it needs are not in the build


def run_child(code, *args, env=None):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                           timeout=300, env=env)
    if child.returncode == SKIP:
        pytest.skip(child.stdout.strip())
    assert child.returncode == 0, child.stderr
    return child.stdout


# Integrals that the 32-point rule gets exact up to rounding, each reading every node and weight:
# |A - B| is a polynomial of degree up to 63 on the interval, or a constant.
FIRST_USE = """
    import json, sys, threading
    import numpy as np
    from _lumo import trajectory

    missing = [n for n in ("integrated_distance", "lagged_distance") if not hasattr(trajectory, n)]
    if missing:
        print("trajectory." + " and trajectory.".join(missing) + " not in this build yet")
        sys.exit(3)

    def calls():
        zero = np.zeros(0)
        out = []
        for k in (0, 1, 5, 31, 62):  # x = t**k against the zero curve: the integral of t**k over [0, 1]
            c = np.zeros(k + 1)
            c[k] = 1.0
            out.append(trajectory.integrated_distance(c, zero, zero, zero, 0.0, 1.0))
        out.append(trajectory.integrated_distance(zero, zero, np.array([3.0]), np.array([4.0]), 0.0, 2.0))
        out.append(trajectory.lagged_distance(np.array([0.0, 1.0]), zero, np.array([0.0, 1.0]), zero, 0.25))
        out.append(trajectory.lagged_distance(np.array([0.0, 0.0, 1.0]), zero, zero, zero, 0.5))
        return out

    threads = int(sys.argv[1])
    sys.setswitchinterval(1e-6)
    start = threading.Barrier(threads)
    results = [None] * threads

    def worker(i):
        start.wait()
        results[i] = calls()

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    print(json.dumps(results + [calls()]))
"""

EXACT = [1.0, 0.5, 1 / 6, 1 / 32, 1 / 63, 10.0, 0.25, (1 - 0.5**3) / 3 / 0.5]


def exact_tolerances():
    """The rule's bound for each integral of FIRST_USE (lagged ones divided by their width, whose product and
    quotient round twice more), and the rounding of the exact value as written above."""
    zero, line = np.zeros(0), np.array([0.0, 1.0])
    tolerances = []
    for k in (0, 1, 5, 31, 62):
        power = np.zeros(k + 1)
        power[k] = 1.0
        tolerances.append(quadrature_error(0.0, 1.0, *distance_integrand((power, zero), (zero, zero))))
    constant = (np.array([3.0]), np.array([4.0]))
    tolerances.append(quadrature_error(0.0, 2.0, *distance_integrand((zero, zero), constant)))
    tolerances.append(quadrature_error(0.25, 1.0, *distance_integrand((line, zero), (line, zero), 0.25)) / 0.75)
    square = np.array([0.0, 0.0, 1.0])
    tolerances.append(quadrature_error(0.5, 1.0, *distance_integrand((square, zero), (zero, zero), 0.5)) / 0.5)
    return [t + 2 * EPS * e for t, e in zip(tolerances, EXACT)]


@pytest.mark.parametrize("threads", [1, 16])
def test_concurrent_first_use_builds_one_rule(threads):
    results = json.loads(run_child(FIRST_USE, str(threads)))
    # every thread, and a later call, got bit-for-bit the same numbers: the same rule
    assert all(r == results[0] for r in results)
    for got, exact, tolerance in zip(results[0], EXACT, exact_tolerances()):
        assert got == pytest.approx(exact, rel=0, abs=tolerance)


SUBINTERPRETER = """
    import os, sys

    ATTEMPT = '''
    import os
    try:
        import _lumo
        outcome = "imported"
    except ImportError as error:
        outcome = "ImportError: " + str(error)
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    os.write({fd}, outcome.encode())
    '''

    if sys.argv[1] == "main first":
        import _lumo
    read, write = os.pipe()
    try:  # CPython 3.13 and later
        import _interpreters as interpreters
        interpreter = interpreters.create(sys.argv[2])
    except ImportError:  # CPython 3.12
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create(isolated=sys.argv[2] == "isolated")
    interpreters.run_string(interpreter, ATTEMPT.format(fd=write))
    interpreters.destroy(interpreter)
    os.close(write)
    print(os.read(read, 4096).decode())

    import numpy as np
    import _lumo
    from _lumo import adjacency
    assert sys.modules["_lumo.adjacency"] is adjacency
    assert adjacency.choose_two(4) == 6
    assert adjacency.code_connections(np.array([1.0, 2.0, 3.0, 4.0])).tolist() == [2, 3, 6, 4, 8, 12]
"""


@pytest.mark.parametrize("kind", ["isolated", "legacy"])
@pytest.mark.parametrize("order", ["main first", "sub-interpreter first"])
def test_sub_interpreters_are_refused_and_the_main_one_is_unaffected(order, kind):
    outcome = run_child(SUBINTERPRETER, order, kind)
    assert outcome == "ImportError: module _lumo does not support loading in subinterpreters\n"


NO_THREADS = """
    import json, os, sys
    sys.path.insert(0, sys.argv[1])

    def threads():
        return len(os.listdir("/proc/self/task"))

    alone = threads()
    import _lumo
    after_import = threads()
    # NumPy's own BLAS may start a pool of its own when NumPy loads; that pool is NumPy's, so the module's
    # calls are counted against the count with NumPy loaded.
    from functions import NAMES, lookup, valid_call
    with_numpy = threads()
    for qualname in NAMES:
        function = lookup(qualname)
        if function is not None:
            function(*valid_call(qualname, 60))  # sizes at which a threaded BLAS would split its work
    print(json.dumps([alone, after_import, with_numpy, threads()]))
"""


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="counts threads through /proc")
def test_the_module_starts_no_threads():
    # A BLAS left to pick its own thread count would start its pool while the library loads.
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    alone, after_import, with_numpy, after_calls = json.loads(
        run_child(NO_THREADS, str(Path(__file__).parent), env=env))
    assert after_import == alone
    assert after_calls == with_numpy
