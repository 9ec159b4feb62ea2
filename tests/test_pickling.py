"""Results and functions that leave the process: pickle (protocols 2 to 5, out-of-band buffers included),
copy, deepcopy and cloudpickle of both result classes; functions pickled by reference; __setstate__'s
refusal of every state that no function could have made; and real worker processes (a process pool with
each start method, a Dask cluster of worker processes) that give the local call's bits."""

import copy
import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _lumo
from _lumo import modeling, nesting

from registry import CLASSES, FUNCTIONS, PROPERTIES
from support import assert_fresh

cloudpickle = pytest.importorskip("cloudpickle")

# The array properties of each result class, in registration order.
ARRAYS = {cls.name: tuple(name for name, returns in cls.properties if returns.startswith("NDArray")) for cls in CLASSES}
GROUP_STATS_ARRAYS = ARRAYS["GroupStatsResult"]
NESTING_ARRAYS = ARRAYS["NestingCandidatesResult"]


def group_stats_result():
    # A constant column gives NaN and infinite statistics, whose bits must travel too.
    rng = np.random.default_rng(7)
    g1, g2 = rng.random((6, 4)), rng.random((9, 4))
    g1[:, 2] = 1.0
    g2[:, 2] = 1.0
    g2[:, 3] = 2.0
    return modeling.group_stats(g1, g2)


def nesting_result():
    # Code 1 is nested in code 0, codes 2 and 3 are duplicates.
    rng = np.random.default_rng(3)
    codes = (rng.random((40, 6)) < 0.4).astype(float)
    codes[:, 0] = np.maximum(codes[:, 0], codes[:, 1])
    codes[:, 3] = codes[:, 2]
    return nesting.nesting_candidates(codes, threshold=0.9, min_rows=2)


RESULTS = {
    "GroupStatsResult": group_stats_result,
    "GroupStatsResult, no dimensions": lambda: modeling.group_stats(np.ones((3, 0)), np.ones((2, 0))),
    "NestingCandidatesResult": nesting_result,
    "NestingCandidatesResult, nothing found": lambda: nesting.nesting_candidates(np.eye(4), min_rows=5),
}


def pickle_round_trip(protocol):
    return lambda result: pickle.loads(pickle.dumps(result, protocol=protocol))


def protocol_5_out_of_band(result):
    # As Dask sends them: the arrays travel as separate buffers and arrive read-only and shared.
    buffers = []
    data = pickle.dumps(result, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=[memoryview(b.raw()).toreadonly() for b in buffers])


COPIES = {
    **{f"pickle protocol {p}": pickle_round_trip(p) for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
    "pickle protocol 5, out-of-band buffers": protocol_5_out_of_band,
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "cloudpickle": lambda r: cloudpickle.loads(cloudpickle.dumps(r)),
}


def same_bytes(a, b):
    """Byte for byte, a NaN's payload included: a copy on the same machine keeps every byte, stricter than the
    same bits across machines (support.assert_same_bits)."""
    return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def assert_same_result(original, restored):
    """Same class and repr; every property equal bit for bit in dtype and shape; arrays fresh and apart."""
    assert type(restored) is type(original)
    assert repr(restored) == repr(original)
    for name in PROPERTIES[type(original).__name__]:
        before, after = getattr(original, name), getattr(restored, name)
        if isinstance(before, np.ndarray):
            assert same_bytes(before, after), name
            assert_fresh(after, before, dtype=before.dtype)
            assert after.base is None or not isinstance(after.base, np.ndarray)
            assert getattr(restored, name) is after  # a property hands out the stored array itself
        else:
            assert type(after) is int and after == before, name


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS.keys())
@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
def test_a_copied_result_is_equal_bit_for_bit_and_shares_no_memory(make, how):
    original = make()
    assert_same_result(original, how(original))


def test_the_state_is_the_format_then_the_members_in_order():
    r = group_stats_result()
    state = r.__getstate__()
    assert state[:3] == (1, r.n1, r.n2)
    assert all(s is getattr(r, name) for s, name in zip(state[3:], GROUP_STATS_ARRAYS, strict=True))
    n = nesting_result()
    assert n.__getstate__()[0] == 1
    assert all(s is getattr(n, name) for s, name in zip(n.__getstate__()[1:], NESTING_ARRAYS, strict=True))


@pytest.mark.parametrize("cls", [modeling.GroupStatsResult, nesting.NestingCandidatesResult])
def test_result_classes_still_cannot_be_called(cls):
    with pytest.raises(TypeError, match=rf"^_lumo\.{cls.__module__.split('.')[1]}\.{cls.__name__}: no constructor "
                                        r"defined!$"):
        cls()


