"""Calling any function many times, keeping results or dropping them, succeeding or failing, keeps
memory flat: Python objects (tracemalloc, reference counts) and native buffers (resident memory).
The interpreter exits with no leak report of the binding layer while results are still alive."""

import ctypes
import gc
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

import pytest

from functions import NAMES, failing_calls, require, valid_call

SANITIZED = os.environ.get("LUMO_SANITIZED") == "1"


def exercise(function, ok, failing, rounds):
    """Each round: a result kept (ten at a time), a result dropped at once, and every failing call."""
    kept = []
    for _ in range(rounds):
        kept.append(function(*ok))
        function(*ok)
        for args, error in failing:
            try:
                function(*args)
            except error:
                pass
        if len(kept) == 10:
            kept.clear()


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _malloc_in_use():
    """The bytes the C library's malloc has handed out and not had back, over all its arenas (glibc's
    mallinfo2), or None without it."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (AttributeError, OSError):
        return None
    mallinfo2.restype = _MallInfo2
    return lambda: (lambda info: info.uordblks + info.hblkhd)(mallinfo2())


MALLOC_IN_USE = _malloc_in_use()


def native_bytes_in_use():
    """What native buffers hold: malloc's bytes in use where the C library says, else resident memory.
    Resident memory also moves with how malloc keeps freed memory (trimmed or cached, fragmented), by
    megabytes from one run to the next; the bytes in use move only when a buffer is kept."""
    if MALLOC_IN_USE is not None:
        return MALLOC_IN_USE()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("qualname", NAMES)
def test_python_objects_are_not_leaked(qualname):
    function = require(qualname)
    ok, failing = valid_call(qualname, 4), failing_calls(qualname)
    exercise(function, ok, failing, rounds=20)  # first-use caches, interned names, one-time state
    watched = [function, *ok] + [a for args, _ in failing for a in args]
    references = [sys.getrefcount(obj) for obj in watched]
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        exercise(function, ok, failing, rounds=1000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One leaked object per call would be at least 1000 * 16 bytes.
    assert grown < 4096, f"{grown} bytes of Python objects left after 1000 rounds"
    # No call keeps or drops a reference to its arguments (or to the function).
    assert [sys.getrefcount(obj) for obj in watched] == references


@pytest.mark.skipif(SANITIZED, reason="ASan keeps freed memory in quarantine; LeakSanitizer checks native leaks")
@pytest.mark.parametrize("qualname", NAMES)
def test_native_buffers_are_released(qualname):
    function = require(qualname)
    # about 25,000 values per argument and result: a lost buffer per call is 200 kB
    ok, failing = valid_call(qualname, 160), failing_calls(qualname)
    exercise(function, ok, failing, rounds=10)
    gc.collect()
    before = native_bytes_in_use()
    exercise(function, ok, failing, rounds=100)
    gc.collect()
    grown = native_bytes_in_use() - before
    # 200 successful calls of 200 kB results: one buffer lost in 40 calls is 1 MB (the bytes in use move by
    # a few dozen bytes between rounds, for the interpreter's own caches)
    assert grown < 1_000_000, f"native memory in use grew by {grown} bytes over 100 rounds"


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
from functions import NAMES, failing_calls, lookup, valid_call

kept = []  # results of every kind, alive while the interpreter shuts down
for qualname in NAMES:
    function = lookup(qualname)
    if function is None:
        continue
    kept.append(function(*valid_call(qualname, 5)))
    for args, error in failing_calls(qualname):
        try:
            function(*args)
        except error as caught:
            kept.append(caught)
kept.append(kept)  # a cycle that only the final collection can free
"""


def test_interpreter_exits_without_a_leak_report():
    child = subprocess.run([sys.executable, "-c", CHILD, str(Path(__file__).parent)], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""  # the binding layer reports leaked instances here ("nanobind: leaked ...")
