#!/usr/bin/env bash
# The project's entry points; each first sets everything up (idempotently).
#   bash run.sh demo      - the demonstration pipeline on generated data
#   bash run.sh test      - the test suite, then the suite against each binary wheel with the system's
#                           libraries hidden
#   bash run.sh wheel     - the binary wheels (manylinux2014, one self-contained module each) for CPython
#                           3.12, 3.13 and 3.14 on x86-64 and 3.13 and 3.14 on aarch64, and the sdist in dist/
#   bash run.sh wheel --check aarch64
#                         - the wheels, then the suite against each aarch64 wheel in an emulated arm64 root
#                           (slow; `--check` alone checks the x86-64 wheels, as `bash run.sh test` does)
#   bash run.sh sanitize  - the test suite against a build with AddressSanitizer and UBSan
#   bash run.sh scale     - the pipeline over a partitioned corpus on Dask (the optional 'scale' extra);
#                           arguments go to examples/scale_out.py
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

case "${1:-}" in
    demo)
        bash scripts/setup.sh
        # The figure's plotting library is the example's own optional dependency, not the module's.
        if ! .venv/bin/python -c "import matplotlib" 2>/dev/null; then
            .venv/bin/python -m pip --disable-pip-version-check -q install -r examples/requirements.txt || {
                echo "run.sh: could not install matplotlib (examples/requirements.txt), which the demo's figure needs." >&2
                exit 1
            }
        fi
        exec .venv/bin/python examples/demo.py
        ;;
    test)
        bash scripts/setup.sh
        .venv/bin/python -m pytest -q tests
        # The binary wheels: built (incrementally), checked against their tags, each installed into an
        # environment of its Python's and tested with the system's BLAS, LAPACK and Fortran runtime out of
        # the loader's reach.
        exec bash scripts/check_wheel.sh
        ;;
    scale)
        shift
        bash scripts/setup.sh
        # Dask and pyarrow are the example's optional dependencies (the 'scale' extra of pyproject.toml,
        # which the test extra includes), never the module's.
        if ! .venv/bin/python -c "import dask.distributed, pyarrow" 2>/dev/null; then
            mapfile -t scale_requires < <(.venv/bin/python - pyproject.toml <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["scale"]))
PY
)
            .venv/bin/python -m pip --disable-pip-version-check -q install "${scale_requires[@]}" || {
                echo "run.sh: could not install the 'scale' extra (${scale_requires[*]})." >&2
                exit 1
            }
        fi
        exec .venv/bin/python examples/scale_out.py "$@"
        ;;
    wheel)
        shift
        if [ "${1:-}" = --check ]; then
            shift
            exec bash scripts/check_wheel.sh --arch "${1:-$(uname -m)}"
        fi
        [ $# -eq 0 ] || { echo "usage: bash run.sh wheel [--check [aarch64]]" >&2; exit 2; }
        exec bash scripts/wheel.sh
        ;;
    sanitize)
        shift
        exec bash scripts/sanitize.sh "$@"
        ;;
    *)
        echo "usage: bash run.sh demo|test|wheel|sanitize|scale" >&2
        exit 2
        ;;
esac