# States that no call could have made, each with the error it must raise. `state` maps a valid state
# (a list) to the malformed one.
def _replace(index, value):
    return lambda s: tuple(s[:index] + [value] + s[index + 1:])


GS = "GroupStatsResult.__setstate__: "
NC = "NestingCandidatesResult.__setstate__: "
V = np.zeros(4)
SWAPPED = ">f8" if sys.byteorder == "little" else "<f8"
BAD_GROUP_STATS = [
    (lambda s: None, TypeError, GS + "the state must be the tuple of 13 items that GroupStatsResult.__getstate__ "
                                     "returns, not NoneType"),
    (lambda s: s, TypeError, GS + "the state must be the tuple of 13 items that GroupStatsResult.__getstate__ "
                                  "returns, not list"),
    (lambda s: tuple(s[:-1]), TypeError, GS + "the state must be the tuple of 13 items"),
    (lambda s: tuple(s) + (None,), TypeError, GS + "the state must be the tuple of 13 items"),
    (_replace(0, "1"), TypeError, GS + "the state must be the tuple of 13 items"),
    (_replace(0, True), TypeError, GS + "the state must be the tuple of 13 items"),
    (_replace(0, 2), ValueError, GS + "the state is of format 2, and this release reads format 1 only"),
    (_replace(0, 2**70), ValueError, GS + "the state is of format 1180591620717411303424, "),
    (_replace(1, 3.0), TypeError, GS + "n1 must be an int, not float"),
    (_replace(2, np.int64(3)), TypeError, GS + "n2 must be an int, not numpy.int64"),
    (_replace(1, -1), ValueError, GS + r"n1 must be in [0, 2147483647], not -1"),
    (_replace(2, 2**31), ValueError, GS + r"n2 must be in [0, 2147483647], not 2147483648"),
    (_replace(3, [0.0] * 4), TypeError, GS + "t must be a numpy.ndarray, not list"),
    (_replace(4, np.ma.masked_array(V)), TypeError, GS + "df must be a numpy.ndarray, not MaskedArray"),
    (_replace(5, V.astype(np.float32)), TypeError, GS + "pvalue_t must have dtype float64, not float32"),
    (_replace(6, V.astype(SWAPPED)), TypeError, GS + f"cohens_d must have dtype float64, not {SWAPPED}"),
    (_replace(7, V), ValueError, GS + "means must have 2 dimensions, not 1"),
    (_replace(8, np.zeros((3, 4))), ValueError, GS + "sds must have shape (2, 4), not (3, 4)"),
    (_replace(12, np.zeros((2, 5))), ValueError, GS + "medians must have shape (2, 4), not (2, 5)"),
    (_replace(9, np.zeros(3)), ValueError, GS + "U must have shape (4,), not (3,)"),
    (_replace(10, np.zeros((4, 1))), ValueError, GS + "pvalue_u must have 1 dimension, not 2"),
    (_replace(11, np.array(0.0)), ValueError, GS + "effect_r must have 1 dimension, not 0"),
]

PAIRS = np.zeros((3, 2), dtype=np.int64)
BAD_NESTING = [
    (lambda s: (1,), TypeError, NC + "the state must be the tuple of 5 items that NestingCandidatesResult."
                                     "__getstate__ returns"),
    (_replace(0, 0), ValueError, NC + "the state is of format 0, and this release reads format 1 only"),
    (_replace(1, np.zeros((6, 5), dtype=np.int64)), ValueError, NC + "cooccurrence must have shape (6, 6), "
                                                                     "not (6, 5)"),
    (_replace(1, np.zeros((6, 6))), TypeError, NC + "cooccurrence must have dtype int64, not float64"),
    (_replace(2, PAIRS.astype(np.int32)), TypeError, NC + "pairs must have dtype int64, not int32"),
    (_replace(2, PAIRS.astype(np.uint64)), TypeError, NC + "pairs must have dtype int64, not uint64"),
    (_replace(2, np.zeros((3, 3), dtype=np.int64)), ValueError, NC + "pairs must have shape (3, 2), not (3, 3)"),
    (_replace(2, PAIRS), ValueError, NC + "containment must have shape (3,), not "),
    (_replace(3, np.zeros(2, dtype=np.int64)), TypeError, NC + "containment must have dtype float64, not int64"),
    (_replace(4, np.zeros(2, dtype=np.int64)), ValueError, NC + "duplicates must have 2 dimensions, not 1"),
    (_replace(4, None), TypeError, NC + "duplicates must be a numpy.ndarray, not NoneType"),
]

BAD_STATES = [pytest.param(group_stats_result, *case, id=case[2].split(": ", 1)[1][:60]) for case in BAD_GROUP_STATS]
BAD_STATES += [pytest.param(nesting_result, *case, id=case[2].split(": ", 1)[1][:60]) for case in BAD_NESTING]


