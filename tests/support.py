"""Checks shared by the test modules: what Python can see of a result's ownership, the same bits, exact
exceptions, the memory layouts of an argument, the scalar definition of the curves, and native drivers."""

import contextlib
import importlib.metadata
import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest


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


def assert_same_bits(actual, expected, err_msg=""):
    """The same bits as the README defines them: every value that is not NaN identical, the sign of zero
    included, and NaN in the same places. A NaN's sign and payload may differ: x86-64 and aarch64 make
    different default NaNs, so a test that asked for equal payloads would pass on one and fail on the other."""
    actual, expected = np.asarray(actual, dtype=np.float64), np.asarray(expected, dtype=np.float64)
    where = f"{err_msg}: " if err_msg else ""
    assert actual.shape == expected.shape, f"{where}shape {actual.shape}, expected {expected.shape}"
    nan = np.isnan(expected)
    differ = (np.isnan(actual) != nan) | (~nan & (actual.view(np.int64) != expected.view(np.int64)))
    assert not differ.any(), (f"{where}{differ.sum()} cells differ, first at {np.argwhere(differ)[0]}: "
                              f"{actual[differ][0]!r} vs {expected[differ][0]!r}")


@contextlib.contextmanager
def raises_exactly(kind, message=None):
    """The block raises `kind` itself, not a subclass of it, with exactly this message (any message when
    it is None)."""
    with pytest.raises(kind) as caught:
        yield caught
    assert type(caught.value) is kind, f"raised {type(caught.value).__name__}, not {kind.__name__}"
    if message is not None:
        assert str(caught.value) == message, f"message {str(caught.value)!r}, not {message!r}"


# The memory layouts an array argument can come in, with the same values: lay_out(a, layout).
LAYOUTS = ("C", "F", "strided", "reversed", "transposed", "readonly")


def lay_out(a, layout):
    """The same values, of the same dtype, in another memory layout."""
    if layout == "C":
        return np.ascontiguousarray(a)
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "strided":  # every other element of every axis, from an odd offset
        big = np.zeros(tuple(2 * s + 1 for s in a.shape), dtype=a.dtype)
        view = big[tuple(slice(1, None, 2) for _ in a.shape)]
        view[...] = a
        return view
    if layout == "reversed":  # negative strides
        flip = tuple(slice(None, None, -1) for _ in a.shape)
        return np.ascontiguousarray(a[flip])[flip]
    if layout == "transposed":
        return np.ascontiguousarray(a.T).T
    if layout == "readonly":
        b = a.copy()
        b.setflags(write=False)
        return b
    raise ValueError(f"no layout {layout!r}")


def layouts(a):
    """The same values as float64 in every layout of LAYOUTS, byte-swapped (big-endian on a little-endian
    machine) and, for whole numbers that int64 holds, as an int64 array."""
    a = np.asarray(a, dtype=np.float64)
    variants = {layout: lay_out(a, layout) for layout in LAYOUTS}
    variants["big-endian"] = a.astype(a.dtype.newbyteorder(">" if sys.byteorder == "little" else "<"))
    if np.all(np.isfinite(a)) and np.array_equal(a, np.round(a)) and np.all(np.abs(a) < 2.0**63):
        variants["int64"] = a.astype(np.int64)
    return variants


def scalar_sum(c, t, order=0):
    """The definition of a curve's value (order 0) or derivative (order 1 or 2) at one parameter value, in
    Python floats (which round as doubles do): the terms added in ascending powers, each power the running
    product of the one before, each coefficient first multiplied by its integer factor."""
    acc, p = 0.0, 1.0
    for j in range(order, len(c)):
        factor = 1.0 if order == 0 else float(j) if order == 1 else float(j * (j - 1))
        acc = acc + (factor * float(c[j])) * p
        p = t * p
    return acc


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
