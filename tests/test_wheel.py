"""The module as a binary wheel installs it: one self-contained shared object. The C++ runtime is linked into
it (it uses no BLAS, LAPACK or Fortran runtime at all), it needs nothing but the C library's own files, asks them
for no symbol version newer than glibc 2.17 (the floor of its manylinux2014 tag), names that version for every
symbol it leaves to them, and exports nothing but its entry point. So
no library that the process loaded before it, into the global scope or not, can lend the module a symbol:
the module computes the same bits whatever BLAS is loaded beside it. The loader is asked what it bound
(LD_DEBUG) in fresh interpreters."""

import glob
import importlib.metadata
import importlib.util
import json
import os
import platform
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from elf import read_dynamic
from support import installed_wheel_tags

EXTENSION = Path(importlib.util.find_spec("_lumo").origin).resolve()
# The package's own native kernels, a second module of the same build.
_kernels_found = importlib.util.find_spec("lumo_networks._kernels")
KERNELS = Path(_kernels_found.origin).resolve() if _kernels_found else Path("lumo_networks/_kernels (not built)")
MODULES = [pytest.param(EXTENSION, "PyInit__lumo", id="_lumo"), pytest.param(KERNELS, "PyInit__kernels", id="_kernels")]


TAGS = installed_wheel_tags()
pytestmark = pytest.mark.skipif(not TAGS, reason="_lumo is not installed from a binary wheel; `bash run.sh test` "
                                "checks the wheels")

# The C library's own files: all that the module may need.
C_LIBRARY = re.compile(r"^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1"
                       r"|ld-linux-[\w-]+\.so\.\d)$")
SKIP = 3  # the child's exit status when the library to load first cannot be loaded here
# The oldest C library that the wheels run on: manylinux2014, also named manylinux_2_17, on x86_64 and aarch64
# alike. Fixed here rather than read from the wheel's tag, so that a wheel retagged for a newer glibc fails.
GLIBC_FLOOR = (2, 17)
# Python's own functions and data, which the interpreter that loads the module provides, unversioned.
PYTHON_SYMBOL = re.compile(r"^_?Py")
# Weak references that may stay unversioned, and unresolved: the start files' hooks for profiling and
# transactional memory, which the C library does not define, and its registry of thread-local destructors,
# which came with glibc 2.18 (so the floor's link stubs lack it) and which the C++ runtime does without.
WEAK_HOOKS = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable",
              "__cxa_thread_atexit_impl"}


def test_the_wheel_holds_two_shared_objects_the_core_and_the_packages_kernels():
    files = importlib.metadata.distribution("lumo-networks").files
    shared = sorted(f.as_posix() for f in files if ".so" in f.name)
    assert shared == sorted([EXTENSION.name, f"lumo_networks/{KERNELS.name}"])
    assert not [f for f in files if "lumo_networks.libs" in f.parts]


def test_the_wheel_installs_the_package_beside_the_module():
    import lumo_networks

    files = {f.as_posix() for f in importlib.metadata.distribution("lumo-networks").files}
    assert {"lumo_networks/__init__.py", "lumo_networks/py.typed", "lumo_networks/_accumulate.py"} <= files
    assert Path(lumo_networks.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())
    assert Path(lumo_networks.__file__).resolve().parent.parent == EXTENSION.parent


@pytest.mark.parametrize("path, entry", MODULES)
def test_the_module_needs_only_the_c_library_and_exports_only_its_entry_point(path, entry):
    module = read_dynamic(path)
    assert module.needed and all(C_LIBRARY.match(name) for name in module.needed), module.needed
    assert module.exported == {entry}
    # nothing of BLAS, LAPACK, Fortran, C++ or the compiler's runtime is left for another library to provide
    # (the C library itself provides __cxa_atexit and its kin)
    foreign = sorted(s for s in module.undefined if re.match(
        r"^(_Z|_Unwind_|__gxx_|__cxa_(?!finalize$|atexit$|thread_atexit_impl$)|_gfortran|__cpu_|cblas_|"
        r"openblas|gotoblas|[a-z][a-z0-9]*_$)", s))
    assert not foreign, foreign


def test_the_c_librarys_functions_come_from_the_c_library():
    # A static runtime that defines memcpy (weakly, say) would take its place in the module without a word:
    # other speed than a build from source. The module calls these, so each must be left for the loader.
    undefined = read_dynamic(EXTENSION).undefined
    assert {"memcpy", "memset", "memmove"} <= undefined
    # Its mathematics is its own: the C library's exp, log, lgamma or erfc, whose last bits differ from one
    # version and machine to the next, is neither called nor linked in.
    assert not undefined & {"exp", "log", "log1p", "expm1", "pow", "lgamma", "lgamma_r", "erfc", "erf"}
    # The kernels count and add; they call none of these either.
    assert not read_dynamic(KERNELS).undefined & {"exp", "log", "log1p", "expm1", "pow", "lgamma", "erfc"}


def test_the_wheel_is_tagged_for_glibc_2_17_on_this_machine():
    platforms = {name for tag in TAGS for name in tag.rsplit("-", 1)[-1].split(".")}
    arch = platform.machine()
    assert platforms == {f"manylinux2014_{arch}", f"manylinux_2_17_{arch}"}, TAGS


