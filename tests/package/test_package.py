"""The package as a whole: its name and version, the core's submodules reachable through it, its typing, the
examples in its docstrings, and matplotlib as an optional dependency."""

import doctest
import importlib
import importlib.metadata
import inspect
import os
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

import _lumo
import lumo_networks as ln

from registry import SUBMODULES

PUBLIC = [name for name in ln.__all__ if name not in SUBMODULES and name != "EXAMPLE_CODES"]


def test_version_is_the_distributions():
    assert ln.__version__ == importlib.metadata.version("lumo-networks")


@pytest.mark.parametrize("name", SUBMODULES)
def test_the_cores_submodules_are_the_same_objects_by_either_name(name):
    assert getattr(ln, name) is getattr(_lumo, name)
    assert importlib.import_module(f"lumo_networks.{name}") is getattr(_lumo, name)


def test_everything_public_is_listed_and_documented():
    assert sorted(ln.__all__) == sorted(set(ln.__all__))
    for name in PUBLIC:
        obj = getattr(ln, name)
        doc = inspect.getdoc(obj) or ""
        if inspect.isclass(obj) and issubclass(obj, Exception):
            assert doc, name
            continue
        inspect.signature(obj)  # raises for a callable that hides its parameters
        assert "Parameters\n----------" in doc or inspect.isclass(obj) and "Attributes\n----------" in doc, name
        assert "Examples\n--------" in doc or inspect.isclass(obj), name


def test_the_native_kernels_are_built_into_the_package():
    # Without them accumulate falls back to NumPy and the core's calls: the same counts, many times slower.
    from lumo_networks import _kernels

    assert Path(_kernels.__file__).parent == Path(ln.__file__).parent


def test_the_package_is_typed():
    assert (Path(ln.__file__).parent / "py.typed").is_file()


@pytest.mark.native  # native: mypy over the installed package
# The package's Python is the same in every wheel and in the build from source: the source-tree run checks it
# (a minute of mypy a wheel on two cores).
@pytest.mark.skipif(os.environ.get("LUMO_INSTALLED_WHEEL") == "1",
                    reason="the package's Python is the same in every wheel; the source-tree run type-checks it")
def test_the_package_passes_mypy_strict():
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "lumo_networks"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def package_modules():
    for info in pkgutil.iter_modules(ln.__path__):
        # native: the pictures' examples render figures, as the plotting tests do, and the distributed
        # ones start a Dask client
        marks = [pytest.mark.native] if info.name in ("_plotting", "_distributed") else []
        yield pytest.param(f"lumo_networks.{info.name}", id=info.name, marks=marks)


@pytest.mark.parametrize("module", list(package_modules()))
def test_docstring_examples_run_as_shown(module):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    found = importlib.import_module(module)
    failed, _ = doctest.testmod(found, optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS, report=True)
    assert failed == 0


@pytest.mark.native  # native: a fresh interpreter
def test_pictures_without_matplotlib_say_how_to_get_it():
    program = ("import sys; sys.modules['matplotlib'] = None\n"
               "import lumo_networks as ln\n"
               "try:\n    ln.plot_network\nexcept ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == ("lumo_networks.plot_network draws with matplotlib, which is not installed: "
                                   "pip install 'lumo-networks[plot]'")


def test_unknown_attributes_are_attribute_errors():
    with pytest.raises(AttributeError, match="module 'lumo_networks' has no attribute 'plot_everything'"):
        ln.plot_everything  # noqa: B018
