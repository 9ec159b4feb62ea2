"""Checks shared by the test modules: what Python can see of a result's ownership."""

import numpy as np


def assert_fresh(result, *arguments, dtype=np.float64, ndim=None, shape=None):
    """A result array is new, C-contiguous, writable, of the given dtype (and number of dimensions or
    shape), and shares no memory with any argument, nor with the array that a view argument was cut
    from."""
    assert isinstance(result, np.ndarray)
    assert result.dtype == dtype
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
    """The same values as C order, F order, a strided view and (for whole numbers) an int64 array."""
    a = np.asarray(a, dtype=np.float64)
    strided = np.zeros((a.shape[0] * 2,) + a.shape[1:])[::2]
    strided[...] = a
    variants = {"C": np.ascontiguousarray(a), "F": np.asfortranarray(a), "strided": strided}
    if np.all(np.isfinite(a)) and np.array_equal(a, np.round(a)):
        variants["int64"] = a.astype(np.int64)
    return variants