def fresh(cls):
    return cls.__new__(cls)


def assert_not_initialised(instance):
    with pytest.warns(RuntimeWarning, match="uninitialized instance"), pytest.raises(TypeError):
        repr(instance)


@pytest.mark.parametrize("make, malform, error, message", BAD_STATES)
def test_a_state_no_call_could_make_is_refused_and_changes_nothing(make, malform, error, message):
    live = make()
    state = malform(list(live.__getstate__()))
    before = {name: getattr(live, name) for name in PROPERTIES[type(live).__name__]}
    new = fresh(type(live))
    with pytest.raises(error) as refused:
        new.__setstate__(state)
    assert str(refused.value).startswith(message)
    assert_not_initialised(new)
    # A live result refuses every state, before looking at it, and keeps its own.
    with pytest.raises(TypeError, match=r"the instance already holds a result; only an instance made by "
                                        rf"{type(live).__name__}\.__new__ takes a state$"):
        live.__setstate__(state)
    assert all(getattr(live, name) is value for name, value in before.items())


@pytest.mark.parametrize("make", [group_stats_result, nesting_result])
def test_setstate_refuses_an_instance_of_another_class(make):
    r = make()
    with pytest.raises(TypeError, match=rf"^{type(r).__name__}\.__setstate__: self must be a {type(r).__name__}, "
                                        r"not int$"):
        type(r).__setstate__(3, r.__getstate__())


def test_a_restored_fresh_instance_takes_no_second_state():
    r = group_stats_result()
    new = fresh(modeling.GroupStatsResult)
    new.__setstate__(r.__getstate__())
    assert_same_result(r, new)
    with pytest.raises(TypeError, match="already holds a result"):
        new.__setstate__(r.__getstate__())


# Anything at all in a state's places: the call either restores a result that keeps the invariants or
# raises TypeError or ValueError; it never crashes.
ANY_ARRAY = hnp.arrays(
    dtype=st.sampled_from([np.float64, np.int64, np.float32, np.int32, np.bool_, np.dtype(">f8"), np.dtype(">i8"),
                           np.complex128, np.dtype("O")]),
    shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3))
ANYTHING = st.one_of(ANY_ARRAY, st.integers(-2**40, 2**40), st.floats(), st.none(), st.text(max_size=3),
                     st.booleans(), st.lists(st.integers(), max_size=3))


