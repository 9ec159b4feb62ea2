"""A digest of every function's results on fixed valid calls, bit for bit: two builds of the module, or one
build in two settings, compute the same numbers exactly when their digests agree.

    python tests/digests.py   # prints the digests of the _lumo that this interpreter imports, as JSON
"""

import hashlib
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from functions import NAMES, lookup, valid_call  # noqa: E402

SIZES = (8, 60, 300)


def _feed(digest, value):
    if isinstance(value, np.ndarray):
        digest.update(repr((value.dtype.str, value.shape)).encode() + value.tobytes())
    elif isinstance(value, dict):
        for key, item in value.items():
            _feed(digest, key)
            _feed(digest, item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _feed(digest, item)
    elif value is None or isinstance(value, (bool, int, float, str)):
        digest.update(repr(value).encode())
    else:  # a result class: its properties, by name
        for name in sorted(n for n in dir(type(value)) if isinstance(getattr(type(value), n), property)):
            _feed(digest, getattr(value, name))


def result_digests(sizes=SIZES):
    """{"submodule.function:size": digest} for every function in this build; each call runs every product,
    inverse and decomposition that the function uses."""
    digests = {}
    for size in sizes:
        for qualname in NAMES:
            function = lookup(qualname)
            if function is not None:
                digest = hashlib.sha256()
                _feed(digest, function(*valid_call(qualname, size)))
                digests[f"{qualname}:{size}"] = digest.hexdigest()
    return digests


if __name__ == "__main__":
    print(json.dumps(result_digests(), indent=1, sort_keys=True))
