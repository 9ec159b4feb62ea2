"""The module as the binary wheel installs it: auditwheel copied the single-threaded OpenBLAS and its Fortran
runtime into lumo.libs/ beside the extension under names of their own, and the extension finds them there
through its run path. So the module runs on those copies alone, and a process that loaded some other
libopenblas.so.0 first (the threaded one, through another extension module) keeps it away from the
module: it was the module's dependency by that name that made the loader hand it the library already
loaded. (A library loaded into the global scope, with RTLD_GLOBAL or LD_PRELOAD, still lends its symbols
to every library loaded after it, the module included; no name can change that.) Each check runs in a
fresh interpreter and asks the dynamic loader what it bound (LD_DEBUG)."""

import glob
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

EXTENSION = Path(importlib.util.find_spec("_lumo").origin).resolve()
LIBS = EXTENSION.parent / "lumo.libs"
pytestmark = pytest.mark.skipif(not LIBS.is_dir(), reason="_lumo is not installed from the binary wheel (no "
                                "lumo.libs/ beside it); `bash run.sh test` checks the wheel")

SKIP = 3  # the child's exit status when the library to load first cannot be loaded
BUNDLED_PREFIXES = ("libopenblas", "libgfortran", "libquadmath")

CHILD = """
    import ctypes, json, os, sys
    sys.path.insert(0, sys.argv[1])
    first = sys.argv[2]
    if first:
        try:
            ctypes.CDLL(first)  # RTLD_LOCAL, as the extension module that links it would load it
        except OSError as error:
            print(f"cannot load {first} here: {error}")
            sys.exit(3)

    def threads():
        return len(os.listdir("/proc/self/task"))

    import numpy
    before = threads()
    import _lumo
    from functions import NAMES, lookup, valid_call
    for qualname in NAMES:
        function = lookup(qualname)
        if function is not None:
            function(*valid_call(qualname, 60))  # every product, inverse and decomposition runs
    maps = sorted({line.split(None, 5)[5].strip() for line in open("/proc/self/maps") if len(line.split()) == 6})
    print(json.dumps({"before": before, "after": threads(), "maps": maps}))
"""


def run_child(tmp_path, first=""):
    """Runs CHILD with the loader reporting its symbol bindings; returns the child's report and, for each
    symbol of the extension that a BLAS-named library provides, the file it was bound to."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    env.update(LD_DEBUG="bindings", LD_DEBUG_OUTPUT=str(tmp_path / "ld"))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(Path(__file__).parent), first],
                           capture_output=True, text=True, timeout=300, env=env)
    if child.returncode == SKIP:
        pytest.skip(child.stdout.strip())
    assert child.returncode == 0, child.stderr
    bindings = {}
    for log in tmp_path.glob("ld.*"):
        for line in log.read_text(errors="replace").splitlines():
            # "binding file <object> [0] to <provider> [0]: normal symbol `dgemm_'"
            _, _, rest = line.partition("binding file ")
            obj, sep, rest = rest.partition(" [")
            if not sep or Path(obj).resolve() != EXTENSION:
                continue
            provider = rest.partition(" to ")[2].partition(" [")[0]
            symbol = line.rpartition("`")[2].rstrip("'")
            if Path(provider).name.startswith("libopenblas"):
                bindings[symbol] = Path(provider).resolve()
    return json.loads(child.stdout), bindings


def bundled_openblas():
    found = list(LIBS.glob("libopenblas*"))
    assert len(found) == 1, found
    return found[0].resolve()


def test_the_module_runs_on_its_bundled_libraries_alone(tmp_path):
    report, bindings = run_child(tmp_path)
    assert bindings and set(bindings.values()) == {bundled_openblas()}
    assert "dgemm_" in bindings
    mapped = [Path(m) for m in report["maps"] if Path(m).name.startswith(BUNDLED_PREFIXES)]
    assert mapped and all(m.resolve().parent == LIBS.resolve() for m in mapped), mapped
    # the bundled OpenBLAS is the single-threaded build: the module starts no thread
    assert report["after"] == report["before"]


# Debian's OpenBLAS builds (threaded, serial, OpenMP) and whatever libopenblas.so.0 the loader finds by
# that name; inside the self-containment check they are hidden, and the test skips.
OTHER_OPENBLAS = sorted(glob.glob("/usr/lib/*/openblas-*/libopenblas.so.0")) + ["libopenblas.so.0"]


@pytest.mark.parametrize("first", OTHER_OPENBLAS)
def test_a_libopenblas_loaded_first_is_not_used_by_the_module(tmp_path, first):
    report, bindings = run_child(tmp_path, first)
    assert bindings and set(bindings.values()) == {bundled_openblas()}
    # a threaded library loaded first starts its pool then; the module adds no thread to it
    assert report["after"] == report["before"]