def within_floor(version):
    """Whether a version asked of the C library's files is a glibc one (GLIBC_2.2.5, GLIBC_2.17; not
    GLIBC_PRIVATE, which promises nothing from one release to the next) that the floor has."""
    m = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)+)", version)
    return m is not None and tuple(map(int, m[1].split("."))) <= GLIBC_FLOOR


@pytest.mark.parametrize("path, entry", MODULES)
def test_the_module_asks_no_glibc_version_newer_than_2_17(path, entry):
    module = read_dynamic(path)
    # An unversioned reference binds to the first definition of its name in the process, whatever library
    # and version that is: each of the module's (but Python's and the weak hooks) names its glibc version.
    unversioned = sorted(name for name, version in module.undefined_versions.items() if version is None and not (
        PYTHON_SYMBOL.match(name) or name in WEAK_HOOKS and name in module.weak_undefined))
    assert not unversioned, f"the module leaves {unversioned} unversioned"
    newer = sorted(f"{name}@{version}" for name, version in module.undefined_versions.items()
                   if version is not None and not within_floor(version))
    assert not newer, f"glibc {'.'.join(map(str, GLIBC_FLOOR))} does not provide {newer}"
    # The loader checks every version asked of a library, whether a symbol uses it or not.
    asked = sorted(f"{file}: {version}" for file, versions in module.versions.items() for version in versions
                   if not within_floor(version))
    assert not asked, asked


CHILD = """
    import ctypes, json, os, sys
    sys.path.insert(0, sys.argv[1])
    first, scope = sys.argv[2], sys.argv[3]
    if first:
        try:
            ctypes.CDLL(first, mode=ctypes.RTLD_GLOBAL if scope == "global" else ctypes.RTLD_LOCAL)
        except OSError as error:
            print(f"cannot load {first} here: {error}")
            sys.exit(3)

    def threads():
        return len(os.listdir("/proc/self/task"))

    import numpy, pandas, pyarrow  # the package's dependencies, which may start threads of their own
    before = threads()
    import _lumo
    from digests import result_digests
    digests = result_digests(sizes=(60,))
    print(json.dumps({"before": before, "after": threads(), "digests": digests}))
"""


def run_child(tmp_path, first="", scope="local"):
    """Runs CHILD with the loader reporting its symbol bindings; returns the child's report and the files that
    the loader bound the module's symbols to, with the symbols bound to each."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    env.update(LD_DEBUG="bindings", LD_DEBUG_OUTPUT=str(tmp_path / "ld"))
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(Path(__file__).parent), first, scope],
                           capture_output=True, text=True, timeout=300, env=env)
    if child.returncode == SKIP:
        pytest.skip(child.stdout.strip())
    assert child.returncode == 0, child.stderr
    providers = {}
    for log in tmp_path.glob("ld.*"):
        for line in log.read_text(errors="replace").splitlines():
            # "binding file <object> [0] to <provider> [0]: normal symbol `dgemm_'"
            _, _, rest = line.partition("binding file ")
            obj, sep, rest = rest.partition(" [")
            if not sep or Path(obj).resolve() != EXTENSION:
                continue
            provider = rest.partition(" to ")[2].partition(" [")[0]
            symbol = line.rpartition("`")[2].rstrip("'")
            providers.setdefault(Path(provider).name, set()).add(symbol)
    return json.loads(child.stdout), providers


def assert_bound_to_c_library_and_python(providers):
    for provider, symbols in providers.items():
        if provider == EXTENSION.name:  # Python looking up the entry point
            assert symbols == {"PyInit__lumo"}
            continue
        from_python = provider.startswith(("python", "libpython")) or not provider  # the executable: ""
        assert C_LIBRARY.match(provider) or from_python, (provider, sorted(symbols)[:10])


@pytest.fixture(scope="module")
def alone(tmp_path_factory):
    """The report of a child that loaded nothing before the module."""
    return run_child(tmp_path_factory.mktemp("alone"))


def test_the_module_runs_on_the_c_library_alone(alone):
    report, providers = alone
    assert providers
    assert_bound_to_c_library_and_python(providers)
    # neither the module nor the package's kernels start a thread
    assert report["after"] == report["before"]


# Debian's OpenBLAS builds (threaded, serial, OpenMP), its reference BLAS and LAPACK, and whatever the loader
# finds by those names; where none exists (a root without them, or with them hidden), the case skips.
OTHER_BLAS = sorted(glob.glob("/usr/lib/*/openblas-*/libopenblas.so.0")) + [
    "libopenblas.so.0", "libblas.so.3", "liblapack.so.3"]


@pytest.mark.parametrize("scope", ["local", "global"])
@pytest.mark.parametrize("first", OTHER_BLAS)
def test_a_blas_loaded_first_lends_the_module_nothing(tmp_path, alone, first, scope):
    report, providers = run_child(tmp_path, first, scope)
    assert_bound_to_c_library_and_python(providers)
    assert report["digests"] == alone[0]["digests"]
    # a threaded library loaded first starts its pool then; the module adds no thread to it
    assert report["after"] == report["before"]