@pytest.mark.parametrize("make", [group_stats_result, nesting_result])
@given(data=st.data())
def test_setstate_on_any_state_restores_a_valid_result_or_raises(make, data):
    original = make()
    state = list(original.__getstate__())
    size = data.draw(st.sampled_from([len(state), len(state), len(state) - 1, len(state) + 1, 0]))
    state = (state + [None])[:size]
    for i in data.draw(st.sets(st.integers(0, max(size - 1, 0)), max_size=3)) if size else ():
        state[i] = data.draw(ANYTHING)
    shape_of = {}
    new = fresh(type(original))
    try:
        new.__setstate__(tuple(state))
    except (TypeError, ValueError):
        assert_not_initialised(new)
        return
    for name in PROPERTIES[type(original).__name__]:
        value = getattr(new, name)
        if isinstance(value, np.ndarray):
            assert_fresh(value, *[s for s in state if isinstance(s, np.ndarray)], dtype=value.dtype)
            shape_of[name] = value.shape
    if isinstance(new, modeling.GroupStatsResult):
        (n_dims,) = shape_of["t"]
        assert all(shape_of[n] in {(n_dims,), (2, n_dims)} for n in GROUP_STATS_ARRAYS)
        assert 0 <= new.n1 < 2**31 and 0 <= new.n2 < 2**31
    else:
        m, k = shape_of["cooccurrence"][0], shape_of["pairs"][0]
        assert shape_of["cooccurrence"] == (m, m) and shape_of["containment"] == (k,)
        assert shape_of["pairs"][1] == shape_of["duplicates"][1] == 2
    assert copy.deepcopy(new).__getstate__()[0] == 1


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.qualname)
def test_every_function_pickles_by_reference(function):
    f = getattr(getattr(_lumo, function.submodule), function.name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(f, protocol=protocol)
        assert pickle.loads(data) is f
        assert f"_lumo.{function.submodule}".encode() in data and function.name.encode() in data
    assert cloudpickle.loads(cloudpickle.dumps(f)) is f


@pytest.mark.native  # native: compiles a second extension module with g++
def test_function_pickling_does_not_reach_other_binding_modules(tmp_path):
    # A second extension built with the same binding library, in its default domain, in the same process:
    # its functions are of another type, and stay unpicklable as that library leaves them.
    nanobind = pytest.importorskip("nanobind", reason="the binding library's sources build the second module")
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not installed")
    source = tmp_path / "other.cpp"
    source.write_text(textwrap.dedent("""\
        #include <nanobind/nanobind.h>
        NB_MODULE(other_binding, m) { m.def("twice", [](int x) { return 2 * x; }); }
    """))
    root = Path(nanobind.__file__).parent
    extension = tmp_path / f"other_binding{sysconfig.get_config_var('EXT_SUFFIX')}"
    subprocess.run([compiler, "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
                    f"-I{root / 'include'}", f"-I{root / 'ext' / 'robin_map' / 'include'}",
                    f"-I{sysconfig.get_paths()['include']}", str(source), str(root / "src" / "nb_combined.cpp"),
                    "-o", str(extension)], check=True, capture_output=True)
    code = textwrap.dedent("""\
        import pickle, sys
        import _lumo
        from _lumo import adjacency
        sys.path.insert(0, sys.argv[1])
        import other_binding
        assert type(other_binding.twice) is not type(adjacency.choose_two)
        assert pickle.loads(pickle.dumps(adjacency.choose_two)) is adjacency.choose_two
        try:
            pickle.dumps(other_binding.twice)
        except TypeError as e:
            print(e)
    """)
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "cannot pickle nanobind.nb_func objects"


# Real worker processes, started from a fresh interpreter of their own: fork copies the parent as it is,
# and this test process may hold threads that earlier tests left running. Each start method starts fresh
# interpreters (spawn, forkserver) or copies that one (fork); the results must be the local call's, bit for
# bit, the functions going out and the results coming back by pickle.
POOL = f"""\
import multiprocessing, sys
import numpy as np
from _lumo import adjacency, modeling, nesting

def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()

def same_result(a, b, arrays):
    return type(a) is type(b) and repr(a) == repr(b) and all(same_bytes(getattr(a, n), getattr(b, n)) for n in arrays)

if __name__ == "__main__":
    lines = list(np.random.default_rng(11).integers(0, 3, size=(64, 12)).astype(float))
    rng = np.random.default_rng(5)
    groups = [(rng.random((5, 3)), rng.random((7, 3))) for _ in range(3)]
    with multiprocessing.get_context(sys.argv[1]).Pool(2) as pool:
        vectors = pool.map(adjacency.code_connections, lines)
        stats = pool.starmap(modeling.group_stats, groups)
        found = pool.map(nesting.nesting_candidates, [np.stack(lines)])
    assert all(same_bytes(v, adjacency.code_connections(line)) for v, line in zip(vectors, lines, strict=True))
    assert all(same_result(s, modeling.group_stats(*g), {GROUP_STATS_ARRAYS})
               for s, g in zip(stats, groups, strict=True))
    assert same_result(found[0], nesting.nesting_candidates(np.stack(lines)), {NESTING_ARRAYS})
    print("same bits")
"""


def lines_of_codes(n=64, codes=12):
    return list(np.random.default_rng(11).integers(0, 3, size=(n, codes)).astype(float))


# native: spawn starts a fresh interpreter for each worker and forkserver one for its server, each importing
# NumPy again; fork only copies the script's
@pytest.mark.parametrize("method", [pytest.param("spawn", marks=pytest.mark.native), "fork",
                                    pytest.param("forkserver", marks=pytest.mark.native)])
def test_a_process_pool_maps_a_function_and_returns_results(method, tmp_path):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"no {method} start method here")
    script = tmp_path / "pool.py"
    script.write_text(POOL, encoding="utf-8")
    run = subprocess.run([sys.executable, str(script), method], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "same bits\n"


@pytest.mark.native  # native: starts a Dask cluster of worker processes
def test_a_dask_cluster_of_worker_processes_computes_as_the_local_call():
    distributed = pytest.importorskip("dask.distributed")
    g1, g2 = np.random.default_rng(1).random((30, 6)), np.random.default_rng(2).random((25, 6))
    codes = np.stack(lines_of_codes())
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        stats = client.submit(modeling.group_stats, g1, g2).result()
        found = client.submit(nesting.nesting_candidates, codes, 0.9, 2).result()
        # a worker's result, sent on to another worker as an argument
        remote = client.submit(modeling.group_stats, g1, g2, pure=False)
        round_trip = client.submit(copy.deepcopy, remote).result()
        worker_pids = client.run(os.getpid)
    assert os.getpid() not in worker_pids.values()
    assert_same_result(modeling.group_stats(g1, g2), stats)
    assert_same_result(modeling.group_stats(g1, g2), round_trip)
    assert_same_result(nesting.nesting_candidates(codes, 0.9, 2), found)
