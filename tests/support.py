"""Checks shared by the test modules: what Python can see of a result's ownership, and native drivers."""

import importlib.metadata
import importlib.util
import sys
from pathlib import Path

import numpy as np


def assert_fresh(result, *arguments, dtype=np.float64, ndim=None, shape=None):
    """A result array is new, C-contiguous, writable, of the given dtype (and number of dimensions or
    shape), and shares no memory with any argument, nor with the array that a view argument was cut
    from."""
    assert isinstance(result, np.ndarray)
    assert result.dtype == dtype
    # The dtype NumPy itself gives for the type (int64 is long on Linux; long long compares equal but is
    # another dtype, whose scalars are not numpy.int64).
    assert result.dtype.char == np.dtype(dtype).char
    if ndim is not None:
        assert result.ndim == ndim
    if shape is not None:
        assert result.shape == tuple(shape)
    assert result.flags.c_contiguous
    assert result.flags.writeable
    for argument in arguments:
        for memory in (argument, getattr(argument, "base", None)):
            if isinstance(memory, np.ndarray):
                assert not np.shares_memory(result, memory)


def layouts(a):
    """The same values as C order, F order, a strided view, byte-swapped (big-endian) float64 and (for
    whole numbers) an int64 array."""
    a = np.asarray(a, dtype=np.float64)
    strided = np.zeros((a.shape[0] * 2,) + a.shape[1:])[::2]
    strided[...] = a
    variants = {"C": np.ascontiguousarray(a), "F": np.asfortranarray(a), "strided": strided,
                "big-endian": a.astype(a.dtype.newbyteorder(">" if sys.byteorder == "little" else "<"))}
    if np.all(np.isfinite(a)) and np.array_equal(a, np.round(a)):
        variants["int64"] = a.astype(np.int64)
    return variants


def _native_environment():
    """The environment for native test drivers: they are programs of their own, not the module under
    test, so the sanitizer runtime preloaded into a sanitized test run is kept out of them (and out of
    the compiler, whose own allocations it would report)."""
    import os

    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}


def native_flags(root):
    """The definitions and floating-point flags the module is compiled with (src/native_flags.txt, which
    CMakeLists.txt reads too)."""
    lines = (root / "src" / "native_flags.txt").read_text(encoding="utf-8").splitlines()
    return [line for line in lines if line and not line.startswith("#")]


def build_native_driver(directory, name, sources, optimization="-O2", compiler="g++"):
    """Compiles a small C++ driver against the module's sources with g++ (or the given compiler; skipping
    the calling test when it is missing, or when the run tests the installed wheel) and returns a function
    that runs it on text input and returns its standard output. It is compiled with the module's own
    definitions and floating-point flags (no fused multiply-adds, which would change the bits), and links
    nothing the module does not."""
    import os
    import shutil
    import subprocess

    import pytest

    if os.environ.get("LUMO_INSTALLED_WHEEL") == "1":
        pytest.skip("this run tests the installed wheel; the native drivers compile the sources and run in the "
                    "source-tree run")
    found = shutil.which(compiler)
    if found is None:
        pytest.skip(f"{compiler} is not installed: these native pieces are tested through a compiled driver")
    root = Path(__file__).resolve().parents[1]
    executable = Path(directory) / name
    command = [found, "-std=c++20", optimization, *native_flags(root), f"-I{root / 'src'}",
               *(str(root / s) for s in sources), "-o", str(executable)]
    built = subprocess.run(command, capture_output=True, text=True, env=_native_environment())
    assert built.returncode == 0, built.stderr

    def run(text):
        done = subprocess.run([str(executable)], input=text, capture_output=True, text=True, check=True,
                              env=_native_environment())
        assert done.stderr == ""
        return done.stdout

    return run


def installed_wheel_tags():
    """The tags of the binary wheel that installed the imported _lumo, or () when it was not installed from a
    wheel with a manylinux tag (a build from source, or a build tree)."""
    module = Path(importlib.util.find_spec("_lumo").origin).resolve()
    try:
        distribution = importlib.metadata.distribution("lumo-networks")
    except importlib.metadata.PackageNotFoundError:
        return ()
    if not any(Path(distribution.locate_file(f)).resolve() == module for f in distribution.files or ()):
        return ()
    tags = [line.split(":", 1)[1].strip() for line in (distribution.read_text("WHEEL") or "").splitlines()
            if line.startswith("Tag:")]
    return tuple(tags) if any("manylinux" in tag for tag in tags) else ()
