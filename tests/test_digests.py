"""Every function gives the same bits on every machine: the digests of fixed calls (tests/digests.py) equal
the committed table, in the build from source and in every wheel, on each C library and architecture the
wheels are tested on; so do the package's native kernels."""

import json

import pytest

from digests import TABLE, all_calls, digest_of, function

EXPECTED = json.loads(TABLE.read_text(encoding="utf-8"))
CALLS = all_calls()
REWRITE = "after a deliberate change of results, run `python tests/digests.py --write` and commit the table"


@pytest.mark.parametrize("key, qualname, args", CALLS, ids=[key for key, _, _ in CALLS])
def test_results_have_the_committed_bits(key, qualname, args):
    if function(qualname) is None:
        pytest.skip(f"{qualname} is not in this build yet")
    assert key in EXPECTED, f"no committed digest for {key}: {REWRITE}"
    assert digest_of(qualname, args) == EXPECTED[key], f"{key} gives other bits than the table; {REWRITE}"


def test_the_table_holds_no_call_that_is_gone():
    assert sorted(EXPECTED) == sorted(key for key, _, _ in CALLS)
